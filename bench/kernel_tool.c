// The guest's side of bench/kernel-run, inside the kernel VM (which has no python): the raw
// netlink client the agent is compared with, and timing helpers that cost less than a shell.
//
//   kernel_tool change IF N        N adds and N removals of a fresh peer by WG_CMD_SET_DEVICE on
//                                  one kept socket, each timed; {"a":[ns],"b":[ns],"cpu_ns":N}
//   kernel_tool dump IF N          N whole dumps (WG_CMD_GET_DEVICE) on one kept socket, each
//                                  timed; {"dump":[ns],"peers":P}
//   kernel_tool timeline LOG SECS -- CMD...
//                                  starts CMD with stderr appended to LOG, notes when the lines
//                                  "... already exists" and "Starting server on ..." appear
//                                  (LOG polled every 0.2 ms), then ends CMD with SIGTERM;
//                                  {"exists":ns,"serving":ns} from the start
//   kernel_tool timeit -- CMD...   runs CMD, its exit status must be 0; {"ns":N}
//   kernel_tool wgset IF KEYS N    N adds and removals by `wg set` processes, keys from the file
//                                  KEYS, each timed; {"a":[ns],"b":[ns]}
//   kernel_tool cpu PID            the on-CPU nanoseconds of all of PID's threads (schedstat)
//   kernel_tool get PORT PATH N    N GETs on one kept connection to 127.0.0.1:PORT, each timed
//                                  up to the whole body; {"get":[ns],"bytes":B}
//   kernel_tool logwrite FILE N    N appends of a change's log line to FILE, one write each,
//                                  each timed; {"write":[ns]}
//   kernel_tool send BYTES N       N times BYTES from a server process of its own over one
//                                  kept loopback TCP connection, each timed from the request
//                                  to the last byte read as `get` reads; {"send":[ns]}
// Exits 1 with a line on stderr when anything is refused.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "genl_peer.h"

static void die(const char* what) {
  fprintf(stderr, "kernel_tool: %s (%s)\n", what, strerror(errno));
  exit(1);
}

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static uint64_t cpu_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void print_series(const char* name, const uint64_t* v, size_t n) {
  printf("\"%s\":[", name);
  for (size_t i = 0; i < n; i++) printf(i ? ",%llu" : "%llu", (unsigned long long)v[i]);
  printf("]");
}

// ---- netlink ------------------------------------------------------------------------------

static struct genl_peer g;

static void open_netlink(void) {
  if (genl_open(&g) != 0) die("netlink socket or no wireguard family");
}

static void set_peer(const char* ifname, const uint8_t key[32], int remove, unsigned i) {
  const struct genl_net net = {AF_INET, {10, 20, (uint8_t)(i >> 8), (uint8_t)i}, 32};
  if (genl_set_peer(&g, ifname, key, remove, &net, 1) != 0) die("the kernel refused a change");
}

static int change(const char* ifname, long n) {
  uint8_t(*keys)[32] = malloc((size_t)(n ? n : 1) * 32);
  for (long i = 0; i < n; i++) {
    if (getrandom(keys[i], 32, 0) != 32) die("getrandom");
  }
  uint64_t* a = malloc((size_t)(n ? n : 1) * 8);
  uint64_t* b = malloc((size_t)(n ? n : 1) * 8);
  open_netlink();
  uint64_t c0 = cpu_ns();
  for (long i = 0; i < n; i++) {
    uint64_t t0 = now_ns();
    set_peer(ifname, keys[i], 0, (unsigned)i);
    uint64_t t1 = now_ns();
    set_peer(ifname, keys[i], 1, (unsigned)i);
    a[i] = t1 - t0;
    b[i] = now_ns() - t1;
  }
  uint64_t c1 = cpu_ns();
  printf("{");
  print_series("a", a, (size_t)n);
  printf(",");
  print_series("b", b, (size_t)n);
  printf(",\"cpu_ns\":%llu}\n", (unsigned long long)(c1 - c0));
  return 0;
}

// Walks each peer as a reader of the dump must, without keeping anything.
static int dump_cb(const struct nlmsghdr* nlh, void* data) {
  long* peers = data;
  struct nlattr* attr;
  mnl_attr_for_each(attr, nlh, sizeof(struct genlmsghdr)) {
    if (mnl_attr_get_type(attr) != WGDEVICE_A_PEERS) continue;
    struct nlattr* peer;
    mnl_attr_for_each_nested(peer, attr) {
      (*peers)++;
    }
  }
  return MNL_CB_OK;
}

