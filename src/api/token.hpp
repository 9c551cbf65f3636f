#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wgk {

// Logged once at startup when a token is in force.
inline constexpr std::string_view kApiTokenNotice = "Control API requires a bearer token";

// The control API's bearer token, read once from the environment: WGKEEPER_API_TOKEN, or the
// file named by WGKEEPER_API_TOKEN_FILE (one trailing line feed ignored). Neither set: no token.
// An empty token, an unreadable file or both variables set is an error, to be made fatal.
Result<std::optional<std::string>> loadApiToken();

// The read-only scrape credential, by the same rules from WGKEEPER_METRICS_TOKEN or
// WGKEEPER_METRICS_TOKEN_FILE; when there is one, /metrics requires it in place of the API's.
Result<std::optional<std::string>> loadMetricsToken();

// Whether an Authorization header value is "Bearer <token>"; the comparison takes the same time
// wherever the first difference lies.
bool bearerTokenMatches(std::string_view authorization, std::string_view token);

}  // namespace wgk
