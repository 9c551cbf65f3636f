/*
 * Builds the JSON body for both sampled and continuous reports by appending to a single string,
 * without a document tree in between.
 */
#include "agent/report/report.hpp"
#include "common/json_writer.hpp"

namespace wgk {

Result<std::string> marshalBandwidth(const std::vector<PeerBandwidth>& peers) {
  std::string body;
  // A 44-character key and two short numbers make an entry of roughly 100 bytes.
  body.reserve(2 + peers.size() * 112);
  body.push_back('[');
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const PeerBandwidth& peer = peers[i];
    if (i > 0) body.push_back(',');
    body.append("{\"publicKey\":");
    appendJsonString(body, peer.PublicKey);
    body.append(",\"bytesIn\":");
    // A number that cannot be written fails the whole body, so the caller gets an error and never
    // a truncated array.
    if (auto status = appendJsonNumber(body, peer.BytesIn); !status)
      return tl::unexpected(status.error());
    body.append(",\"bytesOut\":");
    if (auto status = appendJsonNumber(body, peer.BytesOut); !status)
      return tl::unexpected(status.error());
    body.push_back('}');
  }
  body.push_back(']');
  return body;
}

}  // namespace wgk
