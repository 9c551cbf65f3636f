#include "device/userspace_backend.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/intrusive/list.hpp>

#include "common/errno_text.hpp"
#include "common/file.hpp"
#include "common/loop_service.hpp"
#include "device/backends.hpp"
#include "device/dump_session.hpp"
#include "device/netns.hpp"
#include "device/uapi_wire.hpp"

namespace wgk {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using UnixSocket = asio::local::stream_protocol::socket;

std::mutex socketDirMutex;
std::string socketDir = "/var/run/wireguard";
std::atomic<unsigned> socketDirVersion{0};
std::atomic<std::int64_t> timeoutMs{10'000};

// Valid until the thread's next call. The directory changes only in tests, so each thread keeps
// its last answer until it does.
const std::string& socketPath(const std::string& name) {
  thread_local unsigned version = ~0u;
  thread_local std::string lastName;
  thread_local std::string lastPath;
  if (version != socketDirVersion.load(std::memory_order_acquire) || name != lastName) {
    std::lock_guard lock(socketDirMutex);
    version = socketDirVersion.load(std::memory_order_relaxed);
    lastName = name;
    lastPath.clear();
    lastPath.append(socketDir).append("/").append(name).append(".sock");
  }
  return lastPath;
}

tl::unexpected<Error> ioError(std::string_view what, const std::string& path, int errnum) {
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) errnum = ETIMEDOUT;
  std::string text = "wireguard: failed to ";
  text.append(what).append(" ").append(path).append(": ").append(errnoText(errnum));
  return fail(std::move(text), errnum);
}

// This bounds what the agent keeps open in a device between calls (a descriptor and a handler
// each), sized for the load the agent is built for: 32 clients changing peers at once. A
// transaction beyond it opens a fresh connection, closed when done.
constexpr std::size_t kKeptConnectionsPerDevice = 32;

// How many connections to each socket path all event loops keep together. Never destroyed: a
// loop may close its connections while the process ends.
std::atomic<std::size_t>& keptCountOf(const std::string& path) {
  static auto* mutex = new std::mutex;
  static auto* counts = new std::unordered_map<std::string, std::atomic<std::size_t>>;
  std::lock_guard lock(*mutex);
  return (*counts)[path];
}

using Clock = std::chrono::steady_clock;

// What the deadlines of a context's transactions keep of each: all of them wait on one timer of
// the context, so a transaction sets none up and ends none (a timer of its own cost more than
// the rest of a small change). Guarded by the KeptConnections' lock.
struct DeadlineEntry : boost::intrusive::list_base_hook<> {
  Clock::time_point deadline;
  bool listed = false;
  // Called once the deadline has passed, under the lock: hands the expiry to the transaction's
  // own executor unless the transaction is already going away.
  virtual void due() = 0;

 protected:
  ~DeadlineEntry() = default;
};

// Connections left open after a transaction that ended cleanly, per socket path, held by the
// event loop that made them. Opening one costs the device an accept and a new handler, more
// than a small change itself; held by their loop they also stay registered with it, where
// handing a descriptor from loop to loop cost registering it again each time. Each transaction
// takes a connection of its own, so concurrent ones never share a stream. They close with
// their loop: a private loop's die with its call.
class KeptConnections : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit KeptConnections(asio::execution_context& context)
      : service(context), longLived_(LongLivedLoop::marked(context)) {}

  static KeptConnections& of(const asio::any_io_executor& executor) {
    return CachedService<KeptConnections>::of(asio::query(executor, asio::execution::context));
  }
  ~KeptConnections() override { CachedService<KeptConnections>::serviceGone(); }

  // Only a connection whose steps run on `executor` serves: a strand's transaction must not
  // complete through another strand.
  bool has(const std::string& path, const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    Idle* idle = find(path);
    return idle && find(idle->sockets, executor) != nullptr;
  }

  // `entry` expires at its deadline unless withdrawn before; the one timer is moved only when
  // it would fire too late for it, which with one timeout for all is never while calls wait.
  // With the connection to start on, if one is kept.
  std::optional<UnixSocket> awaitAndTake(DeadlineEntry& entry, const std::string& path,
                                         const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(entry);
    entry.listed = true;
    if (!armed_ || entry.deadline < armedAt_) arm(entry.deadline, executor);
    return takeLocked(path, executor);
  }

  void withdraw(DeadlineEntry& entry) {
    std::lock_guard lock(mutex_);
    withdrawLocked(entry);
  }

