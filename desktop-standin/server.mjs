#!/usr/bin/env node
// A stand-in for the Quzel desktop application's local endpoints:
//   POST/DELETE /mcp              the MCP endpoint (Streamable HTTP, stateless)
//   GET /mcp/desktop/config.json  the tool configuration document
//   GET/DELETE /standin/requests  the requests seen so far (for tests)
//   GET /standin/ready            answered once the MCP endpoint is ready (for tests)
// Once it listens it prints one line ending in "listening on http://127.0.0.1:PORT".
//
// --era picks which protocol revisions the MCP endpoint serves: the
// handshake-era ones only (legacy, the 1.x SDK, as before), those and the
// 2026-07-28 revision (dual), or the 2026-07-28 revision only (modern); the
// last two run on the 2.x SDK. The tools and config.json are the same in all.

import http from 'node:http';
import { configDocument } from './tools.mjs';

const USAGE = `usage: node server.mjs [--port N] [--json | --sse] [--canned] [--keepalive-ms N]
                      [--era legacy|dual|modern]

  --port N          port on 127.0.0.1; 0 picks a free one (env QUZEL_STANDIN_PORT, default 29979)
  --json, --sse     answer tool calls with one JSON body or with an event stream
                    (env QUZEL_STANDIN_RESPONSE=json|sse, default sse)
  --canned          answer every request at once with a prepared result, without the
                    MCP SDK, for benchmarks (env QUZEL_STANDIN_CANNED=1)
  --keepalive-ms N  interval of keep-alive comments in event streams
                    (env QUZEL_STANDIN_KEEPALIVE_MS, default 15000)
  --era E           protocol revisions served: legacy (handshake era only), dual
                    (handshake era and 2026-07-28), modern (2026-07-28 only)
                    (env QUZEL_STANDIN_ERA, default legacy); dual and modern answer
                    a 2026-07-28 call with one JSON body unless it sends
                    notifications first, or always with one under --json
`;

const ERAS = ['legacy', 'dual', 'modern'];

function parseEra(text) {
  if (!ERAS.includes(text)) throw new Error(`era must be legacy, dual or modern, not ${text}`);
  return text;
}

const MAX_BODY = 4 * 1024 * 1024;
const LOG_SIZE = 500;

function parsePort(text) {
  const n = Number(text);
  if (!/^\d+$/.test(String(text)) || n > 65535) throw new Error(`bad port: ${text}`);
  return n;
}

function parseOptions(argv, env) {
  const opts = {
    port: env.QUZEL_STANDIN_PORT ? parsePort(env.QUZEL_STANDIN_PORT) : 29979,
    json: env.QUZEL_STANDIN_RESPONSE === 'json',
    canned: env.QUZEL_STANDIN_CANNED === '1',
    keepAliveMs: env.QUZEL_STANDIN_KEEPALIVE_MS ? Number(env.QUZEL_STANDIN_KEEPALIVE_MS) : undefined,
    era: env.QUZEL_STANDIN_ERA ? parseEra(env.QUZEL_STANDIN_ERA) : 'legacy',
  };
  const response = env.QUZEL_STANDIN_RESPONSE;
  if (response && response !== 'json' && response !== 'sse') {
    throw new Error(`QUZEL_STANDIN_RESPONSE must be json or sse, not ${response}`);
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--port') opts.port = parsePort(value());
    else if (arg.startsWith('--port=')) opts.port = parsePort(arg.slice(7));
    else if (arg === '--json') opts.json = true;
    else if (arg === '--sse') opts.json = false;
    else if (arg === '--canned') opts.canned = true;
    else if (arg === '--keepalive-ms') opts.keepAliveMs = Number(value());
    else if (arg === '--era') opts.era = parseEra(value());
    else if (arg.startsWith('--era=')) opts.era = parseEra(arg.slice(6));
    else if (arg === '-h' || arg === '--help') opts.help = true;
    else throw new Error(`unknown argument: ${arg}`);
  }
  if (opts.keepAliveMs !== undefined && !(opts.keepAliveMs >= 1)) {
    throw new Error('keep-alive interval must be at least 1 ms');
  }
  if (opts.canned && opts.era !== 'legacy') throw new Error('--canned serves the legacy era only');
  return opts;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    req.on('end', () => resolve(size <= MAX_BODY ? Buffer.concat(chunks) : null));
    req.on('error', reject);
  });
}

