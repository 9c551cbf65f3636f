// The control API's HTTP server.
//
// A few network threads (4, or fewer on a smaller machine), each running its own event loop;
// a connection stays on one loop for its life and no step on a loop ever blocks. Handlers do
// not block either: a device call is an asynchronous transaction on the connection's loop (the
// userspace socket, and the namespace check of a fresh connection to it, whose socket
// diagnostics are read there like any socket) or runs on a few threads of the device client's
// own (netlink) and posts its result back, so a stalled device holds up only the requests that
// wait for it, until its deadline, or is refused at once when too many wait. More threads would
// buy nothing but wake-ups and context switches per request.
//
// Every byte a client sends is bounded before it is held: the read buffer has a maximum, the
// request line, header, chunk framing and trailer are counted against the header limit, a
// body against the body limit and, with the bodies of all connections, against one budget.
// Parsing uses error codes, and what may still throw (allocation, the header container) ends
// only the connection it belongs to. At the connection cap the connection that has waited
// longest for its next request makes room; so it does, whichever listener holds it, at the
// process's budget of descriptors for connections, or when accept finds none left.
#include "api/server.hpp"

#include <malloc.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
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
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/intrusive/list.hpp>

#include "common/errno_text.hpp"
#include "common/loop_service.hpp"
#include "common/text.hpp"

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
  if (std::all_of(port.begin(), port.end(), isDigit)) {
    std::optional<unsigned short> value = parseDecimal<unsigned short>(port);
    if (!value) return fail("address " + port + ": invalid port");
    return *value;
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

// Request bodies held by all connections together. The string body reserves a declared length
// at once, so a Content-Length is taken whole when the header ends; a chunked body as it grows.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  bool take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - std::min(held, limit_)) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    if (held + n >= kTrimAfter) large_.store(true, std::memory_order_relaxed);
    return true;
  }

  // After a burst of large bodies the allocator keeps their pages; once none is held any more
  // they go back to the system.
  void give(std::size_t n) {
    if (n == 0) return;
    if (held_.fetch_sub(n, std::memory_order_relaxed) == n &&
        large_.exchange(false, std::memory_order_relaxed)) {
      malloc_trim(0);
    }
  }

 private:
  static constexpr std::size_t kTrimAfter = std::size_t{4} << 20;
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> large_{false};
};

// The Date header changes once a second; formatting it costs more than the rest of a small
// reply's header, so each loop keeps the last one.
const std::string& currentDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    text = httpDate(now);
    second = now;
  }
  return text;
}

using Clock = std::chrono::steady_clock;

class Session;

// A connection waiting for its next request, as its loop's idle list holds it.
struct IdleEntry : boost::intrusive::list_base_hook<> {
  Session* session = nullptr;
  Clock::time_point since;
  bool listed = false;  // guarded by the list's lock
};

// The connections of one loop that wait for their next request, the longest waiting first. At
// the connection cap the longest waiting of all loops makes room for a new one. One list per
// loop keeps a loop's requests from contending with the others' for a lock.
class IdleList {
 public:
  void add(IdleEntry& entry, Clock::time_point since) {
    std::lock_guard lock(mutex_);
    if (entry.listed) return;
    entry.since = since;
    entries_.push_back(entry);
    entry.listed = true;
  }
  void remove(IdleEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.listed) return;
    entries_.erase(entries_.iterator_to(entry));
    entry.listed = false;
  }

  // Has the longest waiting connection of all closed, if there is one, then calls `closed` (on
  // any thread). Lists are locked in the order given, which every caller keeps: a server's own,
  // or all of a budget's in turn.
  static bool evictOldest(const std::vector<IdleList*>& lists,
                          std::function<void()> closed = nullptr);

 private:
  std::mutex mutex_;
  boost::intrusive::list<IdleEntry> entries_;
};

}  // namespace

struct ConnectionBudget::State {
  explicit State(std::size_t limit) : limit(limit) {}

  // Has the connection of any server sharing the budget that has waited longest closed.
  bool evictOldest(std::function<void()> closed = nullptr) {
    std::lock_guard lock(mutex);
    return IdleList::evictOldest(lists, std::move(closed));
  }
  void add(const std::vector<IdleList*>& more) {
    std::lock_guard lock(mutex);
    lists.insert(lists.end(), more.begin(), more.end());
  }
  void remove(const std::vector<IdleList*>& gone) {
    std::lock_guard lock(mutex);
    std::erase_if(lists, [&](IdleList* list) {
      return std::find(gone.begin(), gone.end(), list) != gone.end();
    });
  }

