// The floor for the control API: reads POST/DELETE /peer as the agent does, makes the same
// userspace device transaction on a kept connection and writes the same reply bytes, with no
// more than the process hops any agent needs (client -> relay -> device -> relay -> client).
// Blocking and plain on purpose: a fixed set of threads, each accepting one connection at a
// time and keeping its own device connection, so every thread lives through the benchmark and
// its CPU time can be read from /proc.
//
// Built with -DRELAY_NETLINK (and -lmnl), the transaction is the kernel's WG_CMD_SET_DEVICE on a
// kept generic netlink socket instead, as the agent makes it on a kernel device.
//
// Usage: relay PORT IFNAME [THREADS]

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifdef RELAY_NETLINK
#include "genl_peer.h"
#endif

// Size of each connection's buffer, which has to hold a request's head and body at the same time.
enum { kBuf = 65536 };

// Set in main before any thread is created and only read afterwards, as is kB64Value, so the
// workers need no lock for them.
static int listen_fd;
static const char* ifname;

// The first len bytes of buf are received but not yet handled; they can run past the current
// request into the next one.
struct conn {
  int fd;
  char buf[kBuf];
  size_t len;
};

// Carries on after short writes and interrupted calls. A -1 can come after part of the data has
// gone out, so the caller has to give up the connection rather than send again.
static int write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

// A worker's way to the device, kept across requests and reopened only after it failed.
struct device {
  int fd;  // the userspace device's socket, -1 when closed
#ifdef RELAY_NETLINK
  struct genl_peer* nl;  // the kernel's, NULL when closed
#endif
};