  // The end of a transaction whose connection serves again.
  void withdrawAndKeep(DeadlineEntry& entry, const std::string& path, UnixSocket socket) {
    std::lock_guard lock(mutex_);
    withdrawLocked(entry);
    keepLocked(path, std::move(socket));
  }

 private:
  std::optional<UnixSocket> takeLocked(const std::string& path,
                                       const asio::any_io_executor& executor) {
    Idle* found = find(path);
    if (!found) return std::nullopt;
    Idle& idle = *found;
    UnixSocket* socket = find(idle.sockets, executor);
    if (!socket) return std::nullopt;
    std::optional<UnixSocket> out(std::move(*socket));
    if (socket != &idle.sockets.back()) *socket = std::move(idle.sockets.back());
    idle.sockets.pop_back();
    idle.count->fetch_sub(1, std::memory_order_relaxed);
    return out;
  }

  void keepLocked(const std::string& path, UnixSocket socket) {
    Idle* found = find(path);
    if (!found) found = &idle_.emplace_back(Idle{path, &keptCountOf(path), {}});
    Idle& idle = *found;
    if (idle.count->fetch_add(1, std::memory_order_relaxed) >= kKeptConnectionsPerDevice) {
      idle.count->fetch_sub(1, std::memory_order_relaxed);
      return;  // `socket` closes here
    }
    idle.sockets.push_back(std::move(socket));
  }

  // With nothing left to wait for, the timer's wait ends, so that a loop runs out of work once
  // its calls are answered; a long-lived loop's waits on, to fire once for nothing at worst.
  void withdrawLocked(DeadlineEntry& entry) {
    if (!entry.listed) return;
    waiting_.erase(waiting_.iterator_to(entry));
    entry.listed = false;
    if (waiting_.empty() && armed_ && !longLived_) {
      timer_->cancel();
      armed_ = false;
    }
  }

  struct Idle {
    std::string path;
    std::atomic<std::size_t>* count;
    std::vector<UnixSocket> sockets;
  };

  // A loop talks to one device, or to a few in tests.
  Idle* find(const std::string& path) {
    for (Idle& idle : idle_) {
      if (idle.path == path) return &idle;
    }
    return nullptr;
  }

  static UnixSocket* find(std::vector<UnixSocket>& sockets, const asio::any_io_executor& executor) {
    for (auto it = sockets.rbegin(); it != sockets.rend(); ++it) {
      if (it->get_executor() == executor) return &*it;
    }
    return nullptr;
  }

  // Under the lock. The timer runs through the executor of the transaction that made it.
  void arm(Clock::time_point at, const asio::any_io_executor& executor) {
    if (!timer_) timer_.emplace(executor);
    timer_->expires_at(at);
    armed_ = true;
    armedAt_ = at;
    timer_->async_wait([this](const error_code& ec) {
      if (!ec) expireDue();
    });
  }

  void expireDue() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      DeadlineEntry& entry = *it;
      if (entry.deadline > now) {
        if (!next || entry.deadline < *next) next = entry.deadline;
        ++it;
        continue;
      }
      it = waiting_.erase(it);
      entry.listed = false;
      entry.due();
    }
    if (next) arm(*next, timer_->get_executor());
  }

  // Before any of the loop's services is destroyed, while closing a socket is still safe.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    for (Idle& idle : idle_) {
      idle.count->fetch_sub(idle.sockets.size(), std::memory_order_relaxed);
      idle.sockets.clear();
    }
    while (!waiting_.empty()) {
      waiting_.front().listed = false;
      waiting_.pop_front();
    }
    timer_.reset();
    armed_ = false;
  }

  const bool longLived_;
  std::mutex mutex_;  // strands of one context may run at once
  std::vector<Idle> idle_;
  boost::intrusive::list<DeadlineEntry> waiting_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armedAt_;
};

// The one place a new connection to a device's socket is made. Non-blocking from the start; a
// device whose backlog is full answers EAGAIN, which the caller retries until its deadline.
Result<UniqueFd> connectUserspaceSocket(const std::string& name, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return fail("wireguard: socket path too long: " + path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return ioError("open socket for", path, errno);
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // A socket left behind by an implementation that is gone: the device no longer exists.
    if (errno == ECONNREFUSED || errno == ENOENT) {
      return noSuchDevice(name);
    }
    if (errno == EAGAIN) return fail("connect to " + path + ": backlog full", EAGAIN);
    return ioError("connect to", path, errno);
  }
  return sock;
}

