// The kernel's streamed dump: its reader against recorded-looking reply datagrams, and the call
// against a fake kernel at the far end of a socketpair that a thread of the test's own answers.

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/backends.hpp"
#include "device/client.hpp"
#include "device/genl_wire.hpp"
#include "fake_kernel.hpp"
#include "netlink_bytes.hpp"

namespace wgk {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kFamily = 0x1c;
constexpr std::uint32_t kSeq = 7;

using namespace netlink_bytes;

WireGuardKey keyOf(int n) {
  WireGuardKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = std::uint8_t(n * 31 + i);
  return key;
}

// Networks 10.n.first.0/24 on: distinct per peer and part, so a part handed twice or lost shows.
Bytes networks(int n, int first, int count) {
  Bytes ips;
  for (int i = first; i < first + count; ++i) {
    ips = cat(
        {ips, nest(0, cat({attr(WGALLOWEDIP_A_FAMILY, u16(AF_INET)),
                           attr(WGALLOWEDIP_A_IPADDR, {10, std::uint8_t(n), std::uint8_t(i), 0}),
                           attr(WGALLOWEDIP_A_CIDR_MASK, {24})}))});
  }
  return nest(WGPEER_A_ALLOWEDIPS, ips);
}
// A peer's first part: its counters (rx n, tx 2n) and networks [0, count).
Bytes peer(int n, int count) {
  return nest(0, cat({attr(WGPEER_A_PUBLIC_KEY, keyBytes(keyOf(n))),
                      attr(WGPEER_A_RX_BYTES, u64(std::uint64_t(n))),
                      attr(WGPEER_A_TX_BYTES, u64(std::uint64_t(2 * n))),
                      attr(WGPEER_A_LAST_HANDSHAKE_TIME, Bytes(16, 0)), networks(n, 0, count)}));
}
// A later part, as the kernel writes one: the key again and networks [first, first + count).
Bytes more(int n, int first, int count) {
  return nest(0, cat({attr(WGPEER_A_PUBLIC_KEY, keyBytes(keyOf(n))), networks(n, first, count)}));
}
// A dump message; the first carries the device's own attributes before its peers.
Bytes dump(std::uint32_t seq, const Bytes& peers, bool first = false) {
  Bytes device = first ? cat({attr(WGDEVICE_A_LISTEN_PORT, u16(51820)),
                              attr(WGDEVICE_A_PRIVATE_KEY, keyBytes(keyOf(200))),
                              attr(WGDEVICE_A_PUBLIC_KEY, keyBytes(keyOf(201)))})
                       : Bytes{};
  return genl(kFamily, NLM_F_MULTI, seq, WG_CMD_GET_DEVICE,
              cat({device, attr(WGDEVICE_A_IFINDEX, {7, 0, 0, 0}),
                   peers.empty() ? Bytes{} : nest(WGDEVICE_A_PEERS, peers)}));
}

// Every call the visitor had, as text: "device PORT" and "peer N RX TX net,net,...".
struct Recorder final : DumpVisitor {
  std::vector<std::string> calls;

  void device(const DeviceHeader& header) override {
    calls.push_back("device " + (header.ListenPort ? std::to_string(*header.ListenPort) : "-") +
                    (header.PrivateKey == keyOf(200) ? " private" : "") +
                    (header.PublicKey == keyOf(201) ? " public" : ""));
  }
  void peer(const PeerState& peer) override {
    int n = -1;
    for (int i = 0; i < 256 && n < 0; ++i) {
      if (peer.PublicKey == keyOf(i)) n = i;
    }
    std::string text = "peer " + std::to_string(n) + " " + std::to_string(peer.RxBytes) + " " +
                       std::to_string(peer.TxBytes) + " ";
    for (const IpPrefix& ip : peer.AllowedIPs) text += prefixToString(ip) + ",";
    calls.push_back(text);
    rooms.push_back(&peer);
  }

