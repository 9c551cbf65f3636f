// One request at a time on one kept connection, timed per request, so that the client's own
// cost is small beside what it measures.
//
// Usage: latency_client [options] TARGET KIND
//   TARGET  tcp:PORT (HTTP on 127.0.0.1) or uapi:IFNAME (the device's configuration socket)
//   KIND    changes: add a new peer, then remove it (POST /peer, DELETE /peer?public_key=...)
//           get:     GET /peer, answered 405 (tcp only)
//           mixed:   each change preceded by a GET /peer on the same connection (tcp only);
//                    the GETs come as "g"
//           adds:    add N new peers and leave them (tcp only); their keys, in order, come as
//                    "keys" (peer i has network i of its block, as below)
//   -n N        requests (changes: N pairs; default 1000)
//   -d SECONDS  run for this long instead of N requests
//   -b BLOCK    peers get networks 10.BLOCK.x.y/32 (default 10)
//   -s EPOCH    start at this CLOCK_REALTIME second (for clients started together)
//   -t MS       per-request timeout (get only): a request past it counts as a timeout and the
//               connection is opened again
// Prints one line of JSON to stdout: {"a":[ns...],"b":[ns...],"timeouts":N} where a holds the
// adds (or GETs) and b the removals ("keys" too for adds), and a p50/p99 summary to stderr.
// Exits 1 on a wrong reply.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { kBuf = 65536 };

static int fd = -1, is_uapi;
static const char* target;
static char buf[kBuf];
static size_t len;
static int timeout_ms = -1;

static void die(const char* what) {
  fprintf(stderr, "latency_client: %s\n", what);
  exit(1);
}

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void open_conn(void) {
  if (fd >= 0) close(fd);
  len = 0;
  if (is_uapi) {
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "/var/run/wireguard/%s.sock", target);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("cannot connect to the device");
  } else {
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(target))};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("cannot connect to the server");
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

static void send_all(const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write failed");
    p += w;
    n -= (size_t)w;
  }
}

// Reads more into buf; 0 on timeout (deadline in ns, 0 for none).
static int more(uint64_t deadline) {
  if (len == kBuf) die("reply too large");
  if (deadline) {
    uint64_t t = now_ns();
    if (t >= deadline) return 0;
    struct pollfd p = {.fd = fd, .events = POLLIN};
    int ms = (int)((deadline - t) / 1000000u) + 1;
    if (poll(&p, 1, ms) == 0) return 0;
  }
  ssize_t r = read(fd, buf + len, kBuf - len);
  if (r <= 0) die("connection closed");
  len += (size_t)r;
  return 1;
}

static void consume(size_t n) {
  memmove(buf, buf + n, len - n);
  len -= n;
}

// One HTTP exchange; the status, or 0 on timeout.
static int http(const char* req, size_t n, uint64_t deadline) {
  send_all(req, n);
  char* end;
  while (!(end = memmem(buf, len, "\r\n\r\n", 4))) {
    if (!more(deadline)) return 0;
  }
  size_t head = (size_t)(end - buf) + 4, body = 0;
  for (char* h = memmem(buf, head, "\r\n", 2); h && h < end;
       h = memmem(h + 2, (size_t)(end - h), "\r\n", 2)) {
    if (strncasecmp(h + 2, "content-length:", 15) == 0) body = strtoul(h + 17, NULL, 10);
  }
  while (len < head + body) {
    if (!more(deadline)) return 0;
  }
  int status = atoi(buf + 9);
  consume(head + body);
  return status;
}

static int uapi(const char* req, size_t n) {
  send_all(req, n);
  char* end;
  while (!(end = memmem(buf, len, "\n\n", 2))) more(0);
  int ok = (size_t)(end - buf) + 2 == 9 && memcmp(buf, "errno=0\n\n", 9) == 0;
  consume((size_t)(end - buf) + 2);
  return ok;
}

static void new_key(char b64[45], char hex[65], char url[100]) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char raw[33] = {0};
  if (getrandom(raw, 32, 0) != 32) die("getrandom");
  for (int i = 0; i < 32; i++) sprintf(hex + 2 * i, "%02x", raw[i]);
  for (int i = 0, o = 0; i < 33; i += 3) {
    unsigned v = (unsigned)raw[i] << 16 | (unsigned)raw[i + 1] << 8 | raw[i + 2];
    b64[o++] = k[v >> 18 & 63];
    b64[o++] = k[v >> 12 & 63];
    b64[o++] = k[v >> 6 & 63];
    b64[o++] = k[v & 63];
  }
  b64[43] = '=';
  b64[44] = 0;
  size_t u = 0;
  for (int i = 0; i < 44; i++) {
    if (b64[i] == '+' || b64[i] == '/' || b64[i] == '=') {
      u += (size_t)sprintf(url + u, "%%%02X", b64[i]);
    } else {
      url[u++] = b64[i];
    }
  }
  url[u] = 0;
}

struct series {
  uint64_t* v;
  size_t n, cap;
};

static void push(struct series* s, uint64_t x) {
  if (s->n == s->cap) {
    s->cap = s->cap ? 2 * s->cap : 4096;
    s->v = realloc(s->v, s->cap * sizeof *s->v);
  }
  s->v[s->n++] = x;
}

