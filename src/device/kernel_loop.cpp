#include "device/kernel_loop.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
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
    return parseGetDeviceReply(bytes, seq, family, state_);
  }

 private:
  void deliver(Status st) override {
    auto done = std::move(done_);
    if (!st) return done(tl::unexpected(st.error()));
    done(std::move(state_));
  }

  std::function<void(Result<DeviceState>)> done_;
  DeviceState state_;
};

class ConfigureCall final : public Call {
 public:
  ConfigureCall(std::string name, DeviceSettings settings, Clock::time_point deadline,
                std::function<void(Status)> done)
      : Call(std::move(name), deadline), settings_(std::move(settings)), done_(std::move(done)) {}

  Result<std::vector<NetlinkMessage>> build(std::uint16_t family, std::uint32_t seq) override {
    return buildSetDeviceMessages(family, name(), settings_, seq, kGenlSetBufferSize);
  }
  Result<ReplyProgress> parse(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                              std::uint16_t) override {
    return parseAckReply(bytes, seq);
  }

 private:
  void deliver(Status st) override { std::exchange(done_, nullptr)(std::move(st)); }

  DeviceSettings settings_;
  std::function<void(Status)> done_;
};

// A loop's socket and the calls waiting for it, touched only from the loop's thread.
class LoopSocket : public std::enable_shared_from_this<LoopSocket> {
 public:
  LoopSocket(asio::io_context& loop, std::shared_ptr<const Channel> channel)
      : loop_(loop), channel_(std::move(channel)) {}

  void submit(std::shared_ptr<Call> call) {
    if (current_) {
      waiting_.push_back(std::move(call));
      return;
    }
    run(std::move(call));
  }

  // The loop ends: nothing more completes, the socket closes before the reactor goes.
  void shutdown() {
    waiting_.clear();
    current_.reset();
    timer_.reset();
    close();
  }

 private:
  void run(std::shared_ptr<Call> call) {
    current_ = std::move(call);
    if (Clock::now() >= current_->deadline()) {
      return finish(netlinkTimedOut(current_->name()));
    }
    if (Status st = open(); !st) return finish(st);
    messages_.clear();
    next_ = 0;
    if (family_ == 0) {
      resolving_ = true;
      messages_.push_back(buildGetFamilyRequest(seq_));
      seq_ += 1;
    } else if (Status st = build(); !st) {
      return finish(st);
    }
    sendNext();
  }

  Status open() {
    if (descriptor_) return ok();
    auto fd = channel_->options.open();
    if (!fd) return tl::unexpected(fd.error());
    boost::system::error_code ec;
    descriptor_.emplace(loop_);
    descriptor_->assign(fd->get(), ec);
    if (ec) {
      descriptor_.reset();
      return errnoError(ec.value());
    }
    fd->release();
    family_ = 0;
    seq_ = 1;  // a fresh socket has a port of its own: no earlier reply can reach it
    if (buffer_.empty()) buffer_.resize(kGenlReceiveBufferSize);
    return ok();
  }

  void close() {
    boost::system::error_code ignored;
    if (descriptor_) descriptor_->close(ignored);
    descriptor_.reset();
  }

  Status build() {
    auto messages = current_->build(family_, seq_);
    if (!messages) return tl::unexpected(messages.error());
    seq_ += static_cast<std::uint32_t>(messages->size());
    messages_ = std::move(*messages);
    return ok();
  }

  std::uint32_t seqOf(const NetlinkMessage& message) const {
    return reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_seq;
  }

