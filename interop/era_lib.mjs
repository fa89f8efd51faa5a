// Pieces of the interop tests for the two protocol eras: the 2.x SDK client
// driving `quzel mcp` with its stdout watched line by line, `quzel mcp` fed
// raw lines, and a desktop that accepts connections and never answers.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { Client, StdioClientTransport } from '../desktop-standin/testkit2.mjs';
import { CLIENT_INFO, UNREACHABLE_ORIGIN, quzelCommand, quzelEnv } from './lib.mjs';

export const MODERN = '2026-07-28';
export const LEGACY = '2025-11-25';
export const VERSION_KEY = 'io.modelcontextprotocol/protocolVersion';
export const CAPABILITIES_KEY = 'io.modelcontextprotocol/clientCapabilities';
export const CLIENT_INFO_KEY = 'io.modelcontextprotocol/clientInfo';
export const SERVER_INFO_KEY = 'io.modelcontextprotocol/serverInfo';

/// The smallest valid per-request envelope: version and capabilities, no
/// client identity (which is optional).
export const ENVELOPE = Object.freeze({ [VERSION_KEY]: MODERN, [CAPABILITIES_KEY]: {} });

/// The client's ways of choosing an era: probe and insist on 2026-07-28,
/// probe and fall back to the handshake, or the handshake only (the SDK's
/// default).
export const CLIENT_MODES = {
  pinned: { versionNegotiation: { mode: { pin: MODERN } } },
  auto: { versionNegotiation: { mode: 'auto' } },
  handshake: {},
};

/// `quzel mcp` as the 2.x SDK client's stdio server. Connecting runs the
/// mode's negotiation (a probe on a throwaway process first, for pinned and
/// auto). After connect, every line the session's quzel writes is kept in
/// `lines` (parsed, in order) and every message the client sends in `sent`;
/// `errors` holds what the client reported out of band.
export async function connectClient({ desktopUrl, mode, origin = UNREACHABLE_ORIGIN, timeout = 5000 }) {
  const env = { QUZEL_ORIGIN: origin };
  if (desktopUrl) env.QUZEL_DESKTOP_URL = desktopUrl;
  const transport = new StdioClientTransport({ ...quzelCommand(['mcp']), env: quzelEnv(env), stderr: 'ignore' });
  const client = new Client(CLIENT_INFO, { capabilities: {}, ...CLIENT_MODES[mode] });
  const errors = [];
  client.onerror = (err) => errors.push(err.message);
  await client.connect(transport, { timeout });
  const lines = [];
  const child = transport._process;
  if (!child?.stdout) throw new Error('the SDK transport no longer exposes its child process');
  createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      lines.push(JSON.parse(line));
    } catch {
      lines.push({ unparsed: line });
    }
  });
  const sent = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  return { client, transport, lines, sent, errors, close: () => client.close() };
}

/// `quzel mcp` spoken to in raw lines. `request(message)` writes it and
/// waits for the line answering its id; `notify(message)` writes it and
/// waits for nothing; `end()` closes its input and gives every line it
/// wrote, once it has exited.
export function rawQuzel({ desktopUrl, origin = UNREACHABLE_ORIGIN }) {
  const env = { PATH: process.env.PATH, QUZEL_ORIGIN: origin };
  if (desktopUrl) env.QUZEL_DESKTOP_URL = desktopUrl;
  const { command, args } = quzelCommand(['mcp']);
  const child = spawn(command, args, { env: quzelEnv(env), stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = [];
  const waiting = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      message = { unparsed: line };
    }
    lines.push(message);
    const key = JSON.stringify(message.id);
    waiting.get(key)?.(message);
    waiting.delete(key);
  });
  const write = (message) => child.stdin.write(`${typeof message === 'string' ? message : JSON.stringify(message)}\n`);
  return {
    lines,
    notify: write,
    request(message, timeoutMs = 5000) {
      const key = JSON.stringify(message.id);
      const answered = lines.find((l) => JSON.stringify(l.id) === key);
      if (answered) return Promise.resolve(answered);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiting.delete(key);
          reject(new Error(`no answer to ${key} within ${timeoutMs} ms`));
        }, timeoutMs);
        waiting.set(key, (m) => { clearTimeout(timer); resolve(m); });
        write(message);
      });
    },
    async end() {
      child.stdin.end();
      await exited;
      return lines;
    },
  };
}

/// A request message with the given envelope (default: the smallest valid
/// one) merged into its `_meta`.
export function enveloped(id, method, params = {}, envelope = ENVELOPE) {
  return { jsonrpc: '2.0', id, method, params: { ...params, _meta: { ...params._meta, ...envelope } } };
}

/// A port where connections are accepted and never answered: a desktop
/// application that hangs.
export async function startHungDesktop() {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/// The POSTs and DELETEs to the MCP endpoint among recorded requests.
export function mcpRequests(requests, method) {
  return requests.filter((r) => r.url === '/mcp' && r.method === method);
}

/// The JSON body of a recorded request.
export function bodyOf(request) {
  return JSON.parse(request.body);
}

/// A header of a recorded request, by name in any case.
export function headerAnyCase(request, name) {
  const found = request.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase());
  return found.length === 0 ? undefined : found.map(([, v]) => v).join(', ');
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
