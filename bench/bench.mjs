#!/usr/bin/env node
// Measures quzel, a general stdio-to-HTTP MCP bridge (the pinned peer in this
// package) and direct HTTP without a relay, side by side in one run, in
// front of the stand-in desktop application, and prints one table of
// medians with the quzel/peer and quzel/direct ratios. With --floor, the
// floor relay (floor_relay.c: the least work a stdio-to-HTTP relay does) is
// measured beside quzel and direct against the canned endpoint, calls
// alternating among them. Then large messages (1 MB and 4 MB echo calls)
// through each way to the desktop, again alternating. Then quzel holding many
// calls in flight at once (what memory each costs it), and last a table of
// the figures that have targets, each against its target.
//
// usage: node bench/bench.mjs --quzel PATH [--floor PATH] [--runs N] [--calls N]
//          [--floor-calls N] [--large-calls N] [--only quzel,peer,direct,floor]
//          [--pool N] [--held N] [--baseline PATH] [--json-bench PATH]
//          [--relay-bench PATH] [--quick]
//
// The burst of echo calls is sent directly twice: each call on a connection
// of its own, and through a pool of --pool connections (64), calls waiting
// for a free one. --held N (10,000; 500 with --quick) is how many calls
// quzel holds in flight at once, against an endpoint that answers them only
// when told, to measure what memory each costs it.
//
// --baseline sets another quzel build (an earlier one, say) beside quzel in
// the floor and large-message phases, so that a change is measured against
// what it changes in the same run.
//
// It exits with status 1 when a phase failed (its figures are then missing).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import {
  closedPort, cpuMs, DirectClient, median, now, openFileLimit, peakRSSMiB, quantile, sleep,
  startHoldingEndpoint, startStandin, statusMiB, StdioClient, toolOK, within,
} from './lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = dirname(here);
const standinScript = join(root, 'desktop-standin', 'server.mjs');
const cannedScript = join(root, 'desktop-standin', 'canned.mjs');
const peerScript = join(here, 'node_modules', 'mcp-remote', 'dist', 'proxy.js');

