/*
 * Checks the generic netlink messages sent to and read from the WireGuard kernel interface, mostly
 * without a socket. Requests are compared with bytes built by the test encoder, or decoded by
 * decodeAttrs and decodeSet when a change is spread over several messages. Replies are assembled
 * by hand and fed to the parsers one datagram at a time, with the same state or id passed to
 * successive calls so that parts add up. The sequence number ties a reply to its request, and many
 * cases turn on messages carrying an earlier one. The last test calls the real kernel backend and
 * is skipped where the module is loaded.
 */
#include "device/genl_wire.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "common/errno_text.hpp"
#include "device/backends.hpp"
#include "netlink_bytes.hpp"

namespace wgk {
namespace {

// The decoder beside the tests' own encoder, both written from the wire format rather than
// from libmnl, so the code under test is checked against an independent reading.
using namespace netlink_bytes;

// The flag bits are kept so that the tests can tell a nest sent with NLA_F_NESTED from one sent
// without it.
struct Attr {
  std::uint16_t type;  // with its flag bits
  Bytes payload;
};

// Walks one container of attributes. The length in each header counts its own 4 bytes but not the
// padding, so a length of 6 means 2 bytes of payload and a step of 8. The final padding belongs to
// the container, hence the exact match expected at the end.
std::vector<Attr> decodeAttrs(const std::uint8_t* p, std::size_t len) {
  std::vector<Attr> out;
  std::size_t off = 0;
  while (off + 4 <= len) {
    std::uint16_t alen, type;
    std::memcpy(&alen, p + off, 2);
    std::memcpy(&type, p + off + 2, 2);
    EXPECT_GE(alen, 4);
    EXPECT_LE(off + alen, len);
    // The expectations above record a failure but do not stop, so this break does. A length of 0
    // would otherwise loop forever, and one past the end would read outside the buffer.
    if (alen < 4 || off + alen > len) break;
    out.push_back({type, Bytes(p + off + 4, p + off + alen)});
    // Rounds up to a multiple of four: 6 becomes 8, and 8 stays 8.
    off += (alen + 3u) & ~3u;
  }
  EXPECT_EQ(off, len) << "attributes do not fill their container exactly";
  return out;
}
std::vector<Attr> decodeAttrs(const Bytes& b) {
  return decodeAttrs(b.data(), b.size());
}

// Reads a little-endian number of up to 8 bytes, starting from the last byte: 6c ca gives 0xca,
// then 0xca6c, which is 51820. Netlink numbers are in host order, so this expects a little-endian
// host.
std::uint64_t numberOf(const Bytes& b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
  return v;
}

// The bytes rise by 7 and wrap at 256, so seed 1 gives 1, 8, 15 and so on. A plain literal such as
// keyOf(1) picks the int overload below, which yields a different key, so callers who want this
// one cast to std::uint8_t.
WireGuardKey keyOf(std::uint8_t seed) {
  WireGuardKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = std::uint8_t(seed + i * 7);
  return key;
}
WireGuardKey keyOf(int n) {  // distinct for the first 65536 n
  WireGuardKey key = keyOf(std::uint8_t(n));
  // The last two bytes hold n itself: 300 gives 1 and 44. Without them n and n + 256 would share a
  // key, as the seed keeps only the low 8 bits.
  key.bytes[30] = std::uint8_t(n >> 8);
  key.bytes[31] = std::uint8_t(n);
  return key;
}
// A peer's networks as text, comma-joined in their order.
std::string joined(const std::vector<IpPrefix>& networks) {
  std::string out;
  for (const IpPrefix& prefix : networks) out += (out.empty() ? "" : ",") + prefixToString(prefix);
  return out;
}

// The number is written high byte first, so 0x0a000002 becomes 10.0.0.2. The length is not
// checked, which lets tests build prefixes that must be refused.
IpPrefix ip4(std::uint32_t addr, std::uint8_t len) {
  IpPrefix p;
  p.family = AF_INET;
  for (int i = 0; i < 4; ++i) p.addr[i] = std::uint8_t(addr >> (24 - 8 * i));
  p.prefixLen = len;
  return p;
}
// Gives fd00:: with the last four bytes taken from low, so 1 becomes fd00::1.
IpPrefix ip6(std::uint32_t low, std::uint8_t len) {
  IpPrefix p;
  p.family = AF_INET6;
  p.addr[0] = 0xfd;
  for (int i = 0; i < 4; ++i) p.addr[12 + i] = std::uint8_t(low >> (24 - 8 * i));
  p.prefixLen = len;
  return p;
}

// The kernel assigns generic netlink family ids at run time, so the builders and parsers have to
// use the id they are given.
constexpr std::uint16_t kFamily = 0x1b;
// The four bytes differ, so a wrong byte order shows up in a byte comparison.
constexpr std::uint32_t kSeq = 0x01020304;

TEST(ErrnoText, LowerCasesTheFirstLetterOnly) {
  EXPECT_EQ(errnoText(ENODEV), "no such device");
  EXPECT_EQ(errnoText(EPERM), "operation not permitted");
  EXPECT_EQ(errnoText(EEXIST), "file exists");
  EXPECT_EQ(errnoText(EOPNOTSUPP), "operation not supported");
  EXPECT_EQ(errnoText(EBADMSG), "bad message");
}

TEST(GenlWire, QueryRequestsByteForByte) {
  EXPECT_EQ(buildGetFamilyRequest(kSeq),
            genl(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, kSeq, CTRL_CMD_GETFAMILY,
                 attr(CTRL_ATTR_FAMILY_NAME, str("wireguard"))));
  // The dump request asks for no separate ack, since a dump is ended by its own done message. The
  // family request above sets NLM_F_ACK and its reply has to be read through that ack.
  auto get = buildGetDeviceRequest(kFamily, "wg0", kSeq);
  ASSERT_TRUE(get.has_value()) << get.error().text;
  EXPECT_EQ(*get, genl(kFamily, NLM_F_REQUEST | NLM_F_DUMP, kSeq, WG_CMD_GET_DEVICE,
                       attr(WGDEVICE_A_IFNAME, str("wg0"))));
}

// The three shapes the program sends, byte for byte: every nest flagged, no device flags, no
// fwmark, peer flags only for a removal.
TEST(GenlWire, SetRequestsByteForByte) {
  const WireGuardKey priv = keyOf(std::uint8_t(1)), peer = keyOf(std::uint8_t(2));
  struct Case {
    std::string name;
    DeviceSettings settings;
    Bytes wantAttrs;
  };
  DeviceSettings keyAndPort;
  keyAndPort.PrivateKey = priv;
  keyAndPort.ListenPort = 51820;
  DeviceSettings portZero;
  // The port is optional, so 0 is a value to send and differs from leaving the field unset.
  portZero.ListenPort = 0;
  DeviceSettings add;
  add.Peers.push_back({peer, false, {ip4(0x0a000002, 32), ip6(0x1, 128)}});
  DeviceSettings remove;
  // The network is given here although the expected bytes hold none: a removal names the key and
  // the flag and nothing more.
  remove.Peers.push_back({peer, true, {ip4(0x0a000002, 32)}});
  DeviceSettings bare;
  bare.Peers.push_back({peer, false, {}});
  DeviceSettings endpoints;
  // Endpoint ports travel in network order, 51820 as ca 6c and 4500 as 11 94, while the listen
  // port is in host order. The second peer gives no keepalive and gets no attribute; the third
  // gives 0, which must be sent because it turns the interval off.
  endpoints.Peers.push_back({peer, false, {}, false, *parseEndpoint("192.0.2.1:51820"), 25});
  endpoints.Peers.push_back({peer, false, {}, false, *parseEndpoint("[2001:db8::1]:4500")});
  endpoints.Peers.push_back({peer, false, {}, false, std::nullopt, 0});
  // The entries of the peer list and of the network list are themselves nests of type 0, so their
  // position, not their type, tells them apart.
  const Case cases[] = {
      {"key and port", keyAndPort,
       cat({attr(WGDEVICE_A_IFNAME, str("wg0")), attr(WGDEVICE_A_PRIVATE_KEY, keyBytes(priv)),
            attr(WGDEVICE_A_LISTEN_PORT, u16(51820))})},
      {"port 0 is sent", portZero,
       cat({attr(WGDEVICE_A_IFNAME, str("wg0")), attr(WGDEVICE_A_LISTEN_PORT, u16(0))})},
      {"add with networks", add,
       cat({attr(WGDEVICE_A_IFNAME, str("wg0")),
            nest(WGDEVICE_A_PEERS,
                 {nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(peer)),
                           nest(WGPEER_A_ALLOWEDIPS,
                                {nest(0, {attr(WGALLOWEDIP_A_FAMILY, u16(AF_INET)),
                                          attr(WGALLOWEDIP_A_IPADDR, {10, 0, 0, 2}),
                                          attr(WGALLOWEDIP_A_CIDR_MASK, u8(32))}),
                                 nest(0, {attr(WGALLOWEDIP_A_FAMILY, u16(AF_INET6)),
                                          attr(WGALLOWEDIP_A_IPADDR,
                                               {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                          attr(WGALLOWEDIP_A_CIDR_MASK, u8(128))})})})})})},
      {"add without networks", bare,
       cat({attr(WGDEVICE_A_IFNAME, str("wg0")),
            nest(WGDEVICE_A_PEERS, {nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(peer))})})})},
      {"endpoints as socket addresses, keepalive as u16", endpoints,
       cat({attr(WGDEVICE_A_IFNAME, str("wg0")),
            nest(WGDEVICE_A_PEERS,
                 {nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(peer)),
                           attr(WGPEER_A_ENDPOINT,
                                {AF_INET, 0, 0xca, 0x6c, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}),
                           attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(25))}),
                  nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(peer)),
                           attr(WGPEER_A_ENDPOINT,
                                {AF_INET6, 0,    0x11, 0x94, 0, 0, 0, 0,  // family, port, flow
                                 0x20,     0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0,
                                 0,        0,    0,    0,    0, 1, 0, 0, 0, 0})}),
                  nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(peer)),
                           attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(0))})})})},
      {"remove drops the networks", remove,
       cat({attr(WGDEVICE_A_IFNAME, str("wg0")),
            nest(WGDEVICE_A_PEERS, {nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(peer)),
                                             attr(WGPEER_A_FLAGS, u32(WGPEER_F_REMOVE_ME))})})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildSetDeviceMessages(kFamily, "wg0", c.settings, kSeq, kGenlSetBufferSize);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Stops the test here if the count is wrong, since front() on an empty result would be
    // undefined.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(),
              genl(kFamily, NLM_F_REQUEST | NLM_F_ACK, kSeq, WG_CMD_SET_DEVICE, c.wantAttrs));
  }
}

