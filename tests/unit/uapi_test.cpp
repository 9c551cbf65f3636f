/*
 * Pins the device's text protocol from both sides: the request built from settings, the parsing of
 * get and set replies, and the checks that tell from a growing buffer when enough has arrived. In
 * the tables with a wantError, an empty one selects the success branch; otherwise error text and
 * code must both match. The whole-reply parser is held to literal expectations and also serves as
 * the reference for the streaming reader, whose callbacks Gathered collects for comparison. Input
 * taken in pieces is repeated at several sizes, since a cut may fall in the middle of a line.
 */
#include "device/uapi_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace wgk {
namespace {

// Byte i is first + step * i, cut to 8 bits by the cast. A step of 1 from 0 gives 00, 01, 02 and
// so on; a step of 0 repeats the first byte.
WireGuardKey filledKey(std::uint8_t first, std::uint8_t step) {
  WireGuardKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    key.bytes[i] = static_cast<std::uint8_t>(first + step * i);
  }
  return key;
}

// Each key has its hex form below, and the two must change together: the tests put the hex into
// replies and expect the key, or the other way round. The counting key has distinct bytes, so a
// swapped or shifted byte shows.
const WireGuardKey kCounting = filledKey(0, 1);
const WireGuardKey kAb = filledKey(0xab, 0);
constexpr std::string_view kCountingHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Made of letters only, so that an upper-case spelling of the same key differs in each digit.
constexpr std::string_view kAbHex =
    "abababababababababababababababababababababababababababababababab";

// A text that does not parse fails the test but does not stop it: ASSERT cannot be used in a
// function that returns a value, so the caller goes on with a default prefix.
IpPrefix prefixOf(std::string_view text) {
  auto parsed = parseCIDR(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpPrefix{});
}

// A peer's networks as text, comma-joined in their order.
std::string joined(const std::vector<IpPrefix>& networks) {
  std::string out;
  // The comma goes before each network but the first, so one network has none and an empty list
  // gives an empty string. The order is kept, which makes a reordered list compare unequal.
  for (const IpPrefix& prefix : networks) out += (out.empty() ? "" : ",") + prefixToString(prefix);
  return out;
}

// Joins literals and string views in one expression, which + does not do for a string and a view.
// The views are read only during the call, so temporaries are fine as parts.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Compares the request byte for byte, so the order of the lines and the blank line at the end are
// part of what is tested.
TEST(BuildUapiSetRequest, Table) {
  struct Case {
    std::string name;
    // Filled by position: private key, listen port, peers; within a peer the key, the remove flag,
    // the networks, the replace flag, the endpoint and the keepalive. Reordering those fields
    // changes what the rows mean.
    DeviceSettings settings;
    std::string want;
    std::string wantError = {};
  };
  // An unset value and a zero differ: no port writes no line, while port 0 writes "listen_port=0",
  // and the keepalive follows the same rule. The port is checked at its full width before it is
  // written: 65536 + 22 is 65558, which cut to 16 bits would pass as 22.
  const Case cases[] = {
      {"key and port",
       {kCounting, 51820, {}},
       cat({"set=1\nprivate_key=", kCountingHex, "\nlisten_port=51820\n\n"})},
      {"port 0 is sent", {kAb, 0, {}}, cat({"set=1\nprivate_key=", kAbHex, "\nlisten_port=0\n\n"})},
      {"highest port", {std::nullopt, 65535, {}}, "set=1\nlisten_port=65535\n\n"},
      {"nothing", {}, "set=1\n\n"},
      {"add peer with networks",
       {std::nullopt,
        std::nullopt,
        {{kAb, false, {prefixOf("10.0.0.0/24"), prefixOf("fd00::/64"), prefixOf("0.0.0.0/0")}}}},
       cat({"set=1\npublic_key=", kAbHex,
            "\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\nallowed_ip=0.0.0.0/0\n\n"})},
      {"add peer without networks",
       {std::nullopt, std::nullopt, {{kAb, false, {}}}},
       cat({"set=1\npublic_key=", kAbHex, "\n\n"})},
      {"remove sends no networks",
       {std::nullopt, std::nullopt, {{kCounting, true, {prefixOf("10.0.0.0/24")}}}},
       cat({"set=1\npublic_key=", kCountingHex, "\nremove=true\n\n"})},
      {"several changes in order",
       {std::nullopt,
        std::nullopt,
        {{kCounting, true, {}}, {kAb, false, {prefixOf("10.1.0.0/16")}}}},
       cat({"set=1\npublic_key=", kCountingHex, "\nremove=true\npublic_key=", kAbHex,
            "\nallowed_ip=10.1.0.0/16\n\n"})},
      {"endpoints and keepalive after the key, before the networks",
       {std::nullopt,
        std::nullopt,
        {{kAb, false, {prefixOf("10.0.0.0/24")}, true, *parseEndpoint("192.0.2.1:51820"), 25},
         {kCounting, false, {}, false, *parseEndpoint("[2001:db8::1]:4500")},
         {kAb, false, {}, false, std::nullopt, 0}}},
       cat({"set=1\npublic_key=", kAbHex,
            "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"
            "replace_allowed_ips=true\nallowed_ip=10.0.0.0/24\npublic_key=",
            kCountingHex, "\nendpoint=[2001:db8::1]:4500\npublic_key=", kAbHex,
            "\npersistent_keepalive_interval=0\n\n"})},
      {"port above range", {kCounting, 70000, {}}, "", "listen port 70000 out of range 0-65535"},
      {"port that would wrap to 22",
       {std::nullopt, 65536 + 22, {}},
       "",
       "listen port 65558 out of range 0-65535"},
      {"negative port", {std::nullopt, -1, {}}, "", "listen port -1 out of range 0-65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = buildUapiSetRequest(c.settings);
    if (c.wantError.empty()) {
      // Must come before the dereference below. It leaves the whole test, so the rows after a
      // failing one are not run.
      ASSERT_TRUE(request.has_value()) << request.error().text;
      EXPECT_EQ(*request, c.want);
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().text, c.wantError);
      // The error rows here all refuse a port, so one code serves them without a column of its
      // own.
      EXPECT_EQ(request.error().code, EINVAL);
    }
  }
}

