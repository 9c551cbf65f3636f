#include "device/kernel_loop.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/errno_text.hpp"
#include "common/loop_service.hpp"
#include "device/genl_wire.hpp"
#include "device/netlink_util.hpp"

namespace wgk {

struct KernelLoopCalls::Channel {
  KernelLoopOptions options;
};

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Channel = KernelLoopCalls::Channel;

// The kernel does a request's work inside the send() (and a dump's next part inside the
// receive), in the calling thread, waiting for its locks there: a loop held up by another
// process's long change (removing thousands of peers holds them for seconds) can do nothing
// else meanwhile. So the system calls of all loops note when they go in and out, and while one
// has been in for long, the other loops leave their calls to the client's threads.
std::atomic<int> callsInKernel{0};
std::atomic<Clock::rep> lastKernelMove{0};
constexpr Clock::duration kKernelStalledAfter = std::chrono::milliseconds(20);

class InKernel {
 public:
  InKernel() {
    lastKernelMove.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    callsInKernel.fetch_add(1, std::memory_order_acq_rel);
  }
  ~InKernel() {
    lastKernelMove.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    callsInKernel.fetch_sub(1, std::memory_order_acq_rel);
  }
  InKernel(const InKernel&) = delete;
  InKernel& operator=(const InKernel&) = delete;
};

bool kernelHeldUp() {
  if (callsInKernel.load(std::memory_order_acquire) == 0) return false;
  const Clock::time_point last(Clock::duration(lastKernelMove.load(std::memory_order_relaxed)));
  return Clock::now() - last > kKernelStalledAfter;
}

// One call: its requests go one at a time, each answered in full before the next is sent, so
// the first refusal stops the rest.
class Call {
 public:
  Call(std::string name, Clock::time_point deadline)
      : name_(std::move(name)), deadline_(deadline) {}
  virtual ~Call() = default;

  // The requests, numbered from `seq` on, once the family is known.
  virtual Result<std::vector<NetlinkMessage>> build(std::uint16_t family, std::uint32_t seq) = 0;
  virtual Result<ReplyProgress> parse(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                                      std::uint16_t family) = 0;

  // Once. A result that comes after the deadline (the loop was held up in the kernel) counts
  // as none, as it would have on the client's threads.
  static void finish(std::shared_ptr<Call> call, Status st) {
    if (call->finished_) return;
    call->finished_ = true;
    if (Clock::now() >= call->deadline_) st = netlinkTimedOut(call->name_);
    call->deliver(std::move(st));
  }

  const std::string& name() const { return name_; }
  Clock::time_point deadline() const { return deadline_; }

 protected:
  virtual void deliver(Status st) = 0;

 private:
  std::string name_;
  Clock::time_point deadline_;
  bool finished_ = false;
};

class QueryCall final : public Call {
 public:
  QueryCall(std::string name, Clock::time_point deadline,
            std::function<void(Result<DeviceState>)> done)
      : Call(std::move(name), deadline), done_(std::move(done)) {}

  Result<std::vector<NetlinkMessage>> build(std::uint16_t family, std::uint32_t seq) override {
    auto request = buildGetDeviceRequest(family, name(), seq);
    if (!request) return tl::unexpected(request.error());
    std::vector<NetlinkMessage> out;
    out.push_back(std::move(*request));
    return out;
  }
  Result<ReplyProgress> parse(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                              std::uint16_t family) override {
    if (!reserved_) {
      reserveLikeLastDump(state_);
      reserved_ = true;
    }
    return parseGetDeviceReply(bytes, seq, family, state_);
  }

 private:
  void deliver(Status st) override {
    auto done = std::move(done_);
    if (!st) return done(tl::unexpected(st.error()));
    noteDump(state_);
    done(std::move(state_));
  }

  std::function<void(Result<DeviceState>)> done_;
  DeviceState state_;
  bool reserved_ = false;
};

// Its messages are made at once, while the caller's settings are at hand, and numbered when
// they go: the family and the numbers are the socket's.
class ConfigureCall final : public Call {
 public:
  ConfigureCall(std::string name, const DeviceSettings& settings, Clock::time_point deadline,
                std::function<void(Status)> done)
      : Call(std::move(name), deadline),
        messages_(buildSetDeviceMessages(0, this->name(), settings, 0, kGenlSetBufferSize)),
        done_(std::move(done)) {}

  Result<std::vector<NetlinkMessage>> build(std::uint16_t family, std::uint32_t seq) override {
    if (!messages_) return tl::unexpected(messages_.error());
    for (NetlinkMessage& message : *messages_) {
      auto* header = reinterpret_cast<nlmsghdr*>(message.data());
      header->nlmsg_type = family;
      header->nlmsg_seq = seq++;
    }
    return std::move(*messages_);
  }
  Result<ReplyProgress> parse(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                              std::uint16_t) override {
    return parseAckReply(bytes, seq);
  }

