#include "api/server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace wgk {
namespace {

TEST(SplitHostPort, ListenAddresses) {
  struct Case {
    std::string addr;
    std::string host;
    std::string port;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {":8080", "", "8080", ""},
      {":0", "", "0", ""},
      {":", "", "", ""},
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {"8080", "", "", "address 8080: missing port in address"},
      {"::1:8080", "", "", "address ::1:8080: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"[a]b[:80", "", "", "address [a]b[:80: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = splitHostPort(c.addr);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

// A fresh connection to 127.0.0.1:port; `receiveBuffer` set before it connects, when given.
int connectTo(const std::string& boundAddr, int receiveBuffer = 0) {
  const int port = std::stoi(boundAddr.substr(boundAddr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// One HTTP/1.0 request on a fresh connection to 127.0.0.1:port; the whole reply.
std::string ask(const std::string& boundAddr, const std::string& request) {
  int fd = connectTo(boundAddr);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::close(fd);
  return reply;
}

TEST(BodyFramingAllowed, LengthOrOneChunkedCodingInHttp11) {
  struct Case {
    std::string name;
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no body framing", 11, {}, true},
      {"length", 10, {{"Content-Length", "2"}}, true},
      {"chunked", 11, {{"Transfer-Encoding", "chunked"}}, true},
      {"chunked, any case", 11, {{"Transfer-Encoding", "Chunked"}}, true},
      {"identity", 11, {{"Transfer-Encoding", "identity"}}, false},
      {"chunked not last", 11, {{"Transfer-Encoding", "chunked, identity"}}, false},
      {"chunked twice",
       11,
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       false},
      {"lookalike", 11, {{"Transfer-Encoding", "xchunked"}}, false},
      {"in HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, false},
      {"with a length", 11, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest header;
    header.version(c.version);
    for (const auto& [name, value] : c.fields) header.insert(name, value);
    EXPECT_EQ(bodyFramingAllowed(header), c.want);
  }
}

TEST(ServeHttp, ListenersShareTheLoopsEachWithItsRouter) {
  auto taken = openListener("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value()) << taken.error().text;
  auto again = openListener(taken->boundAddr());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text,
            "listen tcp " + taken->boundAddr() + ": bind: address already in use");

  // Served for the rest of the test run: serving never returns while it works.
  static std::atomic<int> replies{0};
  static const Router first = [] {
    Router r;
    addRoute(r, "/a", [](const HttpRequest&, const HandlerContext&, Respond respond) {
      respond(textReply(HttpStatus::ok, "first\n"));
    });
    return r;
  }();
  static const Router second = [] {
    Router r;
    addRoute(r, "/b", [](const HttpRequest&, const HandlerContext& context, Respond respond) {
      // Later, from the connection's loop, as a device call would.
      boost::asio::post(context.executor,
                        [respond] { respond(textReply(HttpStatus::ok, "second\n")); });
    });
    return r;
  }();
  static const ServeOptions options = [] {
    ServeOptions o;
    o.limits.ioThreads = 2;
    o.onReply = [](std::string_view method, unsigned status, double seconds) {
      if ((method == "GET" || method.empty()) && status > 0 && seconds >= 0) ++replies;
    };
    return o;
  }();
  const int before = replies.load();
  std::vector<ServedListener> listeners;
  listeners.push_back(ServedListener{std::move(*taken), &first});
  auto other = openListener("127.0.0.1:0");
  ASSERT_TRUE(other.has_value());
  listeners.push_back(ServedListener{std::move(*other), &second});
  const std::string a = listeners[0].listener.boundAddr();
  const std::string b = listeners[1].listener.boundAddr();
  std::thread([listeners = std::move(listeners)]() mutable {
    serveHttp(std::move(listeners), options);
  }).detach();

  EXPECT_NE(ask(a, "GET /a HTTP/1.0\r\n\r\n").find("\r\n\r\nfirst\n"), std::string::npos);
  EXPECT_EQ(ask(a, "GET /b HTTP/1.0\r\n\r\n").substr(0, 22), "HTTP/1.0 404 Not Found");
  EXPECT_NE(ask(b, "GET /b HTTP/1.0\r\n\r\n").find("\r\n\r\nsecond\n"), std::string::npos);
  EXPECT_EQ(ask(b, "GET / HTTP/1.0\r\nX: " + std::string(9000, 'x') + "\r\n\r\n").substr(0, 12),
            "HTTP/1.1 431");  // refused before its version was read
  EXPECT_EQ(replies.load() - before, 4);
}

TEST(ServeHttp, PipelinedRequestsAnsweredInOrder) {
  // Answered at once and later by turns, more of them than one read or the read buffer holds.
  static const Router router = [] {
    Router r;
    addRoute(r, "/now", [](const HttpRequest&, const HandlerContext& context, Respond respond) {
      respond(textReply(HttpStatus::ok, context.rawQuery + "\n"));
    });
    addRoute(r, "/later", [](const HttpRequest&, const HandlerContext& context, Respond respond) {
      boost::asio::post(context.executor, [respond, body = context.rawQuery + "\n"] {
        respond(textReply(HttpStatus::ok, body));
      });
    });
    return r;
  }();
  static const ServeOptions options;
  auto bound = openListener("127.0.0.1:0");
  ASSERT_TRUE(bound.has_value()) << bound.error().text;
  const std::string addr = bound->boundAddr();
  std::vector<ServedListener> listeners;
  listeners.push_back(ServedListener{std::move(*bound), &router});
  std::thread([listeners = std::move(listeners)]() mutable {
    serveHttp(std::move(listeners), options);
  }).detach();

  constexpr int kRequests = 600;
  std::string requests;
  std::string want;
  for (int i = 0; i < kRequests; ++i) {
    requests += std::string(i % 2 ? "GET /later?" : "GET /now?") + std::to_string(i) +
                " HTTP/1.1\r\nHost: x\r\n" + (i + 1 == kRequests ? "Connection: close\r\n" : "") +
                "\r\n";
    want += std::to_string(i) + "\n";
  }
  const std::string replies = ask(addr, requests);
  std::string bodies;
  int count = 0;
  for (std::size_t at = 0; (at = replies.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos;) {
    const std::size_t body = replies.find("\r\n\r\n", at) + 4;
    const std::size_t end = replies.find('\n', body) + 1;
    bodies += replies.substr(body, end - body);
    at = end;
    ++count;
  }
  EXPECT_EQ(count, kRequests);
  EXPECT_EQ(bodies, want);
}

// Serves `router` with `limits` on one network thread for the rest of the test run (serving never
// returns while it works); the bound address.
std::string serveForTest(const Router& router, ServerLimits limits,
                         ConnectionBudget* budget = nullptr) {
  auto bound = openListener("127.0.0.1:0");
  EXPECT_TRUE(bound.has_value()) << bound.error().text;
  if (!bound) return {};
  const std::string addr = bound->boundAddr();
  limits.ioThreads = 1;
  auto* options = new ServeOptions;  // lives as long as the serving thread
  options->limits = limits;
  options->budget = budget;
  std::vector<ServedListener> listeners;
  listeners.push_back(ServedListener{std::move(*bound), &router});
  std::thread([listeners = std::move(listeners), options]() mutable {
    serveHttp(std::move(listeners), *options);
  }).detach();
  return addr;
}

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Reads what the server sends into `got` until it closes the connection or `within` passes;
// whether it closed.
bool closedWithin(int fd, Millis within, std::string& got) {
  const auto until = SteadyClock::now() + within;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::ceil<Millis>(until - SteadyClock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) {
      if (left <= 0) return false;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // an orderly close or a reset
    got.append(buf, static_cast<std::size_t>(n));
  }
}

const Router& okRouter() {
  static const Router router = [] {
    Router r;
    addRoute(r, "/", [](const HttpRequest&, const HandlerContext&, Respond respond) {
      respond(textReply(HttpStatus::ok, "ok\n"));
    });
    // Answers after 300 ms, as a device call that takes its time would.
    addRoute(r, "/slow", [](const HttpRequest&, const HandlerContext& context, Respond respond) {
      auto timer = std::make_shared<boost::asio::steady_timer>(context.executor, Millis(300));
      timer->async_wait([timer, respond](boost::system::error_code) {
        respond(textReply(HttpStatus::ok, "slow\n"));
      });
    });
    // A reply far larger than the socket buffers hold.
    addRoute(r, "/large", [](const HttpRequest&, const HandlerContext&, Respond respond) {
      respond(textReply(HttpStatus::ok, std::string(std::size_t{32} << 20, 'x')));
    });
    return r;
  }();
  return router;
}

// The limit is on the request line and the header fields together: fields that each fit, but
// not all of them at once, are refused as one that is too large alone.
TEST(ServeHttp, HeadByteLimitCountsTheWholeHead) {
  const std::string server = serveForTest(okRouter(), ServerLimits{});
  struct Case {
    const char* name;
    std::size_t fields;
    std::size_t valueBytes;
    const char* status;
  };
  const Case cases[] = {
      {"one field of 9 KiB", 1, 9 * 1024, "431"},    {"two fields of 5 KiB", 2, 5 * 1024, "431"},
      {"three fields of 3 KiB", 3, 3 * 1024, "431"}, {"80 fields of 110 bytes", 80, 110, "431"},
      {"two fields of 3.5 KiB", 2, 3584, "200"},     {"60 fields of 110 bytes", 60, 110, "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "GET / HTTP/1.0\r\n";
    for (std::size_t i = 0; i < c.fields; ++i) {
      request += "X-Field-" + std::to_string(i) + ": " + std::string(c.valueBytes, 'v') + "\r\n";
    }
    request += "\r\n";
    const std::string reply = ask(server, request);
    EXPECT_EQ(reply.substr(9, 3), c.status) << reply.substr(0, 40);
  }
}

// Each rule closes the connection once its own time is up, whatever the others allow: the rule
// a case tests is short, the others long, so a connection closed by the wrong one (or none) is
// closed far too late.
TEST(ServeHttp, IdleAndRequestTimesCloseTheConnection) {
  constexpr Millis kShort{60};
  constexpr Millis kLong{20'000};
  ServerLimits idleShort;
  idleShort.idleTime = kShort;
  idleShort.requestTime = kLong;
  ServerLimits requestShort;
  requestShort.idleTime = kLong;
  requestShort.requestTime = kShort;
  const std::string idleServer = serveForTest(okRouter(), idleShort);
  const std::string requestServer = serveForTest(okRouter(), requestShort);

  struct Case {
    std::string name;
    const std::string& server;
    std::string answered;  // a whole request answered first, on the same connection
    std::string pieces;    // then sent a byte at a time, 10 ms apart
  };
  const std::vector<Case> cases = {
      {"a new connection that sends nothing", idleServer, "", ""},
      {"a kept-alive connection after its reply", idleServer, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       ""},
      {"a request line that never ends", requestServer, "", "GET / HTTP/1.1\r\nHo"},
      {"a header sent slowly, byte by byte", requestServer, "",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(200, 'a')},
      {"a body shorter than its length", requestServer, "",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"},
      {"a second request that never ends", requestServer, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET / HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before anything that starts the server's clock.
    const auto started = SteadyClock::now();
    const int fd = connectTo(c.server);
    std::string got;
    if (!c.answered.empty()) {
      ASSERT_EQ(::send(fd, c.answered.data(), c.answered.size(), 0),
                static_cast<ssize_t>(c.answered.size()));
      while (got.find("ok\n") == std::string::npos) {
        ASSERT_FALSE(closedWithin(fd, Millis(1), got));
      }
      got.clear();
    }
    bool closed = false;
    for (char byte : c.pieces) {
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || closedWithin(fd, Millis(10), got)) {
        closed = true;
        break;
      }
    }
    closed = closed || closedWithin(fd, Millis(2'000), got);
    const auto took = std::chrono::duration_cast<Millis>(SteadyClock::now() - started);
    ::close(fd);
    EXPECT_TRUE(closed) << "still open after " << took.count() << " ms";
    EXPECT_GE(took, kShort - Millis(1));
    EXPECT_LT(took, kShort + Millis(1'000));
    EXPECT_EQ(got, "");  // closed without a reply
  }
}

// The request time bounds the client's request, not the handler: a device call has its own
// deadline, and its reply goes out however long after the request's first byte it comes.
TEST(ServeHttp, AHandlerTakesAsLongAsItNeeds) {
  ServerLimits limits;
  limits.requestTime = Millis(50);
  limits.idleTime = Millis(50);
  const std::string server = serveForTest(okRouter(), limits);
  const std::string reply = ask(server, "GET /slow HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_NE(reply.find("\r\n\r\nslow\n"), std::string::npos);
}

// A client that stops reading holds its connection no longer than the write time; one that
// reads in time gets all of the reply.
TEST(ServeHttp, WriteTimeBoundsAReplyTheClientDoesNotRead) {
  struct Case {
    const char* name;
    Millis writeTime;
    bool whole;
  };
  const Case cases[] = {
      {"write time over before the client reads", Millis(60), false},
      {"write time long enough", Millis(20'000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits;
    limits.writeTime = c.writeTime;
    const std::string server = serveForTest(okRouter(), limits);
    const int fd = connectTo(server, 4096);
    const std::string request = "GET /large HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(Millis(200));
    const int large = 4 << 20;  // from now on it reads as fast as it can
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    std::string got;
    EXPECT_TRUE(closedWithin(fd, Millis(10'000), got));
    ::close(fd);
    const std::size_t whole = std::size_t{32} << 20;
    if (c.whole) {
      EXPECT_GT(got.size(), whole);
    } else {
      EXPECT_LT(got.size(), whole / 2);
    }
  }
}

// A kept-alive connection that has had one request answered, so that the server holds it as
// waiting for the next one.
int idleConnection(const std::string& server) {
  const int fd = connectTo(server);
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  const auto until = SteadyClock::now() + Millis(5'000);
  while (got.find("ok\n") == std::string::npos && SteadyClock::now() < until &&
         !closedWithin(fd, Millis(1), got)) {
  }
  EXPECT_NE(got.find("ok\n"), std::string::npos);
  return fd;
}

bool answersAtOnce(const std::string& server) {
  const std::string reply = ask(server, "GET / HTTP/1.0\r\n\r\n");
  return reply.find("\r\n\r\nok\n") != std::string::npos;
}

// Idle connections to one server cannot keep a client of another out: at the budget of all of
// them together, the one that has waited longest for its next request, whichever server holds
// it, makes room.
TEST(ServeHttp, ServersSharingABudgetMakeRoomForEachOther) {
  static ConnectionBudget* shared = new ConnectionBudget(4);  // outlives the test's servers
  const std::string metrics = serveForTest(okRouter(), ServerLimits{}, shared);
  const std::string control = serveForTest(okRouter(), ServerLimits{}, shared);

  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(idleConnection(metrics));
  EXPECT_TRUE(answersAtOnce(control));
  // The longest waiting made room, and only it.
  std::string got;
  EXPECT_TRUE(closedWithin(idle[0], Millis(2'000), got));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(closedWithin(idle[i], Millis(0), got)) << i;
  EXPECT_EQ(got, "");

  // When every connection is in the middle of a request, a new one is closed at once.
  for (int fd : idle) ::close(fd);
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connectTo(i % 2 ? metrics : control));
    ::send(busy.back(), "GET / HT", 8, 0);
  }
  std::this_thread::sleep_for(Millis(50));  // the closed ones are gone from the count
  const int refused = connectTo(control);
  ::send(refused, "GET / HTTP/1.0\r\n\r\n", 18, 0);
  EXPECT_TRUE(closedWithin(refused, Millis(2'000), got));
  EXPECT_EQ(got, "");
  ::close(refused);
  for (int fd : busy) ::close(fd);
}

TEST(ConnectionsForOpenFiles, ReserveForWhatIsNoConnection) {
  struct Case {
    std::uint64_t openFiles;
    std::size_t want;
  };
  const Case cases[] = {
      {1'048'576, 1'048'512},
      {1024, 960},
      {256, 192},
      {129, 65},
      {128, 64},
      {100, 50},
      {1, 0},
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openFiles);
    EXPECT_EQ(connectionsForOpenFiles(c.openFiles), c.want);
  }
}

// When accept finds the process out of descriptors, whatever holds them, the connection that has
// waited longest for a request makes room as it would at the budget.
TEST(ServeHttp, OutOfDescriptorsTheLongestIdleMakesRoom) {
  static ConnectionBudget* roomy = new ConnectionBudget(1'000'000);
  const std::string metrics = serveForTest(okRouter(), ServerLimits{}, roomy);
  const std::string control = serveForTest(okRouter(), ServerLimits{}, roomy);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(idleConnection(metrics));

  // Connections of earlier tests may still be closing on their servers' loops, freeing
  // descriptors the server would accept into.
  auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  for (auto seen = openFiles(), last = seen + 1; seen != last; seen = openFiles()) {
    last = seen;
    std::this_thread::sleep_for(Millis(50));
  }

  // Room for one descriptor more, the client's own socket: the server's accept then fails.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int fd = connectTo(control);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string got;
  const bool closed = closedWithin(fd, Millis(2'000), got);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("\r\n\r\nok\n"), std::string::npos) << got;

  std::string evicted;
  EXPECT_TRUE(closedWithin(idle[0], Millis(2'000), evicted));
  for (int i = 1; i < 3; ++i) EXPECT_FALSE(closedWithin(idle[i], Millis(0), evicted)) << i;
  for (int held : idle) ::close(held);
}

// A fresh connection to ::1, or -1 when the host has no IPv6 loopback.
int connectToV6Loopback(unsigned short port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool hostHasV6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

unsigned short portOf(const std::string& boundAddr) {
  return static_cast<unsigned short>(std::stoi(boundAddr.substr(boundAddr.rfind(':') + 1)));
}

// "localhost" is both loopbacks: a client that tries ::1 first reaches the agent, and no other
// program can take ::1 on the agent's port to receive what the client sends.
TEST(OpenListener, LocalhostIsBothLoopbacks) {
  if (!hostHasV6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const char* name : {"localhost", "LocalHost"}) {
    SCOPED_TRACE(name);
    auto bound = openListener(std::string(name) + ":0");
    ASSERT_TRUE(bound.has_value()) << bound.error().text;
    const std::string addr = bound->boundAddr();
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
    const unsigned short port = portOf(addr);
    // Either address taken, the port cannot be had on localhost.
    auto again = openListener("localhost:" + std::to_string(port));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text,
              "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
    auto v6Taken = openListener("[::1]:" + std::to_string(port));
    ASSERT_FALSE(v6Taken.has_value());
    EXPECT_EQ(v6Taken.error().text,
              "listen tcp [::1]:" + std::to_string(port) + ": bind: address already in use");

    std::vector<ServedListener> listeners;
    listeners.push_back(ServedListener{std::move(*bound), &okRouter()});
    static const ServeOptions options;
    std::thread([listeners = std::move(listeners)]() mutable {
      serveHttp(std::move(listeners), options);
    }).detach();
    EXPECT_TRUE(answersAtOnce(addr));
    const int fd = connectToV6Loopback(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    std::string got;
    EXPECT_TRUE(closedWithin(fd, Millis(2'000), got));
    ::close(fd);
    EXPECT_NE(got.find("\r\n\r\nok\n"), std::string::npos) << got;
  }

  // Another program on [::1]:PORT: localhost:PORT is refused, and leaves 127.0.0.1 free.
  auto squatter = openListener("[::1]:0");
  ASSERT_TRUE(squatter.has_value()) << squatter.error().text;
  const std::string port = std::to_string(portOf(squatter->boundAddr()));
  auto refused = openListener("localhost:" + port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "listen tcp [::1]:" + port + ": bind: address already in use");
  EXPECT_TRUE(openListener("127.0.0.1:" + port).has_value());
}

TEST(ServeHttp, SharedBodySentFromItsCopyAndHeldUntilWrittenOrCut) {
  // A body larger than any socket buffer, shared by every reply, as a scrape's is.
  struct Made {
    std::mutex mutex;
    int count = 0;
    std::weak_ptr<const std::string> last;
    bool held() {
      std::lock_guard lock(mutex);
      return !last.expired();
    }
  };
  static Made made;
  static const Router router = [] {
    Router r;
    addRoute(r, "/big", [](const HttpRequest&, const HandlerContext& context, Respond) {
      auto body = std::make_shared<const std::string>(std::string(16 << 20, 'b') + "end\n");
      {
        std::lock_guard lock(made.mutex);
        ++made.count;
        made.last = body;
      }
      HttpResponse head = textReply(HttpStatus::ok, std::string());
      head.content_length(body->size());
      context.respondShared(std::move(head), SharedBody{body, *body});
    });
    return r;
  }();
  static const ServeOptions options = [] {
    ServeOptions o;
    o.limits.writeTime = std::chrono::milliseconds(300);
    return o;
  }();
  auto bound = openListener("127.0.0.1:0");
  ASSERT_TRUE(bound.has_value()) << bound.error().text;
  const std::string addr = bound->boundAddr();
  std::vector<ServedListener> listeners;
  listeners.push_back(ServedListener{std::move(*bound), &router});
  std::thread([listeners = std::move(listeners)]() mutable {
    serveHttp(std::move(listeners), options);
  }).detach();
  const std::size_t size = (16 << 20) + 4;

  // Read at once: the whole body after its head; HEAD: its length, no body.
  const std::string whole = ask(addr, "GET /big HTTP/1.0\r\n\r\n");
  const std::size_t headEnd = whole.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_NE(whole.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_EQ(whole.size() - headEnd - 4, size);
  EXPECT_EQ(whole.substr(whole.size() - 4), "end\n");
  const std::string head = ask(addr, "HEAD /big HTTP/1.0\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");

  // Never read: the body is held while the reply is under way, and both go at the write timeout.
  const int fd = connectTo(addr, 4096);
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  auto waitFor = [](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(waitFor([] {
    std::lock_guard lock(made.mutex);
    return made.count == 3;
  }));
  EXPECT_TRUE(made.held());
  EXPECT_TRUE(waitFor([] { return !made.held(); }));
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  EXPECT_EQ(n, 0) << "still open: " << got << " bytes";
  EXPECT_LT(got, size);
  ::close(fd);
}

}  // namespace
}  // namespace wgk