static int dump(const char* ifname, long n) {
  uint64_t* d = malloc((size_t)(n ? n : 1) * 8);
  long peers = 0;
  open_netlink();
  for (long i = 0; i < n; i++) {
    peers = 0;
    uint64_t t0 = now_ns();
    struct nlmsghdr* nlh = genl_start(&g, g.family, NLM_F_DUMP, WG_CMD_GET_DEVICE, WG_GENL_VERSION);
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, ifname);
    if (genl_round_trip(&g, nlh, dump_cb, &peers) != 0) die("the kernel refused a dump");
    d[i] = now_ns() - t0;
  }
  printf("{");
  print_series("dump", d, (size_t)n);
  printf(",\"peers\":%ld}\n", peers);
  return 0;
}

// ---- processes ----------------------------------------------------------------------------

// With `log`, stderr is appended to it; else stdout goes nowhere (a timed command's output
// would mix with the results).
static pid_t spawn(char** argv, const char* log) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (!log) {
      int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0) _exit(126);
    }
    if (log) {
      int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

static int timeline(const char* log, double seconds, char** argv) {
  int fd = open(log, O_RDONLY | O_CREAT, 0644);
  if (fd < 0) die("open the log");
  off_t from = lseek(fd, 0, SEEK_END);
  uint64_t t0 = now_ns(), exists = 0, serving = 0;
  pid_t pid = spawn(argv, log);
  static char text[1 << 16];
  size_t have = 0;
  uint64_t limit = t0 + (uint64_t)(seconds * 1e9);
  while (!serving) {
    ssize_t n = pread(fd, text + have, sizeof text - 1 - have, from);
    if (n > 0) {
      from += n;
      have += (size_t)n;
      text[have] = 0;
      uint64_t t = now_ns();
      if (!exists && strstr(text, " already exists")) exists = t;
      if (strstr(text, "Starting server on")) serving = t;
      char* last = strrchr(text, '\n');  // keep only the unfinished line
      if (last) {
        size_t rest = have - (size_t)(last + 1 - text);
        memmove(text, last + 1, rest);
        have = rest;
      }
      continue;
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) die("the command ended before serving");
    if (now_ns() > limit) {
      kill(pid, SIGKILL);
      die("the command did not serve in time");
    }
    struct timespec d = {0, 200000};
    nanosleep(&d, NULL);
  }
  kill(pid, SIGTERM);
  waitpid(pid, NULL, 0);
  printf("{\"exists\":%llu,\"serving\":%llu}\n", (unsigned long long)(exists ? exists - t0 : 0),
         (unsigned long long)(serving - t0));
  return 0;
}

static int timeit(char** argv) {
  uint64_t t0 = now_ns();
  pid_t pid = spawn(argv, NULL);
  int status;
  if (waitpid(pid, &status, 0) != pid) die("waitpid");
  uint64_t t = now_ns() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "kernel_tool: %s failed\n", argv[0]);
    return 1;
  }
  printf("{\"ns\":%llu}\n", (unsigned long long)t);
  return 0;
}

static uint64_t run_timed(char** argv) {
  uint64_t t0 = now_ns();
  pid_t pid = spawn(argv, NULL);
  int status;
  if (waitpid(pid, &status, 0) != pid) die("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("wg set failed");
  return now_ns() - t0;
}

// N adds and removals by `wg set` processes, with keys from KEYS (one base64 key a line).
static int wgset(const char* ifname, const char* keyfile, long n) {
  FILE* f = fopen(keyfile, "r");
  if (!f) die("open the key file");
  uint64_t* a = malloc((size_t)(n ? n : 1) * 8);
  uint64_t* b = malloc((size_t)(n ? n : 1) * 8);
  char key[128], net[32];
  for (long i = 0; i < n; i++) {
    if (!fgets(key, sizeof key, f)) die("too few keys");
    key[strcspn(key, "\n")] = 0;
    snprintf(net, sizeof net, "10.40.%ld.%ld/32", i >> 8 & 255, i & 255);
    char* add[] = {"wg", "set", (char*)ifname, "peer", key, "allowed-ips", net, NULL};
    char* del[] = {"wg", "set", (char*)ifname, "peer", key, "remove", NULL};
    a[i] = run_timed(add);
    b[i] = run_timed(del);
  }
  fclose(f);
  printf("{");
  print_series("a", a, (size_t)n);
  printf(",");
  print_series("b", b, (size_t)n);
  printf("}\n");
  return 0;
}

static int cpu(const char* pid) {
  char path[256];
  snprintf(path, sizeof path, "/proc/%s/task", pid);
  DIR* dir = opendir(path);
  if (!dir) die("no such process");
  unsigned long long total = 0;
  for (struct dirent* e; (e = readdir(dir));) {
    if (e->d_name[0] == '.') continue;
    char file[600];
    snprintf(file, sizeof file, "%s/%s/schedstat", path, e->d_name);
    FILE* f = fopen(file, "r");
    unsigned long long ns = 0;
    if (f && fscanf(f, "%llu", &ns) == 1) total += ns;
    if (f) fclose(f);
  }
  closedir(dir);
  printf("%llu\n", total);
  return 0;
}

// ---- HTTP ---------------------------------------------------------------------------------

static int get(int port, const char* path, long n) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char req[512];
  int rn = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: bench\r\n\r\n", path);
  size_t cap = 1 << 20, len = 0, body = 0;
  char* in = malloc(cap);
  uint64_t* t = malloc((size_t)(n ? n : 1) * 8);
  for (long i = 0; i < n; i++) {
    uint64_t t0 = now_ns();
    if (write(fd, req, (size_t)rn) != rn) die("write");
    len = 0;
    size_t head = 0;
    for (;;) {
      if (len == cap) in = realloc(in, cap *= 2);
      ssize_t r = read(fd, in + len, cap - len);
      if (r <= 0) die("read");
      len += (size_t)r;
      if (!head) {
        char* end = memmem(in, len, "\r\n\r\n", 4);
        if (!end) continue;
        head = (size_t)(end - in) + 4;
        if (strncmp(in + 9, "200", 3) != 0) die("not answered 200");
        char* cl = NULL;
        for (char* h = in; h < end; h++) {
          if (strncasecmp(h, "\r\ncontent-length:", 17) == 0) cl = h + 17;
        }
        if (!cl) die("no Content-Length");
        body = strtoul(cl, NULL, 10);
      }
      if (len >= head + body) break;
    }
    t[i] = now_ns() - t0;
  }
  printf("{");
  print_series("get", t, (size_t)n);
  printf(",\"bytes\":%zu}\n", body);
  return 0;
}