  void sendNext() {
    const NetlinkMessage& message = messages_[next_];
    ssize_t sent;
    do {
      sent = ::send(descriptor_->native_handle(), message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int errnum = errno;
      close();
      return finish(errnoError(errnum));
    }
    if (static_cast<std::size_t>(sent) != message.size()) return finish(errnoError(EMSGSIZE));
    receive();
  }

  // The kernel has nearly always answered by the time send() returns; a reply still to come is
  // waited for through the reactor, whose readiness is edge-triggered: it is asked for only
  // after a read found nothing.
  void receive() {
    const std::uint32_t seq = seqOf(messages_[next_]);
    for (;;) {
      auto n = receiveFromKernel(descriptor_->native_handle(), buffer_);
      if (!n) {
        if (n.error().code == EAGAIN || n.error().code == EWOULDBLOCK) return wait();
        close();
        return finish(tl::unexpected(n.error()));
      }
      std::span<const std::uint8_t> bytes(buffer_.data(), *n);
      auto progress = resolving_ ? parseGetFamilyReply(bytes, seq, resolved_)
                                 : current_->parse(bytes, seq, family_);
      if (!progress) {
        // A reply given up part way would go on (a dump in the kernel holds the socket's one
        // dump); one that ended with the kernel's own error is done with.
        if (!holdsFinalMessage(bytes, seq)) close();
        if (resolving_ && progress.error().code == ENOENT) {
          return finish(fail("wireguard generic netlink family unavailable", EOPNOTSUPP));
        }
        return finish(tl::unexpected(progress.error()));
      }
      if (*progress == ReplyProgress::Done) return answered();
    }
  }

  void answered() {
    if (resolving_) {
      resolving_ = false;
      family_ = *resolved_;
      resolved_.reset();
      if (Status st = build(); !st) return finish(st);
      next_ = 0;
      return sendNext();
    }
    if (++next_ < messages_.size()) return sendNext();
    finish(ok());
  }

  void wait() {
    if (!timer_) timer_.emplace(loop_);
    timer_->expires_at(current_->deadline());
    timer_->async_wait([self = shared_from_this(), call = current_](boost::system::error_code ec) {
      if (ec || self->current_ != call) return;
      // What the kernel still sends belongs to a call no one waits for: it goes with the socket.
      self->close();
      self->finish(netlinkTimedOut(call->name()));
    });
    descriptor_->async_wait(
        asio::posix::descriptor_base::wait_read,
        [self = shared_from_this(), call = current_](boost::system::error_code ec) {
          if (ec || self->current_ != call) return;
          self->timer_->cancel();
          self->receive();
        });
  }

  void finish(Status st) {
    std::shared_ptr<Call> call = std::move(current_);
    if (resolving_) {
      resolving_ = false;
      resolved_.reset();
    }
    // Replies left behind by a call that ended early carry its numbers, which later calls skip.
    // At once, as asio::dispatch would: a post would cost the loop a look at its reactor before
    // the completion ran (an epoll_wait per change).
    Call::finish(std::move(call), std::move(st));
    // The next call starts after this one's completion, which may itself have started one.
    while (!current_ && !waiting_.empty()) {
      std::shared_ptr<Call> next = std::move(waiting_.front());
      waiting_.pop_front();
      run(std::move(next));
    }
  }

  asio::io_context& loop_;
  std::shared_ptr<const Channel> channel_;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  std::optional<asio::steady_timer> timer_;  // made the first time a reply is waited for
  std::vector<std::uint8_t> buffer_;
  std::uint32_t seq_ = 1;
  std::uint16_t family_ = 0;
  bool resolving_ = false;
  std::optional<std::uint16_t> resolved_;
  std::shared_ptr<Call> current_;
  std::deque<std::shared_ptr<Call>> waiting_;
  std::vector<NetlinkMessage> messages_;
  std::size_t next_ = 0;
};

// The sockets of one loop, one per channel (the system's, or a test's).
class LoopSockets : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopSockets(asio::execution_context& context) : service(context) {}

  static LoopSockets& of(asio::io_context& loop) { return asio::use_service<LoopSockets>(loop); }

  LoopSocket& socketFor(asio::io_context& loop, const std::shared_ptr<const Channel>& channel) {
    for (auto& [c, socket] : sockets_) {
      if (c == channel.get()) return *socket;
    }
    return *sockets_.emplace_back(channel.get(), std::make_shared<LoopSocket>(loop, channel))
                .second;
  }

 private:
  // Before any of the loop's services is destroyed, while closing a descriptor is still safe.
  void shutdown() override {
    for (auto& [c, socket] : sockets_) socket->shutdown();
    sockets_.clear();
  }

  std::vector<std::pair<const Channel*, std::shared_ptr<LoopSocket>>> sockets_;
};

asio::io_context& loopOf(const asio::any_io_executor& executor) {
  return executor.target<asio::io_context::executor_type>()->context();
}

void submit(const std::shared_ptr<const Channel>& channel, const asio::any_io_executor& executor,
            std::shared_ptr<Call> call) {
  asio::io_context& loop = loopOf(executor);
  // Every step runs on the loop: at once when the caller already runs there, else through it.
  asio::dispatch(executor, [&loop, channel, call = std::move(call)]() mutable {
    LoopSockets::of(loop).socketFor(loop, channel).submit(std::move(call));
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
  return executor.target<asio::io_context::executor_type>() != nullptr;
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
