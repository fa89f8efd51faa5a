// `quzel mcp` between the SDK's own client (over stdio) and the stand-in
// desktop application (the SDK's Streamable HTTP server).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { EmptyResultSchema, ErrorCode, ListResourcesResultSchema, McpError } from '../desktop-standin/testkit.mjs';
import {
  CLIENT_INFO,
  DESKTOP_NOT_RUNNING,
  DEV_FALLBACK_INSTRUCTIONS,
  FALLBACK_INSTRUCTIONS,
  INSTRUCTIONS,
  TOOLS,
  connectQuzel,
  testCommandWords,
  header,
  lineSession,
  rawSession,
  startStandin,
  textOf,
} from './lib.mjs';

for (const json of [true, false]) {
  describe(`quzel with the stand-in answering ${json ? 'JSON' : 'event streams'}`, () => {
    let standin;
    let quzel;
    before(async () => {
      // Keep-alive comments every 20 ms, so that slower calls carry some.
      standin = await startStandin({ json, keepAliveMs: 20 });
      quzel = await connectQuzel({ desktopUrl: standin.url });
    });
    after(async () => {
      await quzel?.client.close();
      await standin?.stop();
    });

    test('the handshake is answered by quzel with the desktop instructions', async () => {
      assert.deepEqual(quzel.client.getServerVersion(), { name: 'quzel-desktop', version: quzel.client.getServerVersion().version });
      assert.match(quzel.client.getServerVersion().version, /^\S+$/);
      assert.deepEqual(quzel.client.getServerCapabilities(), { tools: {} });
      assert.equal(quzel.client.getInstructions(), INSTRUCTIONS);
      const seen = await standin.requests();
      assert.ok(!seen.some((r) => r.method === 'POST'), 'initialize must not be forwarded');
    });

    test('tools/list comes from config.json', async () => {
      const { tools } = await quzel.client.listTools();
      assert.deepEqual(tools, TOOLS);
    });

    test('each tool is called through quzel', async () => {
      const cases = [
        ['echo', { text: 'héllo <&> "quoted" \u2028' }, 'héllo <&> "quoted" \u2028', undefined],
        ['add', { a: 0.1, b: 0.2 }, String(0.1 + 0.2), undefined],
        ['sleep', { ms: 120 }, 'slept 120 ms', undefined],
        ['progress', {}, 'done after 1 step', undefined],
        ['echo', {}, 'echo needs a string "text"', true],
      ];
      for (const [name, args, text, isError] of cases) {
        const result = await quzel.client.callTool({ name, arguments: args });
        assert.equal(textOf(result), text, `${name} ${JSON.stringify(args)}`);
        assert.equal(result.isError, isError, `${name} ${JSON.stringify(args)}`);
      }
    });

    test('a call with a progress token gets its progress (on event streams), then its result', async () => {
      await standin.clearRequests();
      const seen = [];
      // A pause after each report keeps the notifications out of the read
      // that brings the answer (the client handles an answer before the
      // notifications read with it, and drops those).
      const result = await quzel.client.callTool({ name: 'progress', arguments: { steps: 3, delayMs: 20 } }, undefined, {
        onprogress: (p) => seen.push(p),
      });
      assert.equal(textOf(result), 'done after 3 steps');
      // An endpoint answering with one JSON body has no way to send them.
      const expected = json ? [] : [[1, 3], [2, 3], [3, 3]];
      const got = seen.map((p) => [p.progress, p.total]);
      if (testCommandWords().length === 0 || json) {
        assert.deepEqual(got, expected);
      } else {
        // Under Wine (QUZEL_TEST_COMMAND) the last progress may reach quzel
        // in one piece with the answer (Wine hands a chunk over only with the
        // next), and quzel writes both at once: the client may settle the
        // call before it reads that progress. The others come in order.
        assert.ok(got.length >= 2, JSON.stringify(got));
        assert.deepEqual(got, expected.slice(0, got.length));
      }
      // The token did reach the stand-in, beside the client identity.
      const [call] = (await standin.requests()).filter((r) => r.method === 'POST');
      const meta = JSON.parse(call.body).params._meta;
      assert.equal(typeof meta.progressToken, 'number');
      assert.deepEqual(meta['io.modelcontextprotocol/clientInfo'], CLIENT_INFO);
    });

    test('an unknown tool comes back as the endpoint\'s JSON-RPC error', async () => {
      await assert.rejects(quzel.client.callTool({ name: 'no-such-tool', arguments: {} }), (err) => {
        assert.ok(err instanceof McpError);
        assert.equal(err.code, ErrorCode.InvalidParams);
        assert.match(err.message, /Unknown tool: no-such-tool/);
        return true;
      });
    });

    test('several calls at once: each answer reaches its own request', async () => {
      // The slow call starts first and ends last: answers leave as they finish.
      const finished = [];
      const slow = quzel.client.callTool({ name: 'sleep', arguments: { ms: 1500 } })
        .then((r) => { finished.push('slow'); return r; });
      const quick = Array.from({ length: 10 }, (_, i) =>
        quzel.client.callTool({ name: 'add', arguments: { a: i, b: 1000 } })
          .then((r) => { finished.push(`add ${i}`); return r; }));
      const results = await Promise.all([slow, ...quick]);
      assert.deepEqual(results.map(textOf), ['slept 1500 ms', ...Array.from({ length: 10 }, (_, i) => String(i + 1000))]);
      assert.equal(finished.at(-1), 'slow');
    });

    test('ping is answered', async () => {
      assert.deepEqual(await quzel.client.request({ method: 'ping' }, EmptyResultSchema), {});
    });

    test('forwarded requests carry the session and version headers', async () => {
      await standin.clearRequests();
      await quzel.client.callTool({ name: 'echo', arguments: { text: 'headers' } });
      await quzel.client.callTool({ name: 'echo', arguments: { text: 'again' } });
      const posts = (await standin.requests()).filter((r) => r.method === 'POST');
      assert.equal(posts.length, 2);
      for (const r of posts) {
        assert.equal(r.url, '/mcp');
        assert.equal(header(r, 'Content-Type'), 'application/json');
        assert.equal(header(r, 'Accept'), 'application/json, text/event-stream');
        assert.equal(header(r, 'Mcp-Protocol-Version'), '2025-11-25');
        assert.equal(header(r, 'X-Quzel-From'), 'CLI');
        assert.match(header(r, 'Mcp-Session-Id') ?? '', /^\S+$/);
      }
      assert.equal(header(posts[0], 'Mcp-Session-Id'), header(posts[1], 'Mcp-Session-Id'));
    });
  });
}