TEST(GenlWire, RejectsBadSettingsBeforeBuildingAnything) {
  struct Case {
    std::string name;
    std::string ifname;
    DeviceSettings settings;
    std::size_t bufferSize;
    std::string wantError;
  };
  auto withPort = [](std::int64_t port) {
    DeviceSettings s;
    s.ListenPort = port;
    return s;
  };
  auto withNetworks = [](std::vector<IpPrefix> ips) {
    DeviceSettings s;
    // The first peer is valid and the bad network sits in the second, so the refusal has to cover
    // the whole request, not just its start.
    s.Peers.push_back({keyOf(1), false, {ip4(0x0a000001, 32)}});
    s.Peers.push_back({keyOf(2), false, std::move(ips)});
    return s;
  };
  IpPrefix unset;
  // An interface name fits in 15 characters plus its NUL, so the 16 letters here are one too many.
  // The name with a NUL inside is built with an explicit length, because a plain literal would end
  // at that NUL. In the IPv6 row the first network is valid and the second is refused.
  const Case cases[] = {
      {"port above range", "wg0", withPort(65536), 8192, "listen port 65536 out of range 0-65535"},
      {"negative port", "wg0", withPort(-1), 8192, "listen port -1 out of range 0-65535"},
      {"v4 prefix too long", "wg0", withNetworks({ip4(0x0a000000, 33)}), 8192,
       "invalid allowed IP prefix length 33"},
      {"v6 prefix too long", "wg0", withNetworks({ip6(0, 64), ip6(0, 129)}), 8192,
       "invalid allowed IP prefix length 129"},
      {"no address family", "wg0", withNetworks({unset}), 8192,
       "invalid allowed IP address family 0"},
      {"empty name", "", {}, 8192, "invalid interface name \"\""},
      {"name too long",
       "abcdefghijklmnop",
       {},
       8192,
       "invalid interface name \"abcdefghijklmnop\""},
      {"NUL in name",
       std::string("wg0\0x", 5),
       {},
       8192,
       "invalid interface name \"" + std::string("wg0\0x", 5) + "\""},
      {"buffer too small", "wg0", {}, 100, "netlink buffer of 100 bytes is too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildSetDeviceMessages(kFamily, c.ifname, c.settings, kSeq, c.bufferSize);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_EQ(got.error().code, EINVAL);
  }
  // The kernel would have ignored them, so a removal's networks are not judged.
  DeviceSettings removal;
  removal.Peers.push_back({keyOf(1), true, {unset}});
  EXPECT_TRUE(buildSetDeviceMessages(kFamily, "wg0", removal, kSeq, 8192).has_value());
  // The query builder applies the name limit as well.
  EXPECT_FALSE(buildGetDeviceRequest(kFamily, "abcdefghijklmnop", kSeq).has_value());
}

// Reads a series of set messages back into the peer changes they add up to, checking every
// message's frame on the way.
struct DecodedSet {
  // Raw bytes, and unset when no message carried the attribute.
  std::optional<Bytes> privateKey;
  std::optional<std::uint64_t> listenPort;
  std::vector<PeerChange> peers;  // adjacent parts of one key merged
};

// The messages are decoded in the order they would be sent. ASSERT macros need a void function, so
// this one uses EXPECT and adds plain guards before reads that a bad message would push out of
// bounds.
DecodedSet decodeSet(const std::vector<NetlinkMessage>& messages, std::size_t bufferSize) {
  DecodedSet out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const NetlinkMessage& m = messages[i];
    EXPECT_LE(m.size(), bufferSize);
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_len, m.size());
    EXPECT_EQ(h.nlmsg_type, kFamily);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    // Numbers run on from kSeq, giving each message its own ack to be matched with.
    EXPECT_EQ(h.nlmsg_seq, kSeq + i);
    // The netlink header takes 16 bytes and the generic one 4 more, of which the first is the
    // command; attributes therefore start at byte 20.
    EXPECT_EQ(m[16], WG_CMD_SET_DEVICE);
    auto attrs = decodeAttrs(m.data() + 20, m.size() - 20);
    EXPECT_FALSE(attrs.empty());
    if (attrs.empty()) continue;
    // Each message is handled by the kernel on its own, so the interface name has to be repeated
    // in all of them.
    EXPECT_EQ(attrs[0].type, WGDEVICE_A_IFNAME);
    EXPECT_EQ(attrs[0].payload, str("wg0"));
    bool sawPeers = false;
    for (std::size_t a = 1; a < attrs.size(); ++a) {
      const Attr& at = attrs[a];
      if (at.type == WGDEVICE_A_PRIVATE_KEY || at.type == WGDEVICE_A_LISTEN_PORT) {
        EXPECT_EQ(i, 0u) << "device fields belong in the first message only";
        if (at.type == WGDEVICE_A_PRIVATE_KEY) out.privateKey = at.payload;
        if (at.type == WGDEVICE_A_LISTEN_PORT) out.listenPort = numberOf(at.payload);
        continue;
      }
      EXPECT_EQ(at.type, WGDEVICE_A_PEERS | NLA_F_NESTED) << "unexpected device attribute";
      // One message holds at most one peer list; further peers belong in that same nest.
      EXPECT_FALSE(sawPeers);
      sawPeers = true;
      auto peers = decodeAttrs(at.payload);
      EXPECT_FALSE(peers.empty()) << "empty peer list";
      for (const Attr& p : peers) {
        EXPECT_EQ(p.type, 0 | NLA_F_NESTED);
        PeerChange change;
        bool haveKey = false;
        for (const Attr& f : decodeAttrs(p.payload)) {
          if (f.type == WGPEER_A_PUBLIC_KEY) {
            EXPECT_EQ(f.payload.size(), 32u);
            // The copy is made only for a full key, as a shorter payload would be read past its
            // end.
            if (f.payload.size() == 32)
              std::memcpy(change.PublicKey.bytes.data(), f.payload.data(), 32);
            haveKey = true;
          } else if (f.type == WGPEER_A_FLAGS) {
            EXPECT_EQ(numberOf(f.payload), WGPEER_F_REMOVE_ME);
            change.Remove = true;
          } else if (f.type == (WGPEER_A_ALLOWEDIPS | NLA_F_NESTED)) {
            auto ips = decodeAttrs(f.payload);
            EXPECT_FALSE(ips.empty()) << "empty network list";
            for (const Attr& ipAttr : ips) {
              auto fields = decodeAttrs(ipAttr.payload);
              EXPECT_EQ(fields.size(), 3u);
              // Keeps the three indexed reads below inside the vector.
              if (fields.size() != 3) continue;
              IpPrefix ip;
              EXPECT_EQ(fields[0].type, WGALLOWEDIP_A_FAMILY);
              ip.family = int(numberOf(fields[0].payload));
              EXPECT_EQ(fields[1].type, WGALLOWEDIP_A_IPADDR);
              EXPECT_EQ(fields[1].payload.size(), ip.family == AF_INET ? 4u : 16u);
              // The copy is capped at the 16 bytes ip.addr can hold, even when the size check
              // above has failed.
              std::memcpy(ip.addr.data(), fields[1].payload.data(),
                          std::min<std::size_t>(16, fields[1].payload.size()));
              EXPECT_EQ(fields[2].type, WGALLOWEDIP_A_CIDR_MASK);
              ip.prefixLen = std::uint8_t(numberOf(fields[2].payload));
              change.AllowedIPs.push_back(ip);
            }
          } else {
            ADD_FAILURE() << "unexpected peer attribute " << f.type;
          }
        }
        EXPECT_TRUE(haveKey);
        // A peer too large for one message is continued by repeating its key, so neighbours with
        // the same key are parts of one peer. The input must therefore not list one key twice in a
        // row, or two changes would be merged into one.
        if (!out.peers.empty() && out.peers.back().PublicKey == change.PublicKey) {
          // A removal carries no networks and so has nothing to continue.
          EXPECT_FALSE(change.Remove);
          auto& ips = out.peers.back().AllowedIPs;
          ips.insert(ips.end(), change.AllowedIPs.begin(), change.AllowedIPs.end());
        } else {
          out.peers.push_back(std::move(change));
        }
      }
    }
  }
  return out;
}