// After a refused change a device may have left the rest of the request unread, so only a
// connection whose last transaction succeeded and ended exactly at the reply is kept.
bool endsCleanly(const std::string& reply, std::size_t scanned) {
  constexpr std::string_view kSuccess = "errno=0\n\n";
  return scanned == reply.size() && reply.size() >= kSuccess.size() &&
         reply.compare(reply.size() - kSuccess.size(), kSuccess.size(), kSuccess) == 0 &&
         (reply.size() == kSuccess.size() || reply[reply.size() - kSuccess.size() - 1] == '\n');
}

bool peerHadClosed(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
         ec == asio::error::eof;
}

// What the caller of a transaction waits for: the reply to its "get" or to its "set", parsed, or
// the device's own lines of a "get".
struct Completion {
  std::function<void(Result<DeviceState>)> queried;
  std::function<void(Status)> configured;
  std::function<void(Result<DeviceHeader>)> headerRead;

  void operator()(Result<std::string> reply) const {
    if (queried) {
      if (!reply) return queried(tl::unexpected(reply.error()));
      return queried(parseUapiGetReply(*reply));
    }
    if (headerRead) {
      if (!reply) return headerRead(tl::unexpected(reply.error()));
      return headerRead(parseUapiHeader(*reply));
    }
    if (!reply) return configured(tl::unexpected(reply.error()));
    configured(parseUapiSetReply(*reply));
  }
};

// One request and its whole reply, driven by the executor's loop: a kept connection first, and
// when the device had closed that one (it restarted, or serves one request per connection), the
// request again on a fresh one, whose daemon is first checked to be of our namespace. A
// deadline covers all of it; past it the connection is closed.
class Transaction final : public std::enable_shared_from_this<Transaction>, private DeadlineEntry {
 public:
  Transaction(const std::string& name, std::string request, const asio::any_io_executor& executor,
              Completion done)
      : name_(name),
        request_(std::move(request)),
        executor_(executor),
        connections_(KeptConnections::of(executor)),
        configuring_(static_cast<bool>(done.configured)),
        headerOnly_(static_cast<bool>(done.headerRead)),
        done_(std::move(done)) {}

  // A settled transaction has left the deadlines already.
  ~Transaction() {
    if (!settled_) connections_.withdraw(*this);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void start() {
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs.load(std::memory_order_relaxed));
    starting_ = true;
    socket_ = connections_.awaitAndTake(*this, path(), executor_);
    if (socket_) {
      reused_ = true;
      send();
    } else {
      connect();
    }
    starting_ = false;
  }

 private:
  bool finished() const { return settled_; }

  // The thread's own copy, made once: a transaction keeps none.
  const std::string& path() const { return socketPath(name_); }

  // Under the connections' lock, on whatever thread runs the timer: the expiry itself runs on
  // the transaction's executor, where its steps do.
  void due() override {
    auto self = weak_from_this().lock();
    if (!self) return;  // going away: nothing waits for it any more
    asio::post(executor_, [self = std::move(self)] {
      if (self->finished()) return;
      self->stop();
      self->finish(ioError(self->what_, self->path(), ETIMEDOUT));
    });
  }

