// The pieces of the side-by-side benchmark: the stand-in desktop application
// as a child process, a client that speaks MCP over a relay's stdin and
// stdout, and a client that sends the same messages straight to the
// stand-in's endpoint over HTTP.

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';

export const now = () => Number(process.hrtime.bigint()) / 1e6; // ms

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/// Rejects with a message naming `what` when `promise` has not settled in `ms`.
export function within(ms, what, promise) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
export async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/// Starts the stand-in desktop application on a free port; `canned` answers
/// without the SDK.
export async function startStandin(script, { canned = false } = {}) {
  const args = [script, '--port', '0'];
  if (canned) args.push('--canned');
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await within(20000, 'stand-in start', new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`stand-in exited with ${code}: ${err}`)));
  }));
  const standin = {
    url,
    child,
    /// How many requests the stand-in has received so far.
    async requestCount() {
      const log = JSON.parse(await httpGet(`${url}/standin/requests`));
      return log.length === 0 ? 0 : log[log.length - 1].seq;
    },
    /// Empties the stand-in's record of requests, which holds their bodies.
    async clearLog() {
      await httpGet(`${url}/standin/requests`, 'DELETE');
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
  // The SDK loads after the server listens; one call waits for it.
  const direct = new DirectClient(`${url}/mcp`);
  await within(20000, 'stand-in warm-up', direct.request('tools/list', {}));
  direct.close();
  return standin;
}

/// A desktop endpoint in this process that holds every call of the tool
/// `hold` unanswered until `release`, and answers everything else at once as
/// the canned endpoint does. It costs one socket per held call and nothing
/// more, so that many thousands can be held on a small machine.
export async function startHoldingEndpoint(cannedScript) {
  const { createMcpHandler } = await import(cannedScript);
  const canned = createMcpHandler({ json: true });
  let held = [];
  const server = http.createServer((req, res) => {
    const pieces = [];
    req.on('data', (d) => pieces.push(d));
    req.on('end', () => {
      const body = Buffer.concat(pieces).toString('utf8');
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        // The canned answer to a body that is not JSON.
      }
      if (req.method === 'POST' && message?.method === 'tools/call' && message.params?.name === 'hold') {
        held.push({ id: message.id, res });
        return;
      }
      canned(req, res, body);
    });
  });
  // A held call may wait for minutes; the server itself never gives up on it.
  server.requestTimeout = 0;
  server.headersTimeout = 0;
  server.keepAliveTimeout = 60000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    /// How many calls are held now.
    held: () => held.length,
    /// Answers every held call with the text "released".
    release() {
      const answering = held;
      held = [];
      for (const { id, res } of answering) {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({
          jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: 'released' }] },
        }));
      }
      return answering.length;
    },
    stop() {
      held = [];
      server.close();
      server.closeAllConnections();
    },
  };
}

/// The open-file limit of this process (Node raises it to the hard limit at
/// start, as quzel does its own): the most sockets either side may hold.
export function openFileLimit() {
  try {
    const m = /^Max open files\s+(\S+)/m.exec(readFileSync('/proc/self/limits', 'utf8'));
    return m[1] === 'unlimited' ? Infinity : Number(m[1]);
  } catch {
    return NaN;
  }
}

function httpGet(url, method = 'GET') {
  return new Promise((resolve, reject) => {
    http.request(url, { method }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    }).on('error', reject).end();
  });
}

/// Reads utime + stime of a process, in milliseconds, from /proc/PID/stat.
export function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces; fields count from after its ")".
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = Number(fields[11]) + Number(fields[12]); // utime, stime
    return (ticks * 1000) / USER_HZ;
  } catch {
    return NaN;
  }
}

// The unit of utime and stime: 100 per second on every Linux this runs on.
const USER_HZ = 100;

/// A size field of /proc/PID/status (VmRSS, VmHWM, ...), in MiB.
export function statusMiB(pid, field) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(status);
    return m ? Number(m[1]) / 1024 : NaN;
  } catch {
    return NaN;
  }
}

/// The peak resident set size (VmHWM) of a process, in MiB.
export const peakRSSMiB = (pid) => statusMiB(pid, 'VmHWM');

/// Whether a reply answers a tools/call successfully.
export function toolOK(reply) {
  return reply && reply.result !== undefined && !reply.result.isError;
}

