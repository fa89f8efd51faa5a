// The stand-in desktops of both protocol eras on their own: the 2.x SDK
// client over Streamable HTTP against the dual-era and the 2026-07-28-only
// desktop, and how each of the three desktops answers the requests a relay
// may send it.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { Client, StreamableHTTPClientTransport } from '../desktop-standin/testkit2.mjs';
import { INSTRUCTIONS, STANDIN, TOOLS, startStandin, textOf } from './lib.mjs';
import { CAPABILITIES_KEY, ENVELOPE, LEGACY, MODERN, SERVER_INFO_KEY, VERSION_KEY, bodyOf, enveloped, sleep } from './era_lib.mjs';

const JSON_HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
const LEGACY_HEADERS = { ...JSON_HEADERS, 'Mcp-Protocol-Version': LEGACY, 'Mcp-Session-Id': 'd1b2c3a4e5f60718293a4b5c6d7e8f90' };
const modernHeaders = (method, name) => ({
  ...JSON_HEADERS, 'MCP-Protocol-Version': MODERN, 'Mcp-Method': method, ...(name !== undefined && { 'Mcp-Name': name }),
});

// The one JSON-RPC answer of a response, whichever way it came, and the
// messages before it.
async function messagesOf(res) {
  const body = await res.text();
  if (!(res.headers.get('content-type') ?? '').includes('text/event-stream')) return body === '' ? [] : [JSON.parse(body)];
  return body.split('\n\n').map((e) => e.split('\n').filter((l) => l.startsWith('data:'))
    .map((l) => l.slice(5).trim()).join('\n')).filter((d) => d !== '').map((d) => JSON.parse(d));
}

for (const era of ['dual', 'modern']) {
  describe(`the ${era}-era stand-in under the 2.x SDK client pinned to ${MODERN}`, () => {
    let desktop;
    let client;
    before(async () => {
      desktop = await startStandin({ era });
      client = new Client({ name: 'standin-test', version: '1.0.0' }, { versionNegotiation: { mode: { pin: MODERN } } });
      await client.connect(new StreamableHTTPClientTransport(new URL(`${desktop.url}/mcp`)), { timeout: 10000 });
    });
    after(async () => {
      await client?.close();
      await desktop?.stop();
    });

    test('discover gives the tool instructions and the stand-in identity', () => {
      assert.equal(client.getProtocolEra(), 'modern');
      assert.equal(client.getInstructions(), INSTRUCTIONS);
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });
      assert.equal(client.getServerVersion()?.name, 'quzel-desktop-standin');
    });

    test('tools, calls and progress as on the legacy stand-in', async () => {
      assert.deepEqual((await client.listTools()).tools, TOOLS);
      assert.equal(textOf(await client.callTool({ name: 'echo', arguments: { text: 'héllo' } })), 'héllo');
      const seen = [];
      const result = await client.callTool({ name: 'progress', arguments: { steps: 3, delayMs: 20 } }, {
        onprogress: (p) => seen.push(p.progress),
      });
      assert.equal(textOf(result), 'done after 3 steps');
      assert.deepEqual(seen, [1, 2, 3]);
    });

    test('a cancelled call closes its exchange, and the log records it', async () => {
      await desktop.clearRequests();
      const abort = new AbortController();
      setTimeout(() => abort.abort(), 200);
      await assert.rejects(client.callTool({ name: 'sleep', arguments: { ms: 5000 } }, { signal: abort.signal }));
      await sleep(100);
      const [post] = (await desktop.requests()).filter((r) => r.method === 'POST');
      assert.equal(bodyOf(post).params.name, 'sleep');
      assert.equal(post.aborted, true);
    });
  });
}