static int cmp(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

static void print_series(const char* name, struct series* s) {
  printf("\"%s\":[", name);
  for (size_t i = 0; i < s->n; i++) printf(i ? ",%llu" : "%llu", (unsigned long long)s->v[i]);
  printf("]");
  if (!s->n) return;
  qsort(s->v, s->n, sizeof *s->v, cmp);
  size_t p99 = (s->n * 99 + 99) / 100;
  fprintf(stderr, "%s: %zu requests, p50 %.1f us, p99 %.1f us\n", name, s->n,
          (double)s->v[(s->n - 1) / 2] / 1e3, (double)s->v[(p99 ? p99 : 1) - 1] / 1e3);
}

int main(int argc, char** argv) {
  long n = 1000, block = 10;
  double seconds = 0, start = 0;
  int opt;
  while ((opt = getopt(argc, argv, "n:d:b:s:t:")) != -1) {
    switch (opt) {
      case 'n':
        n = atol(optarg);
        break;
      case 'd':
        seconds = atof(optarg);
        break;
      case 'b':
        block = atol(optarg);
        break;
      case 's':
        start = atof(optarg);
        break;
      case 't':
        timeout_ms = atoi(optarg);
        break;
      default:
        return 2;
    }
  }
  if (argc - optind != 2) die("usage: latency_client [options] tcp:PORT|uapi:IFNAME changes|get");
  const char* t = argv[optind];
  int mixed = strcmp(argv[optind + 1], "mixed") == 0;
  int adds = strcmp(argv[optind + 1], "adds") == 0;
  int changes = mixed || adds || strcmp(argv[optind + 1], "changes") == 0;
  if (!changes && strcmp(argv[optind + 1], "get") != 0) die("KIND is changes, get, mixed or adds");
  if (strncmp(t, "uapi:", 5) == 0) {
    is_uapi = 1;
    target = t + 5;
  } else if (strncmp(t, "tcp:", 4) == 0) {
    target = t + 4;
  } else {
    die("TARGET is tcp:PORT or uapi:IFNAME");
  }
  if (is_uapi && (!changes || mixed || adds)) die("uapi takes changes only");
  if (adds && seconds > 0) die("adds takes -n, not -d");

  // Keys are made before the clock starts; a run by time cycles through them.
  long keys = seconds > 0 ? 256 : n;
  char(*b64)[45] = malloc((size_t)keys * 45), (*hex)[65] = malloc((size_t)keys * 65);
  char(*url)[100] = malloc((size_t)keys * 100);
  for (long i = 0; changes && i < keys; i++) new_key(b64[i], hex[i], url[i]);

  if (start > 0) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    double wait = start - ((double)ts.tv_sec + (double)ts.tv_nsec / 1e9);
    if (wait > 0) {
      struct timespec d = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
      nanosleep(&d, NULL);
    }
  }
  open_conn();
  struct series a = {0}, b = {0}, g = {0};
  long timeouts = 0;
  uint64_t end = seconds > 0 ? now_ns() + (uint64_t)(seconds * 1e9) : 0;
  char add[512], del[256];
  for (long i = 0; seconds > 0 ? now_ns() < end : i < n; i++) {
    long k = i % keys;
    if (!changes) {
      static const char get[] = "GET /peer HTTP/1.1\r\nHost: bench\r\n\r\n";
      uint64_t t0 = now_ns();
      int st =
          http(get, sizeof get - 1, timeout_ms >= 0 ? t0 + (uint64_t)timeout_ms * 1000000u : 0);
      if (st == 0) {
        timeouts++;
        open_conn();
        continue;
      }
      push(&a, now_ns() - t0);
      if (st != 405) die("GET /peer was not answered 405");
      continue;
    }
    if (mixed) {
      static const char get[] = "GET /peer HTTP/1.1\r\nHost: bench\r\n\r\n";
      uint64_t t0 = now_ns();
      if (http(get, sizeof get - 1, 0) != 405) die("GET /peer was not answered 405");
      push(&g, now_ns() - t0);
    }
    char net[32];
    snprintf(net, sizeof net, "10.%ld.%ld.%ld/32", block, i >> 8 & 255, i & 255);
    size_t an, dn;
    if (is_uapi) {
      an =
          (size_t)snprintf(add, sizeof add, "set=1\npublic_key=%s\nallowed_ip=%s\n\n", hex[k], net);
      dn = (size_t)snprintf(del, sizeof del, "set=1\npublic_key=%s\nremove=true\n\n", hex[k]);
    } else {
      char body[160];
      int bn = snprintf(body, sizeof body, "{\"publicKey\":\"%s\",\"allowedIps\":[\"%s\"]}", b64[k],
                        net);
      an = (size_t)snprintf(add, sizeof add,
                            "POST /peer HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json"
                            "\r\nContent-Length: %d\r\n\r\n%s",
                            bn, body);
      dn = (size_t)snprintf(del, sizeof del,
                            "DELETE /peer?public_key=%s HTTP/1.1\r\nHost: bench\r\n\r\n", url[k]);
    }
    uint64_t t0 = now_ns();
    int ok1 = is_uapi ? uapi(add, an) : http(add, an, 0) == 201;
    uint64_t t1 = now_ns();
    if (adds) {
      if (!ok1) die("an add was refused");
      push(&a, t1 - t0);
      continue;
    }
    int ok2 = is_uapi ? uapi(del, dn) : http(del, dn, 0) == 200;
    uint64_t t2 = now_ns();
    if (!ok1) die("an add was refused");
    if (!ok2) die("a removal was refused");
    push(&a, t1 - t0);
    push(&b, t2 - t1);
  }
  printf("{");
  print_series("a", &a);
  printf(",");
  print_series("b", &b);
  if (mixed) {
    printf(",");
    print_series("g", &g);
  }
  if (adds) {
    printf(",\"keys\":[");
    for (long i = 0; i < n; i++) printf(i ? ",\"%s\"" : "\"%s\"", b64[i]);
    printf("]");
  }
  printf(",\"timeouts\":%ld}\n", timeouts);
  return 0;
}