// What the one system call a change makes beyond the floor's costs by itself: the agent's log
// line appended to a file, as its standard error is.
static int logwrite(const char* path, long n) {
  static const char line[] =
      "2026/12/21 10:00:00 Peer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= added successfully\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) die("open");
  uint64_t* t = malloc((size_t)(n ? n : 1) * 8);
  for (long i = 0; i < n; i++) {
    uint64_t t0 = now_ns();
    if (write(fd, line, sizeof line - 1) != (ssize_t)(sizeof line - 1)) die("write");
    t[i] = now_ns() - t0;
  }
  close(fd);
  printf("{");
  print_series("write", t, (size_t)n);
  printf("}\n");
  return 0;
}

// What moving a scrape's body costs by itself: a server that writes BYTES per one-byte request,
// and a reader like get's.
static int send_bytes(size_t bytes, long n) {
  int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in a = {.sin_family = AF_INET};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 1) != 0) die("listen");
  if (getsockname(ls, (struct sockaddr*)&a, &alen) != 0) die("getsockname");
  char* body = malloc(bytes ? bytes : 1);
  memset(body, 'x', bytes);
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int c = accept(ls, NULL, NULL);
    char r;
    while (read(c, &r, 1) == 1) {
      for (size_t sent = 0; sent < bytes;) {
        ssize_t w = write(c, body + sent, bytes - sent);
        if (w <= 0) _exit(1);
        sent += (size_t)w;
      }
    }
    _exit(0);
  }
  close(ls);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  size_t cap = 1 << 20;
  char* in = malloc(cap);
  uint64_t* t = malloc((size_t)(n ? n : 1) * 8);
  for (long i = 0; i < n; i++) {
    uint64_t t0 = now_ns();
    if (write(fd, "g", 1) != 1) die("write");
    for (size_t len = 0; len < bytes;) {
      if (len == cap) in = realloc(in, cap *= 2);
      ssize_t r = read(fd, in + len, cap - len);
      if (r <= 0) die("read");
      len += (size_t)r;
    }
    t[i] = now_ns() - t0;
  }
  close(fd);
  waitpid(pid, NULL, 0);
  printf("{");
  print_series("send", t, (size_t)n);
  printf("}\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "change") == 0) return change(argv[2], atol(argv[3]));
  if (argc >= 4 && strcmp(argv[1], "dump") == 0) return dump(argv[2], atol(argv[3]));
  if (argc >= 6 && strcmp(argv[1], "timeline") == 0 && strcmp(argv[4], "--") == 0) {
    return timeline(argv[2], atof(argv[3]), argv + 5);
  }
  if (argc >= 4 && strcmp(argv[1], "timeit") == 0 && strcmp(argv[2], "--") == 0) {
    return timeit(argv + 3);
  }
  if (argc == 3 && strcmp(argv[1], "cpu") == 0) return cpu(argv[2]);
  if (argc == 5 && strcmp(argv[1], "wgset") == 0) return wgset(argv[2], argv[3], atol(argv[4]));
  if (argc == 5 && strcmp(argv[1], "get") == 0) return get(atoi(argv[2]), argv[3], atol(argv[4]));
  if (argc == 4 && strcmp(argv[1], "logwrite") == 0) return logwrite(argv[2], atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "send") == 0) return send_bytes(strtoul(argv[2], NULL, 10), atol(argv[3]));
  fprintf(stderr, "usage: see the head of bench/kernel_tool.c\n");
  return 2;
}