// A "public_key=" line opens a peer, and the lines after it belong to that peer until the next
// one. The two peers send their counters in opposite orders, so the values must be matched by
// name, not by position.
TEST(ParseUapiGetReply, Peers) {
  // As a userspace implementation answers, with the fields the program has no use for, a peer
  // without networks, and a key this program does not know.
  const std::string reply = cat({
      "private_key=",
      kAbHex,
      "\nlisten_port=51820\nfwmark=0\n",
      "public_key=",
      kCountingHex,
      "\npreshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
      "protocol_version=1\nendpoint=127.0.0.1:51821\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\ntx_bytes=100\nrx_bytes=200\n"
      "persistent_keepalive_interval=0\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n",
      "public_key=ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB\n"
      "protocol_version=1\nrx_bytes=9223372036854775807\ntx_bytes=0\nsome_future_key=x=y\n",
      "errno=0\n\n",
  });
  auto state = parseUapiGetReply(reply);
  ASSERT_TRUE(state.has_value()) << state.error().text;
  // Stops the test here when the count is off, since the lines below index both peers.
  ASSERT_EQ(state->Peers.size(), 2u);
  EXPECT_EQ(state->Peers[0].PublicKey, kCounting);
  EXPECT_EQ(state->Peers[0].RxBytes, 200);
  EXPECT_EQ(state->Peers[0].TxBytes, 100);
  // The reply spells this key in upper-case hex; it must decode to the same bytes as the
  // lower-case form.
  EXPECT_EQ(state->Peers[1].PublicKey, kAb);
  // The largest signed 64-bit value must come through whole, neither refused nor turned negative.
  EXPECT_EQ(state->Peers[1].RxBytes, INT64_MAX);
  EXPECT_EQ(state->Peers[1].TxBytes, 0);
  EXPECT_EQ(state->PrivateKey, kAb);
  EXPECT_EQ(state->ListenPort, 51820);
  EXPECT_EQ(joined(state->Peers[0].AllowedIPs), "10.0.0.0/24,fd00::/64");
  EXPECT_EQ(state->Peers[0].Endpoint, "127.0.0.1:51821");
  // Whole seconds only: the 5 nanoseconds sent beside them leave no trace in the value.
  EXPECT_EQ(state->Peers[0].LastHandshake, 1700000000);
  EXPECT_TRUE(state->Peers[1].AllowedIPs.empty());
  // Lines the peer did not send leave an empty endpoint and a zero handshake time, and nothing
  // carries over from the peer before it.
  EXPECT_EQ(state->Peers[1].Endpoint, "");
  EXPECT_EQ(state->Peers[1].LastHandshake, 0);
}