#ifndef RELAY_NETLINK
static int uapi_connect(void) {
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  snprintf(a.sun_path, sizeof a.sun_path, "/var/run/wireguard/%s.sock", ifname);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One set=1 transaction; 0 when the device answered errno=0.
static int uapi_set(struct device* device, const char* req, size_t n) {
  int* dev = &device->fd;
  // Connects on first use and again after a failure. A failed connect leaves -1 here, so the next
  // request simply tries once more.
  if (*dev < 0 && (*dev = uapi_connect()) < 0) return -1;
  char reply[256];
  size_t got = 0;
  if (write_all(*dev, req, n) != 0) goto broken;
  for (;;) {
    ssize_t r = read(*dev, reply + got, sizeof reply - 1 - got);
    if (r <= 0) goto broken;
    got += (size_t)r;
    // A blank line ends the device's reply. Looking only at the tail is enough because one
    // transaction is outstanding at a time, so nothing follows the reply. One byte of the buffer
    // is kept back for the terminating zero.
    if (got >= 2 && reply[got - 1] == '\n' && reply[got - 2] == '\n') break;
    if (got == sizeof reply - 1) goto broken;
  }
  reply[got] = 0;
  // A refusal returns 1 and keeps the socket, since the whole reply was read and the stream is
  // still in step. Only the broken path returns -1 and closes it; callers treat both as failure.
  return strcmp(reply, "errno=0\n\n") == 0 ? 0 : 1;
broken:
  // After a partial exchange a late reply could be taken for the answer to the next request, so
  // the connection is dropped.
  close(*dev);
  *dev = -1;
  return -1;
}
#endif

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kHexDigits[] = "0123456789abcdef";
static unsigned char kB64Value[256];  // 64 for bytes outside the alphabet

// Has to run before the first key_bytes call: in a zeroed table every byte would pass as the digit
// 0.
static void init_tables(void) {
  memset(kB64Value, 64, sizeof kB64Value);
  for (int i = 0; i < 64; i++) kB64Value[(unsigned char)kB64[i]] = (unsigned char)i;
}

#ifdef RELAY_NETLINK
// One acknowledged WG_CMD_SET_DEVICE: 0, or -1 (the socket is let go).
static int netlink_set(struct device* dev, const uint8_t key[32], int remove,
                       const struct genl_net* nets, size_t count) {
  if (!dev->nl) {
    dev->nl = malloc(sizeof *dev->nl);
    if (!dev->nl) return -1;
    if (genl_open(dev->nl) != 0) goto broken;
  }
  if (genl_set_peer(dev->nl, ifname, key, remove, nets, count) == 0) return 0;
broken:
  // A failed open and a failed request both end here, and clearing the pointer makes the next call
  // open a new socket.
  if (dev->nl->nl) mnl_socket_close(dev->nl->nl);
  free(dev->nl);
  dev->nl = NULL;
  return -1;
}

// "ADDRESS/CIDR" of either family; 0 on success.
static int parse_net(const char* text, size_t n, struct genl_net* net) {
  char copy[64];
  const char* slash = memchr(text, '/', n);
  if (!slash || n >= sizeof copy) return -1;
  memcpy(copy, text, (size_t)(slash - text));
  copy[slash - text] = 0;
  net->family = memchr(copy, ':', (size_t)(slash - text)) ? AF_INET6 : AF_INET;
  if (inet_pton(net->family, copy, net->addr) != 1) return -1;
  // The text has no terminating zero; atoi stops at the closing quote that follows the string in
  // the request body.
  net->cidr = (uint8_t)atoi(slash + 1);
  return 0;
}
#endif

// A 44-character base64 key as its 32 bytes and, when hex is given, 64 hex digits; 0 on success.
static int key_bytes(const char* b64, size_t n, unsigned char raw[33], char hex[65]) {
  // The 43 digits carry 258 bits, which is 32 bytes and 2 spare bits; the spare bits are ignored.
  // The '=' at the end is checked here because the loop doesn't reach it.
  if (n != 44 || b64[43] != '=') return -1;
  unsigned acc = 0;
  int bits = 0, out = 0;
  for (size_t i = 0; i < 43; i++) {
    const unsigned v = kB64Value[(unsigned char)b64[i]];
    if (v == 64) return -1;
    // Old bits are never masked off: they shift out of the top of acc, and the cast below keeps
    // just the low 8. After two digits bits is 12, so one byte is stored and 4 bits stay for the
    // next.
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw[out++] = (unsigned char)(acc >> bits);
    }
  }
  if (!hex) return 0;
  for (int i = 0; i < 32; i++) {
    hex[2 * i] = kHexDigits[raw[i] >> 4];
    hex[2 * i + 1] = kHexDigits[raw[i] & 15];
  }
  hex[64] = 0;
  return 0;
}

static int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The output is never longer than the input, so out needs room for n bytes; no terminating zero is
// added. A malformed escape is copied as it stands. A bare '+' turns into a space, which key_bytes
// then refuses, so a client has to send it as %2B.
static size_t url_decode(const char* s, size_t n, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '%' && i + 2 < n + 0 && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out[o++] = (char)(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out[o++] = s[i] == '+' ? ' ' : s[i];
    }
  }
  return o;
}

// The quoted string after "name": in a JSON object, without unescaping (keys and networks
// have no escapes).
static const char* json_string(const char* body, size_t n, const char* name, size_t* len) {
  // The first match anywhere in the body counts, whatever its nesting. The result points into body
  // and has no terminating zero, so it is good only with *len and until serve shifts the buffer.
  const char* p = memmem(body, n, name, strlen(name));
  if (!p) return NULL;
  const char* end = body + n;
  p += strlen(name);
  while (p < end && *p != '"') p++;
  if (p >= end) return NULL;
  const char* q = memchr(p + 1, '"', (size_t)(end - p - 1));
  if (!q) return NULL;
  *len = (size_t)(q - p - 1);
  return p + 1;
}

// The log stamp and the Date header change once a second; each thread keeps its last ones.
struct stamps {
  time_t second;
  char log[32];  // "YYYY/MM/DD HH:MM:SS "
  size_t log_len;
  char date[40];  // IMF-fixdate
  size_t date_len;
};
// Being per thread, it needs no lock, and the second of -1 makes the first call fill it in.
static __thread struct stamps stamps = {.second = -1};

