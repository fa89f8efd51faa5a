// Driver of scripts/demo.sh: plays the agent's side of a short MCP session
// with `quzel mcp` and prints each line as it goes in or comes out. Exits
// non-zero when an expected answer does not come.
//
// usage: node scripts/demo.mjs QUZEL_BINARY

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const quzelBin = process.argv[2];
if (!quzelBin) {
  process.stderr.write('usage: node scripts/demo.mjs QUZEL_BINARY\n');
  process.exit(2);
}
const STANDIN = fileURLToPath(new URL('../desktop-standin/server.mjs', import.meta.url));
const REPLY_WAIT_MS = 10000;

const color = process.stdout.isTTY && !process.env.NO_COLOR;
const paint = (code, text) => (color ? `\x1b[${code}m${text}\x1b[0m` : text);
const say = (text) => process.stdout.write(`${paint('1', text)}\n`);
const show = (who, line) => process.stdout.write(`${paint(who === 'in' ? '36' : '32', who === 'in' ? 'agent -> quzel:' : 'quzel -> agent:')} ${line}\n`);

const children = new Set();
function stopAll() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
}
process.on('exit', stopAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { stopAll(); process.exit(130); });
}

function startStandin() {
  const child = spawn(process.execPath, [STANDIN, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.add(child);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/\S+)/.exec(out);
      if (m) resolve({ url: m[1], stop: () => { child.kill('SIGTERM'); return exited; } });
    });
    child.once('exit', () => reject(new Error(`the stand-in did not start: ${out}`)));
  });
}

function startQuzel(desktopUrl) {
  const child = spawn(quzelBin, ['mcp'], {
    env: { ...process.env, QUZEL_DESKTOP_URL: desktopUrl },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  children.add(child);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
  const waiting = new Map();
  const early = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    show('out', line);
    let id;
    try { id = JSON.parse(line).id; } catch { return; }
    const key = JSON.stringify(id);
    if (waiting.has(key)) {
      waiting.get(key)(line);
      waiting.delete(key);
    } else {
      early.set(key, line);
    }
  });
  return {
    exited,
    /// Writes one line; for a request, waits for the line that answers it.
    async send(message) {
      const line = JSON.stringify(message);
      show('in', line);
      if (message.id === undefined) {
        child.stdin.write(`${line}\n`);
        return undefined;
      }
      const key = JSON.stringify(message.id);
      const answer = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no answer to request ${key} within ${REPLY_WAIT_MS / 1000} s`)), REPLY_WAIT_MS);
        waiting.set(key, (reply) => { clearTimeout(timer); resolve(JSON.parse(reply)); });
      });
      if (early.has(key)) waiting.get(key)(early.get(key));
      child.stdin.write(`${line}\n`);
      return answer;
    },
    end() { child.stdin.end(); },
  };
}

function expect(condition, what) {
  if (!condition) throw new Error(`unexpected answer: ${what}`);
}

async function main() {
  const standin = await startStandin();
  say(`# The stand-in desktop application listens on ${standin.url}.`);
  say(`# Starting: QUZEL_DESKTOP_URL=${standin.url} ${quzelBin} mcp\n`);
  const quzel = startQuzel(standin.url);

  say('# The handshake: quzel answers it itself, with the instructions from the desktop application.');
  const init = await quzel.send({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'demo-agent', version: '1.0.0' } },
  });
  expect(init.result?.serverInfo?.name === 'quzel-desktop', 'initialize');
  await quzel.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  say('# (quzel swallows notifications/initialized: no answer)\n');

  say('# The tool list, from the desktop application\'s config.json.');
  const list = await quzel.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
  expect(Array.isArray(list.result?.tools) && list.result.tools.length > 0, 'tools/list');
  process.stdout.write('\n');

  say('# A tool call, forwarded to the desktop application.');
  const sum = await quzel.send({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'add', arguments: { a: 2, b: 3 } } });
  expect(sum.result?.content?.[0]?.text === '5', 'tools/call add');
  process.stdout.write('\n');

  await standin.stop();
  say('# The desktop application has stopped. The next call comes back as a tool error.');
  const down = await quzel.send({ jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'echo', arguments: { text: 'hello' } } });
  expect(down.result?.isError === true, 'tools/call while the desktop application is down');
  process.stdout.write('\n');

  quzel.end();
  const status = await quzel.exited;
  say(`# End of input: quzel exited with status ${status}.`);
  expect(status === 0, 'exit status');
}

main().catch((err) => {
  process.stderr.write(`demo: ${err.message}\n`);
  stopAll();
  process.exit(1);
});
