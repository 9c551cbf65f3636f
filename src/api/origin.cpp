/*
 * Only the header's presence counts, and matchRoute calls this first; nullopt tells it to go on.
 */
#include "api/origin.hpp"

#include <boost/beast/http/field.hpp>

namespace wgk {

std::optional<HttpResponse> refuseBrowserRequest(const HttpRequest& request) {
  if (request.find(boost::beast::http::field::origin) == request.end()) return std::nullopt;
  return messageReply(HttpStatus::forbidden, "Forbidden");
}

}  // namespace wgk
