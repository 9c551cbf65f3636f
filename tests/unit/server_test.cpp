#include "api/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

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

// One HTTP/1.0 request on a fresh connection to 127.0.0.1:port; the whole reply.
std::string ask(const std::string& boundAddr, const std::string& request) {
  const int port = std::stoi(boundAddr.substr(boundAddr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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

int connectTo(const std::string& boundAddr, int rcvbuf = 0) {
  const int port = std::stoi(boundAddr.substr(boundAddr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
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
