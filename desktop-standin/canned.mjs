// The canned endpoint: answers at once with a prepared result carrying the
// request's id, without the SDK, so that a benchmark measures the relay and
// not the peer. A tools/call of echo with a string text gets that text back,
// any other tools/call the text "ok", any other request an empty result, a
// notification 202, DELETE 200 as the SDK does.

const TOOL_RESULT = ',"result":{"content":[{"type":"text","text":"ok"}]}}';
const textResult = (text) => ',"result":{"content":[{"type":"text","text":' + JSON.stringify(text) + '}]}}';
const EMPTY_RESULT = ',"result":{}}';
const PARSE_ERROR = '{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: Invalid JSON"},"id":null}';

function toolResult(params) {
  const text = params?.name === 'echo' ? params.arguments?.text : undefined;
  return typeof text === 'string' ? textResult(text) : TOOL_RESULT;
}

export function createMcpHandler({ json }) {
  return (req, res, body) => {
    if (req.method === 'DELETE') {
      res.writeHead(200).end();
      return;
    }
    if (req.method !== 'POST') {
      res.writeHead(405, { Allow: 'POST, DELETE' }).end();
      return;
    }
    let message;
    try {
      message = JSON.parse(body);
    } catch {
      res.writeHead(400, { 'Content-Type': 'application/json' }).end(PARSE_ERROR);
      return;
    }
    if (message === null || typeof message !== 'object' || message.id === undefined) {
      res.writeHead(202).end();
      return;
    }
    const answer = '{"jsonrpc":"2.0","id":' + JSON.stringify(message.id) +
      (message.method === 'tools/call' ? toolResult(message.params) : EMPTY_RESULT);
    if (json) {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(answer);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' }).end(`event: message\ndata: ${answer}\n\n`);
    }
  };
}
