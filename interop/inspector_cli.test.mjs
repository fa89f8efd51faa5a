// The MCP inspector's command-line mode drives `quzel mcp` against the
// stand-in desktop application.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { inspectorCli } from '../desktop-standin/testkit.mjs';
import { DESKTOP_NOT_RUNNING, TOOLS, UNREACHABLE_ORIGIN, quzelCommand, quzelEnv, startStandin, textOf } from './lib.mjs';

// The inspector reads its own package.json through a path that it tests
// against the working directory but imports relative to its module; the two
// agree only when it runs from its own build directory.
const INSPECTOR_DIR = dirname(inspectorCli);

// The relay under test and its arguments, as the inspector's command line
// takes them.
function quzelArgv(args) {
  const { command, args: rest } = quzelCommand(args);
  return [command, ...rest];
}

function inspect(args, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [inspectorCli, '--cli', ...args], {
      cwd: INSPECTOR_DIR,
      env: quzelEnv({ PATH: process.env.PATH, HOME: process.env.HOME, ...env }),
      timeout: 60000,
    }, (err, stdout, stderr) => {
      if (err) reject(new Error(`inspector failed (${err.message}): ${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

describe('the inspector\'s command-line mode through quzel', () => {
  let standin;
  let env;
  let configDir;
  before(async () => {
    standin = await startStandin({ json: false });
    env = { QUZEL_DESKTOP_URL: standin.url, QUZEL_ORIGIN: UNREACHABLE_ORIGIN };
    configDir = await mkdtemp(join(tmpdir(), 'quzel-inspector-'));
  });
  after(async () => {
    await standin?.stop();
    if (configDir) await rm(configDir, { recursive: true, force: true });
  });

  test('tools/list', async () => {
    const out = await inspect([...quzelArgv(['mcp']), '--method', 'tools/list'], env);
    assert.deepEqual(out.tools, TOOLS);
  });

  test('tools/call', async () => {
    const out = await inspect([...quzelArgv(['mcp']), '--method', 'tools/call', '--tool-name', 'add', '--tool-arg', 'a=2', 'b=40'], env);
    assert.equal(textOf(out), '42');
    assert.equal(out.isError, undefined);
  });

  test('the usual MCP client configuration file starts quzel', async () => {
    // The form agent harnesses use: command, args and env of one server.
    const file = join(configDir, 'mcp.json');
    await writeFile(file, JSON.stringify({
      mcpServers: { quzel: { ...quzelCommand(['mcp']), env: quzelEnv(env) } },
    }));
    const out = await inspect(['--config', file, '--server', 'quzel', '--method', 'tools/call',
      '--tool-name', 'echo', '--tool-arg', 'text=from the config file']);
    assert.equal(textOf(out), 'from the config file');
  });

  test('with the desktop application down the call is a tool error', async () => {
    const stopped = await startStandin({ json: true });
    await stopped.stop();
    const out = await inspect([...quzelArgv(['mcp']), '--method', 'tools/call', '--tool-name', 'echo', '--tool-arg', 'text=x'],
      { QUZEL_DESKTOP_URL: stopped.url, QUZEL_ORIGIN: UNREACHABLE_ORIGIN });
    assert.deepEqual(out, { content: [{ type: 'text', text: DESKTOP_NOT_RUNNING }], isError: true });
  });
});
