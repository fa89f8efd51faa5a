// The stand-in's tools: their definitions, as both tools/list and
// config.json hand them out, and what each one does. Nothing here depends on
// the MCP SDK, so the canned mode can serve the same definitions without
// loading it.

export const TOOLS = [
  {
    name: 'echo',
    description: 'Returns the given text unchanged.',
    inputSchema: {
      type: 'object',
      properties: { text: { type: 'string', description: 'Text to send back' } },
      required: ['text'],
    },
  },
  {
    name: 'add',
    description: 'Adds two numbers and returns the sum.',
    inputSchema: {
      type: 'object',
      properties: {
        a: { type: 'number', description: 'First addend' },
        b: { type: 'number', description: 'Second addend' },
      },
      required: ['a', 'b'],
    },
  },
  {
    name: 'sleep',
    description: 'Waits the given number of milliseconds, then returns.',
    inputSchema: {
      type: 'object',
      properties: {
        ms: { type: 'integer', minimum: 0, maximum: 600000, description: 'Milliseconds to wait' },
      },
      required: ['ms'],
    },
  },
  {
    name: 'progress',
    description:
      'Reports progress before returning its result, when the call carries a progress token.',
    inputSchema: {
      type: 'object',
      properties: {
        steps: { type: 'integer', minimum: 1, maximum: 10, description: 'Progress reports to send (default 1)' },
        delayMs: { type: 'integer', minimum: 0, maximum: 10000, description: 'Milliseconds to wait after each report (default 0)' },
      },
    },
  },
];

export const INSTRUCTIONS =
  'These tools come from a stand-in for Quzel Desktop, for demos and tests; they touch no ' +
  'documents. echo returns the text you give it. add returns the sum of two numbers a and b. ' +
  'sleep waits ms milliseconds and then returns. progress reports its progress (steps ' +
  'reports, 1 by default, each followed by a wait of delayMs milliseconds) before its result ' +
  'when the call carries a progress token.';

// The tool configuration document served at /mcp/desktop/config.json.
export function configDocument() {
  return JSON.stringify({ tools: TOOLS, instructions: INSTRUCTIONS });
}

export class UnknownToolError extends Error {}

const text = (t) => ({ content: [{ type: 'text', text: t }] });
const toolError = (t) => ({ content: [{ type: 'text', text: t }], isError: true });

function wait(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
  });
}

function isInteger(v, min, max) {
  return Number.isInteger(v) && v >= min && v <= max;
}

// Runs one tool call. `progress(done, total, message)` sends a progress
// notification when the caller asked for them; it is absent otherwise.
// Bad arguments give a tool result marked as an error, as a model can read
// and correct it; an unknown name throws UnknownToolError.
export async function callTool(name, args, { signal, progress } = {}) {
  args = args ?? {};
  switch (name) {
    case 'echo':
      if (typeof args.text !== 'string') return toolError('echo needs a string "text"');
      return text(args.text);
    case 'add':
      if (typeof args.a !== 'number' || typeof args.b !== 'number') {
        return toolError('add needs two numbers "a" and "b"');
      }
      return text(String(args.a + args.b));
    case 'sleep':
      if (!isInteger(args.ms, 0, 600000)) return toolError('sleep needs an integer "ms" from 0 to 600000');
      await wait(args.ms, signal);
      return text(`slept ${args.ms} ms`);
    case 'progress': {
      const steps = args.steps ?? 1;
      const delayMs = args.delayMs ?? 0;
      if (!isInteger(steps, 1, 10)) return toolError('progress needs an integer "steps" from 1 to 10');
      if (!isInteger(delayMs, 0, 10000)) return toolError('progress needs an integer "delayMs" from 0 to 10000');
      // The wait after each report keeps reports and the result apart in
      // time, as real work would.
      for (let done = 1; done <= steps && !signal?.aborted; done++) {
        await progress?.(done, steps, `step ${done} of ${steps}`);
        if (delayMs > 0) await wait(delayMs, signal);
      }
      return text(`done after ${steps} step${steps === 1 ? '' : 's'}`);
    }
    default:
      throw new UnknownToolError(`Unknown tool: ${name}`);
  }
}