// How each desktop answers: [what, request, { legacy, dual, modern }] where
// each expectation is [HTTP status, JSON-RPC error code or null for a result].
const echoParams = { name: 'echo', arguments: { text: 'x' } };
const CROSS = [
  ['handshake-era call with a session id', { headers: LEGACY_HEADERS, body: { jsonrpc: '2.0', id: 1, method: 'tools/call', params: echoParams } },
    { legacy: [200, null], dual: [200, null], modern: [400, -32022] }],
  ['plain initialize', { headers: LEGACY_HEADERS, body: { jsonrpc: '2.0', id: 2, method: 'initialize',
    params: { protocolVersion: LEGACY, capabilities: {}, clientInfo: { name: 'c', version: '1' } } } },
  { legacy: [200, null], dual: [200, null], modern: [400, -32022] }],
  ['2026-07-28 call with every header', { headers: modernHeaders('tools/call', 'echo'), body: enveloped(3, 'tools/call', echoParams) },
    { legacy: [400, -32000], dual: [200, null], modern: [200, null] }],
  ['2026-07-28 call, Mcp-Name in its base64 form', { headers: modernHeaders('tools/call', `=?base64?${btoa('echo')}?=`),
    body: enveloped(4, 'tools/call', echoParams) }, { legacy: [400, -32000], dual: [200, null], modern: [200, null] }],
  ['2026-07-28 discover', { headers: modernHeaders('server/discover'), body: enveloped(5, 'server/discover') },
    { legacy: [400, -32000], dual: [200, null], modern: [200, null] }],
  ['envelope with a handshake-era version header', { headers: { ...LEGACY_HEADERS, 'Mcp-Protocol-Version': '2025-03-26' },
    body: enveloped(6, 'tools/call', echoParams) }, { legacy: [200, null], dual: [400, -32020], modern: [400, -32020] }],
  ['2026-07-28 call without Mcp-Method', { headers: { ...JSON_HEADERS, 'MCP-Protocol-Version': MODERN, 'Mcp-Name': 'echo' },
    body: enveloped(7, 'tools/call', echoParams) }, { legacy: [400, -32000], dual: [400, -32020], modern: [400, -32020] }],
  ['2026-07-28 call without Mcp-Name', { headers: modernHeaders('tools/call'), body: enveloped(8, 'tools/call', echoParams) },
    { legacy: [400, -32000], dual: [400, -32020], modern: [400, -32020] }],
  ['2026-07-28 call naming another tool in Mcp-Name', { headers: modernHeaders('tools/call', 'add'),
    body: enveloped(9, 'tools/call', echoParams) }, { legacy: [400, -32000], dual: [400, -32020], modern: [400, -32020] }],
  ['2026-07-28 ping', { headers: modernHeaders('ping'), body: enveloped(10, 'ping') },
    { legacy: [400, -32000], dual: [404, -32601], modern: [404, -32601] }],
  ['a future version', { headers: { ...modernHeaders('tools/list'), 'MCP-Protocol-Version': '2099-01-01' },
    body: enveloped(11, 'tools/list', {}, { ...ENVELOPE, [VERSION_KEY]: '2099-01-01' }) },
  { legacy: [400, -32000], dual: [400, -32022], modern: [400, -32022] }],
  ['an envelope without capabilities', { headers: modernHeaders('tools/list'),
    body: enveloped(12, 'tools/list', {}, { [VERSION_KEY]: MODERN }) },
  { legacy: [400, -32000], dual: [400, -32602], modern: [400, -32602] }],
  ['an unknown tool', { headers: modernHeaders('tools/call', 'nope'), body: enveloped(13, 'tools/call', { name: 'nope', arguments: {} }) },
    { legacy: [400, -32000], dual: [200, -32602], modern: [200, -32602] }],
];

