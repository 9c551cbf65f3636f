#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace wgk {

struct OutboundResponse {
  long status = 0;
  std::string statusText;  // "201 Created": the code, a space and the reason phrase
  std::string body;        // left empty when the caller asked not to read it
};

// Checks the client's settings from the environment (WGKEEPER_HTTP_TIMEOUT), so that a mistyped
// one is refused at startup instead of silently replaced by the default.
Status checkHttpSettings();

// An outbound HTTP client with a transfer handle and connection cache of its own, made on first
// use. Each task that sends requests (the configuration fetch, the report sender) keeps its own
// client, so a server that stalls one task's transfer holds up no other. One request at a time:
// a client used from two threads at once makes the second wait for the first.
class HttpClient {
 public:
  HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Failures read `Get "URL": cause`. The body is read whole (within the configuration size
  // limit).
  Result<OutboundResponse> get(const std::string& url);

  // Failures read `Post "URL": cause`. The reply body is discarded unread. `extraHeaders` go with
  // every request to the URL's own scheme, host and port, not with a redirect elsewhere; a name
  // that is not a token, or a value with a line break, fails the request before it is sent.
  Result<OutboundResponse> post(
      const std::string& url, std::string_view contentType, std::string_view body,
      const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

  struct Handle;  // the curl handle and what its callbacks record

 private:
  Handle& handle();
  std::unique_ptr<Handle> handle_;
};

// As HttpClient::get, on a client kept for it alone.
Result<OutboundResponse> httpGet(const std::string& url);

// As HttpClient::post, on a client kept for it alone (another than httpGet's).
Result<OutboundResponse> httpPost(const std::string& url, std::string_view contentType,
                                  std::string_view body);


}  // namespace wgk