TEST(ParseUapiGetReply, Table) {
  struct Case {
    std::string name;
    std::string reply;
    std::size_t wantPeers;
    std::string wantError = {};
    // Compared only when wantError is set, so the success rows leave it at 0.
    int wantCode = 0;
  };
  const std::string peerLine = cat({"public_key=", kCountingHex, "\n"});
  // The sign of errno is dropped, so 22 is reported for -22 and 5 for both 5 and -5. The lowest
  // 64-bit value has the magnitude 9223372036854775808, one more than the signed type holds; it is
  // shown in full, but as it fits no int the code becomes EPROTO. A reply must carry an errno to
  // succeed, even when its peers were read well. A malformed line is quoted up to 80 characters:
  // 100 letters appear as 80 and "...".
  const Case cases[] = {
      {"no peers", cat({"private_key=", kAbHex, "\nlisten_port=0\nerrno=0\n\n"}), 0, ""},
      {"nothing after the blank line is read", "errno=0\n\n" + peerLine, 0, ""},
      {"negated errno", "errno=-22\n\n", 0,
       "wireguard: get device failed: errno 22 (invalid argument)", EINVAL},
      {"positive errno", "errno=5\n\n", 0,
       "wireguard: get device failed: errno 5 (input/output error)", EIO},
      {"errno without a known text", "errno=-4095\n\n", 0,
       "wireguard: get device failed: errno 4095", 4095},
      {"errno out of range", "errno=-9223372036854775808\n\n", 0,
       "wireguard: get device failed: errno 9223372036854775808", EPROTO},
      {"peers then errno", peerLine + "errno=-5\n\n", 0,
       "wireguard: get device failed: errno 5 (input/output error)", EIO},
      {"empty reply", "", 0, "wireguard: get device failed: reply without errno", EPROTO},
      {"cut off", peerLine + "rx_bytes=1\n", 0, "wireguard: get device failed: reply without errno",
       EPROTO},
      {"bad key", "public_key=zz\nerrno=0\n\n", 0,
       "wireguard: get device failed: malformed reply line \"public_key=zz\"", EPROTO},
      {"line without =", "garbage\nerrno=0\n\n", 0,
       "wireguard: get device failed: malformed reply line \"garbage\"", EPROTO},
      {"counter before any peer", "rx_bytes=1\nerrno=0\n\n", 0,
       "wireguard: get device failed: malformed reply line \"rx_bytes=1\"", EPROTO},
      {"negative counter", peerLine + "tx_bytes=-1\nerrno=0\n\n", 0,
       "wireguard: get device failed: malformed reply line \"tx_bytes=-1\"", EPROTO},
      {"network that is none", peerLine + "allowed_ip=10.0.0.0/33\nerrno=0\n\n", 0,
       "wireguard: get device failed: malformed reply line \"allowed_ip=10.0.0.0/33\"", EPROTO},
      {"port beyond 16 bits", "listen_port=65536\nerrno=0\n\n", 0,
       "wireguard: get device failed: malformed reply line \"listen_port=65536\"", EPROTO},
      {"bad errno", "errno=x\n\n", 0,
       "wireguard: get device failed: malformed reply line \"errno=x\"", EPROTO},
      {"long line shown in part", std::string(100, 'a') + "\nerrno=0\n\n", 0,
       "wireguard: get device failed: malformed reply line \"" + std::string(80, 'a') + "...\"",
       EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = parseUapiGetReply(c.reply);
    if (c.wantError.empty()) {
      ASSERT_TRUE(state.has_value()) << state.error().text;
      // The row with a peer after the blank line expects 0, which shows that reading stopped
      // there.
      EXPECT_EQ(state->Peers.size(), c.wantPeers);
    } else {
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(state.error().text, c.wantError);
      EXPECT_EQ(state.error().code, c.wantCode);
    }
  }
}

// What a streamed dump hands over, gathered back into a whole one.
struct Gathered final : DumpVisitor {
  DeviceState state;
  // Counts the calls, so that a test can demand exactly one even for a reply that sets neither key
  // nor port.
  int devices = 0;
  void device(const DeviceHeader& header) override {
    ++devices;
    state.PrivateKey = header.PrivateKey;
    state.ListenPort = header.ListenPort;
  }
  // Keeps a copy in the order of the calls, which the comparison by index relies on.
  void peer(const PeerState& peer) override { state.Peers.push_back(peer); }
};

// Fed in pieces as a connection delivers them, the reader comes to what the whole-reply parser
// comes to, for every reply of its table and of the peers above, whatever the pieces.
TEST(UapiDumpReader, SameOutcomeAsTheWholeReplyInAnyPieces) {
  const std::string peerLine = cat({"public_key=", kCountingHex, "\n"});
  const std::vector<std::string> replies = {
      cat({"private_key=", kAbHex, "\nlisten_port=51820\nfwmark=0\n", peerLine,
           "endpoint=[2001:db8::1]:51820\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n"
           "rx_bytes=9223372036854775807\ntx_bytes=5\nlast_handshake_time_sec=1700000000\n"
           "public_key=",
           kAbHex, "\nallowed_ip=10.1.0.1/32\nerrno=0\n\n"}),
      cat({"private_key=", kAbHex, "\nlisten_port=0\nerrno=0\n\n"}),
      "errno=0\n\n" + peerLine,
      "errno=-22\n\n",
      peerLine + "errno=-5\n\n",
      "",
      peerLine + "rx_bytes=1\n",
      peerLine + "rx_bytes=1\nerrno=0",  // closed without the blank line
      "public_key=zz\nerrno=0\n\n",
      "garbage\nerrno=0\n\n",
      "rx_bytes=1\nerrno=0\n\n",
      peerLine + "tx_bytes=-1\nerrno=0\n\n",
      "errno=x\n\n",
      std::string(100, 'a') + "\nerrno=0\n\n",
  };
  for (const std::string& reply : replies) {
    const auto whole = parseUapiGetReply(reply);
    // One byte at a time cuts the reply at each possible place; the full size delivers it in one
    // go. For the empty reply that last size is 0, which is harmless because the loop below does
    // not run at all.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, reply.size()}) {
      SCOPED_TRACE(reply.substr(0, 40) + " in pieces of " + std::to_string(piece));
      Gathered got;
      UapiDumpReader reader(got);
      // Bytes received but not yet taken by the reader, as a connection's buffer would hold them.
      std::string held;
      // Stops as soon as the reader is finished, so that what follows the blank line is not fed to
      // it. The last piece may be shorter, as substr stops at the end of the reply.
      for (std::size_t at = 0; at < reply.size() && !reader.finished(); at += piece) {
        held += reply.substr(at, piece);
        // feed returns how many bytes from the front it has used; the rest stays and is offered
        // again with the next piece added. Erasing moves the remaining bytes, so views into held
        // do not stay valid from one feed to the next.
        held.erase(0, reader.feed(held));
      }
      // Stands for the connection closing: the reader gets the unused rest and must decide. The
      // empty reply reaches its outcome only through this call.
      if (!reader.finished()) reader.finish(held);
      ASSERT_TRUE(reader.finished());
      ASSERT_EQ(reader.outcome().has_value(), whole.has_value());
      if (!whole) {
        EXPECT_EQ(reader.outcome().error().text, whole.error().text);
        EXPECT_EQ(reader.outcome().error().code, whole.error().code);
        // What was gathered is not compared after an error, because peers may have been handed
        // over before it came, as with a good peer followed by "errno=-5".
        continue;
      }
      // Holds for a reply that has only its errno, too.
      EXPECT_EQ(got.devices, 1);
      EXPECT_EQ(got.state.PrivateKey, whole->PrivateKey);
      EXPECT_EQ(got.state.ListenPort, whole->ListenPort);
      ASSERT_EQ(got.state.Peers.size(), whole->Peers.size());
      for (std::size_t i = 0; i < whole->Peers.size(); ++i) {
        const PeerState &a = got.state.Peers[i], &b = whole->Peers[i];
        EXPECT_EQ(a.PublicKey, b.PublicKey);
        // Compared as one tuple, so a difference in one of the four fails the line.
        EXPECT_EQ(std::tie(a.RxBytes, a.TxBytes, a.LastHandshake, a.Endpoint),
                  std::tie(b.RxBytes, b.TxBytes, b.LastHandshake, b.Endpoint));
        EXPECT_EQ(joined(a.AllowedIPs), joined(b.AllowedIPs));
      }
    }
  }
}