TEST(GenlWire, SplitsLargeChangesSoThePartsAddUp) {
  struct Case {
    std::string name;
    DeviceSettings settings;
    std::size_t bufferSize;
    std::size_t wantMessages;  // 0: only checked to be more than one
  };
  auto oneKeyMany = [](int n, bool withDevice) {
    DeviceSettings s;
    if (withDevice) {
      s.PrivateKey = keyOf(std::uint8_t(9));
      s.ListenPort = 65535;
    }
    PeerChange p{keyOf(1), false, {}};
    for (int i = 0; i < n; ++i) p.AllowedIPs.push_back(ip4(0x0a000000 + std::uint32_t(i), 32));
    s.Peers.push_back(p);
    return s;
  };
  auto manyPeers = [](int n) {
    DeviceSettings s;
    for (int i = 0; i < n; ++i) {
      // Peers 3, 10, 17 and so on are removals. Their network is passed in but is not expected
      // back.
      s.Peers.push_back({keyOf(i), i % 7 == 3, {ip4(0x0a000000 + std::uint32_t(i), 32)}});
    }
    return s;
  };
  auto mixed = [] {
    DeviceSettings s;
    s.ListenPort = 1;
    for (int i = 0; i < 40; ++i) {
      PeerChange p{keyOf(i), i % 5 == 0, {}};
      // The number of networks varies from 0 to 36: peer 0 has none, peer 3 has 39 mod 37, so 2.
      // With at most 37 per peer, i * 100 + j does not repeat between peers.
      for (int j = 0; j < (i * 13) % 37; ++j) {
        p.AllowedIPs.push_back(j % 2 ? ip6(std::uint32_t(i * 100 + j), 120)
                                     : ip4(0x0a000000 + std::uint32_t(i * 100 + j), 24));
      }
      s.Peers.push_back(p);
    }
    return s;
  };
  // 8192-byte messages of "wg0": 28 bytes of frame and name, 48 to open the peer, 28 per IPv4
  // network; the first also holds the key and port (44).
  std::vector<Case> cases = {
      {"one peer, 1000 networks", oneKeyMany(1000, true), 8192, 4},
      {"one peer, exactly one message", oneKeyMany(288, true), 8192, 1},
      {"one peer, one network over", oneKeyMany(289, true), 8192, 2},
      {"2000 peers", manyPeers(2000), 8192, 0},
      {"mixed families and removals", mixed(), 8192, 0},
  };
  // Small buffers put every kind of boundary (between peers, inside one, right after the key
  // and port) somewhere in the run.
  for (std::size_t size = 124; size < 420; size += 7) {
    cases.push_back({"mixed, buffer " + std::to_string(size), mixed(), size, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildSetDeviceMessages(kFamily, "wg0", c.settings, kSeq, c.bufferSize);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    if (c.wantMessages) {
      // The counts follow from the sizes above. The first message has 28 + 44 + 48 = 120 bytes in
      // use, and 288 networks bring it to 8184; one more would make 8212. Later messages start at
      // 76 bytes and hold 289 networks, so 1000 split into 288, 289, 289 and 134.
      EXPECT_EQ(got->size(), c.wantMessages);
    } else {
      EXPECT_GT(got->size(), 1u);
    }
    DecodedSet back = decodeSet(*got, c.bufferSize);
    // Only the presence of the key is compared here; its bytes are covered by the byte-for-byte
    // test.
    EXPECT_EQ(back.privateKey.has_value(), c.settings.PrivateKey.has_value());
    if (c.settings.ListenPort) {
      EXPECT_EQ(back.listenPort, std::uint64_t(*c.settings.ListenPort));
    }
    // After merging, the peers must match the request one for one, which shows that none was lost
    // or sent twice. The assertion also keeps the indexing below in range.
    ASSERT_EQ(back.peers.size(), c.settings.Peers.size());
    for (std::size_t i = 0; i < back.peers.size(); ++i) {
      const PeerChange& want = c.settings.Peers[i];
      EXPECT_TRUE(back.peers[i].PublicKey == want.PublicKey) << "peer " << i;
      EXPECT_EQ(back.peers[i].Remove, want.Remove) << "peer " << i;
      // The networks of a removal are left out of the message, so there is nothing to compare.
      if (!want.Remove) {
        EXPECT_TRUE(back.peers[i].AllowedIPs == want.AllowedIPs) << "peer " << i;
      }
    }
  }
}

// A kernel dump message with all the fields a real one has.
Bytes dumpMessage(std::uint32_t seq, const Bytes& peers, bool first = true) {
  // The device's own attributes come with the first message of a dump; later ones carry just the
  // name and more peers.
  Bytes device = first ? cat({attr(WGDEVICE_A_LISTEN_PORT, u16(51820)),
                              attr(WGDEVICE_A_PUBLIC_KEY, keyBytes(keyOf(std::uint8_t(200)))),
                              attr(WGDEVICE_A_PRIVATE_KEY, keyBytes(keyOf(std::uint8_t(201)))),
                              attr(WGDEVICE_A_FWMARK, u32(0)), attr(WGDEVICE_A_IFINDEX, u32(7))})
                       : Bytes{};
  return genl(kFamily, NLM_F_MULTI, seq, WG_CMD_GET_DEVICE,
              cat({device, attr(WGDEVICE_A_IFNAME, str("wg0")), nest(WGDEVICE_A_PEERS, {peers})}));
}
Bytes allowedIps(int n) {
  Bytes ips;
  for (int i = 0; i < n; ++i) {
    Bytes one =
        nest(0, {attr(WGALLOWEDIP_A_CIDR_MASK, u8(32)), attr(WGALLOWEDIP_A_FAMILY, u16(AF_INET)),
                 attr(WGALLOWEDIP_A_IPADDR, {10, 0, 0, std::uint8_t(i)})});
    ips.insert(ips.end(), one.begin(), one.end());
  }
  return nest(WGPEER_A_ALLOWEDIPS, {ips});
}
Bytes fullPeer(int n, std::uint64_t rx, std::uint64_t tx, int networks = 1) {
  // The tx counter is placed before rx, so a parser that relied on position would swap them.
  return nest(
      0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(keyOf(n))), attr(WGPEER_A_PRESHARED_KEY, Bytes(32, 0)),
          attr(WGPEER_A_LAST_HANDSHAKE_TIME, Bytes(16, 0)),
          attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(0)), attr(WGPEER_A_TX_BYTES, u64(tx)),
          attr(WGPEER_A_RX_BYTES, u64(rx)), allowedIps(networks),
          attr(WGPEER_A_PROTOCOL_VERSION, u32(1))});
}
Bytes continuedPeer(int n, int networks) {
  // A continued part repeats the key and adds networks, without counters. The parser must not
  // reset the counters it read from the first part.
  return nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(keyOf(n))), allowedIps(networks)});
}