 private:
  void deliver(Status st) override { std::exchange(done_, nullptr)(std::move(st)); }

  Result<std::vector<NetlinkMessage>> messages_;
  std::function<void(Status)> done_;
};

// A socket to the kernel with what it has learnt: the family's number, the next request's.
struct KernelSocket {
  asio::posix::stream_descriptor descriptor;
  std::uint16_t family = 0;
  std::uint32_t seq = 1;  // a fresh socket has a port of its own: no earlier reply can reach it
};

// What a loop keeps for one channel: its socket between calls and the room replies are read
// into. Touched only from the loop's thread.
struct LoopSlot {
  asio::io_context& loop;
  std::shared_ptr<const Channel> channel;
  std::unique_ptr<KernelSocket> idle;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kGenlReceiveBufferSize);
  bool closed = false;  // the loop is ending
};

Result<std::unique_ptr<KernelSocket>> openSocket(LoopSlot& slot) {
  auto fd = slot.channel->options.open();
  if (!fd) return tl::unexpected(fd.error());
  auto socket =
      std::make_unique<KernelSocket>(KernelSocket{asio::posix::stream_descriptor(slot.loop)});
  boost::system::error_code ec;
  socket->descriptor.assign(fd->get(), ec);
  if (ec) return errnoError(ec.value());
  fd->release();
  return socket;
}

// One call on its way: it takes the loop's socket, and gives it back when it ends with the
// kernel's last word read. A call the kernel does not answer at once (it has nearly always
// answered inside send()) waits through the reactor and keeps the socket meanwhile, so that
// the loop's next call, on a socket of its own, never waits behind it.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<LoopSlot> slot, std::shared_ptr<Call> call)
      : slot_(std::move(slot)), call_(std::move(call)) {}

  void start() {
    if (Clock::now() >= call_->deadline()) return finish(netlinkTimedOut(call_->name()), true);
    if (slot_->idle) {
      socket_ = std::move(slot_->idle);
    } else {
      auto opened = openSocket(*slot_);
      if (!opened) return finish(tl::unexpected(opened.error()), true);
      socket_ = std::move(*opened);
    }
    if (socket_->family == 0) {
      resolving_ = true;
      messages_.push_back(buildGetFamilyRequest(socket_->seq++));
    } else if (Status st = build(); !st) {
      return finish(st, true);
    }
    sendNext();
  }

 private:
  Status build() {
    auto messages = call_->build(socket_->family, socket_->seq);
    if (!messages) return tl::unexpected(messages.error());
    socket_->seq += static_cast<std::uint32_t>(messages->size());
    messages_ = std::move(*messages);
    next_ = 0;
    return ok();
  }

  std::uint32_t seq() const {
    return reinterpret_cast<const nlmsghdr*>(messages_[next_].data())->nlmsg_seq;
  }

  void sendNext() {
    const NetlinkMessage& message = messages_[next_];
    Status sent = [&] {
      InKernel inKernel;
      return sendToConnectedKernel(socket_->descriptor.native_handle(), message);
    }();
    if (!sent) return finish(std::move(sent), false);
    receive();
  }

  // Readiness is edge-triggered: it is waited for only after a read found nothing.
  void receive() {
    std::vector<std::uint8_t>& buffer = slot_->buffer;
    for (;;) {
      Result<std::size_t> n = [&] {
        InKernel inKernel;
        return receiveFromKernel(socket_->descriptor.native_handle(), buffer);
      }();
      if (!n) {
        if (n.error().code == EAGAIN || n.error().code == EWOULDBLOCK) return wait();
        return finish(tl::unexpected(n.error()), false);
      }
      std::span<const std::uint8_t> bytes(buffer.data(), *n);
      auto progress = resolving_ ? parseGetFamilyReply(bytes, seq(), resolved_)
                                 : call_->parse(bytes, seq(), socket_->family);
      if (!progress) {
        // A reply given up part way would go on (a dump in the kernel holds the socket's one
        // dump); one that ended with the kernel's own error is done with.
        const bool ended = holdsFinalMessage(bytes, seq());
        Error error = progress.error();
        if (resolving_) error = familyLookupError(std::move(error));
        return finish(tl::unexpected(std::move(error)), ended);
      }
      if (*progress == ReplyProgress::Done) return answered();
    }
  }

  void answered() {
    if (resolving_) {
      resolving_ = false;
      socket_->family = *resolved_;
      if (Status st = build(); !st) return finish(st, true);
      return sendNext();
    }
    if (++next_ < messages_.size()) return sendNext();
    finish(ok(), true);
  }

  void wait() {
    if (!timer_) {
      timer_.emplace(slot_->loop);
      timer_->expires_at(call_->deadline());
      timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->done_) return;
        // What the kernel still sends belongs to a call no one waits for: it goes with the
        // socket.
        self->finish(netlinkTimedOut(self->call_->name()), false);
      });
    }
    socket_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [self = shared_from_this()](boost::system::error_code ec) {
                                     if (ec || self->done_) return;
                                     self->receive();
                                   });
  }

  // `clean`: the kernel has said its last word on the socket, which can serve again.
  void finish(Status st, bool clean) {
    if (done_) return;
    done_ = true;
    if (timer_) timer_->cancel();
    if (socket_) {
      if (clean && !slot_->idle && !slot_->closed) {
        slot_->idle = std::move(socket_);
      } else {
        boost::system::error_code ignored;
        socket_->descriptor.close(ignored);
        socket_.reset();
      }
    }
    // At once, as asio::dispatch would: a post would cost the loop a look at its reactor before
    // the completion ran (an epoll_wait per change).
    Call::finish(std::move(call_), std::move(st));
  }

  std::shared_ptr<LoopSlot> slot_;
  std::shared_ptr<Call> call_;
  std::unique_ptr<KernelSocket> socket_;
  std::optional<asio::steady_timer> timer_;  // only for a reply that was not there at once
  std::vector<NetlinkMessage> messages_;
  std::size_t next_ = 0;
  bool resolving_ = false;
  std::optional<std::uint16_t> resolved_;
  bool done_ = false;
};