describe('quzel ends the session with a DELETE the stand-in accepts', () => {
  test('closing stdin sends one DELETE with the session headers', async () => {
    const standin = await startStandin({ json: true });
    try {
      const quzel = await connectQuzel({ desktopUrl: standin.url });
      await quzel.client.callTool({ name: 'echo', arguments: { text: 'x' } });
      await quzel.client.close();
      const seen = await standin.requests();
      const post = seen.find((r) => r.method === 'POST');
      const deletes = seen.filter((r) => r.method === 'DELETE');
      assert.equal(deletes.length, 1);
      assert.equal(deletes[0].url, '/mcp');
      assert.equal(header(deletes[0], 'Mcp-Session-Id'), header(post, 'Mcp-Session-Id'));
      assert.equal(header(deletes[0], 'Mcp-Protocol-Version'), '2025-11-25');
      assert.equal(header(deletes[0], 'X-Quzel-From'), 'CLI');
      // The config fetch carried the client identity.
      const configGet = seen.find((r) => r.url.startsWith('/mcp/desktop/config.json'));
      const query = new URL(configGet.url, standin.url).searchParams.get('io.modelcontextprotocol/clientInfo');
      assert.deepEqual(JSON.parse(query), CLIENT_INFO);
    } finally {
      await standin.stop();
    }
  });
});

