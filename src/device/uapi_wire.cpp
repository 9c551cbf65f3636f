#include "device/uapi_wire.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/errno_text.hpp"
#include "common/text.hpp"

namespace wgk {
namespace {

// Both digits of every byte, so a key is 32 two-byte copies.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  std::array<std::array<char, 2>, 256> table{};
  for (std::size_t b = 0; b < 256; ++b) table[b] = {kHexDigits[b >> 4], kHexDigits[b & 15]};
  return table;
}();

void appendHexKey(std::string& out, const WireGuardKey& key) {
  const std::size_t at = out.size();
  out.resize(at + 2 * key.bytes.size());
  char* digit = out.data() + at;
  for (std::uint8_t b : key.bytes) {
    std::memcpy(digit, kHexPairs[b].data(), 2);
    digit += 2;
  }
}

// Digit values, 0xff for bytes that are not hex digits: key digits are most of a dump's text.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int v = hexValue(static_cast<char>(c));
    table[static_cast<std::size_t>(c)] = v < 0 ? 0xff : static_cast<std::uint8_t>(v);
  }
  return table;
}();

bool parseHexKey(std::string_view text, WireGuardKey& key) {
  if (text.size() != 2 * key.bytes.size()) return false;
  unsigned bad = 0;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    const unsigned hi = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const unsigned lo = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    key.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return (bad & 0xf0) == 0;
}

template <class T>
bool parseNumber(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

tl::unexpected<Error> malformed(std::string_view operation, std::string_view line) {
  constexpr std::size_t kShown = 80;
  std::string text = "wireguard: ";
  text.append(operation).append(" device failed: malformed reply line \"");
  text.append(line.substr(0, kShown));
  if (line.size() > kShown) text.append("...");
  text.push_back('"');
  return fail(std::move(text), EPROTO);
}

tl::unexpected<Error> deviceErrno(std::string_view operation, std::int64_t value) {
  // Userspace implementations send the negated errno, as the kernel does; take either sign.
  const std::uint64_t errnum =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : value;
  std::string text = "wireguard: ";
  text.append(operation).append(" device failed: errno ").append(std::to_string(errnum));
  if (errnum < 4096) {
    const std::string known = errnoText(static_cast<int>(errnum));
    if (known.rfind("unknown error", 0) != 0) text.append(" (").append(known).append(")");
  }
  return fail(std::move(text), errnum < 4096 ? static_cast<int>(errnum) : EPROTO);
}

// Calls `onLine(key, value)` for every "key=value" line up to the blank line that ends the reply,
// then checks the "errno=" the reply must carry. A line whose key is `stopAt` ends the walk
// there, before the errno the rest of the reply would carry.
template <class OnLine>
Status forEachReplyLine(std::string_view reply, std::string_view operation, OnLine onLine,
                        std::string_view stopAt = {}) {
  std::optional<std::int64_t> errnoValue;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    std::size_t end = reply.find('\n', pos);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = reply.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) break;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return malformed(operation, line);
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (!stopAt.empty() && key == stopAt) return ok();
    if (key == "errno") {
      std::int64_t number;
      if (!parseNumber(value, number)) return malformed(operation, line);
      errnoValue = number;
      continue;
    }
    Status st = onLine(key, value);
    if (!st) return malformed(operation, line);
  }
  if (!errnoValue) {
    return fail("wireguard: " + std::string(operation) + " device failed: reply without errno",
                EPROTO);
  }
  if (*errnoValue != 0) return deviceErrno(operation, *errnoValue);
  return ok();
}

// A line before the first peer: the device's own settings. Counters there have no peer to
// belong to; keys the program does not use are skipped.
Status readDeviceLine(std::string_view key, std::string_view value,
                      std::optional<WireGuardKey>& privateKey,
                      std::optional<std::int64_t>& listenPort) {
  if (key == "rx_bytes" || key == "tx_bytes") return fail("");
  if (key == "private_key") {
    if (!parseHexKey(value, privateKey.emplace())) return fail("");
    return ok();
  }
  if (key == "listen_port") {
    std::uint16_t port;
    if (!parseNumber(value, port)) return fail("");
    listenPort = port;
  }
  return ok();
}