function parseArgs(argv) {
  const opts = {
    runs: 3, calls: 2000, pings: 10000, concurrentEcho: 1000, concurrentSleep: 256,
    floorCalls: 3000, largeCalls: 20, largeSizes: [1e6, 4e6], pool: 64, held: 10000, burstRounds: 3,
  };
  for (let i = 0; i < argv.length; i++) {
    const value = () => argv[++i];
    switch (argv[i]) {
      case '--quzel': opts.quzel = value(); break;
      case '--floor': opts.floor = value(); break;
      case '--baseline': opts.baseline = value(); break;
      case '--floor-calls': opts.floorCalls = Number(value()); break;
      case '--large-calls': opts.largeCalls = Number(value()); break;
      case '--runs': opts.runs = Number(value()); break;
      case '--calls': opts.calls = Number(value()); break;
      case '--held': opts.held = Number(value()); break;
      case '--pool': opts.pool = Number(value()); break;
      case '--burst-rounds': opts.burstRounds = Number(value()); break;
      case '--json-bench': opts.jsonBench = value(); break;
      case '--relay-bench': opts.relayBench = value(); break;
      case '--only': opts.only = value().split(','); break;
      case '--quick':
        Object.assign(opts, {
          runs: 1, calls: 200, pings: 1000, concurrentEcho: 100, concurrentSleep: 32, floorCalls: 300, largeCalls: 3,
          held: 500, burstRounds: 1,
        });
        break;
      default:
        console.error(`unknown argument: ${argv[i]}`);
        process.exit(2);
    }
  }
  if (!opts.quzel) {
    console.error('usage: node bench/bench.mjs --quzel PATH [--runs N] [--calls N] [--quick]');
    process.exit(2);
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const runsOf = (name) => (name !== 'floor' || opts.floor !== undefined) &&
  (name !== 'baseline' || opts.baseline !== undefined) && (!opts.only || opts.only.includes(name) || name === 'baseline');

// Limits that keep every run bounded, whatever the relay does.
const limits = {
  coldStart: 20000,
  call: 15000,
  burst: 60000,
  held: 120000,
  pings: 60000,
  exit: 10000,
};

const INIT_PARAMS = {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'quzel-bench', version: '0.0.1' },
};
const echo = (text) => ({ method: 'tools/call', params: { name: 'echo', arguments: { text } } });
const sleepCall = (ms) => ({ method: 'tools/call', params: { name: 'sleep', arguments: { ms } } });
const holdCall = { method: 'tools/call', params: { name: 'hold', arguments: {} } };

// ---- The three ways to reach the desktop ------------------------------------

const peerHome = mkdtempSync(join(tmpdir(), 'quzel-bench-peer-'));

function spawnRelay(kind, desktopURL, originURL) {
  if (kind === 'floor') return new StdioClient(opts.floor, [`${desktopURL}/mcp`], { PATH: process.env.PATH });
  if (kind === 'quzel' || kind === 'baseline') {
    return new StdioClient(kind === 'quzel' ? opts.quzel : opts.baseline, ['mcp'], {
      PATH: process.env.PATH,
      QUZEL_DESKTOP_URL: desktopURL,
      // Never the real origin: the benchmark stays on this machine.
      QUZEL_ORIGIN: originURL,
    });
  }
  // The peer keeps its OAuth state under HOME; a private one per run keeps
  // the user's own untouched. --silent spares it the logging of every message.
  return new StdioClient(process.execPath,
    [peerScript, `${desktopURL}/mcp`, '--transport', 'http-only', '--silent'],
    { PATH: process.env.PATH, HOME: peerHome });
}

async function initialize(relay) {
  const reply = await within(limits.coldStart, 'initialize', relay.request('initialize', INIT_PARAMS));
  if (!reply?.result) throw new Error(`initialize failed: ${JSON.stringify(reply)} ${relay.stderr.slice(0, 400)}`);
  relay.notify('notifications/initialized', {});
  return reply;
}

// ---- Phases ------------------------------------------------------------------

async function timedSequential(client, call, count) {
  const times = [];
  let failed = 0;
  for (let i = 0; i < count; i++) {
    const t = now();
    const reply = await within(limits.call, call.method, client.request(call.method, call.params));
    times.push(now() - t);
    if (!reply || reply.error) failed++;
  }
  return { times, failed };
}

async function sequentialEcho(client, pid, count) {
  await timedSequential(client, echo('warm-up'), Math.min(50, count));
  const cpu0 = pid ? cpuMs(pid) : NaN;
  const { times, failed } = await timedSequential(client, echo('hello from the benchmark'), count);
  const cpu1 = pid ? cpuMs(pid) : NaN;
  if (failed > 0) throw new Error(`${failed} sequential calls failed`);
  return { p50: quantile(times, 0.5), p99: quantile(times, 0.99), cpuPerCall: (cpu1 - cpu0) / count };
}

async function burst(client, calls) {
  const t = now();
  let replies;
  try {
    replies = await within(limits.burst, 'burst', Promise.all(client.requestMany(calls)));
  } catch {
    return { wall: NaN, answered: 0 };
  }
  const wall = now() - t;
  return { wall, answered: replies.filter(toolOK).length };
}

async function pipelinedPings(relay, standin, count) {
  const before = await standin.requestCount();
  const calls = Array.from({ length: count }, () => ({ method: 'ping', params: undefined }));
  const { payload, replies: pending } = relay.prepare(calls);
  const t = now();
  relay.send(payload);
  let ok = 0;
  let wall = NaN;
  try {
    const replies = await within(limits.pings, 'pings', Promise.all(pending));
    wall = now() - t;
    ok = replies.filter((r) => r && r.result !== undefined).length;
  } catch {
    // Past the limit, whatever was answered counts and the rest failed.
    ok = count - relay.waiting.size;
    wall = Infinity;
  }
  await sleep(50);
  const forwarded = (await standin.requestCount()) - before;
  return { wall, failed: count - ok, forwarded };
}

// One whole session of a relay in front of the SDK stand-in: every figure
// that needs a relay process, from its start to its exit.
async function relaySession(kind, standin, origin) {
  const relay = spawnRelay(kind, standin.url, origin);
  try {
    const init = relay.request('initialize', INIT_PARAMS);
    const reply = await within(limits.coldStart, 'initialize', init);
    if (!reply?.result) throw new Error(`initialize failed: ${relay.stderr.slice(0, 400)}`);
    const coldStart = now() - relay.started;
    const rssInit = peakRSSMiB(relay.pid);
    relay.notify('notifications/initialized', {});

    const list = await timedSequential(relay, { method: 'tools/list', params: {} }, 20);
    const seq = await sequentialEcho(relay, relay.pid, opts.calls);
    const sleeps = await burst(relay, Array.from({ length: opts.concurrentSleep }, () => sleepCall(200)));
    const echoes = await burst(relay, Array.from({ length: opts.concurrentEcho }, (_, i) => echo(`burst ${i}`)));
    const pings = await pipelinedPings(relay, standin, opts.pings);
    const rssPeak = peakRSSMiB(relay.pid);
    const exit = await relay.endInput(limits.exit);
    return {
      coldStart, toolsList: quantile(list.times, 0.5), ...prefixed('seq', seq),
      sleepWall: sleeps.wall, sleepAnswered: sleeps.answered,
      echoWall: echoes.wall, echoAnswered: echoes.answered,
      pingWall: pings.wall, pingFailed: pings.failed, pingForwarded: pings.forwarded,
      rssInit, rssPeak, exit,
    };
  } finally {
    relay.kill();
  }
}

async function directSession(standin) {
  const direct = new DirectClient(`${standin.url}/mcp`);
  try {
    const list = await timedSequential(direct, { method: 'tools/list', params: {} }, 20);
    const seq = await sequentialEcho(direct, undefined, opts.calls);
    const sleeps = await burst(direct, Array.from({ length: opts.concurrentSleep }, () => sleepCall(200)));
    const echoes = await burst(direct, Array.from({ length: opts.concurrentEcho }, (_, i) => echo(`burst ${i}`)));
    const pooled = new DirectClient(`${standin.url}/mcp`, { maxConnections: opts.pool });
    let echoesPooled;
    try {
      echoesPooled = await burst(pooled, Array.from({ length: opts.concurrentEcho }, (_, i) => echo(`pooled ${i}`)));
    } finally {
      pooled.close();
    }
    return {
      toolsList: quantile(list.times, 0.5), ...prefixed('seq', seq),
      sleepWall: sleeps.wall, sleepAnswered: sleeps.answered,
      echoWall: echoes.wall, echoAnswered: echoes.answered,
      echoPooledWall: echoesPooled.wall, echoPooledAnswered: echoesPooled.answered,
    };
  } finally {
    direct.close();
  }
}

// What a call in flight costs quzel in memory: `count` calls held at once by
// an endpoint that answers them only when told; quzel's resident size with
// them all held less its size before, per call. Then they are answered, and
// each must come back with its answer.
async function heldSession(count, origin) {
  const endpoint = await startHoldingEndpoint(cannedScript);
  const relay = spawnRelay('quzel', endpoint.url, origin);
  try {
    await initialize(relay);
    // Connections, transfer thread and buffers of calls at all: not a cost of
    // each held call.
    const warm = await burst(relay, Array.from({ length: 64 }, (_, i) => echo(`warm-up ${i}`)));
    if (warm.answered !== 64) throw new Error(`${64 - warm.answered} of 64 warm-up calls failed`);
    await sleep(300);
    const before = statusMiB(relay.pid, 'VmRSS');
    const t = now();
    const replies = relay.requestMany(Array.from({ length: count }, () => holdCall));
    while (endpoint.held() < count && now() - t < limits.held && relay.exitCode === undefined) await sleep(20);
    const reached = now() - t;
    if (endpoint.held() < count) {
      throw new Error(`${endpoint.held()} of ${count} held calls reached the endpoint ${relay.stderr.slice(0, 400)}`);
    }
    // What is allocated as the last calls go out settles in a moment.
    await sleep(500);
    const held = statusMiB(relay.pid, 'VmRSS');
    endpoint.release();
    const back = await within(limits.held, 'released calls', Promise.all(replies));
    const answered = back.filter((r) => toolOK(r) && r.result.content?.[0]?.text === 'released').length;
    if (answered !== count) throw new Error(`${count - answered} of ${count} released calls came back wrong`);
    await relay.endInput(limits.exit);
    return {
      heldCount: count, heldBefore: before, heldRSS: held, heldReach: reached,
      heldKiBPerCall: ((held - before) * 1024) / count,
    };
  } finally {
    relay.kill();
    endpoint.stop();
  }
}

// Sequential calls against the canned endpoint, where the desktop's own cost
// is small enough not to hide the relay's.
async function cannedSession(kind, canned, origin) {
  if (kind === 'direct') {
    const direct = new DirectClient(`${canned.url}/mcp`);
    try {
      return prefixed('canned', await sequentialEcho(direct, undefined, opts.calls));
    } finally {
      direct.close();
    }
  }
  const relay = spawnRelay(kind, canned.url, origin);
  try {
    await initialize(relay);
    const seq = await sequentialEcho(relay, relay.pid, opts.calls);
    await relay.endInput(limits.exit);
    return prefixed('canned', seq);
  } finally {
    relay.kill();
  }
}

// The desktop application is not running: what the agent gets for a tool
// call, and how long it takes.
async function notRunningSession(kind, origin) {
  const url = `http://127.0.0.1:${await closedPort()}`;
  const relay = spawnRelay(kind, url, origin);
  try {
    const init = relay.request('initialize', INIT_PARAMS);
    const first = await Promise.race([init, relay.exited.then(() => undefined), sleep(limits.coldStart)]);
    if (!first?.result) {
      const code = await Promise.race([relay.exited, sleep(1000).then(() => undefined)]);
      return { downAnswer: code === undefined ? 'no answer' : `no answer: exits with status ${code}`, downLatency: NaN };
    }
    relay.notify('notifications/initialized', {});
    const t = now();
    const call = echo('anyone there?');
    const reply = await Promise.race([relay.request(call.method, call.params), sleep(limits.call)]);
    const latency = now() - t;
    let answer = 'no answer';
    const text = (t) => (t.length > 40 ? `${t.slice(0, 40)}…` : t);
    if (reply?.result?.isError) answer = `tool error: "${text(reply.result.content?.[0]?.text ?? '')}"`;
    else if (reply?.error) answer = `error ${reply.error.code}: "${reply.error.message}"`;
    else if (reply) answer = 'a result';
    await relay.endInput(limits.exit);
    return { downAnswer: answer, downLatency: reply ? latency : NaN };
  } finally {
    relay.kill();
  }
}

function prefixed(prefix, figures) {
  const out = {};
  for (const [k, v] of Object.entries(figures)) out[prefix + k[0].toUpperCase() + k.slice(1)] = v;
  return out;
}

// ---- Ways to the desktop side by side, calls alternating ----------------------

// Opens each way (a relay process, initialized, or a direct client) to one
// endpoint. Every relay is given the same initialize, with a clientInfo, so
// quzel forwards each call with the identity added.
async function openWays(kinds, url, origin) {
  const ways = [];
  try {
    for (const kind of kinds) {
      if (kind === 'direct') {
        ways.push({ kind, client: new DirectClient(`${url}/mcp`) });
      } else {
        const relay = spawnRelay(kind, url, origin);
        ways.push({ kind, client: relay, pid: relay.pid });
        await initialize(relay);
      }
    }
  } catch (err) {
    await closeWays(ways);
    throw err;
  }
  return ways;
}

async function closeWays(ways) {
  for (const { kind, client } of ways) {
    if (kind === 'direct') {
      client.close();
    } else {
      await client.endInput(limits.exit);
      client.kill();
    }
  }
}

// `rounds` rounds of one call on every way, the order turning by one each
// round so that no way always goes first; the noise of a shared machine
// falls on all alike. Gives per way the call times, the times less the
// direct call's of the same round, and the relay's CPU (utime + stime) per
// call. A call that fails or comes back wrong makes it throw, unless its way
// is one of `tolerated`: that way's failed calls are counted, and its
// answered calls' times are `answered`.
async function alternate(ways, call, rounds, check, tolerated = []) {
  const out = Object.fromEntries(ways.map((w) => [w.kind, { times: [], ok: [], failed: 0 }]));
  const cpu = (w) => (w.pid ? cpuMs(w.pid) : NaN);
  const cpu0 = ways.map(cpu);
  for (let i = 0; i < rounds; i++) {
    for (let k = 0; k < ways.length; k++) {
      const { kind, client } = ways[(i + k) % ways.length];
      const t = now();
      const reply = await within(limits.call, `${kind} ${call.method}`, client.request(call.method, call.params));
      out[kind].times.push(now() - t);
      out[kind].ok.push(check(reply));
      if (!out[kind].ok.at(-1)) {
        out[kind].failed++;
        out[kind].firstFailure ??= whatCameBack(reply, client);
      }
    }
  }
  ways.forEach((w, i) => { out[w.kind].cpuPerCall = (cpu(w) - cpu0[i]) / rounds; });
  const failed = Object.entries(out).filter(([, f]) => f.failed > 0)
    .map(([kind, f]) => `${kind} ${f.failed} of ${rounds} (first: ${f.firstFailure})`);
  if (failed.length > 0) {
    const message = `calls failed or came back wrong: ${failed.join(', ')}`;
    if (Object.entries(out).some(([kind, f]) => f.failed > 0 && !tolerated.includes(kind))) throw new Error(message);
    process.stderr.write(`bench: ${message}\n`);
  }
  // Times less another way's in the same round, over the rounds both answered.
  const less = (f, g) => f.times.flatMap((t, i) => (f.ok[i] && g.ok[i] ? [t - g.times[i]] : []));
  for (const f of Object.values(out)) {
    f.answered = f.times.filter((_, i) => f.ok[i]);
    f.added = out.direct ? less(f, out.direct) : [];
    f.less = (kind) => less(f, out[kind]);
  }
  return out;
}

// What a call that failed got, in a few words.
function whatCameBack(reply, client) {
  const cut = (t) => (t.length > 200 ? `${t.slice(0, 200)}…` : t);
  if (!reply) {
    const exit = client.exitCode === undefined ? '' : `; exited with ${client.exitCode}: ${cut(client.stderr ?? '')}`;
    return `no reply${exit}`;
  }
  if (reply.error) return cut(`error ${reply.error.code}: ${reply.error.message}`);
  const text = reply.result?.content?.[0]?.text;
  if (reply.result?.isError) return cut(`tool error: ${text}`);
  return typeof text === 'string' ? `a text of ${text.length} bytes, not the one sent` : cut(JSON.stringify(reply));
}

const echoes = (text) => (reply) => toolOK(reply) && reply.result.content?.[0]?.text === text;

// Small sequential echo calls on the canned endpoint through quzel, the floor
// relay and directly, alternating.
async function floorSession(canned, origin) {
  const text = 'hello from the benchmark';
  const ways = await openWays(['quzel', 'baseline', 'floor', 'direct'].filter(runsOf), canned.url, origin);
  try {
    await alternate(ways, echo('warm-up'), Math.min(50, opts.floorCalls), echoes('warm-up'));
    const out = await alternate(ways, echo(text), opts.floorCalls, echoes(text));
    const figures = {};
    for (const [kind, f] of Object.entries(out)) {
      figures[kind] = {
        floorP50: quantile(f.times, 0.5), floorP99: quantile(f.times, 0.99), floorCpuPerCall: f.cpuPerCall,
      };
    }
    return figures;
  } finally {
    await closeWays(ways);
  }
}

// The bursts side by side: one quzel process, direct HTTP through a pool of
// `opts.pool` connections and direct HTTP with a connection per call, all
// to the same endpoint. A warm-up burst through each way first, then
// `opts.burstRounds` rounds whose order turns each round: the endpoint's own
// warming (its compiler, its collector) then falls on no way in particular,
// as it does when one way's bursts always come first.
async function burstSession(standin, origin) {
  const [way] = await openWays(['quzel'], standin.url, origin);
  const pooled = new DirectClient(`${standin.url}/mcp`, { maxConnections: opts.pool });
  const direct = new DirectClient(`${standin.url}/mcp`);
  const echoCalls = () => Array.from({ length: opts.concurrentEcho }, (_, i) => echo(`burst ${i}`));
  const sleepCalls = () => Array.from({ length: opts.concurrentSleep }, () => sleepCall(200));
  // Each pair of ways in turn, `rounds` times; the walls of each way.
  const turns = async (pair, calls, rounds) => {
    const walls = { [pair[0].name]: [], [pair[1].name]: [] };
    for (let r = 0; r < rounds; r++) {
      for (const w of r % 2 === 0 ? pair : [pair[1], pair[0]]) {
        const list = calls();
        const b = await burst(w.client, list);
        if (b.answered !== list.length) throw new Error(`${w.name}: ${b.answered} answered`);
        walls[w.name].push(b.wall);
      }
    }
    return walls;
  };
  const echoPair = [{ name: 'quzel', client: way.client }, { name: 'pooled', client: pooled }];
  const sleepPair = [{ name: 'quzel', client: way.client }, { name: 'direct', client: direct }];
  try {
    await turns(echoPair, echoCalls, 1);
    await turns(sleepPair, sleepCalls, 1);
    await standin.clearLog();
    const echoes = await turns(echoPair, echoCalls, opts.burstRounds);
    const sleeps = await turns(sleepPair, sleepCalls, opts.burstRounds);
    await standin.clearLog();
    return {
      quzel: { sideEchoWall: median(echoes.quzel), sideSleepWall: median(sleeps.quzel) },
      direct: { sideEchoPooledWall: median(echoes.pooled), sideSleepWall: median(sleeps.direct) },
    };
  } finally {
    pooled.close();
    direct.close();
    await closeWays([way]);
  }
}

// A text of `size` bytes, plain ASCII that JSON carries unescaped.
function largeText(size) {
  const unit = 'The quick brown fox jumps over the lazy dog. 0123456789 ';
  return unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
}

// Large echo calls, argument and result of `size` bytes each, through each
// way to one endpoint, alternating; new relay processes for each size, so
// that a relay's peak RSS is that of its calls of this size.
async function largeSession(label, kinds, endpoint, origin, size) {
  const text = largeText(size);
  const ways = await openWays(kinds, endpoint.url, origin);
  try {
    // The stand-in records the last requests with their bodies: emptied
    // before and after, its record does not hold megabytes between phases.
    await endpoint.clearLog();
    // The peer fails some large calls; its failures are counted, not fatal.
    await alternate(ways, echo(text), 1, echoes(text), ['peer']);
    const out = await alternate(ways, echo(text), opts.largeCalls, echoes(text), ['peer']);
    const figures = {};
    for (const w of ways) {
      const f = out[w.kind];
      const call = median(f.answered);
      const key = (name) => `large ${label} ${size} ${name}`;
      figures[w.kind] = {
        [key('call')]: call,
        [key('added')]: w.kind === 'direct' ? NaN : median(f.added),
        // What the relay carried, both ways, per second of the call.
        [key('rate')]: w.kind === 'direct' ? NaN : (2 * size) / 1e6 / (call / 1000),
        [key('cpu')]: f.cpuPerCall,
        [key('rss')]: w.pid ? peakRSSMiB(w.pid) : NaN,
        [key('failed')]: f.failed,
      };
    }
    // quzel against the floor relay: both reached the same way over standard
    // input and output, so what the harness spends on a call cancels out.
    if (out.quzel && out.floor) {
      figures.quzel[`large ${label} ${size} overFloor`] = median(out.quzel.less('floor'));
    }
    return figures;
  } finally {
    await closeWays(ways);
    await endpoint.clearLog().catch(() => {});
  }
}

// ---- Micro-benchmarks -------------------------------------------------------

function microBench(path, filter) {
  if (!path) return [];
  const r = spawnSync(path, [`--benchmark_filter=${filter}`, '--benchmark_format=json',
    '--benchmark_min_time=0.2'], { encoding: 'utf8', timeout: 300000 });
  if (r.status !== 0) return [];
  return JSON.parse(r.stdout).benchmarks.map((b) => ({
    name: b.name,
    mbPerS: b.bytes_per_second / 1e6,
    nsPerMessage: b.real_time * ({ ns: 1, us: 1e3, ms: 1e6 }[b.time_unit] ?? 1),
  }));
}

// ---- The table -------------------------------------------------------------

const fmt = (v, digits = 2) => {
  if (typeof v === 'string') return v;
  if (v === Infinity) return `> ${limits.pings}`;
  if (!Number.isFinite(v)) return '–';
  if (Math.abs(v) >= 100) return v.toFixed(0);
  return v.toFixed(digits);
};

function ratio(a, b) {
  if (!Number.isFinite(a) || !Number.isFinite(b) || b === 0) return '–';
  const r = a / b;
  if (r < 0.1 && r > 0) return `1/${(1 / r).toFixed(0)}`;
  return `${r.toFixed(2)}×`;
}

function row(figure, unit, q, p, d, target, met) {
  return { figure: unit ? `${figure} (${unit})` : figure, q, p, d, target, met };
}

function buildRows(all) {
  const m = (kind, key) => median(all[kind].map((run) => run[key]));
  const first = (kind, key) => all[kind].find((run) => run[key] !== undefined)?.[key];
  const q = (key) => m('quzel', key);
  const p = (key) => m('peer', key);
  const d = (key) => m('direct', key);
  const rows = [];
  const add = (figure, unit, key, { direct = true, target, met, digits = 2 } = {}) => {
    rows.push(row(figure, unit, fmt(q(key), digits), fmt(p(key), digits), direct ? fmt(d(key), digits) : '–',
      target ?? '', met === undefined ? '' : met(q(key), p(key), d(key)) ? 'yes' : 'NO'));
    rows.at(-1).qp = ratio(q(key), p(key));
    rows.at(-1).qd = direct ? ratio(q(key), d(key)) : '–';
  };
  add('cold start: spawn → initialize reply', 'ms', 'coldStart',
    { direct: false, target: 'quzel/peer ≤ 1/80', met: (a, b) => a * 80 <= b });
  add('tools/list p50', 'ms', 'toolsList');
  add('sequential tools/call echo p50', 'ms', 'seqP50');
  add('sequential tools/call echo p99', 'ms', 'seqP99');
  add('relay CPU per forwarded call', 'ms', 'seqCpuPerCall',
    { direct: false, target: 'quzel/peer ≤ 1/30', met: (a, b) => a * 30 <= b, digits: 3 });
  // The bursts' targets are judged on the side-by-side phase (Targets).
  add(`${opts.concurrentSleep} × sleep 200 ms at once: wall; direct: a connection per call`, 'ms', 'sleepWall',
    { target: 'see Targets' });
  add(`${opts.concurrentSleep} × sleep: answered`, '', 'sleepAnswered',
    { target: `all ${opts.concurrentSleep}`, met: (a) => a === opts.concurrentSleep, digits: 0 });
  add(`${opts.concurrentEcho} × echo at once: wall; direct: a connection per call`, 'ms', 'echoWall');
  add(`${opts.concurrentEcho} × echo: answered`, '', 'echoAnswered',
    { target: `all ${opts.concurrentEcho}`, met: (a) => a === opts.concurrentEcho, digits: 0 });
  // The same burst, direct through a bounded pool: the quzel column repeats
  // quzel's burst above, so that quzel/direct is quzel over the pool.
  rows.push(row(`${opts.concurrentEcho} × echo at once: wall; direct: a pool of ${opts.pool} connections`, 'ms',
    fmt(q('echoWall')), '–', fmt(d('echoPooledWall')), 'see Targets', ''));
  Object.assign(rows.at(-1), { qp: '–', qd: ratio(q('echoWall'), d('echoPooledWall')) });
  rows.push({ ...row(`${opts.concurrentEcho} × echo, pool of ${opts.pool}: answered`, '', '–', '–',
    fmt(d('echoPooledAnswered'), 0), `all ${opts.concurrentEcho}`,
    d('echoPooledAnswered') === opts.concurrentEcho ? 'yes' : 'NO'), qp: '–', qd: '–' });
  add(`${opts.pings} ping pipelined: wall`, 'ms', 'pingWall',
    { direct: false, target: '< 100 ms', met: (a) => a < 100 });
  add(`${opts.pings} ping: failed`, '', 'pingFailed', { direct: false, target: '0', met: (a) => a === 0, digits: 0 });
  add(`${opts.pings} ping: reached the desktop`, '', 'pingForwarded',
    { direct: false, target: '0', met: (a) => a === 0, digits: 0 });
  add('peak RSS, whole session', 'MiB', 'rssPeak',
    { direct: false, target: 'quzel/peer ≤ 1/40', met: (a, b) => a * 40 <= b, digits: 1 });
  add('RSS after initialize', 'MiB', 'rssInit',
    { direct: false, target: '≤ 6 MiB', met: (a) => a <= 6, digits: 1 });
  rows.push(row('desktop not running: answer', '', first('quzel', 'downAnswer') ?? '–',
    first('peer', 'downAnswer') ?? '–', '–', '', ''));
  add('desktop not running: latency', 'ms', 'downLatency', { direct: false });
  add('end of input → exit', 'ms', 'exit', { direct: false });
  add('canned endpoint: sequential echo p50', 'ms', 'cannedP50', { digits: 3 });
  add('canned endpoint: sequential echo p99', 'ms', 'cannedP99', { digits: 3 });
  add('canned endpoint: relay CPU per call', 'ms', 'cannedCpuPerCall', { direct: false, digits: 3 });

  const added = (kind, key) => m(kind, key) - d(key);
  for (const [label, key, limit] of [['SDK stand-in', 'seqP50', 0.15], ['canned endpoint', 'cannedP50', 0.05]]) {
    const a = added('quzel', key);
    const b = added('peer', key);
    rows.push({ ...row(`added latency over direct, p50, ${label}`, 'ms', fmt(a, 3), fmt(b, 3), '–',
      `quzel ≤ ${limit} ms`, Number.isFinite(a) ? (a <= limit ? 'yes' : 'NO') : ''), qp: ratio(a, b), qd: '–' });
  }
  return rows;
}

function printTable(rows) {
  const header = ['figure', 'quzel', 'peer', 'direct', 'quzel/peer', 'quzel/direct', 'target', 'met'];
  printGrid(header, rows.map((r) => [r.figure, r.q, r.p, r.d, r.qp ?? '', r.qd ?? '', r.target, r.met]));
}

// quzel beside the floor relay and direct HTTP on the canned endpoint.
function floorRows(all) {
  const m = (kind, key) => median(all[kind].map((run) => run[key]));
  const rows = [];
  const add = (figure, key, digits, target, met) => {
    const [q, f, d, b] = ['quzel', 'floor', 'direct', 'baseline'].map((kind) => m(kind, key));
    rows.push([figure, fmt(q, digits), ...(opts.baseline ? [fmt(b, digits)] : []), fmt(f, digits),
      key === 'floorCpuPerCall' ? '–' : fmt(d, digits),
      ratio(q, f), Number.isFinite(q - f) ? fmt(q - f, 3) : '–', target,
      met && Number.isFinite(q) && Number.isFinite(f) ? (met(q, f) ? 'yes' : 'NO') : '']);
  };
  add('echo p50 (ms)', 'floorP50', 3, 'quzel − floor ≤ 0.03 ms', (q, f) => q - f <= 0.03);
  add('echo p99 (ms)', 'floorP99', 3, '');
  add('relay CPU per call (ms)', 'floorCpuPerCall', 4, 'quzel/floor ≤ 1.5', (q, f) => q <= 1.5 * f);
  return rows;
}

// Large echo calls: for each endpoint and size, each way's figures.
function largeRows(all) {
  const m = (kind, key) => median(all[kind].map((run) => run[key]));
  const rows = [];
  const kinds = ['direct', 'quzel', ...(opts.baseline ? ['baseline'] : []), 'floor', 'peer'];
  for (const [label, endpoint] of [['canned', 'canned endpoint'], ['sdk', 'SDK stand-in']]) {
    for (const size of opts.largeSizes) {
      const key = (name) => `large ${label} ${size} ${name}`;
      if (!kinds.some((kind) => Number.isFinite(m(kind, key('call'))))) continue;
      const what = `${size / 1e6} MB echo, ${endpoint}`;
      const judged = size === 4e6;
      const add = (figure, name, digits, target, met) => {
        const values = kinds.map((kind) => m(kind, key(name)));
        const q = values[1];
        rows.push([`${what}: ${figure}`, ...values.map((v) => fmt(v, digits)), judged ? target ?? '' : '',
          judged && met && Number.isFinite(q) ? (met(q) ? 'yes' : 'NO') : '']);
      };
      add('call, median (ms)', 'call', 2);
      add('added over direct, median (ms)', 'added', 2, 'quzel ≤ 10 ms', (q) => q <= 10);
      if (Number.isFinite(m('quzel', key('overFloor')))) add('quzel − floor, median (ms)', 'overFloor', 2);
      add('MB/s through the relay (both ways)', 'rate', 0);
      add('relay CPU per call (ms)', 'cpu', 2);
      add('relay peak RSS (MiB)', 'rss', 1, 'quzel ≤ 30 MiB', (q) => q <= 30);
      const failed = kinds.map((kind) => (all[kind].some((run) => key('failed') in run)
        ? all[kind].reduce((sum, run) => sum + (run[key('failed')] ?? 0), 0) : '–'));
      if (failed.some((n) => n > 0)) rows.push([`${what}: calls failed, all runs`, ...failed.map(String), '', '']);
    }
  }
  return rows;
}

// The figures with targets, each against its target, from the tables above
// and the held calls; a figure whose phase did not run shows '–'.
function targetRows(all, held) {
  const m = (kind, key) => median(all[kind].map((run) => run[key]));
  const rows = [];
  const add = (figure, value, from, target, met, digits = 2) => {
    const known = typeof value === 'string' ? value !== '–' : Number.isFinite(value);
    rows.push([figure, typeof value === 'string' ? value : fmt(value, digits), from, target,
      known && met ? (met() ? 'yes' : 'NO') : '']);
  };
  const pair = (a, b, digits, unit) => (Number.isFinite(a) && Number.isFinite(b)
    ? `${fmt(a, digits)} / ${fmt(b, digits)}${unit}` : '–');

  const cpuQ = m('quzel', 'floorCpuPerCall');
  const cpuF = m('floor', 'floorCpuPerCall');
  add('canned endpoint, sequential echo: relay CPU per call, quzel/floor', ratio(cpuQ, cpuF),
    `quzel / floor: ${pair(cpuQ, cpuF, 4, ' ms')}`, '≤ 1.5×', () => cpuQ <= 1.5 * cpuF);
  const p50Q = m('quzel', 'floorP50');
  const p50F = m('floor', 'floorP50');
  add('canned endpoint, sequential echo: p50, quzel − floor (ms)', p50Q - p50F,
    `quzel / floor: ${pair(p50Q, p50F, 3, ' ms')}`, '≤ 0.03 ms', () => p50Q - p50F <= 0.03, 3);
  const large = m('quzel', `large canned ${4e6} added`);
  add('4 MB echo, canned endpoint: quzel\'s time over direct, median (ms)', large,
    `call, quzel / direct: ${pair(m('quzel', `large canned ${4e6} call`), m('direct', `large canned ${4e6} call`), 1, ' ms')}`,
    '≤ 10 ms', () => large <= 10);
  const echoQ = m('quzel', 'sideEchoWall');
  const echoPool = m('direct', 'sideEchoPooledWall');
  add(`${opts.concurrentEcho} × echo at once: wall, quzel/direct through a pool of ${opts.pool}`, ratio(echoQ, echoPool),
    `quzel / pooled direct: ${pair(echoQ, echoPool, 0, ' ms')}`, '≤ 1.15×', () => echoQ <= 1.15 * echoPool);
  const echoSessionQ = m('quzel', 'echoWall');
  const echoD = m('direct', 'echoWall');
  add(`${opts.concurrentEcho} × echo at once: wall, quzel/direct with a connection per call (sessions)`,
    ratio(echoSessionQ, echoD), `quzel / direct: ${pair(echoSessionQ, echoD, 0, ' ms')}`, '(reported)');
  const sleepQ = m('quzel', 'sideSleepWall');
  const sleepD = m('direct', 'sideSleepWall');
  add(`${opts.concurrentSleep} × sleep 200 ms at once: wall, quzel/direct with a connection per call`,
    ratio(sleepQ, sleepD), `quzel / direct: ${pair(sleepQ, sleepD, 0, ' ms')}`, '≤ 1.0×', () => sleepQ <= sleepD);
  add(`memory per call held in flight, ${held?.heldCount ?? opts.held} held at once (KiB)`, held?.heldKiBPerCall ?? NaN,
    held ? `RSS ${fmt(held.heldBefore, 1)} → ${fmt(held.heldRSS, 1)} MiB` : '–', '(reported)');
  return rows;
}

function printGrid(header, cells) {
  const widths = header.map((h, i) => Math.max(h.length, ...cells.map((c) => String(c[i]).length)));
  const line = (c) => `| ${c.map((v, i) => String(v).padEnd(widths[i])).join(' | ')} |`;
  console.log(line(header));
  console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
  for (const c of cells) console.log(line(c));
}

// ---- Main ---------------------------------------------------------------------

async function main() {
  const origin = `http://127.0.0.1:${await closedPort()}`;
  const sdk = await startStandin(standinScript);
  const canned = await startStandin(standinScript, { canned: true });
  const all = { quzel: [], peer: [], direct: [], floor: [], baseline: [] };
  const note = (msg) => process.stderr.write(`bench: ${msg}\n`);
  let failures = 0;
  let held;
  try {
    for (let run = 1; run <= opts.runs; run++) {
      const perKind = { quzel: {}, peer: {}, direct: {}, floor: {}, baseline: {} };
      for (const kind of ['quzel', 'peer', 'direct']) {
        if (!runsOf(kind)) continue;
        const t = now();
        const figures = perKind[kind];
        try {
          Object.assign(figures, kind === 'direct' ? await directSession(sdk) : await relaySession(kind, sdk, origin));
          // The peer opens its own MCP session with the endpoint first, and the
          // canned endpoint's empty answer to initialize is not one it accepts.
          if (kind !== 'peer') Object.assign(figures, await cannedSession(kind, canned, origin));
          if (kind !== 'direct') Object.assign(figures, await notRunningSession(kind, origin));
        } catch (err) {
          failures++;
          note(`run ${run}, ${kind}: ${err.message}`);
        }
        note(`run ${run}, ${kind}: ${((now() - t) / 1000).toFixed(1)} s`);
      }
      // The phases that set several ways side by side.
      const sideBySide = async (what, phase) => {
        const t = now();
        try {
          for (const [kind, figures] of Object.entries(await phase())) Object.assign(perKind[kind], figures);
        } catch (err) {
          failures++;
          note(`run ${run}, ${what}: ${err.message}`);
        }
        note(`run ${run}, ${what}: ${((now() - t) / 1000).toFixed(1)} s`);
      };
      if (runsOf('floor')) await sideBySide('floor relay', () => floorSession(canned, origin));
      if (runsOf('quzel') && runsOf('direct')) await sideBySide('bursts', () => burstSession(sdk, origin));
      for (const size of opts.largeSizes) {
        const onCanned = ['direct', 'quzel', 'baseline', 'floor'].filter(runsOf);
        // The peer cannot open a session with the canned endpoint; it is
        // measured against the SDK stand-in, with quzel and direct beside it.
        const onSDK = ['direct', 'quzel', 'peer'].filter(runsOf);
        if (onCanned.some((kind) => kind !== 'direct')) {
          await sideBySide(`${size / 1e6} MB, canned`, () => largeSession('canned', onCanned, canned, origin, size));
        }
        if (onSDK.includes('peer')) {
          await sideBySide(`${size / 1e6} MB, SDK`, () => largeSession('sdk', onSDK, sdk, origin, size));
        }
      }
      for (const kind of Object.keys(all)) all[kind].push(perKind[kind]);
    }
    if (runsOf('quzel')) {
      // Each held call is a socket on both sides; some descriptors stay for
      // everything else.
      const count = Math.min(opts.held, openFileLimit() - 256);
      if (count < opts.held) note(`open-file limit ${openFileLimit()}: ${Math.max(count, 0)} calls held, not ${opts.held}`);
      if (count > 0) {
        const t = now();
        try {
          held = await heldSession(count, origin);
        } catch (err) {
          failures++;
          note(`held calls: ${err.message}`);
        }
        note(`${count} held calls: ${((now() - t) / 1000).toFixed(1)} s`);
      }
    }
  } finally {
    sdk.stop();
    canned.stop();
    rmSync(peerHome, { recursive: true, force: true });
  }

  console.log(`\nMedians of ${opts.runs} run(s); ${opts.calls} sequential calls per run; ` +
    `peer: mcp-remote (bench/package-lock.json); desktop: the stand-in on the MCP SDK, event-stream answers.\n`);
  printTable(buildRows(all));

  if (runsOf('floor')) {
    console.log(`\nThe floor relay (bench/floor_relay.c) beside quzel and direct HTTP, canned endpoint: ` +
      `${opts.floorCalls} sequential echo calls per run, alternating among the three; medians of ${opts.runs} run(s).\n`);
    printGrid(['figure', 'quzel', ...(opts.baseline ? ['baseline'] : []), 'floor', 'direct', 'quzel/floor',
      'quzel − floor', 'target', 'met'], floorRows(all));
  }
  const large = largeRows(all);
  if (large.length > 0) {
    console.log(`\nLarge messages: echo calls whose argument and result are of the size given, ` +
      `${opts.largeCalls} per size and run, alternating among the ways; new relay processes for each size; ` +
      `medians of ${opts.runs} run(s). MB/s: request and reply bytes over the call's time.\n`);
    printGrid(['figure', 'direct', 'quzel', ...(opts.baseline ? ['baseline'] : []), 'floor', 'peer', 'target', 'met'], large);
  }

  if (held) {
    console.log(`\nCalls held in flight: quzel in front of an endpoint that holds every call of the tool "hold" ` +
      `until told to answer (canned answers otherwise), after 64 answered calls at once; one run.\n`);
    printGrid(['figure', 'quzel'], [
      ['calls held at once', String(held.heldCount)],
      ['RSS before them (MiB)', fmt(held.heldBefore, 1)],
      ['RSS with all held (MiB)', fmt(held.heldRSS, 1)],
      ['RSS per held call (KiB)', fmt(held.heldKiBPerCall, 2)],
      ['all sent → all at the endpoint (ms)', fmt(held.heldReach, 0)],
      ['answered once released', `all ${held.heldCount}`],
    ]);
  }
  console.log('\nTargets: each figure against its target (from the tables above; the bursts from the ' +
    'phase that runs them side by side, in turns, after a warm-up burst through each way). ' +
    'x/y is x\'s figure over y\'s; x − y their difference.\n');
  printGrid(['figure', 'value', 'from', 'target', 'met'], targetRows(all, held));

  const micro = [...microBench(opts.jsonBench, 'isValid'), ...microBench(opts.relayBench, '.')];
  if (micro.length > 0) {
    console.log('\nMicro-benchmarks (Google Benchmark):\n');
    console.log('| benchmark | MB/s | ns/message |');
    console.log('|---|---|---|');
    for (const b of micro) console.log(`| ${b.name} | ${fmt(b.mbPerS, 0)} | ${fmt(b.nsPerMessage, 0)} |`);
  }
  if (process.env.QUZEL_BENCH_RAW) console.log(JSON.stringify(all, null, 1));
  if (failures > 0) {
    console.error(`bench: ${failures} phase(s) failed; their figures are missing`);
    process.exit(1);
  }
}

main().catch((err) => {
  console.error(`bench: ${err.stack ?? err}`);
  process.exit(1);
});