  void connect() {
    what_ = "connect to";
    reused_ = false;
    auto fd = connectUserspaceSocket(name_, path());
    if (!fd && fd.error().code == EAGAIN) {
      if (!retry_) retry_.emplace(executor_);
      retry_->expires_after(std::chrono::milliseconds(5));
      retry_->async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && !self->finished()) self->connect();
      });
      return;
    }
    if (!fd) return finish(tl::unexpected(fd.error()));
    error_code ec;
    socket_.emplace(executor_);
    socket_->assign(asio::local::stream_protocol(), fd->get(), ec);
    if (ec) return finish(ioError("connect to", path(), ec.value()));
    fd->release();
    // The socket directory is shared by all namespaces: a daemon of another one is no device of
    // ours.
    stopCheck_ = checkDaemonNetns(socket_->native_handle(), name_, executor_,
                                  [self = shared_from_this()](Status ours) {
                                    self->stopCheck_ = nullptr;
                                    if (!ours) return self->finish(tl::unexpected(ours.error()));
                                    self->send();
                                  });
  }

  void send() {
    what_ = "send to";
    // A request is small and the connection idle, so it nearly always goes in whole at once,
    // without waiting for a round of the loop.
    ssize_t n;
    do {
      n = ::send(socket_->native_handle(), request_.data(), request_.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN)
      return sendFailed(error_code(errno, asio::error::get_system_category()));
    const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (sent == request_.size()) return receive();
    asio::async_write(*socket_, asio::buffer(request_) + sent,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (self->finished()) return;
                        if (!ec) return self->receive();
                        self->sendFailed(ec);
                      });
  }

  void sendFailed(const error_code& ec) {
    if (reused_ && peerHadClosed(ec)) return again();
    finish(ioError("send to", path(), ec.value()));
  }

  void receive() {
    what_ = "read from";
    // The room to read into is zeroed when it is made: a change's reply is a few bytes, so it
    // starts small and grows with what a dump sends. A set's reply, one errno line, fits in the
    // room a string has without allocating.
    constexpr std::size_t kFirstChunk = 512;
    constexpr std::size_t kChunk = 64 * 1024;
    if (reply_.size() >= kMaxUapiReplySize) {
      return finish(fail("wireguard: reply from " + path() + " exceeds 64 MiB", EMSGSIZE));
    }
    const std::size_t old = reply_.size();
    const std::size_t chunk =
        old == 0 && configuring_ ? reply_.capacity() : std::clamp(old, kFirstChunk, kChunk);
    reply_.resize(old + std::min(chunk, kMaxUapiReplySize - old));
    socket_->async_read_some(
        asio::buffer(reply_.data() + old, reply_.size() - old),
        [self = shared_from_this(), old](error_code ec, std::size_t n) {
          if (self->finished()) return;
          self->reply_.resize(old + n);
          if (ec == asio::error::eof) {
            // Nothing at all: the device had closed a kept connection; a cut-off reply is told
            // apart by the parser through its missing "errno=" line.
            if (old == 0 && self->reused_) return self->again();
            return self->finish(std::move(self->reply_));
          }
          if (ec) {
            if (old == 0 && self->reused_ && ec == asio::error::connection_reset) {
              return self->again();
            }
            return self->finish(ioError("read from", self->path(), ec.value()));
          }
          self->received();
        });
  }

  void received() {
    if (headerOnly_) return headerReceived();
    if (!uapiReplyComplete(reply_, scanned_)) return receive();
    finish(std::move(reply_), endsCleanly(reply_, scanned_));
  }

  // The device's own lines come before its peers. The rest of the dump is still read, and
  // dropped as it comes: a daemon whose write is cut off logs a broken pipe on every check, and
  // a connection read to the end serves again.
  void headerReceived() {
    if (!header_) {
      if (!uapiHeaderComplete(reply_, headerScan_)) return receive();
      header_ = reply_;
    }
    if (!uapiReplyComplete(reply_, scanned_)) {
      constexpr std::size_t kKept = 64 * 1024;  // reads stay this large; its tail ends the reply
      if (reply_.size() > 4 * kKept) {
        const std::size_t dropped = reply_.size() - kKept;
        reply_.erase(0, dropped);
        scanned_ -= dropped;
      }
      return receive();
    }
    finish(std::move(*header_), endsCleanly(reply_, scanned_));
  }

  void again() {
    socket_.reset();
    reply_.clear();
    scanned_ = 0;
    headerScan_ = {};
    header_.reset();
    connect();
  }

  // What is under way ends: nothing of it completes any more.
  void stop() {
    if (retry_) retry_->cancel();
    if (stopCheck_) std::exchange(stopCheck_, nullptr)();
    error_code ignored;
    if (socket_) socket_->close(ignored);
  }

  // `keepSocket`: the connection ended exactly at its reply and serves again.
  void finish(Result<std::string> result, bool keepSocket = false) {
    if (finished()) return;
    settled_ = true;
    if (keepSocket) {
      connections_.withdrawAndKeep(*this, path(), std::move(*socket_));
      socket_.reset();
    } else {
      connections_.withdraw(*this);
    }
    stop();
    Completion done = std::move(done_);
    // Never before the caller's own call has returned: start() may run inside it.
    if (starting_) {
      asio::post(executor_, [done = std::move(done), result = std::move(result)]() mutable {
        done(std::move(result));
      });
      return;
    }
    done(std::move(result));
  }

  std::string name_;
  std::string request_;
  asio::any_io_executor executor_;
  KeptConnections& connections_;
  std::optional<UnixSocket> socket_;
  std::optional<asio::steady_timer> retry_;  // made only for a device whose backlog is full
  std::function<void()> stopCheck_;          // while a fresh connection's daemon is checked
  const bool configuring_;
  const bool headerOnly_;
  Completion done_;  // until the outcome
  bool settled_ = false;
  std::string reply_;
  std::size_t scanned_ = 0;
  UapiHeaderScan headerScan_;
  std::optional<std::string> header_;  // a header query's reply, once its device lines are in
  const char* what_ = "connect to";
  bool reused_ = false;
  bool starting_ = false;
};

