// Proves the set-up pages of doc/agents.md on the agents themselves: each
// agent harness pinned in interop/agents/ (npm ci there first) gets a
// private HOME, is configured for quzel with the very command or file its
// page gives, and runs its own check of its MCP servers, which needs no
// model key. The stand-in desktop application runs meanwhile on a free port,
// so quzel finds it only through the QUZEL_DESKTOP_URL that the agent's
// configuration passes on.
//
// For each agent it asserts that the agent reports quzel connected (or, for
// Codex, lists quzel's tools), and that the stand-in saw quzel's request for
// the tool configuration during the check. When the QUZEL_LOG file that the
// configuration names was written, it must hold a start line; with
// --require-log it must have been written.
//
// usage: node interop/agents.mjs --quzel build/cli/cmd/quzel
//          [--only claude,codex,gemini,qwen,opencode] [--require-log] [--keep]

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStandin, TOOLS } from './lib.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const AGENTS_BIN = join(ROOT, 'interop/agents/node_modules/.bin');

function parseArgs(argv) {
  const opts = { quzel: join(ROOT, 'build/cli/cmd/quzel'), only: null, requireLog: false, keep: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--quzel') opts.quzel = resolve(argv[++i]);
    else if (a === '--only') opts.only = argv[++i].split(',');
    else if (a === '--require-log') opts.requireLog = true;
    else if (a === '--keep') opts.keep = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

// Runs a command to its end; gives its exit code and output, colours and
// terminal escapes taken out.
function run(command, args, { env, cwd, input = '', timeoutMs = 120000 }) {
  return new Promise((done) => {
    const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { out += c; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('error', (err) => { clearTimeout(timer); done({ code: -1, out: String(err) }); });
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      // eslint-disable-next-line no-control-regex
      done({ code: signal ? signal : code, out: out.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '') });
    });
    child.stdin.end(input);
  });
}

function mustRun(result, what) {
  if (result.code !== 0) throw new Error(`${what} ended with ${result.code}:\n${result.out}`);
  return result.out;
}

