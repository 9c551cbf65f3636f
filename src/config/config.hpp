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
  // Texts to be written in place and parsed after (parseTexts), as a reader fills a record:
  // parsing the empty texts first would only make an error to throw away.
  struct Unparsed {};
  explicit Peer(Unparsed) {}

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
  std::string PrivateKey;       // "privateKey"
  std::int64_t ListenPort = 0;  // "listenPort"
  std::string IpAddress;        // "ipAddress"
  std::vector<Peer> Peers;      // "peers"

  // What the document was besides its values, for telling a configuration from a page that
  // merely reads as one: the JSON null, and whether privateKey was given a value other than null.
  bool DocumentNull = false;
  bool PrivateKeyGiven = false;
};

// Whole-document reading: validated first, nothing but whitespace after the value.
Result<WgConfig> decodeWgConfig(std::string_view document);

// Stream reading of one value from the start of `body`; whatever follows it is never looked at.
// Empty input gives "EOF", input ending inside the value "unexpected EOF".
Result<Peer> decodePeerStream(std::string_view body);

// What a document must be besides readable to count as a configuration. At start, unless
// WGKEEPER_CONFIG_STRICT=1, none of these apply: whatever reads as a configuration is one.
struct ConfigChecks {
  bool successStatus = false;  // a remote document comes with a 2xx status
  bool notNull = false;        // the document is not the JSON null
  bool privateKey = false;     // privateKey is given and not empty
};

// WGKEEPER_CONFIG_STRICT: "1" turns the checks on at start and for every reload; unset or empty
// leaves them off; any other value is an error.
Result<bool> configStrictSetting(std::string_view value);

// The refusal of a decoded document that `checks` say is no configuration, in the words a
// failed load logs after "Failed to load configuration: ".
Status checkConfigDocument(const WgConfig& config, const ConfigChecks& checks);

Result<WgConfig> loadConfig(const std::string& filename, const ConfigChecks& checks = {});
Result<WgConfig> loadRemoteConfig(HttpClient& client, const std::string& url,
                                  const ConfigChecks& checks = {});

}  // namespace wgk