// A line longer than any a dump has is refused once it passes the bound, not held without end.
TEST(UapiDumpReader, EndlessLineIsRefused) {
  Gathered got;
  UapiDumpReader reader(got);
  const std::string flood(8192, 'a');
  // No byte is taken, as no line has ended, yet the reader is finished without a call to finish.
  // This only shows that the bound is passed within 8192 bytes; it does not fix its exact value.
  EXPECT_EQ(reader.feed(flood), 0u);
  ASSERT_TRUE(reader.finished());
  ASSERT_FALSE(reader.outcome().has_value());
  EXPECT_EQ(reader.outcome().error().text, "wireguard: get device failed: malformed reply line \"" +
                                               std::string(80, 'a') + "...\"");
}

// The errno rules match those for get replies, but the message names the set operation, so a
// caller can tell which one failed.
TEST(ParseUapiSetReply, Table) {
  struct Case {
    std::string reply;
    std::string wantError = {};
    int wantCode = 0;
  };
  // The error numbers in the rows are those of Linux, where 98 is EADDRINUSE.
  const Case cases[] = {
      {"errno=0\n\n", ""},
      {"errno=-22\n\n", "wireguard: set device failed: errno 22 (invalid argument)", EINVAL},
      {"errno=-98\n\n", "wireguard: set device failed: errno 98 (address already in use)",
       EADDRINUSE},
      {"errno=0\n", ""},  // a device that closes instead of sending the blank line
      {"", "wireguard: set device failed: reply without errno", EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Status st = parseUapiSetReply(c.reply);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, c.wantError);
      EXPECT_EQ(st.error().code, c.wantCode);
    }
  }
}