  const std::size_t limit;
  std::atomic<std::size_t> connections{0};
  std::mutex mutex;              // guards lists, and is held through an eviction
  std::vector<IdleList*> lists;  // every loop's of every server that shares the budget
};

namespace {

struct Shared {
  Shared(const ServeOptions& options, std::size_t loops, ConnectionBudget::State& descriptors)
      : limits(options.limits),
        options(options),
        budget(options.limits.bodyBudget),
        descriptors(descriptors) {
    for (std::size_t i = 0; i < loops; ++i) {
      idle.push_back(std::make_unique<IdleList>());
      idleLists.push_back(idle.back().get());
    }
    descriptors.add(idleLists);
  }
  ~Shared() { descriptors.remove(idleLists); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const ServerLimits& limits;
  const ServeOptions& options;
  BodyBudget budget;
  ConnectionBudget::State& descriptors;
  std::vector<std::unique_ptr<IdleList>> idle;  // one per loop
  std::vector<IdleList*> idleLists;             // the same
  std::atomic<std::size_t> connections{0};      // of this server; all servers' in descriptors
};

using Clock = std::chrono::steady_clock;

// One read from a client. A connection's buffer holds the largest head the limit admits and one
// read beside it.
constexpr std::size_t kReadChunk = 4096;

// A connection's read buffer: a small part of its own, which is all a connection waiting for a
// request holds and where a small request is read whole, and room on the heap up to the maximum
// once a request needs more.
class ReadBuffer {
 public:
  static constexpr std::size_t kOwn = 512;

  explicit ReadBuffer(std::size_t max) : max_(max) {}
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  asio::const_buffer data() const { return {base() + begin_, size()}; }
  std::size_t size() const { return end_ - begin_; }
  std::size_t max_size() const { return max_; }

  // Room for `n` more bytes; `n` is at most max_size() - size().
  asio::mutable_buffer prepare(std::size_t n) {
    if (end_ + n > capacity()) {
      const std::size_t held = size();
      if (held + n <= capacity()) {
        std::memmove(base(), base() + begin_, held);
      } else {
        const std::size_t grown = std::min(max_, std::max(held + n, 2 * capacity()));
        std::unique_ptr<char[]> heap(new char[grown]);
        std::memcpy(heap.get(), base() + begin_, held);
        heap_ = std::move(heap);
        heapCapacity_ = grown;
      }
      begin_ = 0;
      end_ = held;
    }
    return {base() + end_, n};
  }
  void commit(std::size_t n) { end_ += n; }
  void consume(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Gives the heap room back once nothing is held.
  void shrink() {
    if (size() > 0 || !heap_) return;
    heap_.reset();
    heapCapacity_ = 0;
  }

 private:
  char* base() { return heap_ ? heap_.get() : own_; }
  const char* base() const { return heap_ ? heap_.get() : own_; }
  std::size_t capacity() const { return heap_ ? heapCapacity_ : kOwn; }

  const std::size_t max_;
  std::unique_ptr<char[]> heap_;
  std::size_t heapCapacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  char own_[kOwn];
};

// One connection, all of it on one event loop: waits for a request holding only the small part
// of its buffer, reads it within the bounds, hands it to its handler, writes the reply when the
// handler responds, and starts over while keep-alive holds. Nothing of the next request is read
// before the reply is written, so replies go out in order.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, asio::io_context& loop, Shared& shared, IdleList& idle,
          const Router& router)
      : socket_(std::move(socket)),
        loop_(loop),
        executor_(socket_.get_executor()),
        timer_(executor_),
        shared_(shared),
        idle_(idle),
        router_(router),
        buffer_(shared.limits.headerBytes + kReadChunk) {
    idleEntry_.session = this;
  }

  ~Session() {
    leaveIdle();
    releaseBody();
    shared_.connections.fetch_sub(1, std::memory_order_relaxed);
    shared_.descriptors.connections.fetch_sub(1, std::memory_order_relaxed);
  }

  void start() {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    awaitRequest();
  }
  const asio::any_io_executor& executor() const { return executor_; }

  // Only while still waiting for a request: one that has begun is bounded by its own time.
  void evict() {
    if (waiting_) closeNow();
  }

 private:
  // The wait is a read into the buffer's own part: a read that finds the socket drained tells
  // the reactor to wait for the next request without another call.
  void awaitRequest() {
    if (buffer_.size() > 0) return startRequest(Clock::now());  // a pipelined one is here
    buffer_.shrink();
    const Clock::time_point now = Clock::now();
    arm(now, shared_.limits.idleTime);
    waiting_ = true;
    enterIdle(now);
    socket_.async_read_some(buffer_.prepare(ReadBuffer::kOwn),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->waiting_ = false;
                              self->leaveIdle();
                              if (ec) return;  // closed, evicted or idle too long: drop it
                              self->buffer_.commit(n);
                              self->startRequest(Clock::now());
                            });
  }

