#include "api/server.hpp"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/errno_text.hpp"

namespace wgk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

std::string endpointText(const tcp::endpoint& ep, bool wildcard) {
  std::string port = std::to_string(ep.port());
  if (wildcard) return ":" + port;
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

Result<unsigned short> lookupPort(const std::string& port) {
  if (port.empty()) return static_cast<unsigned short>(0);
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return fail("address " + port + ": invalid port");
    }
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return fail("lookup tcp/" + port + ": unknown port");
  }
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// The one address to bind for a host name: its first IPv4 address, else its first address.
Result<asio::ip::address> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail("lookup " + host + ": " + why);
  }
  std::optional<asio::ip::address> first, firstV4;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    tcp::endpoint ep;
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      if (!first) first = ep.address();
      if (!firstV4 && ep.address().is_v4()) firstV4 = ep.address();
    }
  }
  freeaddrinfo(list);
  if (firstV4) return *firstV4;
  if (first) return *first;
  return fail("lookup " + host + ": no suitable address");
}

// Opens, binds and listens; "listen tcp ADDR: OP: reason" on failure. `fallbackToV4` asks for
// nothing to be reported when the host lacks IPv6, so that the wildcard can go on with IPv4.
Status openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool wildcard, bool dualStack,
                    bool* noIpv6) {
  error_code ec;
  std::string where = "listen tcp " + endpointText(ep, wildcard) + ": ";
  auto failed = [&](const char* op) {
    if (acceptor.is_open()) acceptor.close();
    return fail(where + op + ": " + errorText(ec), ec.value());
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) {
    if (noIpv6 && ec == asio::error::address_family_not_supported) *noIpv6 = true;
    return failed("socket");
  }
  if (dualStack) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      if (noIpv6) *noIpv6 = true;
      return failed("setsockopt");
    }
  }
  // A restarted agent must bind while connections of its predecessor sit in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) {
    if (noIpv6 && ec.value() == EADDRNOTAVAIL) *noIpv6 = true;
    return failed("bind");
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  return ok();
}

struct Shared {
  const Router& router;
  const ServerLimits& limits;
  asio::thread_pool* handlers;  // null: handlers run on the connection's own thread
  const ServeOptions& options;
  std::atomic<std::size_t> connections{0};
};

