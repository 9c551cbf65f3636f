#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace wgk {

// The outbound client shared by the remote configuration loader and the report sender.
struct OutboundResponse {
  long status = 0;
  std::string statusText;  // "201 Created": the code, a space and the reason phrase
  std::string body;        // left empty when the caller asked not to read it
};

// Checks the client's settings from the environment (WGKEEPER_HTTP_TIMEOUT), so that a mistyped
// one is refused at startup instead of silently replaced by the default.
Status checkHttpSettings();

// Failures read `Get "URL": cause`. The body is read whole (within the configuration size limit).
Result<OutboundResponse> httpGet(const std::string& url);

// Failures read `Post "URL": cause`. The reply body is discarded unread. `extraHeaders` go with
// every request of the transaction, redirects included.
Result<OutboundResponse> httpPost(
    const std::string& url, std::string_view contentType, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

}  // namespace wgk