  void startRequest(Clock::time_point now) {
    started_ = now;
    arm(now, shared_.limits.requestTime);
    parser_.emplace();
    // The parser's own limit is kept as a backstop; the count below is the one that holds.
    parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.headerBytes));
    parser_->body_limit(shared_.limits.bodyBytes);
    consumed_ = 0;
    headerBytes_ = 0;
    continueSent_ = false;
    parseBuffered();
  }

  void readSome() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return;  // vanished, reset or too slow: drop it
                              self->buffer_.commit(n);
                              self->parseBuffered();
                            });
  }

  // Feeds what has arrived to the parser, element by element. The parser holds an element (the
  // head, a chunk-size line, the trailer) in the buffer until it is whole, so the buffer's
  // maximum bounds each of them, and the count of bytes that are not body bounds their sum.
  void parseBuffered() {
    auto& parser = *parser_;
    while (!parser.is_done() && buffer_.size() > 0) {
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer_.data(), ec);
      } catch (const std::exception&) {
        // A field the header container cannot hold.
        return replyAndClose(headerTooLarge());
      }
      buffer_.consume(used);
      consumed_ += used;
      if (ec && ec != http::error::need_more) return parseFailed(ec);
      if (parser.is_header_done() && headerBytes_ == 0) {
        headerBytes_ = consumed_;
        if (!headerAcceptable()) return;
        if (parser.chunked()) headerFieldBytes_ = fieldBytes(parser.get());
        parser.eager(true);
      }
      if (headerBytes_ > 0 && framingTooLarge()) return replyAndClose(headerTooLarge());
      if (!holdBody()) return replyAndClose(serverBusy());
      if (ec || used == 0) break;  // needs more
    }
    if (parser.is_done()) return dispatch();
    if (buffer_.size() >= buffer_.max_size()) return replyAndClose(headerTooLarge());
    if (headerBytes_ > 0 && !continueSent_ && parser.get().version() == 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      continueSent_ = true;
      auto interim = std::make_shared<http::response<http::empty_body>>(HttpStatus::continue_, 11);
      http::async_write(socket_, *interim,
                        [self = shared_from_this(), interim](error_code ec, std::size_t) {
                          if (!ec) self->readSome();
                        });
      return;
    }
    readSome();
  }

  static HttpResponse serverBusy() {
    return messageReply(HttpStatus::service_unavailable, "Server busy");
  }

  static HttpResponse headerTooLarge() {
    return messageReply(HttpStatus::request_header_fields_too_large,
                        "431 Request Header Fields Too Large");
  }

  // Refused before any of the body is read.
  bool headerAcceptable() {
    if (headerBytes_ > shared_.limits.headerBytes) {
      replyAndClose(headerTooLarge());
      return false;
    }
    if (!bodyFramingAllowed(parser_->get())) {
      replyAndClose(messageReply(HttpStatus::bad_request, "400 Bad Request"));
      return false;
    }
    if (auto length = parser_->content_length(); length && *length > 0) {
      if (!takeBody(static_cast<std::size_t>(*length))) {
        replyAndClose(serverBusy());
        return false;
      }
    }
    return true;
  }

  // Chunk-size lines, their extensions and the trailer: each element is bounded by the buffer;
  // the trailer as a whole, and all of them together beside the body they carry, by the header
  // limit (a chunk may spend on framing what it carries in data).
  bool framingTooLarge() {
    const std::size_t limit = shared_.limits.headerBytes;
    const std::size_t body = parser_->get().body().size();
    const std::size_t framing = consumed_ - headerBytes_ - std::min(body, consumed_ - headerBytes_);
    if (parser_->is_done() && parser_->chunked() &&
        fieldBytes(parser_->get()) - headerFieldBytes_ > limit) {
      return true;
    }
    return framing > limit + 8 * body;
  }

  static std::size_t fieldBytes(const http::fields& fields) {
    std::size_t n = 0;
    for (const auto& field : fields) n += field.name_string().size() + field.value().size() + 4;
    return n;
  }

  bool takeBody(std::size_t n) {
    if (!shared_.budget.take(n)) return false;
    held_ += n;
    return true;
  }

  bool holdBody() {
    if (!parser_->is_header_done()) return true;
    const std::size_t capacity = parser_->get().body().capacity();
    return capacity <= std::max(held_, std::string().capacity()) || takeBody(capacity - held_);
  }

  void releaseBody() { shared_.budget.give(std::exchange(held_, 0)); }

  void parseFailed(error_code ec) {
    if (ec == http::error::header_limit) return replyAndClose(headerTooLarge());
    // The parser takes HTTP/1.0 and 1.1 only.
    if (ec == http::error::bad_version) {
      return replyAndClose(
          messageReply(HttpStatus::http_version_not_supported, "505 HTTP Version Not Supported"));
    }
    // A Content-Length beyond the limit fails with the header, before any of the body is read;
    // a chunked body meets the same limit while it is read.
    if (ec == http::error::body_limit) {
      return replyAndClose(messageReply(HttpStatus::payload_too_large, "Request body too large"));
    }
    replyAndClose(messageReply(HttpStatus::bad_request, "400 Bad Request"));
  }

  void dispatch() {
    request_ = parser_->release();
    parser_.reset();
    method_ = std::string(request_.method_string());
    RouteMatch match = matchRoute(router_, request_);
    if (!match.handler) return respond(std::move(match.reply));
    disarm();  // a device call has a deadline of its own
    auto self = shared_from_this();
    HandlerContext context{executor_, std::move(match.rawQuery), respondShared()};
    try {
      (*match.handler)(request_, context, [self](HttpResponse reply) {
        // Any thread may respond; the reply is written from the connection's own loop, at once
        // when that is the responding thread's.
        if (self->loop_.get_executor().running_in_this_thread()) {
          return self->respond(std::move(reply));
        }
        asio::post(self->executor_,
                   [self, r = std::move(reply)]() mutable { self->respond(std::move(r)); });
      });
    } catch (const std::exception&) {
      closeNow();
    }
  }

  void respond(HttpResponse reply) {
    finishReply(request_, reply);
    reply_ = std::move(reply);
    write(false);
  }

  // A reply whose body many connections share is sent from the shared copy, held until written.
  // Weak: the handler's Respond holds the connection, and this one must not hold it longer.
  RespondShared respondShared() {
    return RespondShared(weak_from_this(), [](const std::shared_ptr<void>& target,
                                              HttpResponse head, SharedBody body) {
      auto self = std::static_pointer_cast<Session>(target);
      auto send = [self, head = std::move(head), body = std::move(body)]() mutable {
        finishReply(self->request_, head, body.size());
        if (self->request_.method_string() == "HEAD") body = {};
        self->sharedBody_ = std::move(body);
        self->reply_ = std::move(head);
        self->write(false);
      };
      if (self->loop_.get_executor().running_in_this_thread()) return send();
      asio::post(self->executor_, std::move(send));
    });
  }

  // For replies sent before the request was read to its end: the connection is closed after.
  void replyAndClose(HttpResponse reply) {
    if (parser_ && parser_->is_header_done()) {
      reply.version(parser_->get().version());
      method_ = std::string(parser_->get().method_string());
    } else {
      method_.clear();
    }
    parser_.reset();
    releaseBody();
    reply.keep_alive(false);
    reply_ = std::move(reply);
    write(true);
  }

  // A reply nearly always fits in the socket's buffer: sent at once, it spares the loop a round.
  // What does not fit goes out as the socket takes it.
  void write(bool early) {
    arm(Clock::now(), shared_.limits.writeTime);
    serialize(reply_, currentDate(), wire_);
    std::array<asio::const_buffer, 1 + SharedBody::kMaxParts> out;
    out[0] = asio::buffer(wire_);
    std::size_t total = wire_.size();
    for (std::size_t i = 0; i < SharedBody::kMaxParts; ++i) {
      out[i + 1] = asio::buffer(sharedBody_.parts[i]);
      total += sharedBody_.parts[i].size();
    }
    error_code ec;
    std::size_t sent = socket_.write_some(out, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
    } else if (ec) {
      return;  // vanished or reset: drop it
    }
    if (sent == total) {
      if (buffer_.size() == 0) return written({}, early);
      // A pipelined request is waiting: it starts from the loop, so that requests never nest.
      asio::post(executor_, [self = shared_from_this(), early] { self->written({}, early); });
      return;
    }
    for (asio::const_buffer& piece : out) {
      const std::size_t taken = std::min(sent, piece.size());
      piece += taken;
      sent -= taken;
    }
    asio::async_write(socket_, out, [self = shared_from_this(), early](error_code ec, std::size_t) {
      self->written(ec, early);
    });
  }

  // The bytes Beast's serializer would send for a reply with a known length and the Date set
  // last, made in one pass into one buffer: a reply is small, and its generic write costs more
  // than the rest of it.
  static void serialize(const HttpResponse& reply, std::string_view date, std::string& out) {
    const unsigned version = reply.version();
    const unsigned code = reply.result_int();
    char line[] = "HTTP/1.1 200 ";
    line[5] = static_cast<char>('0' + version / 10);
    line[7] = static_cast<char>('0' + version % 10);
    line[9] = static_cast<char>('0' + code / 100);
    line[10] = static_cast<char>('0' + code / 10 % 10);
    line[11] = static_cast<char>('0' + code % 10);
    const std::string_view reason = reply.reason();
    constexpr std::string_view kDate = "Date: ";
    std::size_t size =
        sizeof line - 1 + reason.size() + 2 + kDate.size() + date.size() + 4 + reply.body().size();
    for (const auto& field : reply) size += field.name_string().size() + field.value().size() + 4;
    out.clear();
    out.reserve(size);
    out.append(line, sizeof line - 1).append(reason).append("\r\n");
    for (const auto& field : reply) {
      if (field.name() == http::field::date) continue;
      out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    out.append(kDate).append(date).append("\r\n\r\n").append(reply.body());
  }

  void written(error_code ec, bool early) {
    sharedBody_ = {};
    if (ec) return;
    if (shared_.options.onReply) {
      const std::chrono::duration<double> took = Clock::now() - started_;
      shared_.options.onReply(method_, reply_.result_int(), took.count());
    }
    if (early) return closeGracefully(true);
    if (!reply_.keep_alive()) return closeGracefully(false);
    request_ = {};
    reply_ = {};
    // A small reply's room serves the next one; a large one's goes back.
    if (wire_.capacity() > kKeptWireBytes) wire_ = {};
    releaseBody();
    awaitRequest();
  }

  // Closing with unread input makes the kernel reset the connection, which can destroy the reply
  // before the client reads it; so after an early reply the rest of the input is read and
  // dropped for a short while.
  void closeGracefully(bool drainInput) {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!drainInput) return disarm();
    arm(Clock::now(), std::chrono::seconds(2));
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(buffer_.max_size()),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  // One deadline per connection at a time; a newer one makes an older expiry moot. Moving the
  // timer costs more than a wake-up, so a timer that expires before the deadline is left as it
  // is and waits on for the rest when it fires.
  void arm(Clock::time_point now, Clock::duration after) {
    deadline_ = now + after;
    if (timerSet_ && timer_.expiry() <= deadline_) return;
    timer_.expires_at(deadline_);
    awaitDeadline();
  }

  void awaitDeadline() {
    const unsigned generation = ++generation_;
    timerSet_ = true;
    // Weak: a connection whose client is gone must not live on until its deadline.
    timer_.async_wait([weak = weak_from_this(), generation](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || generation != self->generation_) return;
      self->timerSet_ = false;
      if (self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) {
        self->timer_.expires_at(self->deadline_);
        return self->awaitDeadline();
      }
      self->closeNow();
    });
  }

  void disarm() { deadline_ = Clock::time_point::max(); }

  void closeNow() {
    error_code ignored;
    socket_.close(ignored);
    ++generation_;
    timerSet_ = false;
    timer_.cancel();
  }

  void enterIdle(Clock::time_point now) { idle_.add(idleEntry_, now); }
  void leaveIdle() { idle_.remove(idleEntry_); }

  static constexpr std::size_t kKeptWireBytes = 16 * 1024;

  tcp::socket socket_;
  asio::io_context& loop_;
  const asio::any_io_executor executor_;
  asio::steady_timer timer_;
  unsigned generation_ = 0;
  bool timerSet_ = false;  // a wait of the current generation is pending
  Clock::time_point deadline_ = Clock::time_point::max();
  Shared& shared_;
  IdleList& idle_;
  const Router& router_;
  ReadBuffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t consumed_ = 0;     // bytes of this request the parser took
  std::size_t headerBytes_ = 0;  // of them the request line and header, once whole
  std::size_t headerFieldBytes_ = 0;
  std::size_t held_ = 0;  // taken from the body budget
  bool continueSent_ = false;
  bool waiting_ = false;
  HttpRequest request_;
  HttpResponse reply_;
  std::string wire_;       // reply_ as sent
  SharedBody sharedBody_;  // sent after wire_, when the reply has one
  std::string method_;
  Clock::time_point started_;
  IdleEntry idleEntry_;
};