TEST(UapiReplyComplete, EndsAtFirstBlankLineWhateverThePieces) {
  const std::string reply = cat({"public_key=", kCountingHex, "\nrx_bytes=1\nerrno=0\n\nrest"});
  // Just past both newlines, so the "rest" that follows lies outside the reply.
  const std::size_t end = reply.find("\n\n") + 2;
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, reply.size()}) {
    SCOPED_TRACE(piece);
    // Carries the progress from call to call over the same growing buffer, so it starts at 0 for
    // each piece size. On success it is the offset at which the reply ends.
    std::size_t scanned = 0;
    std::size_t have = 0;
    bool complete = false;
    while (!complete && have < reply.size()) {
      // Clamped because the last step may go beyond the reply: pieces of 7 need not divide its
      // length.
      have = std::min(reply.size(), have + piece);
      complete = uapiReplyComplete(std::string_view(reply).substr(0, have), scanned);
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(scanned, end);
    // More may have arrived than the reply needs: delivered whole, have includes the four bytes of
    // "rest" while scanned stops before them.
    EXPECT_GE(have, end);
  }
  std::size_t scanned = 0;
  // A blank line at the very start counts, with no line before it.
  EXPECT_TRUE(uapiReplyComplete("\n", scanned));
  // A new buffer needs a new start; the offset left by the call above would belong to other text.
  scanned = 0;
  // This newline only ends the errno line; the blank line needs one more.
  EXPECT_FALSE(uapiReplyComplete("errno=0\n", scanned));
}

