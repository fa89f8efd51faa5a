// The run and demo scripts, without a terminal: stdin is a pipe.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createServer, connect } from 'node:net';
import { fileURLToPath } from 'node:url';
import { DESKTOP_NOT_RUNNING, INSTRUCTIONS, quzelBin, startStandin, testCommandWords } from './lib.mjs';

// make run and make demo run the Linux build: their scripts take its binary,
// not the relay QUZEL_TEST_COMMAND names.
const SKIP = testCommandWords().length > 0
  ? 'the run and demo scripts run the Linux build, not QUZEL_TEST_COMMAND' : false;

const RUN = fileURLToPath(new URL('../scripts/run.sh', import.meta.url));
const DEMO = fileURLToPath(new URL('../scripts/demo.sh', import.meta.url));

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Runs scripts/run.sh with the given lines on stdin; gives its stdout lines.
function run(desktopUrl, lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(RUN, [quzelBin()], {
      env: { ...process.env, QUZEL_DESKTOP_URL: desktopUrl, QUZEL_ORIGIN: 'http://127.0.0.1:1' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.once('exit', (code) => {
      if (code !== 0) reject(new Error(`run.sh exited with ${code}: ${err}`));
      else resolve({ lines: out.split('\n').filter((l) => l !== ''), stderr: err });
    });
    child.stdin.end(lines.map((m) => `${JSON.stringify(m)}\n`).join(''));
  });
}

const SESSION = [
  { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } },
  { jsonrpc: '2.0', method: 'notifications/initialized' },
  { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'echo', arguments: { text: 'through run.sh' } } },
];

function byId(lines) {
  return new Map(lines.map((l) => JSON.parse(l)).map((m) => [m.id, m]));
}

test('run.sh starts the stand-in when nothing listens, and stops it afterwards', { skip: SKIP }, async () => {
  const port = await freePort();
  const { lines, stderr } = await run(`http://127.0.0.1:${port}`, SESSION);
  const answers = byId(lines);
  assert.equal(lines.length, 2, lines.join('\n'));
  assert.equal(answers.get(1).result.instructions, INSTRUCTIONS);
  assert.equal(answers.get(2).result.content[0].text, 'through run.sh');
  assert.match(stderr, /started the stand-in/);
  assert.equal(await accepts(port), false, 'the stand-in must be stopped');
});

test('run.sh uses what already listens at the desktop URL', { skip: SKIP }, async () => {
  const standin = await startStandin({ json: true });
  try {
    const { lines, stderr } = await run(standin.url, SESSION);
    assert.equal(byId(lines).get(2).result.content[0].text, 'through run.sh');
    assert.doesNotMatch(stderr, /started the stand-in/);
    const calls = (await standin.requests()).filter((r) => r.method === 'POST');
    assert.equal(calls.length, 1);
    assert.equal(await accepts(standin.port), true, 'a desktop application it did not start keeps running');
  } finally {
    await standin.stop();
  }
});

test('demo.sh plays its session to the end', { skip: SKIP }, async () => {
  const { stdout } = await new Promise((resolve, reject) => {
    execFile(DEMO, [quzelBin()], { env: { ...process.env, QUZEL_ORIGIN: 'http://127.0.0.1:1' }, timeout: 60000 },
      (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stdout}\n${stderr}`)) : resolve({ stdout })));
  });
  const sent = stdout.split('\n').filter((l) => l.startsWith('agent -> quzel: '));
  const received = stdout.split('\n').filter((l) => l.startsWith('quzel -> agent: '));
  assert.deepEqual(sent.map((l) => JSON.parse(l.slice(16)).method),
    ['initialize', 'notifications/initialized', 'tools/list', 'tools/call', 'tools/call']);
  assert.equal(received.length, 4);
  const last = JSON.parse(received[3].slice(16));
  assert.deepEqual(last.result, { content: [{ type: 'text', text: DESKTOP_NOT_RUNNING }], isError: true });
  assert.match(stdout, /quzel exited with status 0/);
});
