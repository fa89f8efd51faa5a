// The 2.x SDK's client side (the 2026-07-28 revision and the handshake era),
// exported from this package so that the interop tests (which live outside
// it) load it from this package's node_modules.

export { Client, ProtocolError, SdkError, SdkErrorCode, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
export { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