bool IdleList::evictOldest(const std::vector<IdleList*>& lists, std::function<void()> closed) {
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(lists.size());
  IdleList* oldest = nullptr;
  for (IdleList* list : lists) {
    locks.emplace_back(list->mutex_);
    if (list->entries_.empty()) continue;
    if (!oldest || list->entries_.front().since < oldest->entries_.front().since) {
      oldest = list;
    }
  }
  if (!oldest) return false;
  IdleEntry& entry = oldest->entries_.front();
  oldest->entries_.pop_front();
  entry.listed = false;
  // A session whose last owner is gone is closing already; its destructor waits for this lock
  // to take itself off, so the session is still whole here.
  std::shared_ptr<Session> session = entry.session->weak_from_this().lock();
  locks.clear();
  if (!session) {
    if (closed) closed();
    return true;
  }
  asio::post(session->executor(), [session, closed = std::move(closed)] {
    session->evict();
    if (closed) closed();
  });
  return true;
}

bool acceptErrorEndsServing(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

// A loop goes on whatever a handler throws: the connection it belonged to is gone with it.
void runLoop(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

// One event loop per network thread. The first runs on the serving thread; each other one gets
// its thread with its first connection, so an agent that is never asked much keeps no idle
// threads.
struct EventLoops {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;  // threads[i - 1] runs contexts[i] once it was needed

  explicit EventLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    threads.resize(count - 1);
  }

  // The loop for the n-th connection, started if it was not yet.
  std::size_t forConnection(std::size_t n) {
    const std::size_t i = n % contexts.size();
    if (i > 0 && !threads[i - 1].joinable()) {
      try {
        threads[i - 1] = std::thread([&context = *contexts[i]] { runLoop(context); });
      } catch (const std::system_error&) {
        return 0;  // no thread to be had now: the serving thread takes it
      }
    }
    return i;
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
  Listener(EventLoops& loops, tcp::acceptor acceptor, std::string addrText, const Router& router,
           Shared& shared, std::function<void(Error)> onFatal)
      : loops_(loops),
        acceptor_(std::move(acceptor)),
        retry_(*loops.contexts.front()),
        addrText_(std::move(addrText)),
        router_(router),
        shared_(shared),
        onFatal_(std::move(onFatal)) {}

  void accept() {
    // Each connection lives on one thread's own context, so its steps never hop threads.
    const std::size_t loop = loops_.forConnection(next_++);
    acceptor_.async_accept(*loops_.contexts[loop],
                           [self = shared_from_this(), loop](error_code ec, tcp::socket socket) {
                             self->onAccept(ec, std::move(socket), loop);
                           });
  }

 private:
  void onAccept(error_code ec, tcp::socket socket, std::size_t loop) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (acceptErrorEndsServing(ec)) {
        return onFatal_(Error{"accept tcp " + addrText_ + ": " + errorText(ec), ec.value()});
      }
      if (ec.value() == EMFILE || ec.value() == ENFILE) return makeRoomForNext();
      return retryLater();
    }
    backoff_ = {};
    // A server at its own cap makes room among its own connections; at the budget of
    // descriptors, among those of every server that shares it.
    const bool full = shared_.connections.fetch_add(1, std::memory_order_relaxed) >=
                      shared_.limits.maxConnections;
    const bool overBudget = shared_.descriptors.connections.fetch_add(
                                1, std::memory_order_relaxed) >= shared_.descriptors.limit;
    const bool room = full ? IdleList::evictOldest(shared_.idleLists)
                           : !overBudget || shared_.descriptors.evictOldest();
    if (!room) {
      shared_.connections.fetch_sub(1, std::memory_order_relaxed);
      shared_.descriptors.connections.fetch_sub(1, std::memory_order_relaxed);
      error_code ignored;
      socket.close(ignored);
    } else {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Started on the connection's own thread, which alone touches it from then on.
      auto session = std::make_shared<Session>(std::move(socket), *loops_.contexts[loop], shared_,
                                               *shared_.idle[loop], router_);
      asio::post(session->executor(), [session] { session->start(); });
    }
    accept();
  }

  // Out of memory, or a connection that died in the queue: wait a little, longer each time,
  // rather than spin.
  void retryLater() {
    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
  }

  // Out of descriptors: the connection that has waited longest for a request, of any server,
  // makes room, so that the controller gets in whatever holds the others. The kernel refuses an
  // accept for want of a descriptor whether or not a connection waits, so room is made only once
  // one does; accepting resumes when it is made (or after a while, should the evicted
  // connection's loop be gone), so that each connection let in costs one.
  void makeRoomForNext() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      auto resume = [self] {
        asio::post(self->retry_.get_executor(), [self] { self->resumeAccepting(); });
      };
      if (ec || !self->shared_.descriptors.evictOldest(resume)) return self->retryLater();
      self->backoff_ = {};
      self->waitingForRoom_ = true;
      self->retry_.expires_after(std::chrono::milliseconds(100));
      self->retry_.async_wait([self](error_code) { self->resumeAccepting(); });
    });
  }

  void resumeAccepting() {
    if (!std::exchange(waitingForRoom_, false)) return;
    retry_.cancel();
    accept();
  }

  EventLoops& loops_;
  std::size_t next_ = 0;
  bool waitingForRoom_ = false;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::string addrText_;
  const Router& router_;
  Shared& shared_;
  std::function<void(Error)> onFatal_;
  std::chrono::milliseconds backoff_{0};
};

