#include <string>
#include <string_view>
#include <utility>

#include "common/json_reader.hpp"
#include "config/config.hpp"

namespace wgk {
namespace {

constexpr std::string_view kPeerFields[] = {"publicKey", "allowedIps"};
constexpr std::string_view kConfigFields[] = {"privateKey", "listenPort", "ipAddress", "peers"};

void readPeer(json::Decoder& d, Peer& peer) {
  d.readObject("Peer", [&](std::string_view key) {
    int field = json::matchField(key, kPeerFields);
    if (field < 0) return d.skipValue();
    d.readField(kPeerFields[field], [&] {
      switch (field) {
        case 0:
          d.readString(peer.PublicKey);
          break;
        case 1:
          d.readList(peer.AllowedIPs, "[]string", [&](std::string& ip) { d.readString(ip); });
          break;
      }
    });
  });
}

void readWgConfig(json::Decoder& d, WgConfig& config) {
  d.readObject("WgConfig", [&](std::string_view key) {
    int field = json::matchField(key, kConfigFields);
    if (field < 0) return d.skipValue();
    d.readField(kConfigFields[field], [&] {
      switch (field) {
        case 0:
          // A later null leaves the earlier value, and so what was given, as it is.
          if (d.peek() != json::Kind::Null) config.PrivateKeyGiven = true;
          d.readString(config.PrivateKey);
          break;
        case 1:
          d.readInt64(config.ListenPort);
          break;
        case 2:
          d.readString(config.IpAddress);
          break;
        case 3:
          d.readList(config.Peers, "[]Peer", [&](Peer& peer) { readPeer(d, peer); });
          break;
      }
    });
  });
}

// The shape nearly every request body has, {"publicKey":"K","allowedIps":["N",...]} with no
// whitespace and nothing but printable ASCII, no escapes, in its strings: read directly it gives
// what the decoder gives, at a fraction of the cost. False for anything else, which the decoder
// then reads from the start.
bool readPlainPeer(std::string_view body, Peer& peer) {
  std::size_t i = 0;
  auto take = [&](std::string_view text) {
    if (body.substr(i, text.size()) != text) return false;
    i += text.size();
    return true;
  };
  // From after the opening quote through the closing one.
  auto plainString = [&](std::string& out) {
    for (std::size_t start = i; i < body.size(); ++i) {
      const auto c = static_cast<unsigned char>(body[i]);
      if (c == '"') {
        out.assign(body.substr(start, i - start));
        ++i;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  };
  if (!take("{\"publicKey\":\"") || !plainString(peer.PublicKey) || !take(",\"allowedIps\":[")) {
    return false;
  }
  if (take("]}")) return true;
  for (;;) {
    if (!take("\"") || !plainString(peer.AllowedIPs.emplace_back())) return false;
    if (take("]}")) return true;
    if (!take(",")) return false;
  }
}

}  // namespace

Peer::Peer(std::string publicKey, std::vector<std::string> allowedIPs)
    : PublicKey(std::move(publicKey)), AllowedIPs(std::move(allowedIPs)) {
  parseTexts();
}

void Peer::parseTexts() {
  Key = parseKey(PublicKey);
  KeyTextCanonical = false;
  if (Key && PublicKey.size() == kKeyTextSize) {
    char text[kKeyTextSize];
    keyToChars(*Key, text);
    KeyTextCanonical = std::string_view(text, kKeyTextSize) == PublicKey;
  }
  Networks.clear();
  NetworksError.reset();
  Networks.reserve(AllowedIPs.size());
  for (const std::string& text : AllowedIPs) {
    auto network = parseCIDR(text);
    if (!network) {
      NetworksError = network.error();
      break;
    }
    Networks.push_back(networkOf(*network));
  }
}

Result<WgConfig> decodeWgConfig(std::string_view document) {
  auto value = json::documentValue(document);
  if (!value) return tl::unexpected(value.error());
  json::Decoder d(*value, "WgConfig");
  WgConfig config;
  config.DocumentNull = d.peek() == json::Kind::Null;
  readWgConfig(d, config);
  if (auto status = d.status(); !status) return tl::unexpected(status.error());
  // Once the document is read whole: a key given twice is read over the earlier one.
  for (Peer& peer : config.Peers) peer.parseTexts();
  return config;
}

Result<Peer> decodePeerStream(std::string_view body) {
  if (Peer plain{Peer::Unparsed{}}; readPlainPeer(body, plain)) {
    plain.parseTexts();
    return plain;
  }
  auto value = json::streamValue(body);
  if (!value) return tl::unexpected(value.error());
  json::Decoder d(*value, "Peer");
  Peer peer{Peer::Unparsed{}};
  readPeer(d, peer);
  if (auto status = d.status(); !status) return tl::unexpected(status.error());
  peer.parseTexts();
  return peer;
}

}  // namespace wgk