describe('how each desktop answers the requests a relay may send', () => {
  const desktops = {};
  before(async () => {
    for (const era of ['legacy', 'dual', 'modern']) desktops[era] = await startStandin({ era });
  });
  after(async () => {
    for (const d of Object.values(desktops)) await d.stop();
  });

  test('POSTs of both eras', async () => {
    const failures = [];
    for (const [what, { headers, body }, expected] of CROSS) {
      for (const [era, [status, code]] of Object.entries(expected)) {
        const res = await fetch(`${desktops[era].url}/mcp`, { method: 'POST', headers, body: JSON.stringify(body) });
        const messages = await messagesOf(res);
        const answer = messages.at(-1);
        const got = [res.status, answer?.error?.code ?? null];
        if (JSON.stringify(got) !== JSON.stringify([status, code])) {
          failures.push(`${what} on ${era}: got ${JSON.stringify(got)}, expected ${JSON.stringify([status, code])}`);
          continue;
        }
        // A 2026-07-28 desktop names the request's own id; the legacy one
        // refuses what it cannot read with id null.
        const id = era === 'legacy' && status === 400 ? null : body.id;
        if (answer.id !== id) failures.push(`${what} on ${era}: id ${answer.id}`);
        // A 2.x desktop stamps what it serves in 2026-07-28, and only that.
        if (era !== 'legacy' && answer.result !== undefined) {
          const modern = VERSION_KEY in (body.params?._meta ?? {});
          const stamped = answer.result.resultType === 'complete' && answer.result._meta?.[SERVER_INFO_KEY] !== undefined;
          const bare = answer.result.resultType === undefined && answer.result._meta === undefined;
          if (modern ? !stamped : !bare) failures.push(`${what} on ${era}: result ${JSON.stringify(answer.result)}`);
        }
      }
    }
    assert.deepEqual(failures, []);
  });

  test('the answer to -32022 names the supported and the requested versions', async () => {
    const res = await fetch(`${desktops.modern.url}/mcp`, { method: 'POST', headers: LEGACY_HEADERS,
      body: JSON.stringify({ jsonrpc: '2.0', id: 'v', method: 'tools/list' }) });
    assert.equal(res.status, 400);
    assert.deepEqual((await res.json()).error.data, { supported: [MODERN], requested: LEGACY });
  });

  test('progress on the event stream of a 2026-07-28 call, before its answer', async () => {
    for (const era of ['dual', 'modern']) {
      const body = enveloped(1, 'tools/call', { name: 'progress', arguments: { steps: 2 }, _meta: { progressToken: 'p' } });
      const res = await fetch(`${desktops[era].url}/mcp`, { method: 'POST', headers: modernHeaders('tools/call', 'progress'),
        body: JSON.stringify(body) });
      assert.equal(res.headers.get('content-type'), 'text/event-stream');
      const messages = await messagesOf(res);
      assert.deepEqual(messages.map((m) => m.method ?? m.id), ['notifications/progress', 'notifications/progress', 1]);
      assert.deepEqual(messages.slice(0, 2).map((m) => [m.params.progressToken, m.params.progress]), [['p', 1], ['p', 2]]);
      assert.equal(messages[2].result.resultType, 'complete');
    }
  });

  test('DELETE and GET: the legacy desktop accepts DELETE, the 2.x desktops refuse both', async () => {
    const expected = { legacy: [200, 405], dual: [405, 405], modern: [405, 405] };
    for (const [era, [del, get]] of Object.entries(expected)) {
      const d = await fetch(`${desktops[era].url}/mcp`, { method: 'DELETE', headers: { 'Mcp-Session-Id': 'abc' } });
      const g = await fetch(`${desktops[era].url}/mcp`, { headers: { Accept: 'text/event-stream' } });
      await d.text();
      await g.text();
      assert.deepEqual([d.status, g.status], [del, get], era);
    }
  });

  test('the 2.x desktops serve the same config.json', async () => {
    for (const era of ['dual', 'modern']) {
      const doc = await (await fetch(`${desktops[era].url}/mcp/desktop/config.json`)).json();
      assert.deepEqual(doc, { tools: TOOLS, instructions: INSTRUCTIONS });
    }
  });

  test('a cancel notification to the legacy desktop is accepted; its envelope is refused by it', async () => {
    const plain = { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1, reason: 'x' } };
    const res = await fetch(`${desktops.legacy.url}/mcp`, { method: 'POST', headers: LEGACY_HEADERS, body: JSON.stringify(plain) });
    assert.equal(res.status, 202);
    const withEnvelope = { ...plain, params: { ...plain.params, _meta: { [VERSION_KEY]: MODERN, [CAPABILITIES_KEY]: {} } } };
    const refused = await fetch(`${desktops.legacy.url}/mcp`, { method: 'POST', headers: modernHeaders('notifications/cancelled'),
      body: JSON.stringify(withEnvelope) });
    assert.equal(refused.status, 400);
  });
});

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

describe('stand-in --era option', () => {
  test('from the command line or the environment', async () => {
    const cases = [
      [['--port', '0', '--era', 'dual'], {}, /\(sdk 2, dual era, event-stream answers\)/],
      [['--port=0', '--era=modern', '--json'], {}, /\(sdk 2, modern era, JSON answers\)/],
      [['--port', '0'], { QUZEL_STANDIN_ERA: 'modern' }, /\(sdk 2, modern era/],
      [['--port', '0', '--era', 'legacy'], { QUZEL_STANDIN_ERA: 'dual' }, /\(sdk, event-stream answers\)/],
    ];
    for (const [args, env, expected] of cases) {
      const { out, code } = await runStandin(args, env);
      assert.match(out, expected, `${args} ${JSON.stringify(env)}`);
      assert.equal(code, 0);
    }
  });

  test('a bad era, or an era beside --canned, is refused with the usage', async () => {
    for (const [args, env] of [[['--era', 'future'], {}], [['--era'], {}], [['--canned', '--era', 'dual'], {}], [[], { QUZEL_STANDIN_ERA: 'x' }]]) {
      const { out, err, code } = await runStandin(['--port', '0', ...args], env);
      assert.equal(code, 2, `${args} ${JSON.stringify(env)}`);
      assert.equal(out, '');
      assert.match(err, /usage: node server\.mjs/);
    }
  });
});