// The device's own lines end at its first peer, wherever the reply is cut after that; without
// peers the whole reply is read, errno and all.
TEST(ParseUapiHeader, Table) {
  const std::string device = cat({"private_key=", kAbHex, "\nlisten_port=51820\nfwmark=0\n"});
  const std::string peer = cat({"public_key=", kCountingHex, "\nrx_bytes=1\n"});
  struct Case {
    std::string name;
    std::string reply;
    // Optional, so that a device with no key or port set is told apart from one that reports a
    // value.
    std::optional<WireGuardKey> wantKey;
    std::optional<std::int64_t> wantPort;
    std::string wantError = {};
    int wantCode = 0;
  };
  // Once a peer has begun, no errno is needed and its key is not decoded: "public_key=0001" and
  // "public_key=zz" both succeed. Before that point the usual rules hold. A last line without its
  // newline is still parsed, so a private key cut to 10 digits is malformed, not ignored, and a
  // bad port is an error although a peer follows.
  const Case cases[] = {
      {"cut after the first peer's line", device + peer, kAb, 51820},
      {"cut inside the first peer's key", device + "public_key=0001", kAb, 51820},
      {"a whole reply", device + peer + "errno=0\n\n", kAb, 51820},
      {"no peers", device + "errno=0\n\n", kAb, 51820},
      {"nothing set, no peers", "errno=0\n\n", std::nullopt, std::nullopt},
      {"nothing set, a peer", peer, std::nullopt, std::nullopt},
      {"a peer's line is not read", device + "public_key=zz\n", kAb, 51820},
      {"refused", "errno=-19\n\n", std::nullopt, std::nullopt,
       "wireguard: get device failed: errno 19 (no such device)", ENODEV},
      {"empty reply", "", std::nullopt, std::nullopt,
       "wireguard: get device failed: reply without errno", EPROTO},
      {"cut among the device's lines", "private_key=" + std::string(kAbHex.substr(0, 10)),
       std::nullopt, std::nullopt,
       "wireguard: get device failed: malformed reply line \"private_key=ababababab\"", EPROTO},
      {"bad port", "listen_port=x\n" + peer, std::nullopt, std::nullopt,
       "wireguard: get device failed: malformed reply line \"listen_port=x\"", EPROTO},
      {"counter before any peer", "tx_bytes=1\n" + peer, std::nullopt, std::nullopt,
       "wireguard: get device failed: malformed reply line \"tx_bytes=1\"", EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = parseUapiHeader(c.reply);
    if (c.wantError.empty()) {
      ASSERT_TRUE(header.has_value()) << header.error().text;
      EXPECT_EQ(header->PrivateKey, c.wantKey);
      EXPECT_EQ(header->ListenPort, c.wantPort);
    } else {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error().text, c.wantError);
      EXPECT_EQ(header.error().code, c.wantCode);
    }
  }
}

// Read in pieces of any size, the device's lines are complete exactly when the first peer's
// "public_key=" has arrived, or the blank line of a reply without peers.
TEST(UapiHeaderComplete, EndsAtTheFirstPeerWhateverThePieces) {
  struct Case {
    std::string name;
    std::string reply;
    std::size_t wantAt;  // bytes needed
  };
  const std::string device = cat({"private_key=", kAbHex, "\nlisten_port=1\n"});
  // The marker "public_key=" is 11 bytes and "errno=0\n\n" is 9, which gives the sums below.
  // "public_keys=1\n" is 14 bytes and no marker, so that row runs on to the blank line at 14 + 9 =
  // 23. In the last row the blank line comes first, and the marker after it does not count.
  const Case cases[] = {
      {"device lines, then a peer", device + cat({"public_key=", kCountingHex, "\nerrno=0\n\n"}),
       device.size() + 11},
      {"a peer first", cat({"public_key=", kCountingHex, "\n"}), 11},
      {"no peers", device + "errno=0\n\n", device.size() + 9},
      {"a key that only starts like a peer's", "public_keys=1\nerrno=0\n\n", 23},
      {"blank line first", "\npublic_key=", 1},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, c.reply.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      // Keeps the progress between calls on one growing reply, so each piece size needs a fresh
      // one.
      UapiHeaderScan scan;
      std::size_t have = 0;
      bool complete = false;
      while (!complete && have < c.reply.size()) {
        have = std::min(c.reply.size(), have + piece);
        complete = uapiHeaderComplete(std::string_view(c.reply).substr(0, have), scan);
      }
      EXPECT_TRUE(complete);
      // Only single bytes show the exact point. Larger pieces go past it: in pieces of 5, a marker
      // complete at byte 11 is seen at 15.
      if (piece == 1) {
        EXPECT_EQ(have, c.wantAt);
      }
    }
  }
  // One scan goes through three texts, each an extension of the one before. The second ends inside
  // "public_key=", so a marker cut in two must still be found when its rest arrives.
  UapiHeaderScan scan;
  EXPECT_FALSE(uapiHeaderComplete(device, scan));
  EXPECT_FALSE(uapiHeaderComplete(device + "public_ke", scan));
  EXPECT_TRUE(uapiHeaderComplete(device + "public_key=", scan));
}

}  // namespace
}  // namespace wgk