constexpr std::string_view kPeerKey = "public_key";

// A line of a peer after its "public_key=" line. Keys the program does not use are skipped.
Status readPeerLine(std::string_view key, std::string_view value, PeerState& peer) {
  if (key == "allowed_ip") {
    auto prefix = parseCIDR(value);
    if (!prefix) return fail("");
    peer.AllowedIPs.push_back(*prefix);
    return ok();
  }
  if (key == "endpoint") {
    peer.Endpoint = value;
    return ok();
  }
  std::int64_t* field = key == "rx_bytes"                  ? &peer.RxBytes
                        : key == "tx_bytes"                ? &peer.TxBytes
                        : key == "last_handshake_time_sec" ? &peer.LastHandshake
                                                           : nullptr;
  if (!field) return ok();
  std::uint64_t count;
  if (!parseNumber(value, count)) return fail("");
  *field = static_cast<std::int64_t>(count);
  return ok();
}

// A line longer than this is no line of a dump: a key, a network or an endpoint each fit many
// times over.
constexpr std::size_t kMaxDumpLine = 4096;

}  // namespace

Result<std::string> buildUapiSetRequest(const DeviceSettings& settings) {
  if (Status st = checkListenPort(settings); !st) return tl::unexpected(st.error());
  std::string out;
  std::size_t size = 16 + 80 + 20;
  for (const PeerChange& peer : settings.Peers) size += 80 + 12 + peer.AllowedIPs.size() * 64;
  out.reserve(size);
  out.append("set=1\n");
  if (settings.PrivateKey) {
    out.append("private_key=");
    appendHexKey(out, *settings.PrivateKey);
    out.push_back('\n');
  }
  if (settings.ListenPort) {
    out.append("listen_port=").append(std::to_string(*settings.ListenPort)).push_back('\n');
  }
  for (const PeerChange& peer : settings.Peers) {
    out.append("public_key=");
    appendHexKey(out, peer.PublicKey);
    out.push_back('\n');
    if (peer.Remove) {
      out.append("remove=true\n");
      continue;
    }
    if (peer.Endpoint)
      out.append("endpoint=").append(endpointToString(*peer.Endpoint)).push_back('\n');
    if (peer.PersistentKeepalive) {
      out.append("persistent_keepalive_interval=")
          .append(std::to_string(*peer.PersistentKeepalive))
          .push_back('\n');
    }
    if (peer.ReplaceAllowedIPs) out.append("replace_allowed_ips=true\n");
    for (const IpPrefix& prefix : peer.AllowedIPs) {
      out.append("allowed_ip=").append(prefixToString(prefix)).push_back('\n');
    }
  }
  out.push_back('\n');
  return out;
}

bool uapiReplyComplete(std::string_view reply, std::size_t& scannedFrom) {
  // Line feeds are a few in a hundred bytes of a dump: found with memchr, each checked for the
  // one before it.
  std::size_t i = scannedFrom;
  while (i < reply.size()) {
    const void* found = std::memchr(reply.data() + i, '\n', reply.size() - i);
    if (!found) break;
    i = static_cast<std::size_t>(static_cast<const char*>(found) - reply.data());
    if (i == 0 || reply[i - 1] == '\n') {
      scannedFrom = i + 1;
      return true;
    }
    ++i;
  }
  scannedFrom = reply.size();
  return false;
}

std::size_t UapiDumpReader::feed(std::string_view data) {
  std::size_t pos = 0;
  while (!finished_) {
    const void* found = std::memchr(data.data() + pos, '\n', data.size() - pos);
    if (!found) {
      if (data.size() - pos > kMaxDumpLine) stopWith(malformed("get", data.substr(pos)));
      break;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
    const std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      end_();
      break;
    }
    take(line);
  }
  return pos;
}

