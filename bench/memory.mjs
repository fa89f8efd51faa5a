// Memory over bursts of forwarded calls: what quzel holds after
// `initialize`, at the peak of each burst, just after the last burst and
// once its idle threads have retired, and (under heaptrack) what is still
// allocated when it exits after 2 bursts and after 10. Calls that leave
// something behind would make the second figure grow with the number of
// calls; the figures that belong to the width of a burst (idle connections
// and transfer handles) do not.
//
// usage: node bench/memory.mjs --quzel PATH [--bursts N] [--width N]
//
// Exits with status 1 when the 10-burst run holds more than 64 bytes per
// extra call beyond the 2-burst run, or when a call is not answered. Both runs
// end with the same idle connections and handles (a first burst makes them,
// a second one finds them), so their memory does not count as calls' memory.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  closedPort, sleep, startStandin, statusMiB, StdioClient, toolOK, within,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const standinScript = path.join(here, '..', 'desktop-standin', 'server.mjs');

const opts = { quzel: undefined, bursts: 10, width: 1000 };
for (let i = 2; i < process.argv.length; i++) {
  const value = () => process.argv[++i];
  switch (process.argv[i]) {
    case '--quzel': opts.quzel = value(); break;
    case '--bursts': opts.bursts = Number(value()); break;
    case '--width': opts.width = Number(value()); break;
    default:
      console.error(`unknown argument: ${process.argv[i]}`);
      process.exit(2);
  }
}
if (!opts.quzel) {
  console.error('usage: node bench/memory.mjs --quzel PATH [--bursts N] [--width N]');
  process.exit(2);
}

// A thread of the relay's task pool (the one that answered initialize)
// retires after 10 s without work.
const retireMs = 12000;

async function session(command, args, env, bursts, width, watch) {
  const relay = new StdioClient(command, args, env);
  const init = await within(20000, 'initialize', relay.request('initialize', {
    protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'memory', version: '1' },
  }));
  if (!init?.result) throw new Error(`initialize failed: ${relay.stderr}`);
  const rows = [];
  if (watch) rows.push(['after initialize', statusMiB(relay.pid, 'VmRSS')]);
  let failed = 0;
  for (let b = 0; b < bursts; b++) {
    const calls = Array.from({ length: width }, (_, i) => ({
      method: 'tools/call', params: { name: 'echo', arguments: { text: `burst ${b} call ${i}` } },
    }));
    const replies = await within(120000, 'burst', Promise.all(relay.requestMany(calls)));
    failed += replies.filter((r) => !toolOK(r)).length;
    if (watch) rows.push([`burst ${b + 1} of ${width} at once, peak`, statusMiB(relay.pid, 'VmHWM')]);
  }
  if (watch) {
    await sleep(200);
    rows.push(['just after the last burst', statusMiB(relay.pid, 'VmRSS')]);
    await sleep(retireMs);
    rows.push([`${retireMs / 1000} s after the last burst`, statusMiB(relay.pid, 'VmRSS')]);
  }
  await relay.endInput(60000);
  return { rows, failed };
}

// Bytes still allocated at exit, from heaptrack's own summary.
function liveAtExit(bursts, width, env) {
  const dir = mkdtempSync(path.join(tmpdir(), 'quzel-heaptrack-'));
  return { dir, run: async () => {
    const out = path.join(dir, 'quzel');
    const { failed } = await session('heaptrack', ['-o', out, opts.quzel, 'mcp'], env, bursts, width, false);
    const file = readdirSync(dir).find((f) => f.startsWith('quzel'));
    const summary = spawnSync('heaptrack_print', ['-f', path.join(dir, file), '--print-leaks', '0',
      '--print-peaks', '0', '--print-allocators', '0', '--print-temporary', '0'],
    { encoding: 'utf8', maxBuffer: 1 << 26 });
    const m = /total memory leaked: ([\d.]+)([KMGB]?)/.exec(summary.stdout);
    if (!m) throw new Error(`no heaptrack summary: ${summary.stderr}`);
    const unit = { '': 1, B: 1, K: 1e3, M: 1e6, G: 1e9 }[m[2]];
    return { bytes: Number(m[1]) * unit, failed };
  } };
}

const standin = await startStandin(standinScript, { canned: true });
let status = 0;
try {
  const env = { ...process.env, QUZEL_DESKTOP_URL: standin.url, QUZEL_ORIGIN: `http://127.0.0.1:${await closedPort()}` };

  const watched = await session(opts.quzel, ['mcp'], env, opts.bursts, opts.width, true);
  console.log(`| ${opts.bursts} bursts of ${opts.width} forwarded calls | RSS MiB |`);
  console.log('|---|---|');
  for (const [what, mib] of watched.rows) console.log(`| ${what} | ${mib.toFixed(1)} |`);
  if (watched.failed > 0) {
    console.log(`${watched.failed} calls were not answered with the tool's result`);
    status = 1;
  }

  const have = spawnSync('heaptrack', ['--version'], { encoding: 'utf8' });
  if (have.status !== 0) {
    console.log('heaptrack is not installed: no count of what is left allocated');
  } else {
    const small = liveAtExit(2, opts.width, env);
    const large = liveAtExit(10, opts.width, env);
    try {
      const a = await small.run();
      const b = await large.run();
      const extraCalls = 8 * opts.width;
      const perCall = (b.bytes - a.bytes) / extraCalls;
      console.log('');
      console.log(`allocated at exit after ${2 * opts.width} calls: ${(a.bytes / 1024).toFixed(1)} KiB; ` +
        `after ${10 * opts.width}: ${(b.bytes / 1024).toFixed(1)} KiB; ` +
        `${perCall.toFixed(1)} bytes per extra call`);
      if (a.failed + b.failed > 0 || perCall > 64) status = 1;
    } finally {
      rmSync(small.dir, { recursive: true, force: true });
      rmSync(large.dir, { recursive: true, force: true });
    }
  }
} finally {
  standin.stop();
}
process.exit(status);
