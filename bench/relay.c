// The floor for the control API: reads POST/DELETE /peer as the agent does, makes the same
// userspace device transaction on a kept connection and writes the same reply bytes, with no
// more than the process hops any agent needs (client -> relay -> device -> relay -> client).
// Blocking and plain on purpose: a fixed set of threads, each accepting one connection at a
// time and keeping its own device connection, so every thread lives through the benchmark and
// its CPU time can be read from /proc.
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

enum { kBuf = 65536 };

static int listen_fd;
static const char* ifname;

struct conn {
  int fd;
  char buf[kBuf];
  size_t len;
};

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

// One set=1 transaction; 0 when the device answered errno=0. The device connection is kept
// across requests and reopened only after it failed.
static int uapi_set(int* dev, const char* req, size_t n) {
  if (*dev < 0 && (*dev = uapi_connect()) < 0) return -1;
  char reply[256];
  size_t got = 0;
  if (write_all(*dev, req, n) != 0) goto broken;
  for (;;) {
    ssize_t r = read(*dev, reply + got, sizeof reply - 1 - got);
    if (r <= 0) goto broken;
    got += (size_t)r;
    if (got >= 2 && reply[got - 1] == '\n' && reply[got - 2] == '\n') break;
    if (got == sizeof reply - 1) goto broken;
  }
  reply[got] = 0;
  return strcmp(reply, "errno=0\n\n") == 0 ? 0 : 1;
broken:
  close(*dev);
  *dev = -1;
  return -1;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kHexDigits[] = "0123456789abcdef";
static unsigned char kB64Value[256];  // 64 for bytes outside the alphabet

static void init_tables(void) {
  memset(kB64Value, 64, sizeof kB64Value);
  for (int i = 0; i < 64; i++) kB64Value[(unsigned char)kB64[i]] = (unsigned char)i;
}

// A 44-character base64 key as 64 hex digits; 0 on success.
static int key_hex(const char* b64, size_t n, char hex[65]) {
  if (n != 44 || b64[43] != '=') return -1;
  unsigned char raw[33];
  unsigned acc = 0;
  int bits = 0, out = 0;
  for (size_t i = 0; i < 43; i++) {
    const unsigned v = kB64Value[(unsigned char)b64[i]];
    if (v == 64) return -1;
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw[out++] = (unsigned char)(acc >> bits);
    }
  }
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
static __thread struct stamps stamps = {.second = -1};

static const struct stamps* current_stamps(void) {
  time_t now = time(NULL);
  if (now != stamps.second) {
    struct tm tm;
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
#define PUT(at, literal) put(at, literal, sizeof literal - 1)

static void log_line(const char* key, size_t klen, const char* what) {
  const struct stamps* st = current_stamps();
  char line[256];
  if (klen > 100) klen = 100;
  char* at = put(line, st->log, st->log_len);
  at = PUT(at, "Peer ");
  at = put(at, key, klen);
  *at++ = ' ';
  at = put(at, what, strlen(what));
  at = PUT(at, " successfully\n");
  write_all(STDERR_FILENO, line, (size_t)(at - line));
}

static int reply(int fd, const char* status, int error, const char* body) {
  const struct stamps* st = current_stamps();
  char out[512], length[24];
  const size_t body_len = strlen(body);
  // The length's digits, last first.
  size_t digits = 0;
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

static int add_peer(int fd, int* dev, const char* body, size_t n) {
  size_t klen, nlen;
  const char* key = json_string(body, n, "\"publicKey\"", &klen);
  const char* ips = memmem(body, n, "\"allowedIps\"", 12);
  char hex[65];
  if (!key || !ips || key_hex(key, klen, hex) != 0) {
    return reply(fd, "400 Bad Request", 1, "invalid peer\n");
  }
  char req[4096];
  char* at = PUT(req, "set=1\npublic_key=");
  at = put(at, hex, 64);
  *at++ = '\n';
  const char* end = body + n;
  const char* p = memchr(ips, '[', (size_t)(end - ips));
  const char* close_br = p ? memchr(p, ']', (size_t)(end - p)) : NULL;
  while (p && close_br) {
    const char* net = json_string(p, (size_t)(close_br - p), "", &nlen);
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
  log_line(key, klen, "added");
  return reply(fd, "201 Created", 0, "{\"status\":\"Peer added successfully\"}\n");
}

static int remove_peer(int fd, int* dev, const char* target, size_t n) {
  const char* q = memmem(target, n, "public_key=", 11);
  if (!q) return reply(fd, "400 Bad Request", 1, "Missing public_key query parameter\n");
  q += 11;
  const char* end = memchr(q, '&', (size_t)(target + n - q));
  if (!end) end = target + n;
  char key[128], hex[65];
  size_t klen = (size_t)(end - q) < 100 ? url_decode(q, (size_t)(end - q), key) : 0;
  if (key_hex(key, klen, hex) != 0) return reply(fd, "400 Bad Request", 1, "invalid key\n");
  char req[128];
  char* at = PUT(req, "set=1\npublic_key=");
  at = put(at, hex, 64);
  at = PUT(at, "\nremove=true\n\n");
  if (uapi_set(dev, req, (size_t)(at - req)) != 0) {
    return reply(fd, "500 Internal Server Error", 1, "failed to remove peer\n");
  }
  log_line(key, klen, "removed");
  return reply(fd, "200 OK", 0, "{\"status\":\"Peer removed successfully\"}\n");
}

// Serves one connection's requests in order until the client closes it.
static void serve(struct conn* c, int* dev) {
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
    if (rc != 0) return;
    memmove(c->buf, c->buf + head + body_len, c->len - head - body_len);
    c->len -= head + body_len;
  }
}

static void* worker(void* arg) {
  (void)arg;
  struct conn* c = malloc(sizeof *c);
  int dev = -1, one = 1;
  for (;;) {
    c->fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
    if (c->fd < 0) continue;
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
  signal(SIGPIPE, SIG_IGN);
  init_tables();
  ifname = argv[2];
  int threads = argc > 3 ? atoi(argv[3]) : 64;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(listen_fd, 1024) != 0) {
    perror("relay: listen");
    return 1;
  }
  for (int i = 1; i < threads; i++) {
    pthread_t t;
    pthread_create(&t, NULL, worker, NULL);
  }
  fprintf(stderr, "relay listening on 127.0.0.1:%s\n", argv[1]);
  worker(NULL);
  return 0;
}
