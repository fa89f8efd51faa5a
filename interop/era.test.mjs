// `quzel mcp` between clients of both protocol eras and desktops of both
// eras: the 2.x SDK client (pinned to 2026-07-28, negotiating with a
// fallback to the handshake, or handshake only) against a desktop that
// serves the handshake era only (1.x SDK), one that serves both (2.x SDK)
// and one that serves 2026-07-28 only (2.x SDK); raw lines of the
// 2026-07-28 revision that quzel answers itself; and the desktop not
// running, or hanging.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CLIENT_INFO,
  DESKTOP_NOT_RUNNING,
  DEV_FALLBACK_INSTRUCTIONS,
  INSTRUCTIONS,
  TOOLS,
  startStandin,
  testCommandWords,
  textOf,
} from './lib.mjs';
import {
  CAPABILITIES_KEY,
  CLIENT_INFO_KEY,
  CLIENT_MODES,
  ENVELOPE,
  LEGACY,
  MODERN,
  SERVER_INFO_KEY,
  VERSION_KEY,
  bodyOf,
  connectClient,
  enveloped,
  headerAnyCase,
  mcpRequests,
  rawQuzel,
  sleep,
  startHungDesktop,
} from './era_lib.mjs';

const ECHO_TEXT = 'héllo <&> "quoted" \u2028';

function assertCacheHints(result, { ttlMs } = {}) {
  assert.ok(Number.isInteger(result.ttlMs) && result.ttlMs >= 0, `ttlMs ${result.ttlMs}`);
  if (ttlMs !== undefined) assert.equal(result.ttlMs, ttlMs);
  assert.ok(['public', 'private'].includes(result.cacheScope), `cacheScope ${result.cacheScope}`);
}

function assertServerInfo(result) {
  const info = result._meta?.[SERVER_INFO_KEY];
  assert.equal(info?.name, 'quzel-desktop', JSON.stringify(result._meta));
  assert.match(info.version, /^\S+$/);
}

// The answer to server/discover, built by quzel from the configuration.
function assertDiscoverResult(result, { instructions, ttlMs }) {
  assert.equal(result.resultType, 'complete');
  assert.deepEqual(result.supportedVersions, [MODERN]);
  assert.deepEqual(result.capabilities, { tools: {} });
  assert.equal(result.instructions, instructions);
  assertCacheHints(result, { ttlMs });
  assertServerInfo(result);
  assert.equal('serverInfo' in result, false, 'the server identity belongs in _meta');
}

function assertModernToolsList(result, { tools, ttlMs }) {
  assert.equal(result.resultType, 'complete');
  assert.deepEqual(result.tools, tools);
  assertCacheHints(result, { ttlMs });
  assertServerInfo(result);
}

// The result a line carries, failing with the line itself when it has none.
function resultOf(line, id) {
  assert.deepEqual(line.id, id, JSON.stringify(line));
  assert.ok(line.result !== null && typeof line.result === 'object', `no result: ${JSON.stringify(line)}`);
  return line.result;
}

function assertError(line, id, code) {
  assert.deepEqual(line.id, id, JSON.stringify(line));
  assert.equal(line.result, undefined, JSON.stringify(line));
  assert.equal(line.error?.code, code, JSON.stringify(line));
  assert.equal(typeof line.error.message, 'string');
}

// Lines of the 2026-07-28 revision that quzel answers without asking the
// desktop: each case is a message and the check of its answer (none for
// notifications).
const unsupported = (requested) => (line, id) => {
  assertError(line, id, -32022);
  assert.equal(line.error.data?.requested, requested);
  assert.ok(Array.isArray(line.error.data.supported) && line.error.data.supported.includes(MODERN),
    JSON.stringify(line.error.data));
  assert.ok(line.error.data.supported.every((v) => typeof v === 'string'));
};
const removed = (line, id) => assertError(line, id, -32601);
const badEnvelope = (line, id) => assertError(line, id, -32602);
const echoCall = { name: 'echo', arguments: { text: 'x' } };

