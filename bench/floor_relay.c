/* floor_relay: the least work any stdio-to-HTTP relay must do, as a baseline
 * for the benchmark. One thread, one kept-alive TCP connection to the
 * desktop, blocking reads and writes and no JSON parsing: each line of
 * standard input goes out as one POST, and the answer's body comes back as
 * one line on standard output. An event-stream answer gives the data of its
 * first event that carries data, which is the whole answer of the canned
 * endpoint. An answer without a body (202 to a notification) gives no line.
 *
 * usage: floor_relay http://HOST:PORT/PATH
 *
 * It stops with a message on standard error and status 1 at anything it does
 * not handle; at the end of its input it exits with status 0.
 */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("floor_relay: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

/* A growable byte buffer; `start` marks bytes already taken from the front. */
typedef struct {
  char *data;
  size_t start, len, cap;
} buffer;

static void reserve(buffer *b, size_t more) {
  if (b->start > 0 && b->cap - b->len < more) {
    memmove(b->data, b->data + b->start, b->len - b->start);
    b->len -= b->start;
    b->start = 0;
  }
  if (b->cap - b->len >= more) return;
  size_t cap = b->cap ? b->cap : 65536;
  while (cap - b->len < more) {
    if (cap > SIZE_MAX / 2) fail("out of memory");
    cap *= 2;
  }
  char *data = realloc(b->data, cap);
  if (!data) fail("out of memory");
  b->data = data;
  b->cap = cap;
}

static void drop_taken(buffer *b) {
  if (b->start == b->len) b->start = b->len = 0;
}

/* Reads what is there (at least 64 KiB of room); 0 at the end, -1 on an error. */
static ssize_t fill(int fd, buffer *b) {
  reserve(b, 65536);
  for (;;) {
    ssize_t n = read(fd, b->data + b->len, b->cap - b->len);
    if (n >= 0) {
      b->len += (size_t)n;
      return n;
    }
    if (errno != EINTR) return -1;
  }
}

static int write_all(int fd, struct iovec *iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    while (count > 0 && (size_t)n >= iov->iov_len) {
      n -= (ssize_t)iov->iov_len;
      iov++;
      count--;
    }
    if (count > 0) {
      iov->iov_base = (char *)iov->iov_base + n;
      iov->iov_len -= (size_t)n;
    }
  }
  return 0;
}

/* ---- The desktop's address and the connection ---------------------------- */

static char host[256], port[16], path[1024];
static struct addrinfo *address;
static int conn = -1;

static void parse_url(const char *url) {
  const char *scheme = "http://";
  if (strncmp(url, scheme, strlen(scheme)) != 0) fail("only http:// URLs: %s", url);
  const char *h = url + strlen(scheme);
  const char *slash = strchr(h, '/');
  const char *end = slash ? slash : h + strlen(h);
  const char *colon = memchr(h, ':', (size_t)(end - h));
  const char *host_end = colon ? colon : end;
  size_t host_len = (size_t)(host_end - h);
  size_t port_len = colon ? (size_t)(end - colon - 1) : 2;
  if (host_len == 0 || host_len >= sizeof host || port_len == 0 || port_len >= sizeof port ||
      strlen(slash ? slash : "/") >= sizeof path) {
    fail("bad URL: %s", url);
  }
  memcpy(host, h, host_len);
  if (colon) {
    memcpy(port, colon + 1, port_len);
  } else {
    strcpy(port, "80");
  }
  strcpy(path, slash ? slash : "/");
  struct addrinfo hints = {0};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(host, port, &hints, &address);
  if (rc != 0) fail("%s: %s", host, gai_strerror(rc));
}

static void connect_desktop(void) {
  conn = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
  if (conn < 0) fail("socket: %s", strerror(errno));
  int one = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(conn, address->ai_addr, address->ai_addrlen) != 0) {
    fail("connect to %s:%s: %s", host, port, strerror(errno));
  }
}

static void disconnect(buffer *in) {
  if (conn >= 0) close(conn);
  conn = -1;
  in->start = in->len = 0;
}

/* ---- One exchange ---------------------------------------------------------- */

typedef struct {
  int status;
  int chunked, event_stream, close_after;
  int has_length;
  size_t length;
} head;

static int header_is(const char *line, size_t len, const char *name, const char **value,
                     size_t *value_len) {
  size_t n = strlen(name);
  if (len <= n || line[n] != ':' || strncasecmp(line, name, n) != 0) return 0;
  const char *v = line + n + 1;
  const char *end = line + len;
  while (v < end && (*v == ' ' || *v == '\t')) v++;
  while (end > v && (end[-1] == ' ' || end[-1] == '\t')) end--;
  *value = v;
  *value_len = (size_t)(end - v);
  return 1;
}