  std::vector<const PeerState*> rooms;
};

std::string nets(int n, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "10." + std::to_string(n) + "." + std::to_string(i) + ".0/24,";
  }
  return text;
}
std::string peerCall(int n, int count) {
  return "peer " + std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(2 * n) + " " +
         nets(n, count);
}

// Each peer is handed once, with every network of every part, and only once its last part is in:
// the next peer's key or the dump's end says so, never a datagram's end. The whole-state parser
// reads the same datagrams to the same peers.
TEST(KernelDumpReader, HandsEachPeerOnceWhenItsLastPartIsIn) {
  struct Case {
    std::string name;
    std::vector<Bytes> datagrams;
    std::vector<std::size_t> callsAfter;  // the visitor's calls after each datagram
    std::vector<std::string> want;
    std::string wantError = {};
  };
  const std::string device = "device 51820 private public";
  const Case cases[] = {
      {"whole peers, two messages in one datagram",
       {cat({dump(kSeq, cat({peer(1, 1), peer(2, 2)}), true), dump(kSeq, peer(3, 1)),
             doneReply(kSeq)})},
       {4},
       {device, peerCall(1, 1), peerCall(2, 2), peerCall(3, 1)}},
      {"split across messages of one datagram",
       {cat({dump(kSeq, cat({peer(1, 1), peer(2, 3)}), true), dump(kSeq, more(2, 3, 4)),
             dump(kSeq, cat({more(2, 7, 1), peer(3, 2)})), doneReply(kSeq)})},
       {4},
       {device, peerCall(1, 1), peerCall(2, 8), peerCall(3, 2)}},
      {"split across datagrams",
       {dump(kSeq, cat({peer(1, 1), peer(2, 3)}), true), dump(kSeq, more(2, 3, 2)),
        dump(kSeq, cat({more(2, 5, 2), peer(3, 1)})), doneReply(kSeq)},
       {2, 2, 3, 4},
       {device, peerCall(1, 1), peerCall(2, 7), peerCall(3, 1)}},
      {"the last peer split, the end on its own",
       {dump(kSeq, peer(1, 2), true), dump(kSeq, more(1, 2, 2)), doneReply(kSeq)},
       {1, 1, 2},
       {device, peerCall(1, 4)}},
      {"a stale reply between the parts",
       {dump(kSeq, peer(1, 2), true),
        cat({dump(kSeq - 1, peer(9, 1), true), doneReply(kSeq - 1), dump(kSeq, more(1, 2, 1))}),
        cat({dump(kSeq, peer(4, 1)), doneReply(kSeq)})},
       {1, 1, 3},
       {device, peerCall(1, 3), peerCall(4, 1)}},
      {"a dump that fails part way hands no held peer",
       {dump(kSeq, cat({peer(1, 1), peer(2, 1)}), true), doneReply(kSeq, -EMSGSIZE)},
       {2, 2},
       {device, peerCall(1, 1)},
       "message too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder got;
    PeerState room;
    GetDeviceDumpReader reader(got, room);
    DeviceState whole;
    std::string error;
    std::vector<std::size_t> callsAfter;
    for (const Bytes& datagram : c.datagrams) {
      auto progress = reader.feed(view(datagram), kSeq, kFamily);
      auto parsed = parseGetDeviceReply(view(datagram), kSeq, kFamily, whole);
      ASSERT_EQ(progress.has_value(), parsed.has_value());
      callsAfter.push_back(got.calls.size());
      if (!progress) {
        error = progress.error().text;
        break;
      }
      EXPECT_EQ(*progress, *parsed);
    }
    EXPECT_EQ(got.calls, c.want);
    EXPECT_EQ(callsAfter, c.callsAfter);
    EXPECT_EQ(error, c.wantError);
    if (!c.wantError.empty()) continue;
    Recorder fromWhole;
    visitDeviceState(whole, fromWhole);
    EXPECT_EQ(got.calls, fromWhole.calls);
    // One room for every peer: reading a dump allocates nothing per peer like the last.
    for (const PeerState* handed : got.rooms) EXPECT_EQ(handed, &room);
  }
}

// The device's own settings are handed once, at the end when it has no peers; a dump without
// its device message hands an empty header, as a whole state read from it would.
TEST(KernelDumpReader, HeaderOnceWithOrWithoutPeers) {
  struct Case {
    std::string name;
    Bytes reply;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no peers", cat({dump(kSeq, {}, true), doneReply(kSeq)}), {"device 51820 private public"}},
      {"peers in a later message",
       cat({dump(kSeq, {}, true), dump(kSeq, peer(5, 1)), doneReply(kSeq)}),
       {"device 51820 private public", peerCall(5, 1)}},
      {"only the end", doneReply(kSeq), {"device -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder got;
    PeerState room;
    GetDeviceDumpReader reader(got, room);
    auto progress = reader.feed(view(c.reply), kSeq, kFamily);
    ASSERT_TRUE(progress.has_value()) << progress.error().text;
    EXPECT_EQ(*progress, ReplyProgress::Done);
    EXPECT_EQ(got.calls, c.want);
  }
}

using Request = FakeKernel::Request;

std::vector<Bytes> familyReply(std::uint32_t seq) {
  return {genl(GENL_ID_CTRL, NLM_F_MULTI, seq, CTRL_CMD_NEWFAMILY,
               attr(CTRL_ATTR_FAMILY_ID, u16(kFamily))),
          errorReply(seq, 0)};
}

// The family, then per device: "wg-split" a peer across datagrams, "wg-stall" the first part
// and then nothing, "wg-silent" nothing, "wg-gone" ENODEV; anything else one peer.
std::vector<Bytes> kernelLike(const Request& r) {
  if (r.type == GENL_ID_CTRL) return familyReply(r.seq);
  if (r.ifname == "wg-split") {
    return {dump(r.seq, cat({peer(1, 2), peer(2, 3)}), true), dump(r.seq, more(2, 3, 3)),
            cat({dump(r.seq, peer(3, 1)), doneReply(r.seq)})};
  }
  if (r.ifname == "wg-stall") return {dump(r.seq, peer(1, 2), true)};
  if (r.ifname == "wg-silent") return {};
  if (r.ifname == "wg-gone") return {errorReply(r.seq, -ENODEV)};
  return {cat({dump(r.seq, peer(r.socket + 1, 1), true), doneReply(r.seq)})};
}

// One socket for every dump of a session, its family resolved once, each request numbered in
// turn; release() closes it, and the next dump opens another.
TEST(KernelStream, ASessionKeepsItsSocketFromDumpToDump) {
  FakeKernel kernel(kernelLike);
  DumpSession session;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Recorder got;
    Status st = kernelStreamDevice("wg-split", session, 2s, got, kernel.opener());
    ASSERT_TRUE(st.has_value()) << st.error().text;
    EXPECT_EQ(got.calls, (std::vector<std::string>{"device 51820 private public", peerCall(1, 2),
                                                   peerCall(2, 6), peerCall(3, 1)}));
  }
  EXPECT_EQ(kernel.opened(), 1);
  const auto requests = kernel.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].type, GENL_ID_CTRL);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].seq, i + 1);
    EXPECT_EQ(requests[i].socket, 0);
    if (i > 0) {
      EXPECT_EQ(requests[i].type, kFamily);
    }
  }

  session.release();
  Recorder got;
  Status st = kernelStreamDevice("wg0", session, 2s, got, kernel.opener());
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(got.calls, (std::vector<std::string>{"device 51820 private public", peerCall(2, 1)}));
  EXPECT_EQ(kernel.opened(), 2);
  EXPECT_EQ(kernel.requests().size(), 6u);  // the family asked again on the new socket
}