function localCases({ instructions, tools }) {
  return [
    ['server/discover', enveloped('d1', 'server/discover'),
      (line, id) => assertDiscoverResult(resultOf(line, id), { instructions })],
    ['server/discover with the client identity', enveloped(101, 'server/discover', {},
      { ...ENVELOPE, [CLIENT_INFO_KEY]: CLIENT_INFO }),
    (line, id) => assertDiscoverResult(resultOf(line, id), { instructions })],
    ['tools/list', enveloped(102, 'tools/list'),
      (line, id) => assertModernToolsList(resultOf(line, id), { tools })],
    ['ping', enveloped(103, 'ping'), removed],
    ['logging/setLevel', enveloped(104, 'logging/setLevel', { level: 'info' }), removed],
    ['resources/subscribe', enveloped(105, 'resources/subscribe', { uri: 'file:///x' }), removed],
    ['resources/unsubscribe', enveloped(106, 'resources/unsubscribe', { uri: 'file:///x' }), removed],
    ['initialize with the envelope', enveloped('i1', 'initialize',
      { protocolVersion: MODERN, capabilities: {}, clientInfo: CLIENT_INFO }), removed],
    ['envelope without capabilities', enveloped(107, 'tools/list', {}, { [VERSION_KEY]: MODERN }), badEnvelope],
    ['capabilities not an object', enveloped(108, 'tools/list', {}, { ...ENVELOPE, [CAPABILITIES_KEY]: 'all' }), badEnvelope],
    ['capabilities an array', enveloped(109, 'tools/list', {}, { ...ENVELOPE, [CAPABILITIES_KEY]: [] }), badEnvelope],
    ['client identity without a version', enveloped(110, 'tools/list', {}, { ...ENVELOPE, [CLIENT_INFO_KEY]: { name: 'x' } }),
      badEnvelope],
    ['server/discover without capabilities', enveloped(111, 'server/discover', {}, { [VERSION_KEY]: MODERN }), badEnvelope],
    ['tools/call without capabilities', enveloped(112, 'tools/call', echoCall, { [VERSION_KEY]: MODERN }), badEnvelope],
    ['tools/list naming a future version', enveloped(113, 'tools/list', {}, { ...ENVELOPE, [VERSION_KEY]: '2099-01-01' }),
      unsupported('2099-01-01')],
    ['tools/list naming a handshake-era version', enveloped(114, 'tools/list', {}, { ...ENVELOPE, [VERSION_KEY]: LEGACY }),
      unsupported(LEGACY)],
    ['tools/call naming a future version', enveloped(115, 'tools/call', echoCall, { ...ENVELOPE, [VERSION_KEY]: '2099-01-01' }),
      unsupported('2099-01-01')],
    ['server/discover naming a future version', enveloped(116, 'server/discover', {},
      { ...ENVELOPE, [VERSION_KEY]: '2099-01-01' }), unsupported('2099-01-01')],
    ['notifications/initialized', { jsonrpc: '2.0', method: 'notifications/initialized' }, undefined],
    ['notifications/cancelled for an unknown id', { jsonrpc: '2.0', method: 'notifications/cancelled',
      params: { requestId: 'no-such-id', reason: 'x', _meta: ENVELOPE } }, undefined],
  ];
}

// Runs the cases of localCases through one quzel, one after the other, and
// checks that quzel wrote exactly one answer per request and asked the
// desktop nothing.
async function runLocalCases(desktopUrl, cases) {
  const quzel = rawQuzel({ desktopUrl });
  const failures = [];
  for (const [name, message, check] of cases) {
    if (check === undefined) {
      quzel.notify(message);
      continue;
    }
    let line;
    try {
      line = await quzel.request(message);
      check(line, message.id);
    } catch (err) {
      const answer = line === undefined ? '' : ` (answer ${JSON.stringify(line).slice(0, 200)})`;
      failures.push(`${name}: ${err.message.split('\n')[0]}${answer}`);
    }
  }
  const lines = await quzel.end();
  assert.deepEqual(failures, []);
  const expected = cases.filter(([, , check]) => check !== undefined).map(([, m]) => JSON.stringify(m.id)).sort();
  assert.deepEqual(lines.map((l) => JSON.stringify(l.id)).sort(), expected, 'one line per request, none for notifications');
}