void UapiDumpReader::take(std::string_view line) {
  // Keys are a few bytes: a plain scan beats a library call per line.
  std::size_t eq = 0;
  while (eq < line.size() && line[eq] != '=') ++eq;
  if (eq == line.size()) return stopWith(malformed("get", line));
  const std::string_view key = line.substr(0, eq);
  const std::string_view value = line.substr(eq + 1);
  if (key == "errno") {
    std::int64_t number;
    if (!parseNumber(value, number)) return stopWith(malformed("get", line));
    errno_ = number;
    return;
  }
  if (key == kPeerKey) {
    if (inPeer_) visitor_.peer(peer_);
    if (!deviceSent_) {
      deviceSent_ = true;
      visitor_.device(header_);
    }
    inPeer_ = true;
    peer_.RxBytes = peer_.TxBytes = peer_.LastHandshake = 0;
    peer_.AllowedIPs.clear();
    peer_.Endpoint.clear();
    if (!parseHexKey(value, peer_.PublicKey)) return stopWith(malformed("get", line));
    return;
  }
  const Status st = inPeer_ ? readPeerLine(key, value, peer_)
                            : readDeviceLine(key, value, header_.PrivateKey, header_.ListenPort);
  if (!st) stopWith(malformed("get", line));
}

void UapiDumpReader::end_() {
  finished_ = true;
  if (!errno_) {
    outcome_ = wgk::fail("wireguard: get device failed: reply without errno", EPROTO);
    return;
  }
  if (*errno_ != 0) {
    outcome_ = deviceErrno("get", *errno_);
    return;
  }
  if (inPeer_) visitor_.peer(peer_);
  if (!deviceSent_) {
    deviceSent_ = true;
    visitor_.device(header_);
  }
}

void UapiDumpReader::finish(std::string_view rest) {
  if (!finished_ && !rest.empty()) take(rest);
  if (!finished_) end_();
}

void UapiDumpReader::stopWith(tl::unexpected<Error> error) {
  finished_ = true;
  outcome_ = std::move(error);
}

Result<DeviceState> parseUapiGetReply(std::string_view reply) {
  DeviceState state;
  // About 300 bytes per peer with one network; a guess only, to spare most regrowth.
  state.Peers.reserve(reply.size() / 256);
  Status st = forEachReplyLine(reply, "get", [&](std::string_view key, std::string_view value) {
    if (key == kPeerKey) {
      PeerState& peer = state.Peers.emplace_back();
      if (!parseHexKey(value, peer.PublicKey)) return Status(fail(""));
      return ok();
    }
    if (state.Peers.empty()) return readDeviceLine(key, value, state.PrivateKey, state.ListenPort);
    return readPeerLine(key, value, state.Peers.back());
  });
  if (!st) return tl::unexpected(st.error());
  return state;
}

bool uapiHeaderComplete(std::string_view reply, UapiHeaderScan& scan) {
  constexpr std::string_view kPeerLine = "public_key=";
  for (;;) {
    const std::string_view rest = reply.substr(scan.lineStart);
    if (rest.starts_with(kPeerLine)) return true;
    // Too short yet to tell whether it is the first peer's line.
    if (rest.size() < kPeerLine.size() && kPeerLine.starts_with(rest)) return false;
    const std::size_t end = reply.find('\n', std::max(scan.scanned, scan.lineStart));
    if (end == std::string_view::npos) {
      scan.scanned = reply.size();
      return false;
    }
    if (end == scan.lineStart) return true;  // the blank line: a device without peers
    scan.lineStart = scan.scanned = end + 1;
  }
}

Result<DeviceHeader> parseUapiHeader(std::string_view reply) {
  DeviceHeader header;
  Status st = forEachReplyLine(
      reply, "get",
      [&](std::string_view key, std::string_view value) {
        return readDeviceLine(key, value, header.PrivateKey, header.ListenPort);
      },
      kPeerKey);
  if (!st) return tl::unexpected(st.error());
  return header;
}

Status parseUapiSetReply(std::string_view reply) {
  return forEachReplyLine(reply, "set", [](std::string_view, std::string_view) { return ok(); });
}

}  // namespace wgk
