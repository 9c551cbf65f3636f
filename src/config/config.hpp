#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/key.hpp"
#include "common/netaddr.hpp"
#include "outbound/http_client.hpp"

namespace wgk {

// One peer, as the configuration or a request body gave it and as the agent works with it. The
// texts are kept as written: the key text is the peer's identity and its log text, and the
// readers' rules are about texts. What the texts parse to is worked out once, when the record is
// made, and travels with it; a text that does not parse is only an error where it is used.
struct Peer {
  Peer() : Peer(std::string(), {}) {}
  Peer(std::string publicKey, std::vector<std::string> allowedIPs);

  std::string PublicKey;                // "publicKey"
  std::vector<std::string> AllowedIPs;  // "allowedIps"

  Result<WireGuardKey> Key;  // PublicKey parsed
  // The key's own text is PublicKey, so a device peer with that key is this peer: peers are the
  // same only when their key texts are.
  bool KeyTextCanonical = false;
  // AllowedIPs parsed, host bits cleared, up to the first that does not parse.
  std::vector<IpPrefix> Networks;
  std::optional<Error> NetworksError;  // that first one's error

  // Works the parsed fields out again after the texts were written in place.
  void parseTexts();
};

struct WgConfig {
  std::string PrivateKey;   // "privateKey"
  std::int64_t ListenPort = 0;  // "listenPort"
  std::string IpAddress;    // "ipAddress"
  std::vector<Peer> Peers;  // "peers"
};

// Whole-document reading: validated first, nothing but whitespace after the value.
Result<WgConfig> decodeWgConfig(std::string_view document);

// Stream reading of one value from the start of `body`; whatever follows it is never looked at.
// Empty input gives "EOF", input ending inside the value "unexpected EOF".
Result<Peer> decodePeerStream(std::string_view body);

Result<WgConfig> loadConfig(const std::string& filename);
Result<WgConfig> loadRemoteConfig(HttpClient& client, const std::string& url);

}  // namespace wgk