unsigned defaultIoThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

}  // namespace

bool bodyFramingAllowed(const HttpRequest& header) {
  auto codings = header.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  std::size_t count = 0;
  bool chunked = true;
  for (auto it = codings.first; it != codings.second; ++it) {
    for (auto coding : http::token_list(it->value())) {
      ++count;
      chunked = chunked && beast::iequals(coding, "chunked");
    }
  }
  return header.version() >= 11 && count == 1 && chunked &&
         header.count(http::field::content_length) == 0;
}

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

struct ListenerAccess {
  using Socket = BoundListener::Socket;
  static std::vector<Socket> release(BoundListener& listener) {
    return std::exchange(listener.sockets_, {});
  }

  // Takes the acceptor's socket, listening, into `listener`; the first names it.
  static Status add(BoundListener& listener, tcp::acceptor& acceptor, const std::string& addr,
                    bool wildcard) {
    error_code ec;
    tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return fail("listen tcp " + addr + ": getsockname: " + errorText(ec), ec.value());
    Socket socket;
    socket.v6 = bound.protocol() == tcp::v6();
    socket.addrText = endpointText(bound, wildcard);
    socket.fd = acceptor.release(ec);
    if (ec) return fail("listen tcp " + addr + ": " + errorText(ec), ec.value());
    if (listener.sockets_.empty()) listener.boundAddr_ = endpointText(bound, false);
    listener.sockets_.push_back(std::move(socket));
    return ok();
  }