static int contains_token(const char *v, size_t len, const char *token) {
  size_t n = strlen(token);
  for (size_t i = 0; i + n <= len; i++) {
    if (strncasecmp(v + i, token, n) == 0) return 1;
  }
  return 0;
}

/* Parses the head in [p, p+len) (its last CRLF excluded). */
static head parse_head(const char *p, size_t len) {
  head h = {0};
  const char *end = p + len;
  const char *eol = memchr(p, '\r', len);
  if (!eol) eol = end;
  if (eol - p < 12 || strncmp(p, "HTTP/1.", 7) != 0) fail("not an HTTP/1.x answer");
  h.status = atoi(p + 9);
  if (strncmp(p, "HTTP/1.0", 8) == 0) h.close_after = 1;
  for (const char *line = eol + 2; line < end; line = eol + 2) {
    eol = memchr(line, '\r', (size_t)(end - line));
    if (!eol) eol = end;
    size_t line_len = (size_t)(eol - line);
    const char *v;
    size_t vlen;
    if (header_is(line, line_len, "Content-Length", &v, &vlen)) {
      char *stop;
      char digits[32];
      if (vlen == 0 || vlen >= sizeof digits) fail("bad Content-Length");
      memcpy(digits, v, vlen);
      digits[vlen] = 0;
      errno = 0;
      unsigned long long n = strtoull(digits, &stop, 10);
      if (*stop || errno || n > SIZE_MAX / 2 || digits[0] == '-') fail("bad Content-Length");
      h.has_length = 1;
      h.length = (size_t)n;
    } else if (header_is(line, line_len, "Transfer-Encoding", &v, &vlen)) {
      h.chunked = contains_token(v, vlen, "chunked");
    } else if (header_is(line, line_len, "Content-Type", &v, &vlen)) {
      h.event_stream = contains_token(v, vlen, "text/event-stream");
    } else if (header_is(line, line_len, "Connection", &v, &vlen)) {
      h.close_after = contains_token(v, vlen, "close");
    }
  }
  return h;
}

/* Reads one response head; 0 and nothing taken when the connection ended
 * before any byte of it (a kept-alive connection the desktop closed). */
static int read_head(buffer *in, head *h) {
  size_t scanned = in->start;
  for (;;) {
    char *at = NULL;
    if (in->len - in->start >= 4) {
      size_t from = scanned > in->start + 3 ? scanned - 3 : in->start;
      for (char *p = in->data + from; p + 4 <= in->data + in->len; p++) {
        if (p[0] == '\r' && p[1] == '\n' && p[2] == '\r' && p[3] == '\n') {
          at = p;
          break;
        }
      }
    }
    if (at) {
      *h = parse_head(in->data + in->start, (size_t)(at - in->data - in->start));
      in->start = (size_t)(at - in->data) + 4;
      if (h->status >= 100 && h->status < 200) {  // an interim answer: the real one follows
        scanned = in->start;
        continue;
      }
      return 1;
    }
    if (in->len - in->start > 65536) fail("answer head over 64 KiB");
    scanned = in->len;
    ssize_t n = fill(conn, in);
    if (n <= 0) {
      if (in->len == in->start) return 0;
      fail("the desktop ended the connection inside an answer's head");
    }
  }
}

static void need(buffer *in, size_t bytes) {
  while (in->len - in->start < bytes) {
    reserve(in, bytes - (in->len - in->start));
    if (fill(conn, in) <= 0) fail("the desktop ended the connection inside an answer");
  }
}

/* Finds CRLF at or after `from` (an offset from in->start), reading on. */
static size_t line_end(buffer *in, size_t from) {
  for (;;) {
    char *base = in->data + in->start;
    size_t have = in->len - in->start;
    if (have > from) {
      char *cr = memchr(base + from, '\r', have - from);
      if (cr && (size_t)(cr - base) + 1 < have) return (size_t)(cr - base);
    }
    if (have - from > 4096) fail("chunk line over 4 KiB");
    if (fill(conn, in) <= 0) fail("the desktop ended the connection inside an answer");
  }
}

/* Reads the body after `h`; it is left at in->data + in->start, `*len` bytes
 * long, and taken from the buffer by the caller after use. A chunked body is
 * decoded in place. */