TEST(GenlWire, ParsesADumpSpreadOverMessagesAndDatagrams) {
  // Just above 2^40, so a counter cut to 32 bits would come out as 5.
  const std::uint64_t big = (std::uint64_t(1) << 40) + 5;
  // Peer 2 is split: its counters come in the first part only.
  const std::vector<Bytes> datagrams = {
      cat({dumpMessage(kSeq, cat({fullPeer(1, 10, 20), fullPeer(2, big, 7, 3)})),
           dumpMessage(kSeq, continuedPeer(2, 5), false)}),
      cat({dumpMessage(kSeq, continuedPeer(2, 1), false),
           dumpMessage(kSeq, cat({fullPeer(3, 0, 0), fullPeer(4, 1, 2)}), false)}),
      cat({doneReply(kSeq - 1), dumpMessage(kSeq - 1, fullPeer(99, 1, 1))}),  // stale: skipped
      dumpMessage(kSeq, {}, true),  // a message with an empty peer list
      doneReply(kSeq),
  };
  // One state is handed to every call, since a peer split between datagrams can be joined only if
  // the earlier part is still there.
  DeviceState state;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    auto got = parseGetDeviceReply(view(datagrams[i]), kSeq, kFamily, state);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Only the last datagram ends the dump. The done message in the stale datagram has an earlier
    // sequence number and must leave the parse pending.
    EXPECT_EQ(*got, i + 1 == datagrams.size() ? ReplyProgress::Done : ReplyProgress::Pending);
  }
  // Peer 2 came in three parts but counts once, and peer 99 from the stale reply is absent.
  ASSERT_EQ(state.Peers.size(), 4u);
  // Each pair is rx, then tx.
  const std::int64_t want[][2] = {{10, 20}, {std::int64_t(big), 7}, {0, 0}, {1, 2}};
  const int keys[] = {1, 2, 3, 4};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(state.Peers[i].PublicKey == keyOf(keys[i])) << i;
    EXPECT_EQ(state.Peers[i].RxBytes, want[i][0]) << i;
    EXPECT_EQ(state.Peers[i].TxBytes, want[i][1]) << i;
  }
  EXPECT_TRUE(state.PublicKey == keyOf(std::uint8_t(200)));
  EXPECT_TRUE(state.PrivateKey == keyOf(std::uint8_t(201)));
  EXPECT_EQ(state.ListenPort, 51820);
  // The split peer's networks add up across its parts, in order.
  EXPECT_EQ(joined(state.Peers[0].AllowedIPs), "10.0.0.0/32");
  EXPECT_EQ(joined(state.Peers[1].AllowedIPs),
            "10.0.0.0/32,10.0.0.1/32,10.0.0.2/32,10.0.0.0/32,10.0.0.1/32,10.0.0.2/32,10.0.0.3/32,"
            "10.0.0.4/32,10.0.0.0/32");
}