  static unsigned short port(const BoundListener& listener) {
    const std::string& text = listener.boundAddr_;
    return parseDecimal<unsigned short>(text.substr(text.rfind(':') + 1)).value_or(0);
  }
};

BoundListener::BoundListener(BoundListener&& other) noexcept {
  *this = std::move(other);
}

BoundListener& BoundListener::operator=(BoundListener&& other) noexcept {
  if (this == &other) return *this;
  close();
  sockets_ = std::exchange(other.sockets_, {});
  boundAddr_ = std::move(other.boundAddr_);
  return *this;
}

BoundListener::~BoundListener() {
  close();
}

void BoundListener::close() {
  for (Socket& socket : sockets_) {
    if (socket.fd >= 0) ::close(std::exchange(socket.fd, -1));
  }
  sockets_.clear();
}

namespace {

bool isLocalhost(std::string_view host) {
  return beast::iequals(host, "localhost");
}

// Both loopback addresses on one port. A loopback the host lacks is left out; with neither,
// the first one's error is the answer. An ephemeral port taken on the second address is tried
// again with another.
Result<BoundListener> openLoopbacks(const std::string& addr, unsigned short port) {
  const asio::ip::address loopbacks[] = {asio::ip::address_v4::loopback(),
                                         asio::ip::address_v6::loopback()};
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    asio::io_context io(1);
    BoundListener listener;
    std::optional<Error> firstError;
    unsigned short want = port;
    bool retry = false;
    for (const asio::ip::address& address : loopbacks) {
      tcp::acceptor acceptor(io);
      bool missing = false;
      auto opened = openAcceptor(acceptor, tcp::endpoint(address, want), false, false, &missing);
      if (!opened) {
        if (missing) {
          if (!firstError) firstError = opened.error();
          continue;
        }
        if (port == 0 && want != 0 && opened.error().code == EADDRINUSE && attempt < kAttempts) {
          retry = true;
          break;
        }
        return tl::unexpected(opened.error());
      }
      if (auto added = ListenerAccess::add(listener, acceptor, addr, false); !added) {
        return tl::unexpected(added.error());
      }
      want = ListenerAccess::port(listener);
    }
    if (retry) continue;
    if (listener.boundAddr().empty()) return tl::unexpected(*firstError);
    return listener;
  }
}

}  // namespace

