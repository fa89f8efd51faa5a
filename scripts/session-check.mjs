// A short MCP session through a quzel binary against the stand-in desktop
// application, with every answer checked: initialize, tools/list and a
// tools/call of echo, then the end of input. Prints one line per step and
// exits non-zero at the first answer that is not the expected one.
//
// usage: node scripts/session-check.mjs QUZEL_BINARY

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { TOOLS } from '../desktop-standin/tools.mjs';

const quzelBin = process.argv[2];
if (!quzelBin) {
  process.stderr.write('usage: node scripts/session-check.mjs QUZEL_BINARY\n');
  process.exit(2);
}
const STANDIN = fileURLToPath(new URL('../desktop-standin/server.mjs', import.meta.url));
const WAIT_MS = 10000;

const children = [];
process.on('exit', () => {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
});

function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function startStandin() {
  const child = spawn(process.execPath, [STANDIN, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return within(WAIT_MS, 'the stand-in starting', new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.once('exit', () => reject(new Error(`the stand-in did not start: ${out}`)));
  }));
}

function startQuzel(desktopURL) {
  const child = spawn(quzelBin, ['mcp'], {
    env: { ...process.env, QUZEL_DESKTOP_URL: desktopURL, QUZEL_ORIGIN: 'http://127.0.0.1:9' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  children.push(child);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
  const lines = [];
  let wake = () => {};
  createInterface({ input: child.stdout }).on('line', (line) => { lines.push(line); wake(); });
  return {
    exited,
    async request(message) {
      child.stdin.write(`${JSON.stringify(message)}\n`);
      return within(WAIT_MS, message.method, new Promise((resolve) => {
        const look = () => {
          const line = lines.shift();
          if (line === undefined) { wake = look; return; }
          resolve(line);
        };
        look();
      }));
    },
    notify(message) { child.stdin.write(`${JSON.stringify(message)}\n`); },
    end() { child.stdin.end(); },
    extraLines: () => lines,
  };
}

function check(condition, what, line) {
  if (!condition) throw new Error(`${what}: unexpected answer ${line}`);
  process.stdout.write(`ok: ${what}\n`);
}

async function main() {
  const url = await startStandin();
  const quzel = startQuzel(url);

  let line = await quzel.request({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'session-check', version: '1.0.0' } },
  });
  let reply = JSON.parse(line);
  check(reply.id === 1 && typeof reply.result?.protocolVersion === 'string' &&
        reply.result?.serverInfo?.name === 'quzel-desktop' && reply.result?.capabilities?.tools,
        'initialize', line);
  quzel.notify({ jsonrpc: '2.0', method: 'notifications/initialized' });

  line = await quzel.request({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
  reply = JSON.parse(line);
  const names = (reply.result?.tools ?? []).map((tool) => tool.name);
  check(reply.id === 2 && JSON.stringify(names) === JSON.stringify(TOOLS.map((tool) => tool.name)),
        'tools/list gives the desktop application\'s tools', line);

  const text = 'hello through the installed quzel';
  line = await quzel.request({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'echo', arguments: { text } } });
  reply = JSON.parse(line);
  check(reply.id === 3 && reply.result?.isError !== true && reply.result?.content?.[0]?.text === text,
        'tools/call echo comes back from the desktop application', line);

  quzel.end();
  const status = await within(WAIT_MS, 'exit', quzel.exited);
  check(status === 0 && quzel.extraLines().length === 0, 'end of input: exit status 0 and no other output',
        `status ${status}, lines ${JSON.stringify(quzel.extraLines())}`);
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write(`session-check: ${err.message}\n`);
  process.exit(1);
});