// The header is the first message's device attributes; the reply is done with it, though the
// dump would go on.
TEST(GenlWire, HeaderIsTheFirstMessage) {
  const Result<ReplyProgress> pending = ReplyProgress::Pending;
  const Result<ReplyProgress> done = ReplyProgress::Done;
  const Result<ReplyProgress> malformed = fail("malformed netlink reply", EBADMSG);
  // Has no private key attribute but a port of 0, so the header must show the key as unset and the
  // port as present.
  const Bytes portOnly =
      genl(kFamily, NLM_F_MULTI, kSeq, WG_CMD_GET_DEVICE,
           cat({attr(WGDEVICE_A_LISTEN_PORT, u16(0)), attr(WGDEVICE_A_IFNAME, str("wg0"))}));
  struct Case {
    std::string name;
    Bytes reply;
    Result<ReplyProgress> want;
    // Unset when the reply has no such attribute; not looked at in rows that expect an error or a
    // pending result.
    std::optional<WireGuardKey> wantKey;
    std::optional<std::int64_t> wantPort;
  };
  // A done message that arrives before any device message is malformed, because there is no header
  // to return. An empty datagram merely leaves the reply pending.
  const Case cases[] = {
      {"first of many", cat({dumpMessage(kSeq, fullPeer(1, 1, 1)), dumpMessage(kSeq, {}, false)}),
       done, keyOf(std::uint8_t(201)), 51820},
      {"after a stale reply", cat({doneReply(kSeq - 1), dumpMessage(kSeq, {})}), done,
       keyOf(std::uint8_t(201)), 51820},
      {"no private key", cat({portOnly, doneReply(kSeq)}), done, std::nullopt, 0},
      {"no such device", errorReply(kSeq, -ENODEV), fail("no such device", ENODEV), std::nullopt,
       std::nullopt},
      {"another family", genl(kFamily + 1, NLM_F_MULTI, kSeq, WG_CMD_GET_DEVICE, {}), malformed,
       std::nullopt, std::nullopt},
      {"done without the device", doneReply(kSeq), malformed, std::nullopt, std::nullopt},
      {"short port",
       genl(kFamily, NLM_F_MULTI, kSeq, WG_CMD_GET_DEVICE, attr(WGDEVICE_A_LISTEN_PORT, u8(1))),
       malformed, std::nullopt, std::nullopt},
      {"nothing yet", {}, pending, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DeviceHeader> header;
    auto got = parseGetDeviceHeaderReply(view(c.reply), kSeq, kFamily, header);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!c.want) {
      EXPECT_EQ(got.error().text, c.want.error().text);
      EXPECT_EQ(got.error().code, c.want.error().code);
      continue;
    }
    EXPECT_EQ(*got, *c.want);
    if (*c.want == ReplyProgress::Pending) {
      // A pending result must leave the header unset, which tells the two states apart for the
      // caller.
      EXPECT_FALSE(header.has_value());
      continue;
    }
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->PrivateKey, c.wantKey);
    EXPECT_EQ(header->ListenPort, c.wantPort);
  }
}