/// Speaks MCP to a relay child process over its stdin and stdout, one JSON
/// line each way; replies are matched to requests by id.
export class StdioClient {
  constructor(command, args, env) {
    this.started = now();
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
    this.pid = this.child.pid;
    this.nextId = 1;
    this.waiting = new Map();
    this.stray = 0;
    this.stderr = '';
    this.exitCode = undefined;
    // The pieces of a line not complete yet: a line of megabytes comes in
    // many pieces, and each piece is searched once.
    let pieces = [];
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      let from = 0;
      let nl;
      while ((nl = chunk.indexOf('\n', from)) >= 0) {
        pieces.push(chunk.slice(from, nl));
        const line = pieces.length === 1 ? pieces[0] : pieces.join('');
        pieces = [];
        from = nl + 1;
        if (line.trim() !== '') this.onLine(line);
      }
      if (from < chunk.length) pieces.push(chunk.slice(from));
    });
    this.child.stderr.on('data', (d) => {
      if (this.stderr.length < 1 << 16) this.stderr += d;
    });
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitCode = code ?? signal;
        this.exitedAt = now();
        for (const w of this.waiting.values()) w.resolve(undefined);
        this.waiting.clear();
        resolve(this.exitCode);
      });
    });
  }

  onLine(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.stray++;
      return;
    }
    const w = this.waiting.get(msg?.id);
    if (!w) {
      this.stray++;
      return;
    }
    this.waiting.delete(msg.id);
    w.resolve(msg);
  }

  /// The reply to one request, or undefined when the relay exited first.
  request(method, params) {
    return this.requestMany([{ method, params }])[0];
  }

  /// Sends all requests in one write; gives one promise per request.
  requestMany(calls) {
    const { payload, replies } = this.prepare(calls);
    this.send(payload);
    return replies;
  }

  /// The lines of `calls`, and one promise per request, without sending.
  prepare(calls) {
    const lines = [];
    const replies = calls.map(({ method, params }) => {
      const id = this.nextId++;
      lines.push(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
      // A relay that has exited answers nothing more.
      if (this.exitCode !== undefined) return Promise.resolve(undefined);
      return new Promise((resolve) => this.waiting.set(id, { resolve }));
    });
    return { payload: lines.join('\n') + '\n', replies };
  }

  send(payload) {
    if (this.exitCode === undefined) this.child.stdin.write(payload);
  }

  notify(method, params) {
    if (this.exitCode === undefined) {
      this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method, params }) + '\n');
    }
  }

  /// Ends the input; resolves with the milliseconds until the process exited.
  async endInput(limitMs) {
    const t = now();
    this.child.stdin.end();
    try {
      await within(limitMs, 'exit after end of input', this.exited);
      return this.exitedAt - t;
    } catch {
      this.kill();
      return NaN;
    }
  }

  kill() {
    if (this.exitCode === undefined) this.child.kill('SIGKILL');
  }
}

/// Sends each message as one POST to the endpoint, the way a Streamable HTTP
/// client without a relay would, over kept-alive connections. It speaks
/// HTTP/1.1 on plain sockets, with no more work per request than a lean
/// client does, so that it stands for the limit of the desktop itself.
///
/// Without `maxConnections` every request that finds no idle connection opens
/// one of its own; with it, at most that many are open at once, and a request
/// that finds none idle waits in line for the next one to come free.
export class DirectClient {
  constructor(url, { maxConnections } = {}) {
    this.url = new URL(url);
    this.maxConnections = maxConnections;
    this.idle = [];
    this.open = new Set();
    this.queue = [];
    this.closed = false;
    this.nextId = 1;
  }

  request(method, params) {
    const id = this.nextId++;
    const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    const head = `POST ${this.url.pathname} HTTP/1.1\r\nHost: ${this.url.host}\r\n` +
      'Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n' +
      `Mcp-Protocol-Version: 2025-06-18\r\nContent-Length: ${body.length}\r\n\r\n`;
    return new Promise((resolve) => {
      this.queue.push({ id, resolve, bytes: Buffer.concat([Buffer.from(head), body]) });
      this.pump();
    });
  }

  requestMany(calls) {
    return calls.map(({ method, params }) => this.request(method, params));
  }

  // Sends waiting requests while there is a connection for them: an idle
  // one, or a new one while the bound (if any) allows.
  pump() {
    while (this.queue.length > 0) {
      let conn = this.reusable();
      if (conn === undefined) {
        if (this.maxConnections !== undefined && this.open.size >= this.maxConnections) return;
        conn = this.connect();
      }
      const { id, resolve, bytes } = this.queue.shift();
      conn.waiting = { id, resolve };
      conn.socket.write(bytes);
    }
  }

  // An idle connection the server keeps open for a while yet. A server closes
  // a kept-alive connection after the idle time its Keep-Alive header names;
  // a request sent just then is lost with the connection, so a connection is
  // reused only up to a second before that time.
  reusable() {
    for (let conn; (conn = this.idle.pop()) !== undefined;) {
      if (conn.closesAt === undefined || now() < conn.closesAt - 1000) return conn;
      this.open.delete(conn);
      conn.socket.destroy();
    }
    return undefined;
  }