// The slots of one loop, one per channel (the system's, or a test's).
class LoopSockets : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopSockets(asio::execution_context& context) : service(context) {}

  static LoopSockets& of(asio::io_context& loop) { return CachedService<LoopSockets>::of(loop); }
  ~LoopSockets() override { CachedService<LoopSockets>::serviceGone(); }

  const std::shared_ptr<LoopSlot>& slotFor(asio::io_context& loop,
                                           const std::shared_ptr<const Channel>& channel) {
    for (const auto& slot : slots_) {
      if (slot->channel == channel) return slot;
    }
    return slots_.emplace_back(std::make_shared<LoopSlot>(LoopSlot{loop, channel, nullptr}));
  }

 private:
  // Before any of the loop's services is destroyed, while closing a descriptor is still safe.
  // Exchanges still waiting hold their sockets in handlers the loop destroys.
  void shutdown() override {
    for (const auto& slot : slots_) {
      slot->closed = true;
      slot->idle.reset();
    }
    slots_.clear();
  }

  std::vector<std::shared_ptr<LoopSlot>> slots_;
};

asio::io_context& loopOf(const asio::any_io_executor& executor) {
  return executor.target<asio::io_context::executor_type>()->context();
}

void submit(const std::shared_ptr<const Channel>& channel, const asio::any_io_executor& executor,
            std::shared_ptr<Call> call) {
  asio::io_context& loop = loopOf(executor);
  // Every step runs on the loop: at once when the caller already runs there, else through it.
  if (loop.get_executor().running_in_this_thread()) {
    return std::make_shared<Exchange>(LoopSockets::of(loop).slotFor(loop, channel), std::move(call))
        ->start();
  }
  asio::dispatch(executor, [&loop, channel, call = std::move(call)]() mutable {
    std::make_shared<Exchange>(LoopSockets::of(loop).slotFor(loop, channel), std::move(call))
        ->start();
  });
}

}  // namespace

tl::unexpected<Error> netlinkTimedOut(const std::string& name) {
  return fail("wireguard device " + name + ": netlink call timed out", ETIMEDOUT);
}

Result<UniqueFd> openKernelLoopSocket() {
  auto fd = openNetlinkSocket(NETLINK_GENERIC, NetlinkIo::NonBlocking);
  if (!fd) return fd;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errnoError(errno);
  }
  return fd;
}

KernelLoopCalls::KernelLoopCalls(KernelLoopOptions options)
    : channel_(std::make_shared<const Channel>(Channel{std::move(options)})) {}

bool KernelLoopCalls::runsOn(const asio::any_io_executor& executor) {
  return executor.target<asio::io_context::executor_type>() != nullptr && !kernelHeldUp();
}

void KernelLoopCalls::query(const std::string& name, const asio::any_io_executor& executor,
                            std::function<void(Result<DeviceState>)> done) const {
  submit(channel_, executor,
         std::make_shared<QueryCall>(name, Clock::now() + channel_->options.deadline,
                                     std::move(done)));
}

void KernelLoopCalls::configure(const std::string& name, const DeviceSettings& settings,
                                const asio::any_io_executor& executor,
                                std::function<void(Status)> done) const {
  submit(channel_, executor,
         std::make_shared<ConfigureCall>(name, settings, Clock::now() + channel_->options.deadline,
                                         std::move(done)));
}

}  // namespace wgk
