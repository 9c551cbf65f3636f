// Datagrams from the kernel's generic netlink socket, read as replies to each request the
// wireguard backend sends. The sequence number is the first message's, so that most messages
// count as this request's.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "device/genl_wire.hpp"
#include "fuzz_check.hpp"

using namespace wgk;
using namespace wgk::fuzz;

namespace {

constexpr std::uint16_t kFamily = 0x1b;

void checkOutcome(const Result<ReplyProgress>& r) {
  if (!r) FUZZ_CHECK(r.error().code > 0 && !r.error().text.empty(), r.error().text);
}

// The datagram as its messages, each one a datagram of its own, and what is left over.
std::vector<std::vector<std::uint8_t>> splitMessages(std::span<const std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t pos = 0;
  while (bytes.size() - pos >= sizeof(nlmsghdr)) {
    std::uint32_t len;
    std::memcpy(&len, bytes.data() + pos, sizeof len);
    if (len < sizeof(nlmsghdr) || len > bytes.size() - pos) break;
    out.emplace_back(bytes.begin() + pos, bytes.begin() + pos + len);
    pos += NLMSG_ALIGN(len);
    if (pos > bytes.size()) return out;
  }
  if (pos < bytes.size()) out.emplace_back(bytes.begin() + pos, bytes.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Messages are read in place, so they need the alignment a receive buffer has.
  const std::vector<std::uint8_t> datagram(data, data + size);
  std::uint32_t seq = 1;
  if (size >= 12) std::memcpy(&seq, datagram.data() + 8, sizeof seq);

  checkOutcome(parseAckReply(datagram, seq));

  std::optional<std::uint16_t> familyId;
  auto family = parseGetFamilyReply(datagram, seq, familyId);
  checkOutcome(family);
  if (family && *family == ReplyProgress::Done) FUZZ_CHECK(familyId, "done without a family id");

  DeviceState state;
  auto device = parseGetDeviceReply(datagram, seq, kFamily, state);
  checkOutcome(device);

  std::optional<DeviceHeader> header;
  auto first = parseGetDeviceHeaderReply(datagram, seq, kFamily, header);
  checkOutcome(first);
  if (first && *first == ReplyProgress::Done) FUZZ_CHECK(header, "done without a header");

  // The same messages spread over datagrams, one each, read the same.
  DeviceState pieces;
  Result<ReplyProgress> last = ReplyProgress::Pending;
  for (const auto& piece : splitMessages(datagram)) {
    last = parseGetDeviceReply(piece, seq, kFamily, pieces);
    if (!last || *last == ReplyProgress::Done) break;
  }
  FUZZ_CHECK(last.has_value() == device.has_value(), "pieces and whole disagree");
  if (device) {
    FUZZ_CHECK(*last == *device, "pieces and whole disagree on progress");
    FUZZ_CHECK(pieces.Peers.size() == state.Peers.size(), "pieces and whole disagree on peers");
    for (std::size_t i = 0; i < state.Peers.size(); ++i) {
      FUZZ_CHECK(pieces.Peers[i].PublicKey == state.Peers[i].PublicKey &&
                     pieces.Peers[i].RxBytes == state.Peers[i].RxBytes &&
                     pieces.Peers[i].TxBytes == state.Peers[i].TxBytes,
                 "peer differs");
    }
  } else {
    FUZZ_CHECK(last.error().text == device.error().text, last.error().text);
  }
  return 0;
}
