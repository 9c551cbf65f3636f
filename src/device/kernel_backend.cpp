#include <linux/netlink.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/errno_text.hpp"
#include "device/backends.hpp"
#include "device/genl_wire.hpp"
#include "device/netlink_util.hpp"

namespace wgk {
namespace {

// Each operation opens its own socket: the kernel's replies then never interleave between
// threads, no lock is held across a round trip, and the cost (socket and bind) is small next to
// the kernel's own work.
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
  if (!st) {
    if (st.error().code == ENOENT) {
      return fail("wireguard generic netlink family unavailable", EOPNOTSUPP);
    }
    return tl::unexpected(st.error());
  }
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

}  // namespace wgk
