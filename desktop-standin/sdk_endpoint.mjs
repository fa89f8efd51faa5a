// The MCP endpoint on the official SDK's Streamable HTTP server transport,
// stateless: the relay never forwards `initialize`, so every POST must be
// served on its own. Each request gets a new Server and a new transport
// without a session-id generator; one shared stateless transport refuses
// its second request, and a stateful one answers 400 until it has seen an
// initialize.

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { WebStandardStreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/webStandardStreamableHttp.js';
import {
  CallToolRequestSchema,
  ErrorCode,
  ListToolsRequestSchema,
  McpError,
} from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import { callTool, INSTRUCTIONS, TOOLS, UnknownToolError } from './tools.mjs';

const SERVER_INFO = { name: 'quzel-desktop-standin', version: '0.0.1' };

function newServer(validator) {
  const server = new Server(SERVER_INFO, {
    capabilities: { tools: {} },
    instructions: INSTRUCTIONS,
    jsonSchemaValidator: validator,
  });
  server.setRequestHandler(ListToolsRequestSchema, () => ({ tools: TOOLS }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const token = request.params._meta?.progressToken;
    const progress = token === undefined ? undefined : (done, total, message) =>
      extra.sendNotification({
        method: 'notifications/progress',
        params: { progressToken: token, progress: done, total, message },
      });
    try {
      return await callTool(request.params.name, request.params.arguments, { signal: extra.signal, progress });
    } catch (err) {
      if (err instanceof UnknownToolError) throw new McpError(ErrorCode.InvalidParams, err.message);
      throw err;
    }
  });
  return server;
}

// Serves one tool call in process. The first request in a process costs
// several times a later one (the runtime's fetch classes load, schemas
// compile); doing it here spares the first caller that wait.
async function warmUp(validator, json) {
  const server = newServer(validator);
  const transport = new WebStandardStreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
  await server.connect(transport);
  const res = await transport.handleRequest(new Request('http://127.0.0.1/mcp', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'echo', arguments: { text: '' } } }),
  }));
  await res.text();
  await server.close();
}

export async function createMcpHandler({ json, keepAliveMs }) {
  // One validator for all servers: building one per request costs more than
  // the rest of a small call.
  const validator = new AjvJsonSchemaValidator();
  await warmUp(validator, json).catch(() => {});
  return async (req, res, body) => {
    if (req.method === 'GET') {
      // A stateless endpoint has no stream of its own to offer.
      res.writeHead(405, { Allow: 'POST, DELETE', 'Content-Type': 'application/json' });
      res.end('{"jsonrpc":"2.0","error":{"code":-32000,"message":"Method not allowed."},"id":null}');
      return;
    }
    const server = newServer(validator);
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: undefined,
      enableJsonResponse: json,
      keepAliveMs,
    });
    res.on('close', () => { server.close().catch(() => {}); });
    await server.connect(transport);
    // The body has been read already (to record it); the transport's HTTP
    // adapter takes it from rawBody instead of the consumed stream.
    if (body !== undefined) req.rawBody = body;
    await transport.handleRequest(req, res);
  };
}