TEST(GenlWire, ParsesEndpointsAndHandshakes) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(51820);
  v4.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  v6.sin6_addr.s6_addr[0] = 0x20;
  v6.sin6_addr.s6_addr[1] = 0x01;
  v6.sin6_addr.s6_addr[2] = 0x0d;
  v6.sin6_addr.s6_addr[3] = 0xb8;
  v6.sin6_addr.s6_addr[15] = 1;
  // The kernel sends the socket address struct as it lies in memory, 16 bytes for IPv4 and 28 for
  // IPv6, with the port and address in network order.
  auto bytesOf = [](const auto& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    return Bytes(p, p + sizeof value);
  };
  // The time is two 64-bit numbers, seconds and then nanoseconds. Only the first 8 bytes are
  // filled, so the nanoseconds stay 0.
  Bytes handshake(16, 0);
  const std::int64_t when = 1700000000;
  std::memcpy(handshake.data(), &when, sizeof when);
  const Bytes reply =
      cat({dumpMessage(kSeq, cat({nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(keyOf(1))),
                                           attr(WGPEER_A_ENDPOINT, bytesOf(v4)),
                                           attr(WGPEER_A_LAST_HANDSHAKE_TIME, handshake)}),
                                  nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(keyOf(2))),
                                           attr(WGPEER_A_ENDPOINT, bytesOf(v6))}),
                                  nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(keyOf(3)))})})),
           doneReply(kSeq)});
  DeviceState state;
  auto got = parseGetDeviceReply(view(reply), kSeq, kFamily, state);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_EQ(state.Peers.size(), 3u);
  EXPECT_EQ(state.Peers[0].Endpoint, "192.0.2.1:51820");
  EXPECT_EQ(state.Peers[0].LastHandshake, when);
  EXPECT_EQ(state.Peers[1].Endpoint, "[2001:db8::1]:443");
  // This peer has no handshake attribute and the third has no endpoint; the parser reports these
  // as 0 and as an empty string, not as errors.
  EXPECT_EQ(state.Peers[1].LastHandshake, 0);
  EXPECT_EQ(state.Peers[2].Endpoint, "");
}

