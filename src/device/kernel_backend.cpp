#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/errno_text.hpp"
#include "device/backends.hpp"
#include "device/dump_session.hpp"
#include "device/genl_wire.hpp"
#include "device/kernel_loop.hpp"
#include "device/netlink_util.hpp"

namespace wgk {
namespace {

// Each operation but a streamed dump (whose session keeps a socket for one thread) opens its own
// socket: the kernel's replies then never interleave between threads, no lock is held across a
// round trip, and the cost (socket and bind) is small next to the kernel's own work.
struct Socket {
  UniqueFd nl;
  std::uint32_t seq = 1;  // the socket is fresh, so its own numbering cannot collide
  std::vector<std::uint8_t>& receiveBuffer = keptBuffer();

  // The room replies are read into, made once per thread rather than per call.
  static std::vector<std::uint8_t>& keptBuffer() {
    thread_local std::vector<std::uint8_t> buffer(kGenlReceiveBufferSize);
    return buffer;
  }
};

Result<Socket> openSocket() {
  auto nl = openNetlinkSocket(NETLINK_GENERIC);
  if (!nl) return tl::unexpected(nl.error());
  Socket socket;
  socket.nl = std::move(*nl);
  return socket;
}

template <class Parse>
Status roundTrip(Socket& socket, const NetlinkMessage& request, Parse parse) {
  return netlinkRoundTrip(socket.nl.get(), request, socket.receiveBuffer, parse);
}

// 0 until resolved. Only success is kept: creating a wireguard link loads the module, so a
// family missing now may be there on the next call.
std::atomic<std::uint16_t> cachedFamilyId{0};

Result<std::uint16_t> familyId(Socket& socket) {
  if (std::uint16_t id = cachedFamilyId.load(std::memory_order_relaxed)) return id;
  const std::uint32_t seq = socket.seq++;
  std::optional<std::uint16_t> id;
  // The reply comes before the ACK, and both must be read: an ACK left on the socket would be
  // taken for the end of the next request's reply.
  Status st = roundTrip(socket, buildGetFamilyRequest(seq), [&](std::span<const std::uint8_t> b) {
    return parseGetFamilyReply(b, seq, id);
  });
  if (!st) return tl::unexpected(familyLookupError(st.error()));
  cachedFamilyId.store(*id, std::memory_order_relaxed);
  return *id;
}

}  // namespace

// A device's peers come by the thousand and change little from one dump to the next: room for
// as many as the thread's last dump had spares growing the list step by step.
namespace {
thread_local std::size_t lastDumpPeers = 0;
}
void reserveLikeLastDump(DeviceState& state) {
  state.Peers.reserve(lastDumpPeers);
}
void noteDump(const DeviceState& state) {
  lastDumpPeers = state.Peers.size();
}

// One WG_CMD_GET_DEVICE on a socket of its own, its reply datagrams handed to `parse` with the
// request's sequence number and the family.
template <class Parse>
Status getDevice(const std::string& name, Parse parse) {
  auto socket = openSocket();
  if (!socket) return tl::unexpected(socket.error());
  auto family = familyId(*socket);
  if (!family) return tl::unexpected(family.error());
  const std::uint32_t seq = socket->seq++;
  auto request = buildGetDeviceRequest(*family, name, seq);
  if (!request) return tl::unexpected(request.error());
  return roundTrip(*socket, *request,
                   [&](std::span<const std::uint8_t> bytes) { return parse(bytes, seq, *family); });
}

Result<DeviceHeader> kernelQueryDeviceHeader(const std::string& name) {
  std::optional<DeviceHeader> header;
  Status st = getDevice(
      name, [&](std::span<const std::uint8_t> bytes, std::uint32_t seq, std::uint16_t family) {
        return parseGetDeviceHeaderReply(bytes, seq, family, header);
      });
  if (!st) return tl::unexpected(st.error());
  // The socket closed with getDevice, and with it the dump of the peers the kernel had yet to send.
  return std::move(*header);
}

Result<DeviceState> kernelQueryDevice(const std::string& name) {
  DeviceState state;
  reserveLikeLastDump(state);
  Status st = getDevice(
      name, [&](std::span<const std::uint8_t> bytes, std::uint32_t seq, std::uint16_t family) {
        return parseGetDeviceReply(bytes, seq, family, state);
      });
  if (!st) return tl::unexpected(st.error());
  noteDump(state);
  return state;
}

Status kernelConfigureDevice(const std::string& name, const DeviceSettings& settings) {
  auto socket = openSocket();
  if (!socket) return tl::unexpected(socket.error());
  auto family = familyId(*socket);
  if (!family) return tl::unexpected(family.error());
  auto messages = buildSetDeviceMessages(*family, name, settings, socket->seq, kGenlSetBufferSize);
  if (!messages) return tl::unexpected(messages.error());
  // One at a time, each acknowledged, so the first refusal stops the rest.
  for (const NetlinkMessage& message : *messages) {
    const std::uint32_t seq = socket->seq++;
    Status st = roundTrip(*socket, message, [&](std::span<const std::uint8_t> bytes) {
      return parseAckReply(bytes, seq);
    });
    if (!st) return st;
  }
  return ok();
}

namespace {

using Clock = std::chrono::steady_clock;

// What a streamed request came to: its own answer, or the deadline.
enum class Waited { Answered, TimedOut };

// netlinkRoundTrip with a deadline on the whole reply rather than on each datagram, on a
// session's socket: connected to the kernel, and non-blocking, so that every wait is one for the
// deadline.
template <class Parse>
Result<Waited> roundTripBy(int fd, std::span<const std::uint8_t> request,
                           std::vector<std::uint8_t>& room, Clock::time_point deadline,
                           Parse parse) {
  if (Status st = sendToConnectedKernel(fd, request); !st) return tl::unexpected(st.error());
  for (;;) {
    auto n = receiveFromKernel(fd, room);
    if (!n) {
      if (n.error().code != EAGAIN && n.error().code != EWOULDBLOCK) {
        return tl::unexpected(n.error());
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Waited::TimedOut;
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (rc < 0 && errno != EINTR) return errnoError(errno);
      continue;  // the receive says what came
    }
    auto progress = parse(std::span<const std::uint8_t>(room.data(), *n));
    if (!progress) return tl::unexpected(progress.error());
    if (*progress == ReplyProgress::Done) return Waited::Answered;
    // The kernel writes the next part of a dump inside the receive that empties the socket, so
    // a long dump need never wait in poll: the time is looked at between datagrams too.
    if (Clock::now() >= deadline) return Waited::TimedOut;
  }
}

// One dump on the session's socket, opened and its family resolved first when it has none. The
// errors are kernelQueryDevice's, step for step.
Result<Waited> streamOnSession(const std::string& name, DumpSession::State::Kernel& k,
                               Clock::time_point deadline, DumpVisitor& visitor,
                               const std::function<Result<UniqueFd>()>& open) {
  if (k.room.size() != kGenlReceiveBufferSize) k.room.assign(kGenlReceiveBufferSize, 0);
  if (!k.nl) {
    auto nl = open();
    if (!nl) return tl::unexpected(nl.error());
    k.nl = std::move(*nl);
    k.family = 0;
    k.seq = 1;
  }
  if (k.family == 0) {
    // Resolved on the socket itself rather than taken from the cache the other calls share, so
    // that a socket and its family always come from the same kernel; once per socket.
    const std::uint32_t seq = k.seq++;
    std::optional<std::uint16_t> id;
    auto waited = roundTripBy(
        k.nl.get(), buildGetFamilyRequest(seq), k.room, deadline,
        [&](std::span<const std::uint8_t> b) { return parseGetFamilyReply(b, seq, id); });
    if (!waited) return tl::unexpected(familyLookupError(waited.error()));
    if (*waited == Waited::TimedOut) return Waited::TimedOut;
    k.family = *id;
  }
  const std::uint32_t seq = k.seq++;
  auto request = buildGetDeviceRequest(k.family, name, seq);
  if (!request) return tl::unexpected(request.error());
  GetDeviceDumpReader reader(visitor, k.peer);
  return roundTripBy(k.nl.get(), *request, k.room, deadline, [&](std::span<const std::uint8_t> b) {
    return reader.feed(b, seq, k.family);
  });
}

}  // namespace

Status kernelStreamDevice(const std::string& name, DumpSession& session,
                          std::chrono::milliseconds budget, DumpVisitor& visitor,
                          const std::function<Result<UniqueFd>()>& open) {
  const auto timeout = std::min<Clock::duration>(budget, kNetlinkReplyTimeout);
  DumpSession::State::Kernel& k = session.state().kernel;
  auto waited = streamOnSession(name, k, Clock::now() + timeout, visitor, open);
  if (waited && *waited == Waited::Answered) return ok();
  // What the kernel has yet to send of this reply must never be read as the next one's.
  k.nl.reset();
  if (!waited) return tl::unexpected(waited.error());
  return netlinkTimedOut(name);
}

Status kernelStreamDevice(const std::string& name, DumpSession& session,
                          std::chrono::milliseconds budget, DumpVisitor& visitor) {
  return kernelStreamDevice(name, session, budget, visitor, openKernelLoopSocket);
}

}  // namespace wgk