for (const era of ['legacy', 'dual', 'modern']) {
  describe(`desktop serving the ${era} era`, () => {
    let desktop;
    before(async () => {
      desktop = await startStandin({ era });
      // Its first answers come late while it loads; a client's first
      // request should not be the one to wait.
      await fetch(`${desktop.url}/standin/ready`);
    });
    after(async () => { await desktop?.stop(); });

    for (const mode of Object.keys(CLIENT_MODES)) {
      const modernClient = mode !== 'handshake';
      // quzel speaks to the desktop in the desktop's era when a client of the
      // 2026-07-28 revision is served; a handshake-era client's calls stay in
      // the handshake era while the desktop serves them (a dual-era desktop
      // does), and move to 2026-07-28 only when it refuses them.
      const spokenEra = era === 'legacy' || (!modernClient && era === 'dual') ? 'legacy' : 'modern';
      describe(`SDK 2.x client, ${mode}`, () => {
        // One quzel per combination, connected by the first test that needs it.
        let session;
        const connected = () => {
          session ??= (async () => {
            await desktop.clearRequests();
            const s = await connectClient({ desktopUrl: desktop.url, mode });
            s.requestsAtConnect = await desktop.requests();
            return s;
          })();
          return session;
        };
        const call = (s, params, options = {}) => s.client.callTool(params, { timeout: 5000, ...options });
        const sentCall = (s, name) => s.sent.findLast((m) => m.method === 'tools/call' && m.params?.name === name);
        after(async () => {
          const s = await session?.catch(() => undefined);
          await s?.close();
        });

        test('connects in its era with the desktop instructions, asking the desktop nothing', async () => {
          const s = await connected();
          assert.equal(s.client.getProtocolEra(), modernClient ? 'modern' : 'legacy');
          assert.equal(s.client.getNegotiatedProtocolVersion(), modernClient ? MODERN : LEGACY);
          assert.equal(s.client.getInstructions(), INSTRUCTIONS);
          assert.equal(s.client.getServerVersion()?.name, 'quzel-desktop');
          assert.deepEqual(s.client.getServerCapabilities(), { tools: {} });
          // Neither the probing process nor the session's quzel went to /mcp.
          const mcp = s.requestsAtConnect.filter((r) => r.url === '/mcp').map((r) => `${r.method} ${r.body ?? ''}`);
          assert.deepEqual(mcp, []);
        });

        test('lists the tools of config.json without asking the desktop', async () => {
          const s = await connected();
          await desktop.clearRequests();
          assert.deepEqual((await s.client.listTools()).tools, TOOLS);
          assert.deepEqual(mcpRequests(await desktop.requests(), 'POST'), []);
        });

        test('calls echo through the desktop', async () => {
          const s = await connected();
          await desktop.clearRequests();
          const result = await call(s, { name: 'echo', arguments: { text: ECHO_TEXT } });
          assert.equal(textOf(result), ECHO_TEXT);
          assert.equal(result.isError, undefined);
          const line = s.lines.find((l) => l.id === sentCall(s, 'echo').id);
          if (modernClient) assert.equal(line.result.resultType, 'complete');

          const posts = mcpRequests(await desktop.requests(), 'POST');
          assert.ok(posts.filter((r) => bodyOf(r).method === 'server/discover').length <= 1, 'one probe of the desktop at most');
          const calls = posts.filter((r) => bodyOf(r).method === 'tools/call');
          const served = calls.at(-1);
          const meta = bodyOf(served).params._meta ?? {};
          if (era === 'legacy') {
            // A handshake-era desktop gets a handshake-era request: no claim.
            assert.equal(calls.length, 1);
            assert.equal(headerAnyCase(served, 'Mcp-Protocol-Version'), LEGACY);
            assert.equal(meta[VERSION_KEY], undefined);
            assert.equal(meta[CAPABILITIES_KEY], undefined);
            assert.deepEqual(meta[CLIENT_INFO_KEY], CLIENT_INFO);
          } else if (modernClient) {
            // The client's request goes to a 2026-07-28 desktop as it is.
            assert.equal(calls.length, 1);
            assert.equal(headerAnyCase(served, 'Mcp-Protocol-Version'), MODERN);
            assert.equal(headerAnyCase(served, 'Mcp-Method'), 'tools/call');
            assert.equal(headerAnyCase(served, 'Mcp-Name'), 'echo');
            assert.equal(headerAnyCase(served, 'Mcp-Session-Id'), undefined);
            assert.deepEqual(meta, sentCall(s, 'echo').params._meta);
          } else if (era === 'modern') {
            // A handshake client's call reaches a 2026-07-28-only desktop
            // with an envelope quzel built: directly, or after one refusal.
            assert.ok(calls.length === 1 || (calls.length === 2 && calls[0].status === 400), JSON.stringify(calls));
            assert.equal(headerAnyCase(served, 'Mcp-Protocol-Version'), MODERN);
            assert.equal(meta[VERSION_KEY], MODERN);
            assert.deepEqual(meta[CAPABILITIES_KEY], {});
            assert.deepEqual(meta[CLIENT_INFO_KEY], CLIENT_INFO);
          }
          assert.equal(served.status, 200);
        });

        test('progress reaches the client three times, before the answer', async () => {
          const s = await connected();
          const seen = [];
          const result = await call(s, { name: 'progress', arguments: { steps: 3, delayMs: 20 } }, {
            onprogress: (p) => seen.push(p),
          });
          assert.equal(textOf(result), 'done after 3 steps');
          // Under Wine (QUZEL_TEST_COMMAND) the last progress reaches quzel in
          // one piece with the answer (Wine hands a chunk over only with the
          // next), and quzel writes both at once: the client may settle the
          // call before it reads that progress. The lines checked below still
          // hold all three before the answer.
          if (testCommandWords().length === 0) {
            assert.deepEqual(seen.map((p) => [p.progress, p.total]), [[1, 3], [2, 3], [3, 3]]);
          }
          await sleep(100);
          const sent = sentCall(s, 'progress');
          const token = sent.params._meta.progressToken;
          const answerAt = s.lines.findIndex((l) => l.id === sent.id);
          const progressAt = s.lines.flatMap((l, i) =>
            l.method === 'notifications/progress' && l.params?.progressToken === token ? [i] : []);
          assert.equal(progressAt.length, 3);
          assert.ok(progressAt.every((i) => i < answerAt), 'progress after the answer');
          // (Under Wine the client then calls that last progress unknown.)
          if (testCommandWords().length === 0) {
            assert.deepEqual(s.errors.filter((e) => /unknown token/.test(e)), []);
          }
        });

        test('a call cancelled at 300 ms gets no later line, and the next call works', async () => {
          const s = await connected();
          await desktop.clearRequests();
          const linesBefore = s.lines.length;
          const abort = new AbortController();
          const started = Date.now();
          setTimeout(() => abort.abort(new Error('cancelled by the test')), 300);
          await assert.rejects(call(s, { name: 'sleep', arguments: { ms: 1200 } }, { signal: abort.signal }));
          const id = sentCall(s, 'sleep').id;
          // Past the moment the desktop would have answered.
          await sleep(Math.max(0, 1600 - (Date.now() - started)));
          assert.deepEqual(s.lines.slice(linesBefore).filter((l) => l.id === id), []);
          assert.deepEqual(s.errors.filter((e) => /unknown message ID/.test(e)), []);

          const posts = mcpRequests(await desktop.requests(), 'POST');
          const sleeps = posts.filter((r) => bodyOf(r).method === 'tools/call' && bodyOf(r).params.name === 'sleep');
          const cancels = posts.filter((r) => bodyOf(r).method === 'notifications/cancelled');
          assert.equal(sleeps.length, 1);
          if (spokenEra === 'legacy') {
            // A desktop spoken to in the handshake era is told by a notification.
            assert.deepEqual(cancels.map((r) => bodyOf(r).params.requestId), [bodyOf(sleeps[0]).id]);
          } else {
            // A 2026-07-28 desktop is told by closing the exchange. Not under
            // Wine (QUZEL_TEST_COMMAND), whose HTTP stack keeps a closed
            // request's connection until the peer answers.
            if (testCommandWords().length === 0) assert.equal(sleeps[0].aborted, true);
            assert.deepEqual(cancels, []);
          }
          assert.equal(textOf(await call(s, { name: 'echo', arguments: { text: 'after' } })), 'after');
        });

        test('closing ends quzel with no DELETE to a 2026-07-28 desktop, at most one otherwise', async () => {
          const s = await connected();
          await desktop.clearRequests();
          await s.close();
          const deletes = mcpRequests(await desktop.requests(), 'DELETE');
          assert.ok(deletes.length <= (spokenEra === 'legacy' ? 1 : 0), JSON.stringify(deletes));
        });
      });
    }

    test('2026-07-28 lines are answered by quzel without asking the desktop', async () => {
      await desktop.clearRequests();
      await runLocalCases(desktop.url, localCases({ instructions: INSTRUCTIONS, tools: TOOLS }));
      const mcp = (await desktop.requests()).filter((r) => r.url === '/mcp').map((r) => `${r.method} ${r.body ?? ''}`);
      assert.deepEqual(mcp, []);
    });

    test('a 2026-07-28 tools/call as the very first line is served in that era', async () => {
      const quzel = rawQuzel({ desktopUrl: desktop.url });
      try {
        const result = resultOf(await quzel.request(enveloped(7, 'tools/call', { name: 'echo', arguments: { text: 'first' } })), 7);
        assert.equal(result.resultType, 'complete');
        assert.equal(textOf(result), 'first');
      } finally {
        await quzel.end();
      }
    });

    test('discover, then the handshake, in one process: both eras are served', async () => {
      const quzel = rawQuzel({ desktopUrl: desktop.url });
      try {
        const discover = await quzel.request(enveloped('probe', 'server/discover'));
        assertDiscoverResult(resultOf(discover, 'probe'), { instructions: INSTRUCTIONS });

        const init = resultOf(await quzel.request({ jsonrpc: '2.0', id: 1, method: 'initialize',
          params: { protocolVersion: LEGACY, capabilities: {}, clientInfo: CLIENT_INFO } }), 1);
        assert.equal(init.protocolVersion, LEGACY);
        assert.equal(init.instructions, INSTRUCTIONS);
        quzel.notify({ jsonrpc: '2.0', method: 'notifications/initialized' });

        assert.deepEqual(await quzel.request({ jsonrpc: '2.0', id: 2, method: 'ping' }),
          { jsonrpc: '2.0', id: 2, result: {} });

        const echo = await quzel.request({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: echoCall });
        assert.equal(textOf(resultOf(echo, 3)), 'x');

        // An initialize naming 2026-07-28 without the envelope is still the
        // handshake, and never agrees on that version.
        const again = await quzel.request({ jsonrpc: '2.0', id: 4, method: 'initialize',
          params: { protocolVersion: MODERN, capabilities: {}, clientInfo: CLIENT_INFO } });
        assert.equal(resultOf(again, 4).protocolVersion, LEGACY);

        // After the handshake, an enveloped call is still served in its own era.
        const modern = resultOf(await quzel.request(enveloped(5, 'tools/call', echoCall)), 5);
        assert.equal(modern.resultType, 'complete');
        assert.equal(textOf(modern), 'x');
      } finally {
        await quzel.end();
      }
    });
  });
}