static void read_body(buffer *in, const head *h, size_t *len) {
  if (h->status == 204 || h->status == 304) {
    *len = 0;
  } else if (h->chunked) {
    size_t out = 0;  // decoded bytes so far, from in->start
    size_t at = 0;   // the next chunk line, from in->start
    for (;;) {
      size_t eol = line_end(in, at);
      char *base = in->data + in->start;
      char *stop;
      errno = 0;
      unsigned long long size = strtoull(base + at, &stop, 16);
      if (stop == base + at || errno || size > SIZE_MAX / 4) fail("bad chunk size");
      at = eol + 2;
      if (size == 0) break;
      need(in, at + (size_t)size + 2);
      base = in->data + in->start;
      memmove(base + out, base + at, (size_t)size);
      out += (size_t)size;
      at += (size_t)size + 2;
    }
    for (;;) {  // trailer lines up to the empty one
      size_t eol = line_end(in, at);
      size_t was = at;
      at = eol + 2;
      if (eol == was) break;
    }
    // The decoded body sits at the front; whatever follows the trailers is
    // the next answer's and is moved up behind it.
    char *base = in->data + in->start;
    size_t rest = in->len - in->start - at;
    memmove(base + out, base + at, rest);
    in->len = in->start + out + rest;
    *len = out;
  } else if (h->has_length) {
    need(in, h->length);
    *len = h->length;
  } else {
    // The body ends with the connection, which is then closed.
    while (fill(conn, in) > 0) {
    }
    *len = in->len - in->start;
  }
}

/* The data of the first event in an event stream that has any: its data
 * lines joined (the canned endpoint sends one). Returns the length; the
 * bytes are moved to the front of [body, body+len). */
static size_t first_event_data(char *body, size_t len) {
  size_t out = 0;
  char *p = body;
  char *end = body + len;
  while (p < end) {
    char *nl = memchr(p, '\n', (size_t)(end - p));
    char *eol = nl ? nl : end;
    char *line_stop = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
    size_t line_len = (size_t)(line_stop - p);
    if (line_len == 0) {
      if (out > 0) break;
    } else if (line_len >= 5 && memcmp(p, "data:", 5) == 0) {
      char *v = p + 5;
      if (v < line_stop && *v == ' ') v++;
      memmove(body + out, v, (size_t)(line_stop - v));
      out += (size_t)(line_stop - v);
    }
    p = nl ? nl + 1 : end;
  }
  return out;
}

static int send_request(const char *line, size_t len) {
  char request_head[2048];
  int n = snprintf(request_head, sizeof request_head,
                   "POST %s HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: application/json\r\n"
                   "Accept: application/json, text/event-stream\r\nContent-Length: %zu\r\n\r\n",
                   path, host, port, len);
  if (n < 0 || (size_t)n >= sizeof request_head) fail("request head too long");
  struct iovec iov[2] = {{request_head, (size_t)n}, {(void *)line, len}};
  return write_all(conn, iov, 2);
}

static void relay_line(const char *line, size_t len, buffer *in) {
  head h;
  int fresh = conn < 0;
  if (fresh) connect_desktop();
  // A kept-alive connection the desktop has closed in the meantime fails at
  // the send or gives no answer at all: once, the line goes out again on a
  // new connection.
  if (send_request(line, len) != 0 || !read_head(in, &h)) {
    if (fresh) fail("the desktop closed a new connection without an answer");
    disconnect(in);
    connect_desktop();
    if (send_request(line, len) != 0) fail("send: %s", strerror(errno));
    if (!read_head(in, &h)) fail("the desktop closed the connection without an answer");
  }
  size_t body_len;
  read_body(in, &h, &body_len);
  char *body = in->data + in->start;
  in->start += body_len;
  size_t out_len = h.event_stream ? first_event_data(body, body_len) : body_len;
  // A JSON body may end in a line break of its own; one line goes out.
  while (out_len > 0 && (body[out_len - 1] == '\n' || body[out_len - 1] == '\r')) out_len--;
  if (out_len > 0) {
    struct iovec iov[2] = {{body, out_len}, {"\n", 1}};
    if (write_all(STDOUT_FILENO, iov, 2) != 0)
      fail("write to standard output: %s", strerror(errno));
  }
  drop_taken(in);
  if (h.close_after || (!h.chunked && !h.has_length && h.status != 204 && h.status != 304))
    disconnect(in);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: floor_relay http://HOST:PORT/PATH\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  parse_url(argv[1]);
  buffer lines = {0};    // standard input
  buffer answers = {0};  // the connection
  size_t scanned = 0;    // bytes of `lines` past start known to hold no line break
  int at_end = 0;
  while (!at_end || lines.len > lines.start) {
    char *base = lines.data + lines.start;
    size_t have = lines.len - lines.start;
    char *nl = have > scanned ? memchr(base + scanned, '\n', have - scanned) : NULL;
    if (!nl && !at_end) {
      scanned = have;
      ssize_t n = fill(STDIN_FILENO, &lines);
      if (n < 0) fail("read standard input: %s", strerror(errno));
      if (n == 0) at_end = 1;
      continue;
    }
    size_t len = nl ? (size_t)(nl - base) : have;
    lines.start += nl ? len + 1 : len;
    scanned = 0;
    size_t used = len;
    while (used > 0 && (base[used - 1] == '\r' || base[used - 1] == ' ' || base[used - 1] == '\t'))
      used--;
    if (used > 0) relay_line(base, used, &answers);
    drop_taken(&lines);
  }
  if (conn >= 0) close(conn);
  return 0;
}
