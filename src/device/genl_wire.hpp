#pragma once

// Generic netlink messages of the kernel's "wireguard" family, built and parsed over plain byte
// buffers so that they can be tested without a socket or the module.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "device/client.hpp"
#include "device/netlink_util.hpp"

namespace wgk {

using NetlinkMessage = std::vector<std::uint8_t>;

// Size of one configure message. The kernel takes far larger ones, but 8 KiB keeps each step
// of a big change short, and an error reply echoes the request, which must fit the receive
// buffer below.
inline constexpr std::size_t kGenlSetBufferSize = 8192;

// The kernel fills dump messages up to the reader's buffer, capped at 32 KiB; a smaller buffer
// would truncate them.
inline constexpr std::size_t kGenlReceiveBufferSize = 32768;

// CTRL_CMD_GETFAMILY for "wireguard", acknowledged.
NetlinkMessage buildGetFamilyRequest(std::uint32_t seq);

// WG_CMD_GET_DEVICE as a dump, naming the device by WGDEVICE_A_IFNAME.
Result<NetlinkMessage> buildGetDeviceRequest(std::uint16_t familyId, const std::string& ifname,
                                             std::uint32_t seq);

// WG_CMD_SET_DEVICE, split into as many acknowledged messages of at most `bufferSize` bytes as
// the settings need; message i has sequence number seq + i. A peer whose networks do not fit
// continues in the next message under its key again, without any replace flag, so the parts add
// up. The whole settings are checked before anything is built, so a bad network cannot leave
// half a change applied.
Result<std::vector<NetlinkMessage>> buildSetDeviceMessages(std::uint16_t familyId,
                                                           const std::string& ifname,
                                                           const DeviceSettings& settings,
                                                           std::uint32_t seq,
                                                           std::size_t bufferSize);

// The parsers below take one received datagram at a time. Messages with another sequence
// number (a late reply to an earlier request on the socket) are skipped. A kernel error comes
// back with its errno in Error::code and the errno's lower-case text.

// Reply to a request sent with NLM_F_ACK.
Result<ReplyProgress> parseAckReply(std::span<const std::uint8_t> bytes, std::uint32_t seq);

// Reply to buildGetFamilyRequest: the family id, then the ACK.
Result<ReplyProgress> parseGetFamilyReply(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                                          std::optional<std::uint16_t>& familyId);
// What a failed family lookup says: the kernel's "no such family" (ENOENT) means it has no
// WireGuard module; any other error is its own.
Error familyLookupError(Error error);

// Reply to buildGetDeviceRequest, appending peers to `state` in device order. A peer split
// across messages (its key repeated at the start of the next one) is merged.
Result<ReplyProgress> parseGetDeviceReply(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                                          std::uint16_t familyId, DeviceState& state);

// The same reply handed to `visitor` as it is read, one datagram at a time: the device's own
// attributes once, before its first peer (at the dump's end when it has none), and each peer once
// its last part is in, which only the next peer's key or the dump's end tells. Every peer is read
// into `room`, its vectors cleared and their capacity kept, so a dump costs no allocation per
// peer. After an error what the visitor was given is to be dropped.
class GetDeviceDumpReader {
 public:
  GetDeviceDumpReader(DumpVisitor& visitor, PeerState& room);

  Result<ReplyProgress> feed(std::span<const std::uint8_t> bytes, std::uint32_t seq,
                             std::uint16_t familyId);

 private:
  struct Sink;

  void handHeld();  // the header if not yet handed, then the peer held, if any

  DumpVisitor& visitor_;
  PeerState& peer_;
  DeviceHeader header_ = {};
  bool headerHanded_ = false;
  bool holding_ = false;  // peer_ has a peer whose later parts may yet come
};

// Room in `state` for as many peers as the calling thread's last dump had, and the note of that
// number for the next one.
void reserveLikeLastDump(DeviceState& state);
void noteDump(const DeviceState& state);

// The device's own attributes from the first message of the reply to buildGetDeviceRequest:
// Done once it is read, though the dump goes on (the caller ends it by closing the socket).
Result<ReplyProgress> parseGetDeviceHeaderReply(std::span<const std::uint8_t> bytes,
                                                std::uint32_t seq, std::uint16_t familyId,
                                                std::optional<DeviceHeader>& header);

}  // namespace wgk
