// The stand-in desktop application on its own: the SDK's Streamable HTTP
// client against it, and raw requests shaped like the relay's.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  Client,
  ErrorCode,
  McpError,
  StreamableHTTPClientTransport,
} from '../desktop-standin/testkit.mjs';
import { INSTRUCTIONS, STANDIN, TOOLS, startStandin, textOf } from './lib.mjs';

// Headers as the relay sends them; the stand-in never saw an initialize.
const RELAY_HEADERS = {
  'Content-Type': 'application/json',
  Accept: 'application/json, text/event-stream',
  'Mcp-Session-Id': 'd1b2c3a4e5f60718293a4b5c6d7e8f90',
  'Mcp-Protocol-Version': '2025-03-26',
  'X-Quzel-From': 'CLI',
};

function post(url, message, headers = RELAY_HEADERS) {
  return fetch(`${url}/mcp`, { method: 'POST', headers, body: JSON.stringify(message) });
}

// The one JSON-RPC message an answer carries, whichever way it came.
async function messageOf(res) {
  const body = await res.text();
  if (!(res.headers.get('content-type') ?? '').includes('text/event-stream')) return JSON.parse(body);
  const events = body.split('\n\n').map((e) => e.split('\n').filter((l) => l.startsWith('data:'))
    .map((l) => l.slice(5).trim()).join('\n')).filter((d) => d !== '');
  const messages = events.map((d) => JSON.parse(d));
  return messages.find((m) => 'result' in m || 'error' in m);
}

