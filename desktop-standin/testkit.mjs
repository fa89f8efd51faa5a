// The SDK's client side and the inspector's command-line client, exported
// from this package so that the interop tests (which live outside it) load
// them from this package's node_modules.

import { fileURLToPath } from 'node:url';

export { Client } from '@modelcontextprotocol/sdk/client/index.js';
export { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
export { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
export { McpError, ErrorCode, EmptyResultSchema, ListResourcesResultSchema } from '@modelcontextprotocol/sdk/types.js';

/// The inspector's command-line entry (the same one `mcp-inspector-cli` runs).
export const inspectorCli = fileURLToPath(import.meta.resolve('@modelcontextprotocol/inspector-cli/build/cli.js'));