  connect() {
    const socket = net.connect(Number(this.url.port), this.url.hostname);
    socket.setNoDelay(true);
    const conn = { socket, buf: Buffer.alloc(0), len: 0, answer: undefined, waiting: undefined };
    this.open.add(conn);
    socket.on('data', (d) => {
      // Received bytes go into one buffer that doubles when full, so that a
      // body of megabytes costs each byte one copy in and is parsed once.
      if (conn.len + d.length > conn.buf.length) {
        const grown = Buffer.allocUnsafe(Math.max(65536, 2 * conn.buf.length, conn.len + d.length));
        conn.buf.copy(grown, 0, 0, conn.len);
        conn.buf = grown;
      }
      d.copy(conn.buf, conn.len);
      conn.len += d.length;
      this.take(conn);
    });
    const end = () => {
      const wasOpen = this.open.delete(conn);
      this.idle = this.idle.filter((c) => c !== conn);
      conn.waiting?.resolve(undefined);
      conn.waiting = undefined;
      // A place in the bound came free.
      if (wasOpen && !this.closed) this.pump();
    };
    socket.on('error', end);
    socket.on('close', end);
    return conn;
  }

  // Takes one whole response from the connection's buffer once it is there;
  // what is parsed of it so far stays in conn.answer.
  take(conn) {
    if (!conn.waiting) return;
    const buf = conn.buf.subarray(0, conn.len);
    if (!conn.answer) {
      const headEnd = buf.indexOf('\r\n\r\n');
      if (headEnd < 0) return;
      const head = buf.subarray(0, headEnd).toString('latin1');
      const header = (name) => new RegExp(`^${name}:\\s*(.*)$`, 'im').exec(head)?.[1].trim();
      const length = header('content-length');
      conn.answer = {
        head,
        contentType: header('content-type') ?? '',
        length: length === undefined ? undefined : Number(length),
        chunked: /chunked/i.test(header('transfer-encoding') ?? ''),
        at: headEnd + 4, // the body's start, then the next chunk line's
        pieces: [],
      };
    }
    const a = conn.answer;
    let body;
    let end;
    if (a.length !== undefined) {
      end = a.at + a.length;
      if (conn.len < end) return;
      body = buf.subarray(a.at, end);
    } else if (a.chunked) {
      for (;;) {
        const lineEnd = buf.indexOf('\r\n', a.at);
        if (lineEnd < 0) return;
        const size = parseInt(buf.subarray(a.at, lineEnd).toString('latin1'), 16);
        if (conn.len < lineEnd + 2 + size + 2) return;
        if (size === 0) {
          end = lineEnd + 4;
          break;
        }
        a.pieces.push(buf.subarray(lineEnd + 2, lineEnd + 2 + size));
        a.at = lineEnd + 2 + size + 2;
      }
      body = a.pieces.length === 1 ? a.pieces[0] : Buffer.concat(a.pieces);
    } else {
      return; // a body that ends with the connection: taken at its close
    }
    const text = body.toString('utf8');
    conn.buf.copy(conn.buf, 0, end, conn.len);
    conn.len -= end;
    conn.answer = undefined;
    const { id, resolve } = conn.waiting;
    conn.waiting = undefined;
    if (/^connection:\s*close/im.test(a.head) || this.idle.length >= Math.max(16, this.maxConnections ?? 0)) {
      this.open.delete(conn);
      conn.socket.destroy();
    } else {
      const timeout = /^keep-alive:.*\btimeout=(\d+)/im.exec(a.head)?.[1];
      conn.closesAt = timeout === undefined ? undefined : now() + 1000 * Number(timeout);
      this.idle.push(conn);
    }
    resolve(pickReply(a.contentType, text, id));
    this.pump();
  }

  close() {
    this.closed = true;
    for (const conn of this.open) conn.socket.destroy();
    this.open.clear();
    this.idle = [];
    for (const { resolve } of this.queue.splice(0)) resolve(undefined);
  }
}

function pickReply(contentType, text, id) {
  try {
    if (!contentType.includes('text/event-stream')) return JSON.parse(text);
    for (const event of text.split('\n\n')) {
      const data = event.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trimStart());
      if (data.length === 0) continue;
      const msg = JSON.parse(data.join('\n'));
      if (msg.id === id && (msg.result !== undefined || msg.error !== undefined)) return msg;
    }
  } catch {
    // An answer that is not JSON counts as no answer.
  }
  return undefined;
}

/// The value at quantile q (0..1) of a list of numbers.
export function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

export const median = (values) => {
  const v = values.filter((x) => typeof x === 'number' && !Number.isNaN(x));
  return v.length === 0 ? NaN : quantile(v, 0.5);
};