for (const json of [true, false]) {
  const mode = json ? 'JSON answers' : 'event-stream answers';

  describe(`stand-in with ${mode}, SDK client over Streamable HTTP`, () => {
    let standin;
    let client;
    before(async () => {
      standin = await startStandin({ json });
      client = new Client({ name: 'standin-test', version: '1.0.0' });
      await client.connect(new StreamableHTTPClientTransport(new URL(`${standin.url}/mcp`)));
    });
    after(async () => {
      await client?.close();
      await standin?.stop();
    });

    test('initialize is answered statelessly with the tool instructions', () => {
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });
      assert.equal(client.getInstructions(), INSTRUCTIONS);
      assert.equal(client.getServerVersion().name, 'quzel-desktop-standin');
    });

    test('tools/list gives the same tools as config.json', async () => {
      const listed = await client.listTools();
      const doc = await (await fetch(`${standin.url}/mcp/desktop/config.json`)).json();
      assert.deepEqual(listed.tools, TOOLS);
      assert.deepEqual(doc, { tools: TOOLS, instructions: INSTRUCTIONS });
    });

    test('each tool does what it says', async () => {
      const cases = [
        ['echo', { text: 'héllo <&> "x"' }, 'héllo <&> "x"', undefined],
        ['add', { a: 2.5, b: -4 }, '-1.5', undefined],
        ['sleep', { ms: 20 }, 'slept 20 ms', undefined],
        ['progress', { steps: 3 }, 'done after 3 steps', undefined],
        ['add', { a: '1', b: 2 }, 'add needs two numbers "a" and "b"', true],
        ['sleep', { ms: -1 }, 'sleep needs an integer "ms" from 0 to 600000', true],
      ];
      for (const [name, args, text, isError] of cases) {
        const result = await client.callTool({ name, arguments: args });
        assert.equal(textOf(result), text, `${name} ${JSON.stringify(args)}`);
        assert.equal(result.isError, isError, `${name} ${JSON.stringify(args)}`);
      }
    });

    test('progress notifications reach the caller only on event streams', async () => {
      const seen = [];
      const result = await client.callTool({ name: 'progress', arguments: { steps: 2 } }, undefined, {
        onprogress: (p) => seen.push(p),
      });
      assert.equal(textOf(result), 'done after 2 steps');
      const expected = json ? [] : [
        { progress: 1, total: 2, message: 'step 1 of 2' },
        { progress: 2, total: 2, message: 'step 2 of 2' },
      ];
      assert.deepEqual(seen, expected);
    });

    test('an unknown tool is a JSON-RPC error', async () => {
      await assert.rejects(client.callTool({ name: 'no-such-tool', arguments: {} }), (err) => {
        assert.ok(err instanceof McpError);
        assert.equal(err.code, ErrorCode.InvalidParams);
        return true;
      });
    });

    test('several calls at once each get their own answer', async () => {
      const calls = Array.from({ length: 8 }, (_, i) =>
        client.callTool({ name: 'echo', arguments: { text: `call ${i}` } }));
      const results = await Promise.all(calls);
      assert.deepEqual(results.map(textOf), Array.from({ length: 8 }, (_, i) => `call ${i}`));
    });

    test('ping', async () => {
      assert.deepEqual(await client.ping(), {});
    });
  });

  describe(`stand-in with ${mode}, requests as the relay makes them`, () => {
    let standin;
    before(async () => { standin = await startStandin({ json }); });
    after(async () => { await standin?.stop(); });

    test('a tools/call without any initialize is answered', async () => {
      const res = await post(standin.url, {
        jsonrpc: '2.0', id: 7, method: 'tools/call',
        params: { name: 'add', arguments: { a: 1, b: 2 }, _meta: { 'io.modelcontextprotocol/clientInfo': { name: 'x' } } },
      });
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), json ? 'application/json' : 'text/event-stream');
      assert.equal(res.headers.get('mcp-session-id'), null);
      assert.deepEqual(await messageOf(res), { jsonrpc: '2.0', id: 7, result: { content: [{ type: 'text', text: '3' }] } });
    });

    test('the same session id on many requests is accepted', async () => {
      for (let id = 1; id <= 3; id++) {
        const res = await post(standin.url, { jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'echo', arguments: { text: `#${id}` } } });
        assert.equal(res.status, 200);
        assert.equal(textOf((await messageOf(res)).result), `#${id}`);
      }
    });

    test('a notification gets 202', async () => {
      const res = await post(standin.url, { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } });
      assert.equal(res.status, 202);
      assert.equal(await res.text(), '');
    });

    test('DELETE is answered 200, as the SDK does', async () => {
      const { 'Mcp-Session-Id': sid, 'Mcp-Protocol-Version': version } = RELAY_HEADERS;
      const res = await fetch(`${standin.url}/mcp`, {
        method: 'DELETE', headers: { 'Mcp-Session-Id': sid, 'Mcp-Protocol-Version': version, 'X-Quzel-From': 'CLI' },
      });
      assert.equal(res.status, 200);
    });

    test('an unsupported protocol version is a 400 whose error has id null', async () => {
      const res = await post(standin.url, { jsonrpc: '2.0', id: 5, method: 'tools/list' },
        { ...RELAY_HEADERS, 'Mcp-Protocol-Version': '2099-01-01' });
      assert.equal(res.status, 400);
      const body = await res.json();
      assert.equal(body.id, null);
      assert.match(body.error.message, /Unsupported protocol version: 2099-01-01/);
    });

    test('config.json ignores the client identity parameter', async () => {
      const info = encodeURIComponent(JSON.stringify({ name: 'demo agent', version: '1.2' }));
      const res = await fetch(`${standin.url}/mcp/desktop/config.json?io.modelcontextprotocol%2FclientInfo=${info}`);
      assert.equal(res.status, 200);
      assert.deepEqual(await res.json(), { tools: TOOLS, instructions: INSTRUCTIONS });
    });

    test('the request log keeps header names as sent', async () => {
      await standin.clearRequests();
      await post(standin.url, { jsonrpc: '2.0', method: 'notifications/initialized' });
      const [seen] = await standin.requests();
      assert.equal(seen.method, 'POST');
      assert.deepEqual(seen.headers.find(([n]) => n === 'Mcp-Session-Id'), ['Mcp-Session-Id', RELAY_HEADERS['Mcp-Session-Id']]);
      assert.equal(JSON.parse(seen.body).method, 'notifications/initialized');
    });
  });

  describe(`canned stand-in with ${mode}`, () => {
    let standin;
    before(async () => { standin = await startStandin({ json, canned: true }); });
    after(async () => { await standin?.stop(); });

    test('a tools/call gets the prepared result with its own id', async () => {
      for (const id of [7, 'abc', 1.5]) {
        const res = await post(standin.url, { jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'anything' } });
        assert.equal(res.status, 200);
        assert.equal(res.headers.get('content-type'), json ? 'application/json' : 'text/event-stream');
        const expected = `{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"content":[{"type":"text","text":"ok"}]}}`;
        const body = await res.text();
        assert.equal(body, json ? expected : `event: message\ndata: ${expected}\n\n`);
      }
    });

    test('echo gives its text back, whatever its size or characters; a text that is no string gives "ok"', async () => {
      const big = 'x'.repeat(3 * 1024 * 1024);
      const cases = [
        [{ text: 'hello' }, 'hello'],
        [{ text: '' }, ''],
        [{ text: 'quote " backslash \\ line\nbreak é 😀 \u2028' }, 'quote " backslash \\ line\nbreak é 😀 \u2028'],
        [{ text: big }, big],
        [{ text: 42 }, 'ok'],
        [{}, 'ok'],
        [undefined, 'ok'],
      ];
      for (const [args, expected] of cases) {
        const res = await post(standin.url, { jsonrpc: '2.0', id: 9, method: 'tools/call', params: { name: 'echo', arguments: args } });
        assert.equal(res.status, 200);
        assert.deepEqual(await messageOf(res), { jsonrpc: '2.0', id: 9, result: { content: [{ type: 'text', text: expected }] } },
          JSON.stringify(args)?.slice(0, 40));
      }
    });

    test('other requests get an empty result, notifications 202, DELETE 200', async () => {
      assert.deepEqual(await messageOf(await post(standin.url, { jsonrpc: '2.0', id: 3, method: 'resources/list' })),
        { jsonrpc: '2.0', id: 3, result: {} });
      assert.equal((await post(standin.url, { jsonrpc: '2.0', method: 'notifications/cancelled' })).status, 202);
      assert.equal((await fetch(`${standin.url}/mcp`, { method: 'DELETE' })).status, 200);
    });

    test('config.json is served as in the SDK mode', async () => {
      assert.deepEqual(await (await fetch(`${standin.url}/mcp/desktop/config.json`)).json(), { tools: TOOLS, instructions: INSTRUCTIONS });
    });
  });
}

