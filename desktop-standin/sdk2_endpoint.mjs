// The MCP endpoint of a newer desktop application, on the official SDK's 2.x
// server (`createMcpHandler`): requests that carry the per-request `_meta`
// envelope are served under the 2026-07-28 revision, each on its own. The
// dual-era desktop serves the older, handshake-era requests as well, each
// statelessly; the modern-only desktop rejects them with the SDK's
// unsupported-protocol-version error.
//
// The SDK's handler speaks web-standard Request and Response; this module
// adapts it to node:http. A client that goes away before the answer is
// complete aborts the Request's signal, which is how a modern client cancels
// a call.

import { createMcpHandler as createSdkHandler, ProtocolError, ProtocolErrorCode, Server } from '@modelcontextprotocol/server';
import { callTool, INSTRUCTIONS, TOOLS, UnknownToolError } from './tools.mjs';

const SERVER_INFO = { name: 'quzel-desktop-standin', version: '0.0.1' };

function newServer() {
  const server = new Server(SERVER_INFO, { capabilities: { tools: {} }, instructions: INSTRUCTIONS });
  server.setRequestHandler('tools/list', () => ({ tools: TOOLS }));
  server.setRequestHandler('tools/call', async (request, ctx) => {
    const token = request.params._meta?.progressToken;
    const progress = token === undefined ? undefined : (done, total, message) =>
      ctx.mcpReq.notify({
        method: 'notifications/progress',
        params: { progressToken: token, progress: done, total, message },
      });
    try {
      return await callTool(request.params.name, request.params.arguments, { signal: ctx.mcpReq.signal, progress });
    } catch (err) {
      if (err instanceof UnknownToolError) throw new ProtocolError(ProtocolErrorCode.InvalidParams, err.message);
      throw err;
    }
  });
  return server;
}

// Serves one call of each era the handler takes, in process: the first
// request costs several times a later one (schemas compile, classes load),
// and a test's first call should not pay for it.
async function warmUp(handler, era) {
  const call = (version) => ({
    jsonrpc: '2.0', id: 1, method: 'tools/call',
    params: { name: 'echo', arguments: { text: '' }, ...(version && { _meta: { 'io.modelcontextprotocol/protocolVersion': version, 'io.modelcontextprotocol/clientCapabilities': {} } }) },
  });
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  const requests = [new Request('http://127.0.0.1/mcp', {
    method: 'POST',
    headers: { ...headers, 'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'tools/call', 'Mcp-Name': 'echo' },
    body: JSON.stringify(call('2026-07-28')),
  })];
  if (era === 'dual') requests.push(new Request('http://127.0.0.1/mcp', { method: 'POST', headers, body: JSON.stringify(call()) }));
  for (const request of requests) await (await handler.fetch(request)).text();
}

function webRequest(req, body, signal) {
  const headers = new Headers();
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.append(req.rawHeaders[i], req.rawHeaders[i + 1]);
  const init = { method: req.method, headers, signal };
  if (body !== undefined && req.method !== 'GET' && req.method !== 'HEAD') init.body = body;
  return new Request(`http://${req.headers.host ?? '127.0.0.1'}${req.url}`, init);
}

/// `era` is 'dual' or 'modern'. `json` makes every modern answer one JSON
/// body (notifications before the result are then dropped by the SDK);
/// otherwise an answer becomes an event stream as soon as the call sends a
/// notification.
export async function createMcpHandler({ era, json, keepAliveMs }) {
  const handler = createSdkHandler(() => newServer(), {
    legacy: era === 'modern' ? 'reject' : 'stateless',
    responseMode: json ? 'json' : 'auto',
    ...(keepAliveMs !== undefined && { keepAliveMs }),
    // Rejected requests are part of what the stand-in is for; it logs nothing.
    onerror: () => {},
    logger: { debug() {}, info() {}, warn() {}, error() {} },
  });
  await warmUp(handler, era).catch(() => {});
  return async (req, res, body) => {
    const abort = new AbortController();
    res.on('close', () => {
      if (!res.writableFinished) abort.abort(new Error('client closed the exchange'));
    });
    const response = await handler.fetch(webRequest(req, body, abort.signal));
    const headers = {};
    response.headers.forEach((value, name) => { headers[name] = value; });
    res.writeHead(response.status, headers);
    if (response.body === null) {
      res.end();
      return;
    }
    const reader = response.body.getReader();
    abort.signal.addEventListener('abort', () => { reader.cancel().catch(() => {}); }, { once: true });
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        res.write(value);
      }
    } catch {
      // The client went away; the stream was cancelled above.
    }
    res.end();
  };
}
