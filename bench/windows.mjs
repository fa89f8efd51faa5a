// The Windows build under Wine beside the Linux build, in one run: cold
// start (`--version` until exit, and spawn until the `initialize` reply),
// resident size right after `initialize`, and sequential `tools/call` echo
// latency against the stand-in desktop application, with the same traffic
// sent straight to the stand-in ("direct") for reference. Each round runs
// Linux, then Wine, then direct, so that the machine's noise falls on all
// alike; medians over the rounds.
//
// Under Wine every figure includes Wine's own cost: its loader and the
// start of a Windows process in the running wineserver, its HTTP stack
// (WinHTTP), and its thread switches. The resident size is the Wine
// process's VmRSS (/proc/PID/status), which counts Wine's own libraries;
// the shared wineserver process is not counted.
//
// usage: node bench/windows.mjs --quzel PATH --quzel-exe PATH [--wine PATH (default $WINE_LOADER)]
//          [--rounds N] [--calls N]
// Run it inside a Wine session (scripts/with-wine.sh does: make bench-windows).

import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  DirectClient, median, now, quantile, startStandin, statusMiB, StdioClient, within,
} from './lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const standinScript = join(dirname(here), 'desktop-standin', 'server.mjs');

const INIT_PARAMS = {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'quzel-bench', version: '0.0.1' },
};
const echo = { name: 'echo', arguments: { text: 'hello from the benchmark' } };

function parseArgs(argv) {
  const opts = { wine: process.env.WINE_LOADER ?? '/usr/lib/wine/wine64', rounds: 5, calls: 300 };
  for (let i = 0; i < argv.length; i++) {
    const value = () => argv[++i];
    switch (argv[i]) {
      case '--quzel': opts.quzel = value(); break;
      case '--quzel-exe': opts.exe = value(); break;
      case '--wine': opts.wine = value(); break;
      case '--rounds': opts.rounds = Number(value()); break;
      case '--calls': opts.calls = Number(value()); break;
      default:
        console.error(`unknown argument: ${argv[i]}`);
        process.exit(2);
    }
  }
  if (!opts.quzel || !opts.exe) {
    console.error('usage: node bench/windows.mjs --quzel PATH --quzel-exe PATH [--wine PATH] [--rounds N] [--calls N]');
    process.exit(2);
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));

// The two relays: the command and its leading arguments.
const kinds = {
  linux: { command: opts.quzel, pre: [] },
  wine: { command: opts.wine, pre: [opts.exe] },
};

// The environment of a relay: Wine's variables pass through.
function relayEnv(desktopURL) {
  const env = { PATH: process.env.PATH, QUZEL_DESKTOP_URL: desktopURL, QUZEL_ORIGIN: 'http://127.0.0.1:1' };
  for (const [name, value] of Object.entries(process.env)) {
    if (name.startsWith('WINE')) env[name] = value;
  }
  return env;
}

// Milliseconds from spawn to the exit of `--version`, with its output checked.
function versionTime(kind, env) {
  const { command, pre } = kinds[kind];
  return new Promise((resolve, reject) => {
    const t = now();
    const child = spawn(command, [...pre, '--version'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', (code) => {
      const took = now() - t;
      if (code !== 0 || !out.startsWith('quzel ')) reject(new Error(`${kind} --version: ${code} ${out}`));
      else resolve(took);
    });
  });
}

// One session: spawn → initialize reply, the resident size then, and
// `calls` sequential echo calls after a warm-up.
async function session(kind, env, calls) {
  const { command, pre } = kinds[kind];
  const relay = new StdioClient(command, [...pre, 'mcp'], env);
  try {
    const reply = await within(30000, 'initialize', relay.request('initialize', INIT_PARAMS));
    const coldStart = now() - relay.started;
    if (!reply?.result) throw new Error(`${kind} initialize: ${JSON.stringify(reply)}`);
    const rss = statusMiB(relay.pid, 'VmRSS');
    relay.notify('notifications/initialized', {});
    const times = await echoTimes((params) => relay.request('tools/call', params), calls);
    await relay.endInput(10000);
    return { coldStart, rss, times };
  } finally {
    relay.kill();
  }
}

async function echoTimes(call, count) {
  for (let i = 0; i < Math.min(30, count); i++) await within(15000, 'warm-up', call(echo));
  const times = [];
  for (let i = 0; i < count; i++) {
    const t = now();
    const reply = await within(15000, 'echo', call(echo));
    times.push(now() - t);
    if (!reply?.result || reply.result.isError) throw new Error(`echo failed: ${JSON.stringify(reply)}`);
  }
  return times;
}

async function main() {
  const standin = await startStandin(standinScript);
  const env = relayEnv(standin.url);
  const figures = { linux: { version: [], coldStart: [], rss: [], p50: [], p99: [] },
    wine: { version: [], coldStart: [], rss: [], p50: [], p99: [] }, direct: { p50: [], p99: [] } };
  try {
    for (let round = 1; round <= opts.rounds; round++) {
      for (const kind of ['linux', 'wine']) {
        figures[kind].version.push(await versionTime(kind, env));
        const s = await session(kind, env, opts.calls);
        figures[kind].coldStart.push(s.coldStart);
        figures[kind].rss.push(s.rss);
        figures[kind].p50.push(quantile(s.times, 0.5));
        figures[kind].p99.push(quantile(s.times, 0.99));
      }
      const direct = new DirectClient(`${standin.url}/mcp`);
      const times = await echoTimes((params) => direct.request('tools/call', params), opts.calls);
      direct.close();
      figures.direct.p50.push(quantile(times, 0.5));
      figures.direct.p99.push(quantile(times, 0.99));
      await standin.clearLog();
      console.error(`round ${round} of ${opts.rounds} done`);
    }
  } finally {
    standin.stop();
  }
  const f = (v, digits = 1) => median(v).toFixed(digits);
  const rows = [
    ['cold start: spawn → `--version` exit (ms)', f(figures.linux.version), f(figures.wine.version), '–'],
    ['cold start: spawn → `initialize` reply (ms)', f(figures.linux.coldStart), f(figures.wine.coldStart), '–'],
    ['RSS right after `initialize` (MiB, VmRSS)', f(figures.linux.rss), f(figures.wine.rss), '–'],
    ['sequential `tools/call` echo p50 (ms)', f(figures.linux.p50, 2), f(figures.wine.p50, 2), f(figures.direct.p50, 2)],
    ['sequential `tools/call` echo p99 (ms)', f(figures.linux.p99, 2), f(figures.wine.p99, 2), f(figures.direct.p99, 2)],
  ];
  console.log(`medians of ${opts.rounds} rounds, ${opts.calls} sequential calls per round\n`);
  console.log('| figure | Linux | Windows build under Wine | direct |');
  console.log('|---|---|---|---|');
  for (const r of rows) console.log(`| ${r.join(' | ')} |`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