Result<BoundListener> openListener(const std::string& addr) {
  auto hostPort = splitHostPort(addr);
  if (!hostPort) return wrap("listen tcp", hostPort.error());
  auto port = lookupPort(hostPort->port);
  if (!port) return wrap("listen tcp", port.error());
  if (isLocalhost(hostPort->host)) return openLoopbacks(addr, *port);

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  bool wildcard = hostPort->host.empty();
  if (wildcard) {
    // All local addresses of both families on one socket; IPv4 alone where IPv6 is missing.
    bool noIpv6 = false;
    auto opened = openAcceptor(acceptor, tcp::endpoint(tcp::v6(), *port), true, true, &noIpv6);
    if (!opened && noIpv6) {
      opened = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), *port), true, false, nullptr);
    }
    if (!opened) return tl::unexpected(opened.error());
  } else {
    error_code ec;
    asio::ip::address address = asio::ip::make_address(hostPort->host, ec);
    if (ec) {
      auto resolved = resolveHost(hostPort->host);
      if (!resolved) return wrap("listen tcp", resolved.error());
      address = *resolved;
    }
    auto opened = openAcceptor(acceptor, tcp::endpoint(address, *port), false, false, nullptr);
    if (!opened) return tl::unexpected(opened.error());
  }
  BoundListener listener;
  if (auto added = ListenerAccess::add(listener, acceptor, addr, wildcard); !added) {
    return tl::unexpected(added.error());
  }
  return listener;
}