// Runs the stand-in with the given arguments and environment until it prints
// its first line (or exits); gives that output and the exit code.
function runStandin(args, env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [STANDIN, ...args], { env: { PATH: process.env.PATH, ...env } });
    let out = '';
    let err = '';
    child.stderr.on('data', (c) => { err += c; });
    child.stdout.on('data', (c) => {
      out += c;
      if (out.includes('\n')) child.kill('SIGTERM');
    });
    child.once('exit', (code) => resolve({ out, err, code }));
  });
}

describe('stand-in command line', () => {
  test('options from the environment, the command line winning', async () => {
    const cases = [
      [[], { QUZEL_STANDIN_PORT: '0', QUZEL_STANDIN_RESPONSE: 'json' }, /\(sdk, JSON answers\) listening on http:\/\/127\.0\.0\.1:\d+\n$/],
      [['--sse'], { QUZEL_STANDIN_PORT: '0', QUZEL_STANDIN_RESPONSE: 'json' }, /\(sdk, event-stream answers\)/],
      [['--port', '0'], { QUZEL_STANDIN_CANNED: '1' }, /\(canned, event-stream answers\)/],
      [['--port=0', '--canned', '--json'], {}, /\(canned, JSON answers\)/],
    ];
    for (const [args, env, expected] of cases) {
      const { out, code } = await runStandin(args, env);
      assert.match(out, expected, `${args} ${JSON.stringify(env)}`);
      assert.equal(code, 0);
    }
  });

  test('bad options are refused with the usage', async () => {
    for (const args of [['--port', '70000'], ['--port', 'x'], ['--bogus'], ['--port'], ['--keepalive-ms', '0']]) {
      const { out, err, code } = await runStandin(args, {});
      assert.equal(code, 2, String(args));
      assert.equal(out, '');
      assert.match(err, /usage: node server\.mjs/);
    }
    const { err, code } = await runStandin(['--port', '0'], { QUZEL_STANDIN_RESPONSE: 'xml' });
    assert.equal(code, 2);
    assert.match(err, /QUZEL_STANDIN_RESPONSE must be json or sse/);
  });

  test('a port in use is an error, not a silent exit', async () => {
    const standin = await startStandin();
    try {
      const { err, code } = await runStandin(['--port', String(standin.port)], {});
      assert.equal(code, 1);
      assert.match(err, /EADDRINUSE/);
    } finally {
      await standin.stop();
    }
  });
});
