/*
 * Writes a WgConfig out as JSON text and compares two of them on the same fields, peers in list
 * order. wgConfigJson calls appendPeerJson for each peer and sameConfig calls samePeer; two string
 * helpers deal with error texts and trailing white space.
 */
#pragma once

// JSON text for the configuration records, built with the program's own writer, so that what the
// reader produced can be read back and compared.

#include <string>
#include <string_view>

#include "common/json_writer.hpp"
#include "config/config.hpp"
#include "fuzz_check.hpp"

namespace wgk::fuzz {

inline void appendPeerJson(std::string& out, const Peer& peer) {
  out += "{\"publicKey\":";
  appendJsonString(out, peer.PublicKey);
  out += ",\"allowedIps\":[";
  for (std::size_t i = 0; i < peer.AllowedIPs.size(); ++i) {
    // The comma goes before each element but the first, so an empty list stays [] and two entries
    // give ["a","b"].
    if (i > 0) out += ',';
    appendJsonString(out, peer.AllowedIPs[i]);
  }
  out += "]}";
}

inline std::string wgConfigJson(const WgConfig& config) {
  std::string out = "{\"privateKey\":";
  appendJsonString(out, config.PrivateKey);
  out += ",\"listenPort\":" + std::to_string(config.ListenPort) + ",\"ipAddress\":";
  appendJsonString(out, config.IpAddress);
  out += ",\"peers\":[";
  for (std::size_t i = 0; i < config.Peers.size(); ++i) {
    if (i > 0) out += ',';
    appendPeerJson(out, config.Peers[i]);
  }
  out += "]}";
  return out;
}

inline bool samePeer(const Peer& a, const Peer& b) {
  // Networks must match in order and spelling; the parsed Key is left out of the comparison.
  return a.PublicKey == b.PublicKey && a.AllowedIPs == b.AllowedIPs;
}

inline bool sameConfig(const WgConfig& a, const WgConfig& b) {
  if (a.PrivateKey != b.PrivateKey || a.ListenPort != b.ListenPort ||
      a.IpAddress != b.IpAddress || a.Peers.size() != b.Peers.size()) {
    return false;
  }
  // Equal sizes were checked above, so the index is valid in both lists.
  for (std::size_t i = 0; i < a.Peers.size(); ++i) {
    if (!samePeer(a.Peers[i], b.Peers[i])) return false;
  }
  return true;
}

// The reader's error texts all take one of these forms.
inline bool knownJsonError(std::string_view text) {
  return startsWith(text, "invalid character '") || startsWith(text, "json: cannot unmarshal ") ||
         text == "unexpected end of JSON input" || text == "EOF" || text == "unexpected EOF";
}

inline std::string_view trimRight(std::string_view text) {
  // Emptiness is tested first because back() on an empty view is undefined; text of white space
  // alone ends up empty.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace wgk::fuzz
