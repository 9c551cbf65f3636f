#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wgk {

struct Peer {
  std::string PublicKey;                // "publicKey"
  std::vector<std::string> AllowedIPs;  // "allowedIps"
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
Result<WgConfig> loadRemoteConfig(const std::string& url);

}  // namespace wgk