static const struct stamps* current_stamps(void) {
  time_t now = time(NULL);
  if (now != stamps.second) {
    struct tm tm;
    // The log stamp is in local time, while the Date header has to be in GMT, hence the two
    // conversions through the same tm.
    localtime_r(&now, &tm);
    stamps.log_len = strftime(stamps.log, sizeof stamps.log, "%Y/%m/%d %H:%M:%S ", &tm);
    gmtime_r(&now, &tm);
    stamps.date_len = strftime(stamps.date, sizeof stamps.date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    stamps.second = now;
  }
  return &stamps;
}

static char* put(char* at, const char* s, size_t n) {
  memcpy(at, s, n);
  return at + n;
}
// Only for string literals: on a pointer, sizeof would give the pointer's size instead of the
// text's length.
#define PUT(at, literal) put(at, literal, sizeof literal - 1)

static void log_line(const char* key, size_t klen, const char* what) {
  const struct stamps* st = current_stamps();
  char line[256];
  // put checks no bounds, so this cap is what keeps the line inside its buffer: 20 for the stamp,
  // 5, 100 for the key, 1, 7 for "removed" and 14 make 147 of 256.
  if (klen > 100) klen = 100;
  char* at = put(line, st->log, st->log_len);
  at = PUT(at, "Peer ");
  at = put(at, key, klen);
  *at++ = ' ';
  at = put(at, what, strlen(what));
  at = PUT(at, " successfully\n");
  // The line goes out as one block, so lines of different threads don't mix unless a write is cut
  // short.
  write_all(STDERR_FILENO, line, (size_t)(at - line));
}

// Builds head and body in one buffer and sends them together. Nothing checks the 512 bytes, so
// status and body have to stay as short as the fixed texts passed now. The result is that of the
// write: 0 even for an error status, -1 when the client can't be reached.
static int reply(int fd, const char* status, int error, const char* body) {
  const struct stamps* st = current_stamps();
  char out[512], length[24];
  const size_t body_len = strlen(body);
  // The length's digits, last first.
  size_t digits = 0;
  // Digits fill the array from its end: for a body of 37 bytes '7' goes to index 23 and '3' to 22,
  // and the text starts at 24 - 2. Testing digits == 0 makes a length of zero still print "0".
  for (size_t v = body_len; digits == 0 || v; v /= 10) length[sizeof length - ++digits] = (char)('0' + v % 10);
  char* at = PUT(out, "HTTP/1.1 ");
  at = put(at, status, strlen(status));
  at = PUT(at, "\r\nContent-Type: text/plain; charset=utf-8\r\n");
  if (error) at = PUT(at, "X-Content-Type-Options: nosniff\r\n");
  at = PUT(at, "Content-Length: ");
  at = put(at, length + sizeof length - digits, digits);
  at = PUT(at, "\r\nDate: ");
  at = put(at, st->date, st->date_len);
  at = PUT(at, "\r\n\r\n");
  at = put(at, body, body_len);
  return write_all(fd, out, (size_t)(at - out));
}

static int add_peer(int fd, struct device* dev, const char* body, size_t n) {
  size_t klen, nlen;
  const char* key = json_string(body, n, "\"publicKey\"", &klen);
  const char* ips = memmem(body, n, "\"allowedIps\"", 12);
  unsigned char raw[33];
#ifdef RELAY_NETLINK
  char* hex = NULL;  // the kernel takes the key's bytes
#else
  char hex[65];
#endif
  if (!key || !ips || key_bytes(key, klen, raw, hex) != 0) {
    return reply(fd, "400 Bad Request", 1, "invalid peer\n");
  }
  const char* end = body + n;
  // The search for networks is held between the brackets, so that strings of later members aren't
  // taken for networks. Each turn resumes just after the last closing quote.
  const char* p = memchr(ips, '[', (size_t)(end - ips));
  const char* close_br = p ? memchr(p, ']', (size_t)(end - p)) : NULL;
#ifdef RELAY_NETLINK
  struct genl_net nets[64];
  size_t count = 0;
  while (p && close_br && count < 64) {
    const char* net = json_string(p, (size_t)(close_br - p), "", &nlen);
    if (!net) break;
    if (parse_net(net, nlen, &nets[count++]) != 0) {
      return reply(fd, "400 Bad Request", 1, "invalid peer\n");
    }
    p = net + nlen + 1;
  }
  if (netlink_set(dev, raw, 0, nets, count) != 0) {
    return reply(fd, "500 Internal Server Error", 1, "failed to add peer\n");
  }
#else
  char req[4096];
  char* at = PUT(req, "set=1\npublic_key=");
  at = put(at, hex, 64);
  *at++ = '\n';
  while (p && close_br) {
    const char* net = json_string(p, (size_t)(close_br - p), "", &nlen);
    // The 16 covers "allowed_ip=" (11), its newline and the blank line's newline that ends the
    // transaction, 13 in all.
    if (!net || (size_t)(at - req) + nlen + 16 > sizeof req) break;
    at = PUT(at, "allowed_ip=");
    at = put(at, net, nlen);
    *at++ = '\n';
    p = net + nlen + 1;
  }
  *at++ = '\n';
  if (uapi_set(dev, req, (size_t)(at - req)) != 0) {
    return reply(fd, "500 Internal Server Error", 1, "failed to add peer\n");
  }
#endif
  // Reached only once the device has accepted the change, so neither the log nor the 201 reports a
  // peer that was refused.
  log_line(key, klen, "added");
  return reply(fd, "201 Created", 0, "{\"status\":\"Peer added successfully\"}\n");
}

static int remove_peer(int fd, struct device* dev, const char* target, size_t n) {
  const char* q = memmem(target, n, "public_key=", 11);
  if (!q) return reply(fd, "400 Bad Request", 1, "Missing public_key query parameter\n");
  q += 11;
  const char* end = memchr(q, '&', (size_t)(target + n - q));
  if (!end) end = target + n;
  char key[128];
  unsigned char raw[33];
  // The length test keeps the decoded text within key. A longer value counts as length 0, which
  // key_bytes refuses, so it ends in the same 400 as a malformed key.
  size_t klen = (size_t)(end - q) < 100 ? url_decode(q, (size_t)(end - q), key) : 0;
#ifdef RELAY_NETLINK
  if (key_bytes(key, klen, raw, NULL) != 0) return reply(fd, "400 Bad Request", 1, "invalid key\n");
  if (netlink_set(dev, raw, 1, NULL, 0) != 0) {
    return reply(fd, "500 Internal Server Error", 1, "failed to remove peer\n");
  }
#else
  char hex[65];
  if (key_bytes(key, klen, raw, hex) != 0) return reply(fd, "400 Bad Request", 1, "invalid key\n");
  // The request is always 17 + 64 + 14 = 95 bytes.
  char req[128];
  char* at = PUT(req, "set=1\npublic_key=");
  at = put(at, hex, 64);
  at = PUT(at, "\nremove=true\n\n");
  if (uapi_set(dev, req, (size_t)(at - req)) != 0) {
    return reply(fd, "500 Internal Server Error", 1, "failed to remove peer\n");
  }
#endif
  log_line(key, klen, "removed");
  return reply(fd, "200 OK", 0, "{\"status\":\"Peer removed successfully\"}\n");
}

// Serves one connection's requests in order until the client closes it.
static void serve(struct conn* c, struct device* dev) {
  // The buffer is reused from connection to connection, so leftovers of the previous client have
  // to be forgotten.
  c->len = 0;
  for (;;) {
    char* head_end;
    while (!(head_end = memmem(c->buf, c->len, "\r\n\r\n", 4))) {
      if (c->len == kBuf) return;
      ssize_t r = read(c->fd, c->buf + c->len, kBuf - c->len);
      if (r <= 0) return;
      c->len += (size_t)r;
    }
    size_t head = (size_t)(head_end - c->buf) + 4, body_len = 0;
    // Starts at the line break that ends the request line and steps from one break to the next;
    // the name begins 2 bytes after h and the value 15 later. The loop stops at head_end, so body
    // bytes are never read as headers. Without the header the body length stays 0.
    for (char* h = memmem(c->buf, head, "\r\n", 2); h && h < head_end;
         h = memmem(h + 2, (size_t)(head_end - h), "\r\n", 2)) {
      if (strncasecmp(h + 2, "content-length:", 15) == 0) body_len = strtoul(h + 17, NULL, 10);
    }
    if (head + body_len > kBuf) return;
    while (c->len < head + body_len) {
      ssize_t r = read(c->fd, c->buf + c->len, kBuf - c->len);
      if (r <= 0) return;
      c->len += (size_t)r;
    }
    char* sp = memchr(c->buf, ' ', head);
    char* target = sp ? sp + 1 : c->buf;
    char* target_end = memchr(target, ' ', (size_t)(c->buf + head - target));
    if (!sp || !target_end) return;
    size_t tlen = (size_t)(target_end - target);
    size_t mlen = (size_t)(sp - c->buf);
    // Accepts "/peer" alone or followed by a query; "/peers" fails on its sixth character. The
    // length is tested first, so the comparison never reads past a shorter target.
    int path_ok = (tlen == 5 || (tlen > 5 && target[5] == '?')) && memcmp(target, "/peer", 5) == 0;
    int rc;
    if (!path_ok) {
      rc = reply(c->fd, "404 Not Found", 1, "404 page not found\n");
    } else if (mlen == 4 && memcmp(c->buf, "POST", 4) == 0) {
      rc = add_peer(c->fd, dev, c->buf + head, body_len);
    } else if (mlen == 6 && memcmp(c->buf, "DELETE", 6) == 0) {
      rc = remove_peer(c->fd, dev, target, tlen);
    } else {
      rc = reply(c->fd, "405 Method Not Allowed", 1, "Method not allowed\n");
    }
    // Only a failed write ends the connection here; after a 4xx or 5xx reply it stays open for the
    // next request.
    if (rc != 0) return;
    // Bytes of a request sent ahead move to the front and are handled next turn without waiting
    // for a read. The ranges can overlap, hence memmove.
    memmove(c->buf, c->buf + head + body_len, c->len - head - body_len);
    c->len -= head + body_len;
  }
}

// The device connection belongs to the thread and outlives its clients, so a new client doesn't
// pay for opening it. A thread stays with a client until that connection ends; with all threads
// taken, further clients wait in the listen queue.
static void* worker(void* arg) {
  (void)arg;
  struct conn* c = malloc(sizeof *c);
  struct device dev = {.fd = -1};
  int one = 1;
  for (;;) {
    c->fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
    if (c->fd < 0) continue;
    // Without this, Nagle's algorithm could hold back a small reply until earlier data is
    // acknowledged and add to the measured latency.
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(c, &dev);
    close(c->fd);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: relay PORT IFNAME [THREADS]\n");
    return 2;
  }
  // Writing to a peer that has closed its end then fails with EPIPE, which write_all reports as
  // -1, instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  init_tables();
  ifname = argv[2];
  int threads = argc > 3 ? atoi(argv[3]) : 64;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the relay be started again at once while old connections on the port are still in
  // TIME_WAIT.
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(listen_fd, 1024) != 0) {
    perror("relay: listen");
    return 1;
  }
  // Counts from 1 because the main thread becomes a worker itself below: THREADS of 4 creates
  // three more, and 1 creates none.
  for (int i = 1; i < threads; i++) {
    pthread_t t;
    pthread_create(&t, NULL, worker, NULL);
  }
  // Printed after listen has succeeded, so a script that waits for this line can connect straight
  // away.
  fprintf(stderr, "relay listening on 127.0.0.1:%s\n", argv[1]);
  worker(NULL);
  return 0;
}