void transact(const std::string& name, std::string request, const asio::any_io_executor& executor,
              Completion done) {
  auto transaction =
      std::make_shared<Transaction>(name, std::move(request), executor, std::move(done));
  // Every step runs on the executor: at once when the caller already runs there (a handler on
  // its loop), else through it.
  if (const auto* loop = executor.target<asio::io_context::executor_type>();
      loop && loop->running_in_this_thread()) {
    return transaction->start();
  }
  asio::dispatch(executor, [transaction = std::move(transaction)] { transaction->start(); });
}

template <class T>
T runPrivately(
    const std::function<void(const asio::any_io_executor&, std::function<void(T)>)>& start) {
  asio::io_context io(1);
  std::optional<T> out;
  start(io.get_executor(), [&out](T result) { out = std::move(result); });
  io.run();
  return std::move(*out);
}

// Streamed dumps read into a room of this size, whatever the device's size.
constexpr std::size_t kDumpRoom = 64 * 1024;

int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits for `events` on `fd` until the deadline; false once it has passed.
bool awaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = millisLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, left);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the next call says what is wrong
  }
}

}  // namespace

DumpSession::DumpSession() : state_(std::make_unique<State>()) {}
DumpSession::~DumpSession() = default;

void DumpSession::release() {
  state_->fd.reset();
  state_->room.reset();
  state_->checks.reset();
  state_->kernel = State::Kernel{};
}

namespace {

// A fresh connection whose daemon is of our namespace, as a transaction makes one.
Result<UniqueFd> connectChecked(const std::string& name, const std::string& path,
                                DumpSession::State& session, Clock::time_point deadline) {
  for (;;) {
    auto fd = connectUserspaceSocket(name, path);
    if (fd) {
      if (!session.checks) session.checks = std::make_unique<asio::io_context>(1);
      asio::io_context& io = *session.checks;
      io.restart();
      std::optional<Status> ours;
      auto stop = checkDaemonNetns(fd->get(), name, io.get_executor(),
                                   [&ours](Status st) { ours = std::move(st); });
      io.run_until(deadline);
      if (!ours) {
        stop();
        io.restart();
        io.poll();
        return ioError("connect to", path, ETIMEDOUT);
      }
      if (!*ours) return tl::unexpected(ours->error());
      return fd;
    }
    if (fd.error().code != EAGAIN) return tl::unexpected(fd.error());
    if (millisLeft(deadline) == 0) return ioError("connect to", path, ETIMEDOUT);
    ::usleep(5000);
  }
}

// What one attempt on a connection came to.
enum class Attempt { Done, ClosedUnused };

Result<Attempt> streamOnce(DumpSession::State& session, const std::string& path, bool reused,
                           UapiDumpReader& reader, Clock::time_point deadline) {
  const int fd = session.fd.get();
  const std::string_view request = kUapiGetRequest;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!awaitReady(fd, POLLOUT, deadline)) return ioError("send to", path, ETIMEDOUT);
      continue;
    }
    if (reused && (errno == EPIPE || errno == ECONNRESET)) return Attempt::ClosedUnused;
    return ioError("send to", path, errno);
  }
  char* room = session.room.get();
  std::size_t held = 0;   // bytes of an unfinished line at the start of the room
  std::size_t total = 0;  // of the reply so far
  for (;;) {
    const ssize_t n = ::recv(fd, room + held, kDumpRoom - held, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      if (total > kMaxUapiReplySize) {
        return fail("wireguard: reply from " + path + " exceeds 64 MiB", EMSGSIZE);
      }
      const std::size_t have = held + static_cast<std::size_t>(n);
      const std::size_t used = reader.feed(std::string_view(room, have));
      held = have - used;
      if (reader.finished()) {
        // Only a connection that ended exactly at its reply serves the next dump.
        if (held > 0 || !reader.outcome()) session.fd.reset();
        return Attempt::Done;
      }
      if (used > 0 && held > 0) std::memmove(room, room + used, held);
      continue;
    }
    if (n == 0) {
      if (total == 0 && reused) return Attempt::ClosedUnused;
      reader.finish(std::string_view(room, held));
      session.fd.reset();
      return Attempt::Done;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!awaitReady(fd, POLLIN, deadline)) return ioError("read from", path, ETIMEDOUT);
      continue;
    }
    if (total == 0 && reused && errno == ECONNRESET) return Attempt::ClosedUnused;
    return ioError("read from", path, errno);
  }
}

}  // namespace