// A kernel that stops answering, before the family, before the dump or part way through it,
// fails the call with the kernel's timeout at about the budget; the socket is then closed (what
// it may still bring is no one's), and the next dump runs on a fresh one. Other failures close it
// too, with the texts the whole-state query gives.
TEST(KernelStream, StallsAndErrorsEndTheDumpAndItsSocket) {
  struct Case {
    std::string name;
    std::string device;
    bool familySilent;
    std::string wantError;
    int wantCode;
  };
  const Case cases[] = {
      {"family never answered", "wg0", true, "wireguard device wg0: netlink call timed out",
       ETIMEDOUT},
      {"dump never answered", "wg-silent", false,
       "wireguard device wg-silent: netlink call timed out", ETIMEDOUT},
      {"dump stalls part way", "wg-stall", false,
       "wireguard device wg-stall: netlink call timed out", ETIMEDOUT},
      {"no such device", "wg-gone", false, "no such device", ENODEV},
      {"bad name", "", false, "invalid interface name \"\"", EINVAL},
  };
  constexpr auto kBudget = 150ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> familySilent{c.familySilent};
    FakeKernel kernel([&](const Request& r) -> std::vector<Bytes> {
      if (r.type == GENL_ID_CTRL && familySilent) return {};
      return kernelLike(r);
    });
    DumpSession session;
    Recorder warmup;
    if (!c.familySilent) {
      // A kept socket first, so that it is the one the failure has to close.
      ASSERT_TRUE(kernelStreamDevice("wg0", session, 2s, warmup, kernel.opener()).has_value());
    }
    Recorder got;
    const auto started = std::chrono::steady_clock::now();
    Status st = kernelStreamDevice(c.device, session, kBudget, got, kernel.opener());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, c.wantError);
    EXPECT_EQ(st.error().code, c.wantCode);
    if (c.wantCode == ETIMEDOUT) {
      EXPECT_GE(took, kBudget);
      EXPECT_LT(took, kBudget + 500ms);
    }
    const int openedBefore = kernel.opened();
    familySilent = false;
    Recorder next;
    st = kernelStreamDevice("wg0", session, 2s, next, kernel.opener());
    ASSERT_TRUE(st.has_value()) << st.error().text;
    EXPECT_EQ(kernel.opened(), openedBefore + 1);
    EXPECT_EQ(next.calls, (std::vector<std::string>{"device 51820 private public",
                                                    peerCall(openedBefore + 1, 1)}));
  }
}