describe('desktop application not running', () => {
  let downUrl;
  before(async () => {
    const stopped = await startStandin();
    await stopped.stop();
    downUrl = stopped.url;
  });

  for (const mode of Object.keys(CLIENT_MODES)) {
    const modernClient = mode !== 'handshake';
    test(`SDK 2.x client, ${mode}: fallback instructions, no tools, the "isn't running" tool error`, async () => {
      const s = await connectClient({ desktopUrl: downUrl, mode });
      try {
        assert.equal(s.client.getProtocolEra(), modernClient ? 'modern' : 'legacy');
        assert.equal(s.client.getInstructions(), DEV_FALLBACK_INSTRUCTIONS);
        assert.deepEqual((await s.client.listTools()).tools, []);
        const result = await s.client.callTool({ name: 'echo', arguments: { text: 'x' } }, { timeout: 5000 });
        assert.equal(result.isError, true);
        assert.equal(textOf(result), DESKTOP_NOT_RUNNING);
        const line = s.lines.find((l) => l.id === s.sent.findLast((m) => m.method === 'tools/call').id);
        if (modernClient) assert.equal(line.result.resultType, 'complete');
      } finally {
        await s.close();
      }
    });
  }

  test('raw 2026-07-28 lines: discover and tools/list within 1 s, not cached, and the tool error', async () => {
    const quzel = rawQuzel({ desktopUrl: downUrl });
    try {
      let started = Date.now();
      const discover = await quzel.request(enveloped(1, 'server/discover'), 1000);
      assert.ok(Date.now() - started < 1000);
      assertDiscoverResult(resultOf(discover, 1), { instructions: DEV_FALLBACK_INSTRUCTIONS, ttlMs: 0 });

      started = Date.now();
      const list = await quzel.request(enveloped(2, 'tools/list'), 1000);
      assert.ok(Date.now() - started < 1000);
      assertModernToolsList(resultOf(list, 2), { tools: [], ttlMs: 0 });

      const call = resultOf(await quzel.request(enveloped(3, 'tools/call', echoCall)), 3);
      assert.deepEqual(call.content, [{ type: 'text', text: DESKTOP_NOT_RUNNING }]);
      assert.equal(call.isError, true);
      assert.equal(call.resultType, 'complete');
    } finally {
      await quzel.end();
    }
  });

  test('the 2026-07-28 lines quzel answers itself are answered the same', async () => {
    await runLocalCases(downUrl, localCases({ instructions: DEV_FALLBACK_INSTRUCTIONS, tools: [] }));
  });

  test('a desktop that accepts connections and never answers: discover within 1 s', async () => {
    const hung = await startHungDesktop();
    const quzel = rawQuzel({ desktopUrl: hung.url });
    try {
      const started = Date.now();
      const discover = await quzel.request(enveloped(1, 'server/discover'), 1000);
      assert.ok(Date.now() - started < 1000);
      assertDiscoverResult(resultOf(discover, 1), { instructions: DEV_FALLBACK_INSTRUCTIONS, ttlMs: 0 });
    } finally {
      await hung.stop();
      await quzel.end();
    }
  });
});