TEST(GenlWire, ParsesAPeerlessDevice) {
  DeviceState state;
  // The peer list is missing altogether here, unlike the message with an empty list in the dump
  // test.
  const Bytes reply =
      cat({genl(kFamily, NLM_F_MULTI, kSeq, WG_CMD_GET_DEVICE, attr(WGDEVICE_A_IFNAME, str("wg0"))),
           doneReply(kSeq)});
  auto got = parseGetDeviceReply(view(reply), kSeq, kFamily, state);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, ReplyProgress::Done);
  EXPECT_TRUE(state.Peers.empty());
}

TEST(GenlWire, ReplyErrors) {
  struct Case {
    std::string name;
    Bytes reply;
    std::string wantError;
    int wantCode;
  };
  // Cuts the last 8 bytes but leaves the length in the header, which now claims more than the
  // datagram holds.
  Bytes truncated = dumpMessage(kSeq, fullPeer(1, 1, 1));
  truncated.resize(truncated.size() - 8);
  // Netlink carries errors as negative numbers, while the returned code is positive: -ENODEV
  // becomes ENODEV. A dump can also fail after good peers, through the code in its done message.
  // The short error holds 4 bytes, less than the error number and the copied request header that
  // belong there.
  const Case cases[] = {
      {"no such device", errorReply(kSeq, -ENODEV), "no such device", ENODEV},
      {"not permitted", errorReply(kSeq, -EPERM), "operation not permitted", EPERM},
      {"not a wireguard link", errorReply(kSeq, -EOPNOTSUPP), "operation not supported",
       EOPNOTSUPP},
      {"dump failed part way",
       cat({dumpMessage(kSeq, fullPeer(1, 1, 1)), doneReply(kSeq, -EMSGSIZE)}), "message too long",
       EMSGSIZE},
      {"truncated", truncated, "malformed netlink reply", EBADMSG},
      {"short key", dumpMessage(kSeq, nest(0, {attr(WGPEER_A_PUBLIC_KEY, Bytes(31, 1))})),
       "malformed netlink reply", EBADMSG},
      {"peer without key", dumpMessage(kSeq, nest(0, {attr(WGPEER_A_RX_BYTES, u64(1))})),
       "malformed netlink reply", EBADMSG},
      {"short counter",
       dumpMessage(kSeq, nest(0, {attr(WGPEER_A_PUBLIC_KEY, keyBytes(keyOf(1))),
                                  attr(WGPEER_A_RX_BYTES, u32(1))})),
       "malformed netlink reply", EBADMSG},
      {"another family", genl(kFamily + 1, NLM_F_MULTI, kSeq, WG_CMD_GET_DEVICE, {}),
       "malformed netlink reply", EBADMSG},
      {"short error", message(NLMSG_ERROR, 0, kSeq, u32(0)), "malformed netlink reply", EBADMSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceState state;
    auto got = parseGetDeviceReply(view(c.reply), kSeq, kFamily, state);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_EQ(got.error().code, c.wantCode);
  }
}

TEST(GenlWire, AcksAreMatchedBySequenceNumber) {
  struct Case {
    std::string name;
    Bytes reply;
    // Unset where an error is expected; the text and code below are compared instead.
    std::optional<ReplyProgress> want;
    std::string wantError;
    int wantCode = 0;
  };
  // A message with another sequence number is passed over even when it reports an error, and
  // reading goes on within the same datagram. The noop has our number but is no answer, so the
  // refusal after it decides.
  const Case cases[] = {
      {"ack", errorReply(kSeq, 0), ReplyProgress::Done, ""},
      // What a GETFAMILY's unread ACK would look like to the next request: not its answer.
      {"earlier request's ack", errorReply(kSeq - 1, 0), ReplyProgress::Pending, ""},
      {"earlier ack, then ours", cat({errorReply(kSeq - 1, 0), errorReply(kSeq, 0)}),
       ReplyProgress::Done, ""},
      {"earlier error, then our ack", cat({errorReply(kSeq - 1, -EEXIST), errorReply(kSeq, 0)}),
       ReplyProgress::Done, ""},
      {"refused", errorReply(kSeq, -EEXIST), std::nullopt, "file exists", EEXIST},
      {"noop first", cat({message(NLMSG_NOOP, 0, kSeq, {}), errorReply(kSeq, -EINVAL)}),
       std::nullopt, "invalid argument", EINVAL},
      {"empty datagram", {}, ReplyProgress::Pending, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseAckReply(view(c.reply), kSeq);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.wantError);
      EXPECT_EQ(got.error().code, c.wantCode);
    }
  }
}