describe('quzel with the desktop application not running', () => {
  test('a tool call after the stand-in stops is a tool error result, not a protocol failure', async () => {
    const standin = await startStandin({ json: false });
    const quzel = await connectQuzel({ desktopUrl: standin.url });
    try {
      assert.equal(textOf(await quzel.client.callTool({ name: 'echo', arguments: { text: 'up' } })), 'up');
      await standin.stop();
      const result = await quzel.client.callTool({ name: 'echo', arguments: { text: 'down' } });
      assert.deepEqual(result, { content: [{ type: 'text', text: DESKTOP_NOT_RUNNING }], isError: true });
      // Any other request gets a JSON-RPC error with the same text.
      await assert.rejects(quzel.client.request({ method: 'resources/list' }, ListResourcesResultSchema), (err) => {
        assert.equal(err.code, -32603);
        assert.equal(err.message, `MCP error -32603: ${DESKTOP_NOT_RUNNING}`);
        return true;
      });
    } finally {
      await quzel.client.close();
      await standin.stop();
    }
  });

  // The origin stands on loopback so that nothing leaves the machine; a
  // 127.0.0.1 origin counts as a development origin, 127.0.0.2 does not.
  const origins = [
    ['http://127.0.0.1:1', DEV_FALLBACK_INSTRUCTIONS],
    ['http://127.0.0.2:1', FALLBACK_INSTRUCTIONS],
  ];
  for (const [origin, instructions] of origins) {
    test(`no tools can be discovered (origin ${origin})`, async () => {
      const stopped = await startStandin({ json: true });
      await stopped.stop();
      const quzel = await connectQuzel({ desktopUrl: stopped.url, origin });
      try {
        const got = quzel.client.getInstructions();
        assert.ok(got.startsWith('Quzel MCP tools were unable to be discovered.'), got);
        assert.equal(got, instructions);
        assert.deepEqual((await quzel.client.listTools()).tools, []);
        const result = await quzel.client.callTool({ name: 'echo', arguments: { text: 'x' } });
        assert.equal(result.isError, true);
        assert.equal(textOf(result), DESKTOP_NOT_RUNNING);
      } finally {
        await quzel.client.close();
      }
    });
  }

  test('the origin serves the tools when the desktop application is down', async () => {
    const stopped = await startStandin({ json: true });
    await stopped.stop();
    const origin = await startStandin({ json: true });
    const quzel = await connectQuzel({ desktopUrl: stopped.url, origin: origin.url });
    try {
      assert.equal(quzel.client.getInstructions(), INSTRUCTIONS);
      assert.deepEqual((await quzel.client.listTools()).tools, TOOLS);
      const [get] = await origin.requests();
      assert.equal(get.method, 'GET');
      assert.equal(get.url, '/mcp/desktop/config.json');
      assert.equal(header(get, 'X-Quzel-From'), 'CLI');
    } finally {
      await quzel.client.close();
      await origin.stop();
    }
  });
});

describe('raw lines through quzel to the SDK server', () => {
  let standin;
  before(async () => { standin = await startStandin({ json: false }); });
  after(async () => { await standin?.stop(); });

  test('a batch is forwarded member by member and answered as one line', async () => {
    const batch = JSON.stringify([
      { jsonrpc: '2.0', id: 'a', method: 'tools/call', params: { name: 'echo', arguments: { text: 'first' } } },
      { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'zz' } },
      { jsonrpc: '2.0', id: 'b', method: 'tools/call', params: { name: 'add', arguments: { a: 1, b: 2 } } },
    ]);
    const { lines, code } = await rawSession({ desktopUrl: standin.url }, [batch]);
    assert.equal(code, 0);
    assert.equal(lines.length, 1);
    const replies = JSON.parse(lines[0]);
    assert.deepEqual(replies.map((r) => [r.id, textOf(r.result)]), [['a', 'first'], ['b', '3']]);
  });

  test('a message re-encoded with the client identity is accepted by the SDK server', async () => {
    await standin.clearRequests();
    const quzel = lineSession({ desktopUrl: standin.url });
    try {
      const init = await quzel.ask(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw agent', title: 'Raw', version: '9' } } }));
      assert.equal(init.result.protocolVersion, '2024-11-05');
      const sum = await quzel.ask('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add",' +
        '"arguments":{"b":1.50,"a":1e2},"_meta":{"progressToken":5}}}');
      assert.equal(textOf(sum.result), '101.5');
    } finally {
      await quzel.close();
    }
    const post = (await standin.requests()).find((r) => r.method === 'POST');
    assert.equal(header(post, 'Mcp-Protocol-Version'), '2024-11-05');
    assert.equal(post.body,
      '{"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/clientInfo":' +
      '{"name":"raw agent","title":"Raw","version":"9"},"progressToken":5},"arguments":{"a":100,"b":1.5},"name":"add"}}');
  });
});
