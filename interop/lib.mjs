// Shared pieces of the interop tests: the stand-in desktop application as a
// child process, and `quzel mcp` driven by the SDK's own client.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Client, StdioClientTransport } from '../desktop-standin/testkit.mjs';

export { TOOLS, INSTRUCTIONS } from '../desktop-standin/tools.mjs';

export const STANDIN = fileURLToPath(new URL('../desktop-standin/server.mjs', import.meta.url));

export const DESKTOP_NOT_RUNNING =
  "Quzel Desktop isn't running. Tell the user to open it, then end your turn. " +
  "Don't launch Quzel Desktop yourself.";
export const FALLBACK_INSTRUCTIONS =
  'Quzel MCP tools were unable to be discovered. You MUST tell the user that Quzel MCP ' +
  'tools could not be discovered and they should try restarting Quzel and their agent ' +
  'harness, then try again.';
export const DEV_FALLBACK_INSTRUCTIONS =
  'Quzel MCP tools were unable to be discovered.\n\nYou MUST tell the user that Quzel MCP ' +
  'tools could not be discovered, and to do the following:\n\n1. Run Quzel first via ' +
  '`bun run devd`\n2. Restart your agent harness\n3. Try again\n';

// Nothing listens on port 1, and a loopback origin keeps every request on
// this machine.
export const UNREACHABLE_ORIGIN = 'http://127.0.0.1:1';

export const CLIENT_INFO = { name: 'interop-test', version: '1.2.3' };

export function quzelBin() {
  const bin = process.env.QUZEL_BIN;
  if (!bin) throw new Error('QUZEL_BIN must name the quzel binary (ctest sets it)');
  return bin;
}

/// The words of QUZEL_TEST_COMMAND, separated by spaces: the command that
/// starts the relay under test in place of QUZEL_BIN (for instance a Windows
/// build under Wine, "/usr/lib/wine/wine64 /abs/quzel.exe"). None when unset.
export function testCommandWords() {
  return (process.env.QUZEL_TEST_COMMAND ?? '').split(' ').filter((w) => w !== '');
}

/// The relay under test with `args`, as { command, args } for spawn and the
/// SDK's stdio transport.
export function quzelCommand(args = []) {
  const words = testCommandWords();
  if (words.length === 0) return { command: quzelBin(), args };
  return { command: words[0], args: [...words.slice(1), ...args] };
}

/// `env` for the relay under test, with what a test command needs from this
/// process's environment to run: Wine's own variables (WINEPREFIX and the
/// like), so that every relay joins the Wine session the test run keeps up.
export function quzelEnv(env) {
  if (testCommandWords().length === 0) return env;
  const wine = Object.entries(process.env).filter(([name]) => name.startsWith('WINE'));
  return { ...Object.fromEntries(wine), ...env };
}

/// Starts the stand-in on a free port. `json` picks JSON answers over event
/// streams; `canned` the SDK-free canned endpoint; `era` the protocol
/// revisions it serves (legacy, dual or modern).
export async function startStandin({ json = false, canned = false, keepAliveMs, era } = {}) {
  const args = [STANDIN, '--port', '0', json ? '--json' : '--sse'];
  if (canned) args.push('--canned');
  if (era !== undefined) args.push('--era', era);
  if (keepAliveMs !== undefined) args.push('--keepalive-ms', String(keepAliveMs));
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`stand-in did not start: ${out}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`stand-in exited with ${code}: ${out}`));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    port,
    /// The requests the stand-in has seen, oldest first.
    async requests() {
      const res = await fetch(`${url}/standin/requests`);
      return res.json();
    },
    async clearRequests() {
      await fetch(`${url}/standin/requests`, { method: 'DELETE' });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

/// `quzel mcp` as the SDK client's stdio server, with the given desktop URL
/// and origin. Connecting performs the handshake.
export async function connectQuzel({ desktopUrl, origin = UNREACHABLE_ORIGIN, clientInfo = CLIENT_INFO } = {}) {
  const env = { QUZEL_ORIGIN: origin };
  if (desktopUrl) env.QUZEL_DESKTOP_URL = desktopUrl;
  const transport = new StdioClientTransport({ ...quzelCommand(['mcp']), env: quzelEnv(env), stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client(clientInfo, { capabilities: {} });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

/// Feeds lines to `quzel mcp` and closes its input; gives its output lines
/// and exit code.
export function rawSession({ desktopUrl, origin = UNREACHABLE_ORIGIN }, lines) {
  return new Promise((resolve, reject) => {
    const { command, args } = quzelCommand(['mcp']);
    const child = spawn(command, args, {
      env: quzelEnv({ PATH: process.env.PATH, QUZEL_DESKTOP_URL: desktopUrl, QUZEL_ORIGIN: origin }),
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.once('error', reject);
    child.once('exit', (code) => resolve({ lines: out.split('\n').filter((l) => l !== ''), code }));
    child.stdin.end(lines.map((l) => `${l}\n`).join(''));
  });
}

/// `quzel mcp` spoken to one line at a time: `ask(line)` writes a request
/// and gives the parsed line that answers it (the next output line).
export function lineSession({ desktopUrl, origin = UNREACHABLE_ORIGIN }) {
  const { command, args } = quzelCommand(['mcp']);
  const child = spawn(command, args, {
    env: quzelEnv({ PATH: process.env.PATH, QUZEL_DESKTOP_URL: desktopUrl, QUZEL_ORIGIN: origin }),
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const replies = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async ask(line) {
      child.stdin.write(`${line}\n`);
      const { value, done } = await replies.next();
      if (done) throw new Error('quzel ended without an answer');
      return JSON.parse(value);
    },
    async close() {
      child.stdin.end();
      return exited;
    },
  };
}

/// A header of a recorded request, by its name spelled exactly.
export function header(request, name) {
  const found = request.headers.filter(([n]) => n === name);
  return found.length === 0 ? undefined : found.map(([, v]) => v).join(', ');
}

export function textOf(result) {
  return result.content.map((c) => c.text).join('');
}