// The client streams a kernel device through kernelStream when the backends have one, its
// missing device worded as every call's; backends without it get the whole query walked.
TEST(KernelStream, TheClientStreamsThroughTheBackendWhenItHasOne) {
  struct Case {
    std::string name;
    bool withStream;
    bool streamFails;
    std::vector<std::string> want;
    std::string wantError;
    int wantStreams;
    int wantQueries;
  };
  const Case cases[] = {
      {"streamed", true, false, {"device 51820 private public", peerCall(3, 0)}, "", 1, 0},
      {"no such device", true, true, {}, "wireguard device wg9: no such device", 1, 0},
      {"no stream: the whole query", false, false, {"device 7", peerCall(4, 0)}, "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int streams = 0, queries = 0;
    DeviceBackends b;
    b.userspaceSocketExists = [](const std::string&) { return false; };
    b.kernelQuery = [&](const std::string&) -> Result<DeviceState> {
      ++queries;
      DeviceState state;
      state.ListenPort = 7;
      state.Peers.push_back(PeerState{keyOf(4), 4, 8});
      return state;
    };
    if (c.withStream) {
      b.kernelStream = [&](const std::string&, DumpSession&, std::chrono::milliseconds,
                           DumpVisitor& visitor) -> Status {
        ++streams;
        if (c.streamFails) return fail("no such device", ENODEV);
        visitor.device(DeviceHeader{keyOf(200), 51820, keyOf(201)});
        visitor.peer(PeerState{keyOf(3), 3, 6});
        return ok();
      };
    }
    DeviceClient client = makeDeviceClient(b);
    DumpSession session;
    Recorder got;
    Status st = client.streamDevice("wg9", session, 2s, got);
    EXPECT_EQ(st ? "" : st.error().text, c.wantError);
    EXPECT_EQ(got.calls, c.want);
    EXPECT_EQ(streams, c.wantStreams);
    EXPECT_EQ(queries, c.wantQueries);
  }
}

}  // namespace
}  // namespace wgk