TEST(GenlWire, FamilyReplyIsReadThroughItsAck) {
  // A family request with NLM_F_ACK is answered twice, by this message and then by an error
  // message with code 0. Stopping at the first would leave the ack in the socket for the next
  // request to meet.
  const Bytes newFamily =
      genl(GENL_ID_CTRL, 0, kSeq, CTRL_CMD_NEWFAMILY,
           cat({attr(CTRL_ATTR_FAMILY_NAME, str("wireguard")),
                attr(CTRL_ATTR_FAMILY_ID, u16(kFamily)), attr(CTRL_ATTR_VERSION, u32(1)),
                attr(CTRL_ATTR_HDRSIZE, u32(0)), attr(CTRL_ATTR_MAXATTR, u32(8))}));
  {
    SCOPED_TRACE("reply and ack in separate datagrams");
    std::optional<std::uint16_t> id;
    auto first = parseGetFamilyReply(view(newFamily), kSeq, id);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    // Still pending although the id is already known, because the ack has not been read. The same
    // id is passed to the next call, which accepts the ack since a family was found.
    EXPECT_EQ(*first, ReplyProgress::Pending);
    EXPECT_EQ(id, kFamily);
    auto second = parseGetFamilyReply(view(errorReply(kSeq, 0)), kSeq, id);
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(*second, ReplyProgress::Done);
  }
  {
    SCOPED_TRACE("both in one");
    std::optional<std::uint16_t> id;
    auto got = parseGetFamilyReply(view(cat({newFamily, errorReply(kSeq, 0)})), kSeq, id);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, ReplyProgress::Done);
    EXPECT_EQ(id, kFamily);
  }
  struct Case {
    std::string name;
    Bytes reply;
    std::string wantError;
    int wantCode;
  };
  // An ack reports success, but without an id there is no family to address, so it is treated as
  // malformed.
  const Case cases[] = {
      {"unknown family", errorReply(kSeq, -ENOENT), "no such file or directory", ENOENT},
      {"ack without a family id", errorReply(kSeq, 0), "malformed netlink reply", EBADMSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::uint16_t> id;
    auto got = parseGetFamilyReply(view(c.reply), kSeq, id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_EQ(got.error().code, c.wantCode);
  }
}

// On a host without the module both operations report it the same way, and no later call is
// spoiled by a cached failure.
TEST(KernelBackend, MissingFamilyIsReported) {
  struct stat st;
  // With the module loaded the family exists and the calls below would end differently. GTEST_SKIP
  // also returns from the test.
  if (::stat("/sys/module/wireguard", &st) == 0) GTEST_SKIP() << "the wireguard module is loaded";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The family lookup fails before the device name matters, so no such link has to exist.
    auto query = kernelQueryDevice("wgk-genl0");
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().text, "wireguard generic netlink family unavailable");
    EXPECT_EQ(query.error().code, EOPNOTSUPP);
    DeviceSettings settings;
    // The port is within range, so the missing family and not a bad setting causes the error.
    settings.ListenPort = 1;
    auto configure = kernelConfigureDevice("wgk-genl0", settings);
    ASSERT_FALSE(configure.has_value());
    EXPECT_EQ(configure.error().text, "wireguard generic netlink family unavailable");
    EXPECT_EQ(configure.error().code, EOPNOTSUPP);
  }
}

}  // namespace
}  // namespace wgk