ConnectionBudget::ConnectionBudget(std::size_t limit) : state_(std::make_unique<State>(limit)) {}
ConnectionBudget::~ConnectionBudget() = default;

std::size_t ConnectionBudget::limit() const {
  return state_->limit;
}

ConnectionBudget& ConnectionBudget::process() {
  // Never destroyed: a server on a detached thread may serve until the process exits.
  static ConnectionBudget* budget = [] {
    raiseOpenFileLimit();
    return new ConnectionBudget(connectionsForOpenFileLimit());
  }();
  return *budget;
}

std::size_t connectionsForOpenFiles(std::uint64_t openFiles) {
  constexpr std::uint64_t kReserve = 64;  // the device's sockets, outbound requests, files
  const std::uint64_t connections = openFiles > 2 * kReserve ? openFiles - kReserve : openFiles / 2;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(connections, std::numeric_limits<std::size_t>::max()));
}

std::size_t connectionsForOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return connectionsForOpenFiles(limit.rlim_cur);
}

Status serveHttp(std::vector<ServedListener> listeners, const ServeOptions& options) {
  raiseOpenFileLimit();
  const ServerLimits& limits = options.limits;
  const unsigned loopCount = limits.ioThreads ? limits.ioThreads : defaultIoThreads();
  ConnectionBudget& descriptors = options.budget ? *options.budget : ConnectionBudget::process();
  // Before the loops: connections still held by a loop's handlers refer to it as they go.
  Shared shared(options, loopCount, descriptors.state());
  EventLoops loops(loopCount);
  asio::io_context& io = *loops.contexts.front();

  std::mutex fatalMutex;
  std::optional<Error> fatalError;
  auto onFatal = [&](Error error) {
    std::lock_guard lock(fatalMutex);
    if (!fatalError) fatalError = std::move(error);
    loops.stop();
  };
  // Contexts without a connection yet must not run out of work and return.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : loops.contexts) {
    guards.push_back(asio::make_work_guard(*context));
    LongLivedLoop::mark(*context);
  }
  std::vector<std::shared_ptr<Listener>> accepting;
  for (ServedListener& served : listeners) {
    BoundListener& bound = served.listener;
    std::vector<ListenerAccess::Socket> sockets = ListenerAccess::release(bound);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      tcp::acceptor acceptor(io);
      error_code ec;
      acceptor.assign(sockets[i].v6 ? tcp::v6() : tcp::v4(), sockets[i].fd, ec);
      if (ec) {
        for (std::size_t j = i; j < sockets.size(); ++j) ::close(sockets[j].fd);
        return fail("listen tcp " + sockets[i].addrText + ": " + errorText(ec), ec.value());
      }
      accepting.push_back(std::make_shared<Listener>(
          loops, std::move(acceptor), sockets[i].addrText, *served.router, shared, onFatal));
      accepting.back()->accept();
    }
    if (options.onListening) options.onListening(bound.boundAddr());
  }
  std::string boundText = listeners.empty() ? "" : listeners.front().listener.boundAddr();
  if (options.onLoops) {
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < loops.contexts.size(); ++i) {
      executors.push_back(loops.contexts[loops.forConnection(i)]->get_executor());
    }
    options.onLoops(std::move(executors));
  }

  runLoop(io);
  loops.stop();
  loops.join();
  std::lock_guard lock(fatalMutex);
  if (fatalError) return tl::unexpected(*fatalError);
  return fail("serve tcp " + boundText + ": server stopped");
}

Status serveHttp(const std::string& listenAddr, const Router& router, const ServeOptions& options) {
  auto bound = openListener(listenAddr);
  if (!bound) return tl::unexpected(bound.error());
  std::vector<ServedListener> listeners;
  listeners.push_back(ServedListener{std::move(*bound), &router});
  return serveHttp(std::move(listeners), options);
}

}  // namespace wgk