function sendJSON(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(text);
}

function main() {
  let opts;
  try {
    opts = parseOptions(process.argv.slice(2), process.env);
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(USAGE);
    return;
  }
  // Loading the SDK takes most of a second. The server listens first and
  // serves the configuration document at once; MCP requests wait for the load.
  // The canned mode never loads the SDK.
  let handlerReady;
  const mcpHandler = () => {
    if (!handlerReady) {
      const endpoint = opts.canned ? './canned.mjs' : opts.era === 'legacy' ? './sdk_endpoint.mjs' : './sdk2_endpoint.mjs';
      handlerReady = import(endpoint)
        .then(({ createMcpHandler }) => createMcpHandler({ json: opts.json, keepAliveMs: opts.keepAliveMs, era: opts.era }));
      handlerReady.catch((err) => {
        process.stderr.write(`stand-in: ${err.message}\n`);
        process.exit(1);
      });
    }
    return handlerReady;
  };

  // Every request but those to /standin/ itself, headers spelled as they came,
  // so that tests can see what a client really sent.
  const log = [];
  let seq = 0;
  const record = (req, body) => {
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const entry = { seq: ++seq, method: req.method, url: req.url, headers, body: body?.toString('utf8') };
    log.push(entry);
    if (log.length > LOG_SIZE) log.shift();
    return entry;
  };
  // How each exchange ended: the status sent (null when the client left
  // before any), and whether the client closed the connection before the
  // answer was complete (a cancelled call).
  const recordOutcome = (entry, res) => {
    res.on('close', () => {
      entry.status = res.headersSent ? res.statusCode : null;
      entry.aborted = !res.writableFinished;
    });
  };
  const config = configDocument();

  const server = http.createServer(async (req, res) => {
    try {
      const path = req.url.split('?')[0];
      if (path === '/standin/requests') {
        if (req.method === 'DELETE') log.length = 0;
        return sendJSON(res, 200, JSON.stringify(log));
      }
      if (path === '/standin/ready') {
        await mcpHandler();
        return sendJSON(res, 200, '{}');
      }
      const body = req.method === 'POST' ? await readBody(req) : undefined;
      recordOutcome(record(req, body), res);
      if (path === '/mcp/desktop/config.json' && req.method === 'GET') {
        return sendJSON(res, 200, config);
      }
      if (path !== '/mcp') return sendJSON(res, 404, '{"error":"not found"}');
      if (body === null) {
        return sendJSON(res, 413, '{"jsonrpc":"2.0","error":{"code":-32000,"message":"Request body too large"},"id":null}');
      }
      await (await mcpHandler())(req, res, body);
    } catch (err) {
      if (!res.headersSent) {
        sendJSON(res, 500, JSON.stringify({ jsonrpc: '2.0', error: { code: -32603, message: String(err?.message ?? err) }, id: null }));
      } else {
        res.destroy();
      }
    }
  });
  server.on('error', (err) => {
    process.stderr.write(`stand-in: ${err.message}\n`);
    process.exit(1);
  });
  server.listen(opts.port, '127.0.0.1', () => {
    const { port } = server.address();
    const kind = opts.canned ? 'canned' : opts.era === 'legacy' ? 'sdk' : `sdk 2, ${opts.era} era`;
    const mode = `${kind}, ${opts.json ? 'JSON' : 'event-stream'} answers`;
    process.stdout.write(`quzel desktop stand-in (${mode}) listening on http://127.0.0.1:${port}\n`);
    setImmediate(mcpHandler);
  });
  const stop = () => {
    server.close();
    server.closeAllConnections();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