function readJSON(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

// Codex has no list command that connects; its app-server does, over
// JSON-RPC lines: initialize, then mcpServerStatus/list gives each server
// with the tools it listed.
async function codexServerStatus(env, cwd) {
  const child = spawn(join(AGENTS_BIN, 'codex'), ['app-server'], { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  let nextId = 1;
  const ask = (method, params) => new Promise((answer, fail) => {
    const id = nextId++;
    const timer = setTimeout(() => fail(new Error(`codex app-server: no answer to ${method}\n${stderr}`)), 60000);
    waiting.set(id, (msg) => { clearTimeout(timer); answer(msg); });
    child.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
  });
  try {
    const init = await ask('initialize', { clientInfo: { name: 'quzel-agents-check', version: '0.0.1' } });
    if (init.error) throw new Error(`codex app-server initialize: ${JSON.stringify(init.error)}`);
    child.stdin.write(`${JSON.stringify({ method: 'initialized' })}\n`);
    const list = await ask('mcpServerStatus/list', {});
    if (list.error) throw new Error(`codex app-server mcpServerStatus/list: ${JSON.stringify(list.error)}`);
    return list.result.data;
  } finally {
    child.stdin.end();
    child.kill();
  }
}

// Each agent: how doc/agents.md configures quzel for it (`configure`), and
// its own check (`check`), which throws when quzel is not connected.
const AGENTS = {
  claude: {
    async configure({ quzel, url, log, env, cwd }) {
      mustRun(await run(join(AGENTS_BIN, 'claude'), ['mcp', 'add', '--scope', 'user', 'quzel',
        '-e', `QUZEL_DESKTOP_URL=${url}`, '-e', `QUZEL_LOG=${log}`, '--', quzel, 'mcp'], { env, cwd }), 'claude mcp add');
      // What answering "trust this folder" at the first start of `claude`
      // in the project records: without it user-scope stdio servers are
      // not started by `claude mcp list` ("Not checked").
      const file = join(env.HOME, '.claude.json');
      const config = readJSON(file);
      config.projects = { ...config.projects, [cwd]: { ...config.projects?.[cwd], hasTrustDialogAccepted: true } };
      writeFileSync(file, JSON.stringify(config, null, 2));
    },
    async check({ env, cwd }) {
      const out = mustRun(await run(join(AGENTS_BIN, 'claude'), ['mcp', 'list'], { env, cwd }), 'claude mcp list');
      if (!/^quzel: .*\bConnected\b/m.test(out)) throw new Error(`claude mcp list does not show quzel connected:\n${out}`);
      return out.split('\n').find((l) => l.startsWith('quzel:'));
    },
  },
  gemini: {
    async configure({ quzel, url, log, env, cwd }) {
      mustRun(await run(join(AGENTS_BIN, 'gemini'), ['mcp', 'add', '--scope', 'user',
        '-e', `QUZEL_DESKTOP_URL=${url}`, '-e', `QUZEL_LOG=${log}`, 'quzel', quzel, 'mcp'], { env, cwd }), 'gemini mcp add');
      // What trusting the folder at the first start of `gemini` records:
      // in an untrusted folder every MCP server is disabled.
      writeFileSync(join(env.HOME, '.gemini/trustedFolders.json'), JSON.stringify({ [cwd]: 'TRUST_FOLDER' }, null, 2));
    },
    async check({ env, cwd }) {
      const out = mustRun(await run(join(AGENTS_BIN, 'gemini'), ['mcp', 'list'], { env, cwd }), 'gemini mcp list');
      if (!/quzel: .*- Connected/.test(out)) throw new Error(`gemini mcp list does not show quzel connected:\n${out}`);
      return out.split('\n').find((l) => l.includes('quzel:')).trim();
    },
  },
  qwen: {
    async configure({ quzel, url, log, env, cwd }) {
      mustRun(await run(join(AGENTS_BIN, 'qwen'), ['mcp', 'add', '--scope', 'user',
        '-e', `QUZEL_DESKTOP_URL=${url}`, '-e', `QUZEL_LOG=${log}`, 'quzel', quzel, 'mcp'], { env, cwd }), 'qwen mcp add');
    },
    async check({ env, cwd }) {
      const out = mustRun(await run(join(AGENTS_BIN, 'qwen'), ['mcp', 'list'], { env, cwd }), 'qwen mcp list');
      if (!/quzel: .*- Connected/.test(out)) throw new Error(`qwen mcp list does not show quzel connected:\n${out}`);
      return out.split('\n').find((l) => l.includes('quzel:')).trim();
    },
  },
  opencode: {
    async configure({ quzel, url, log, env, cwd }) {
      mustRun(await run(join(AGENTS_BIN, 'opencode'), ['mcp', 'add', 'quzel',
        '--env', `QUZEL_DESKTOP_URL=${url}`, '--env', `QUZEL_LOG=${log}`, '--', quzel, 'mcp'], { env, cwd }), 'opencode mcp add');
    },
    async check({ env, cwd }) {
      const out = mustRun(await run(join(AGENTS_BIN, 'opencode'), ['mcp', 'list'], { env, cwd }), 'opencode mcp list');
      if (!/✓ quzel\s+connected/.test(out)) throw new Error(`opencode mcp list does not show quzel connected:\n${out}`);
      return out.split('\n').find((l) => l.includes('quzel')).replace(/^[^✓]*/, '').trim();
    },
  },
  codex: {
    async configure({ quzel, url, log, env, cwd }) {
      mustRun(await run(join(AGENTS_BIN, 'codex'), ['mcp', 'add', 'quzel',
        '--env', `QUZEL_DESKTOP_URL=${url}`, '--env', `QUZEL_LOG=${log}`, '--', quzel, 'mcp'], { env, cwd }), 'codex mcp add');
    },
    async check({ env, cwd, tools }) {
      const listed = mustRun(await run(join(AGENTS_BIN, 'codex'), ['mcp', 'list'], { env, cwd }), 'codex mcp list');
      if (!/^quzel\s.*\benabled\b/m.test(listed)) throw new Error(`codex mcp list does not show quzel enabled:\n${listed}`);
      const servers = await codexServerStatus(env, cwd);
      const entry = servers.find((s) => s.name === 'quzel');
      if (!entry) throw new Error(`codex app-server lists no quzel: ${JSON.stringify(servers)}`);
      if (entry.toolsError) throw new Error(`codex app-server: quzel's tools failed: ${entry.toolsError}`);
      const names = Object.keys(entry.tools ?? {}).sort();
      if (names.join(',') !== tools.join(',')) {
        throw new Error(`codex app-server lists quzel's tools as [${names}], the stand-in serves [${tools}]`);
      }
      return `quzel: ${entry.serverInfo?.name} ${entry.serverInfo?.version}, tools ${names.join(', ')}`;
    },
  },
};

async function checkAgent(name, { quzel, standin, homes, requireLog, tools }) {
  const home = mkdtempSync(join(homes, `${name}-`));
  const cwd = join(home, 'project');
  mkdirSync(cwd);
  // Nothing of this machine's own set-up reaches the agent: no keys, no
  // proxies, no configuration directories outside the private HOME.
  const env = {
    PATH: `${AGENTS_BIN}:${process.env.PATH}`,
    HOME: home,
    LANG: 'C.UTF-8',
    TERM: 'dumb',
    NO_COLOR: '1',
    CI: '1',
  };
  const log = join(home, 'quzel.log');
  const agent = AGENTS[name];
  const started = Date.now();
  await agent.configure({ quzel, url: standin.url, log, env, cwd });
  await standin.clearRequests();
  const shown = await agent.check({ env, cwd, tools });
  const seconds = (Date.now() - started) / 1000;
  const configGets = (await standin.requests()).filter((r) => r.method === 'GET' && r.url.startsWith('/mcp/desktop/config.json'));
  if (configGets.length === 0) throw new Error('the stand-in saw no tool configuration request from quzel during the check');
  let logNote = 'no log written';
  if (existsSync(log)) {
    const lines = readFileSync(log, 'utf8').split('\n').filter((l) => l !== '');
    if (!lines.some((l) => / start /.test(l))) throw new Error(`the log ${log} holds no start line:\n${lines.join('\n')}`);
    logNote = `log: ${lines.length} lines`;
  } else if (requireLog) {
    throw new Error(`quzel wrote no log at ${log}`);
  }
  return { shown, seconds, logNote };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!existsSync(opts.quzel)) throw new Error(`no quzel at ${opts.quzel} (make build)`);
  if (!existsSync(AGENTS_BIN)) throw new Error('the agents are not installed (cd interop/agents && npm install --no-save)');
  const names = opts.only ?? Object.keys(AGENTS);
  for (const n of names) if (!AGENTS[n]) throw new Error(`unknown agent ${n}`);

  // Codex refuses to set up its helpers under the system's temporary
  // directory, so the private homes live in the build tree.
  const homes = join(ROOT, 'build-agents');
  mkdirSync(homes, { recursive: true });
  const standin = await startStandin();
  const tools = TOOLS.map((t) => t.name).sort();
  const started = Date.now();
  let failed = 0;
  try {
    for (const name of names) {
      try {
        const { shown, seconds, logNote } = await checkAgent(name, { ...opts, standin, homes, tools });
        console.log(`ok   ${name.padEnd(9)} ${seconds.toFixed(1).padStart(5)} s  ${shown}  (${logNote})`);
      } catch (err) {
        failed++;
        console.log(`FAIL ${name.padEnd(9)} ${err.message}`);
      }
    }
  } finally {
    await standin.stop();
    if (!opts.keep) rmSync(homes, { recursive: true, force: true });
  }
  console.log(`${names.length - failed} of ${names.length} agents list quzel, in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((err) => {
  console.error(`agents: ${err.message}`);
  process.exitCode = 1;
});