// One connection: waits for a request, reads it within the bounds, has it answered, writes the
// reply, and starts over while keep-alive holds. All of it on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}
  ~Session() { shared_.connections.fetch_sub(1, std::memory_order_relaxed); }

  void start() { awaitRequest(); }
  auto executor() { return stream_.get_executor(); }

 private:
  void awaitRequest() {
    if (buffer_.size() > 0) return readHeader();  // a pipelined request is already here
    // Idle time covers only the wait for the first byte; the request's own time starts then.
    stream_.expires_after(shared_.limits.idleTime);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return;  // closed, reset or idle too long: just drop it
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    started_ = std::chrono::steady_clock::now();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.headerBytes));
    parser_->body_limit(shared_.limits.bodyBytes);
    stream_.expires_after(shared_.limits.requestTime);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec == http::error::header_limit) {
      return replyAndClose(errorReply(HttpStatus::request_header_fields_too_large,
                                      "431 Request Header Fields Too Large"));
    }
    // The parser takes HTTP/1.0 and 1.1 only.
    if (ec == http::error::bad_version) {
      return replyAndClose(
          errorReply(HttpStatus::http_version_not_supported, "505 HTTP Version Not Supported"));
    }
    // A Content-Length beyond the limit fails here, before any of the body is read; a chunked
    // body meets the same limit while it is read.
    if (ec == http::error::body_limit) {
      return replyAndClose(errorReply(HttpStatus::payload_too_large, "Request body too large"));
    }
    if (ec) return readFailed(ec);
    const auto& header = parser_->get();
    if (parser_->is_done()) return dispatch();
    if (header.version() == 11 && beast::iequals(header[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(HttpStatus::continue_, 11);
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](error_code ec, std::size_t) {
                          if (ec) return;
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec == http::error::body_limit) {
                         return self->replyAndClose(
                             errorReply(HttpStatus::payload_too_large, "Request body too large"));
                       }
                       if (ec) return self->readFailed(ec);
                       self->dispatch();
                     });
  }

  // A request that could not be read: a malformed one is told so, a vanished or too slow
  // client is dropped.
  void readFailed(error_code ec) {
    if (ec.category() == error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message &&
        ec != http::error::need_more) {
      return replyAndClose(errorReply(HttpStatus::bad_request, "400 Bad Request"));
    }
  }

  void dispatch() {
    request_ = parser_->release();
    parser_.reset();
    if (!shared_.handlers) {
      reply_ = routeRequest(shared_.router, request_);
      return writeReply();
    }
    RouteMatch match = matchRoute(shared_.router, request_);
    if (!match.handler) {
      reply_ = answerRequest(std::move(match), request_);
      return writeReply();
    }
    // A pool keeps a slow device from stalling this thread's other connections, at the price of
    // two thread wake-ups per request.
    asio::post(*shared_.handlers, [self = shared_from_this(), match = std::move(match)]() mutable {
      HttpResponse reply = answerRequest(std::move(match), self->request_);
      asio::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->reply_ = std::move(reply);
        self->writeReply();
      });
    });
  }

  // `reply_` is finished by then.
  void writeReply() {
    reply_.set(http::field::date, httpDate(std::time(nullptr)));
    stream_.expires_after(shared_.limits.writeTime);
    http::async_write(stream_, reply_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->shared_.options.onReply) {
        self->shared_.options.onReply(
            self->request_.method_string(), self->reply_.result_int(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - self->started_)
                .count());
      }
      if (ec) return;
      if (!self->reply_.keep_alive()) return self->closeGracefully(false);
      self->request_ = {};
      self->reply_ = {};
      self->awaitRequest();
    });
  }

  // For replies sent before the request was read to its end.
  void replyAndClose(HttpResponse reply) {
    if (parser_ && parser_->is_header_done()) reply.version(parser_->get().version());
    reply.keep_alive(false);
    reply.set(http::field::date, httpDate(std::time(nullptr)));
    reply_ = std::move(reply);
    stream_.expires_after(shared_.limits.writeTime);
    http::async_write(stream_, reply_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      self->closeGracefully(true);
    });
  }

  // Closing with unread input makes the kernel reset the connection, which can destroy the reply
  // before the client reads it; so after an early reply the rest of the input is read and
  // dropped for a short while.
  void closeGracefully(bool drainInput) {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!drainInput) return;
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  HttpResponse reply_;
  std::chrono::steady_clock::time_point started_;
};

bool acceptErrorEndsServing(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

// One event loop per network thread. The first runs on the serving thread; each other one gets its
// thread with its first connection, so an agent that is never asked much keeps no idle threads.
struct EventLoops {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;  // threads[i - 1] runs contexts[i] once it was needed

  explicit EventLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    threads.resize(count - 1);
  }

  asio::io_context& forConnection(std::size_t n) {
    const std::size_t i = n % contexts.size();
    if (i > 0 && !threads[i - 1].joinable()) {
      try {
        threads[i - 1] = std::thread([&context = *contexts[i]] { context.run(); });
      } catch (const std::system_error&) {
        return *contexts.front();  // no thread to be had now: the serving thread takes it
      }
    }
    return *contexts[i];
  }

  void stop() {
    for (auto& context : contexts) context->stop();
  }

  void join() {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(EventLoops& loops, tcp::acceptor acceptor, std::string addrText, Shared& shared,
           std::function<void(Error)> onFatal)
      : loops_(loops),
        acceptor_(std::move(acceptor)),
        retry_(*loops.contexts.front()),
        addrText_(std::move(addrText)),
        shared_(shared),
        onFatal_(std::move(onFatal)) {}

  void accept() {
    // Each connection lives on one thread's own context, so its steps never hop threads.
    asio::io_context& target = loops_.forConnection(next_++);
    acceptor_.async_accept(target, [self = shared_from_this()](error_code ec, tcp::socket socket) {
      self->onAccept(ec, std::move(socket));
    });
  }

 private:
  void onAccept(error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (acceptErrorEndsServing(ec)) {
        return onFatal_(Error{"accept tcp " + addrText_ + ": " + errorText(ec), ec.value()});
      }
      // Out of descriptors or memory, or a connection that died in the queue: wait a little,
      // longer each time, rather than spin.
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      retry_.expires_after(backoff_);
      retry_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
      return;
    }
    backoff_ = {};
    if (shared_.connections.fetch_add(1, std::memory_order_relaxed) >=
        shared_.limits.maxConnections) {
      shared_.connections.fetch_sub(1, std::memory_order_relaxed);
      error_code ignored;
      socket.close(ignored);
    } else {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Started on the connection's own thread, which alone touches it from then on.
      auto session = std::make_shared<Session>(std::move(socket), shared_);
      asio::post(session->executor(), [session] { session->start(); });
    }
    accept();
  }

  EventLoops& loops_;
  std::size_t next_ = 0;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::string addrText_;
  Shared& shared_;
  std::function<void(Error)> onFatal_;
  std::chrono::milliseconds backoff_{0};
};