Status userspaceStreamDevice(const std::string& name, DumpSession& session,
                             std::chrono::milliseconds budget, DumpVisitor& visitor) {
  const auto timeout =
      std::min(budget, std::chrono::milliseconds(timeoutMs.load(std::memory_order_relaxed)));
  const Clock::time_point deadline = Clock::now() + timeout;
  DumpSession::State& st = session.state();
  const std::string path = socketPath(name);
  if (!st.room) st.room = std::make_unique<char[]>(kDumpRoom);
  if (st.fd && st.path != path) st.fd.reset();
  for (;;) {
    const bool reused = static_cast<bool>(st.fd);
    if (!reused) {
      auto fd = connectChecked(name, path, st, deadline);
      if (!fd) return tl::unexpected(fd.error());
      st.fd = std::move(*fd);
      st.path = path;
    }
    UapiDumpReader reader(visitor);
    auto attempt = streamOnce(st, path, reused, reader, deadline);
    if (!attempt) {
      st.fd.reset();
      return tl::unexpected(attempt.error());
    }
    if (*attempt == Attempt::ClosedUnused) {
      // The device had closed the kept connection (it restarted): once more on a fresh one.
      st.fd.reset();
      continue;
    }
    return reader.outcome();
  }
}

void setUserspaceSocketDir(std::string dir) {
  std::lock_guard lock(socketDirMutex);
  socketDir = std::move(dir);
  socketDirVersion.fetch_add(1, std::memory_order_release);
}

std::string userspaceSocketDir() {
  std::lock_guard lock(socketDirMutex);
  return socketDir;
}

void setUserspaceTimeout(std::chrono::milliseconds timeout) {
  timeoutMs.store(std::max<std::int64_t>(1, timeout.count()), std::memory_order_relaxed);
}

bool userspaceSocketExists(const std::string& name) {
  struct stat st {};
  return ::stat(socketPath(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool userspaceSocketExists(const std::string& name, const asio::any_io_executor& executor) {
  return KeptConnections::of(executor).has(socketPath(name), executor) ||
         userspaceSocketExists(name);
}

void userspaceQueryDeviceAsync(const std::string& name, const asio::any_io_executor& executor,
                               std::function<void(Result<DeviceState>)> done) {
  transact(name, std::string(kUapiGetRequest), executor, Completion{std::move(done), {}, {}});
}

void userspaceConfigureDeviceAsync(const std::string& name, const DeviceSettings& settings,
                                   const asio::any_io_executor& executor,
                                   std::function<void(Status)> done) {
  auto request = buildUapiSetRequest(settings);
  if (!request) {
    asio::post(executor,
               [done = std::move(done), error = request.error()] { done(tl::unexpected(error)); });
    return;
  }
  transact(name, std::move(*request), executor, Completion{{}, std::move(done), {}});
}

Result<DeviceHeader> userspaceQueryDeviceHeader(const std::string& name) {
  return runPrivately<Result<DeviceHeader>>([&](const auto& executor, auto done) {
    transact(name, std::string(kUapiGetRequest), executor, Completion{{}, {}, std::move(done)});
  });
}

Result<DeviceState> userspaceQueryDevice(const std::string& name) {
  return runPrivately<Result<DeviceState>>([&](const auto& executor, auto done) {
    userspaceQueryDeviceAsync(name, executor, std::move(done));
  });
}

Status userspaceConfigureDevice(const std::string& name, const DeviceSettings& settings) {
  return runPrivately<Status>([&](const auto& executor, auto done) {
    userspaceConfigureDeviceAsync(name, settings, executor, std::move(done));
  });
}

}  // namespace wgk