unsigned defaultIoThreads() {
  return std::max(std::thread::hardware_concurrency(), 32u);
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view addr) {
  auto addrError = [&](std::string_view why) {
    return fail("address " + std::string(addr) + ": " + std::string(why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError("missing port in address");
  HostPort out;
  size_t j = 0, k = 0;
  if (addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError("missing ']' in address");
    if (end + 1 == addr.size()) return addrError("missing port in address");
    if (end + 1 != colon) {
      return addrError(addr[end + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    out.host = std::string(addr.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return addrError("too many colons in address");
  }
  if (addr.substr(j).find('[') != std::string_view::npos)
    return addrError("unexpected '[' in address");
  if (addr.substr(k).find(']') != std::string_view::npos)
    return addrError("unexpected ']' in address");
  out.port = std::string(addr.substr(colon + 1));
  return out;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

Status serveHttp(const std::string& listenAddr, const Router& router, const ServeOptions& options) {
  auto hostPort = splitHostPort(listenAddr);
  if (!hostPort) return wrap("listen tcp", hostPort.error());
  auto port = lookupPort(hostPort->port);
  if (!port) return wrap("listen tcp", port.error());

  raiseOpenFileLimit();
  const ServerLimits& limits = options.limits;
  unsigned ioThreads = limits.ioThreads ? limits.ioThreads : defaultIoThreads();
  unsigned handlerThreads = limits.handlerThreads;
  EventLoops loops(ioThreads);
  asio::io_context& io = *loops.contexts.front();

  tcp::acceptor acceptor(io);
  bool wildcard = hostPort->host.empty();
  if (wildcard) {
    // All local addresses of both families on one socket; IPv4 alone where IPv6 is missing.
    bool noIpv6 = false;
    auto opened = openAcceptor(acceptor, tcp::endpoint(tcp::v6(), *port), true, true, &noIpv6);
    if (!opened && noIpv6) {
      opened = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), *port), true, false, nullptr);
    }
    if (!opened) return opened;
  } else {
    error_code ec;
    asio::ip::address address = asio::ip::make_address(hostPort->host, ec);
    if (ec) {
      auto resolved = resolveHost(hostPort->host);
      if (!resolved) return wrap("listen tcp", resolved.error());
      address = *resolved;
    }
    auto opened = openAcceptor(acceptor, tcp::endpoint(address, *port), false, false, nullptr);
    if (!opened) return opened;
  }
  tcp::endpoint bound = acceptor.local_endpoint();
  std::string boundText = endpointText(bound, false);

  std::optional<asio::thread_pool> handlers;
  if (handlerThreads > 0) handlers.emplace(handlerThreads);
  Shared shared{router, limits, handlers ? &*handlers : nullptr, options};
  std::mutex fatalMutex;
  std::optional<Error> fatalError;
  // Contexts without a connection yet must not run out of work and return.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : loops.contexts) guards.push_back(asio::make_work_guard(*context));
  auto listener = std::make_shared<Listener>(
      loops, std::move(acceptor), endpointText(bound, wildcard), shared, [&](Error error) {
        std::lock_guard lock(fatalMutex);
        if (!fatalError) fatalError = std::move(error);
        loops.stop();
      });
  listener->accept();
  if (options.onListening) options.onListening(boundText);
  if (options.onLoops) options.onLoops({io.get_executor()});

  io.run();
  loops.stop();
  loops.join();
  if (handlers) {
    handlers->stop();
    handlers->join();
  }
  std::lock_guard lock(fatalMutex);
  if (fatalError) return tl::unexpected(*fatalError);
  return fail("serve tcp " + boundText + ": server stopped");
}

}  // namespace wgk
