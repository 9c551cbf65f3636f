/*
 * Checks that a request carrying an Origin header is refused with 403 before routing or
 * authentication has a say. Every request goes first to the refusal function alone and then to the
 * router, which must agree with it without choosing a handler.
 */
#include "api/origin.hpp"

#include <boost/beast/http/field.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wgk {
namespace {

namespace http = boost::beast::http;

// The 11 is Beast's form of HTTP/1.1. set() replaces an earlier field of the same name, so a
// repeated header in the list would leave only its last value.
HttpRequest makeRequest(http::verb method, std::string target,
                        std::vector<std::pair<http::field, std::string>> headers) {
  HttpRequest request{method, target, 11};
  for (auto& [name, value] : headers) request.set(name, value);
  return request;
}

TEST(RefuseBrowserRequest, AnyOriginHeaderIsForbiddenFirst) {
  Router router;
  // With a token required, the two refusals can be told apart: the DELETE case carries the right
  // token and still gets 403, while the case with only a Referer gets 401.
  router.apiToken = "secret";
  addRoute(router, "/peer", [](const HttpRequest&, const HandlerContext&, Respond respond) {
    respond(textReply(HttpStatus::ok, "ran"));
  });
  struct Case {
    std::string name;
    HttpRequest request;
    bool refused;
    HttpStatus routerStatus;  // what matchRoute answers when no handler runs
  };
  const std::vector<Case> cases = {
      {"cross-site POST",
       makeRequest(http::verb::post, "/peer", {{http::field::origin, "https://a.example"}}), true,
       HttpStatus::forbidden},
      {"opaque origin on DELETE",
       makeRequest(http::verb::delete_, "/peer?public_key=x",
                   {{http::field::origin, "null"}, {http::field::authorization, "Bearer secret"}}),
       true, HttpStatus::forbidden},
      {"empty value", makeRequest(http::verb::post, "/peer", {{http::field::origin, ""}}), true,
       HttpStatus::forbidden},
      {"before the path is cleaned",
       makeRequest(http::verb::post, "//peer", {{http::field::origin, "x"}}), true,
       HttpStatus::forbidden},
      {"on an unknown path", makeRequest(http::verb::get, "/other", {{http::field::origin, "x"}}),
       true, HttpStatus::forbidden},
      {"no Origin: the token check as before",
       makeRequest(http::verb::post, "/peer", {{http::field::referer, "https://a.example/"}}),
       false, HttpStatus::unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Presence decides, not content: an empty Origin and "null" are refused like a full one.
    auto refused = refuseBrowserRequest(c.request);
    ASSERT_EQ(refused.has_value(), c.refused);
    if (refused) {
      EXPECT_EQ(refused->result(), HttpStatus::forbidden);
      EXPECT_EQ(refused->body(), "Forbidden\n");
    }
    RouteMatch match = matchRoute(router, c.request);
    // Null in the last case too, since the missing token stops that request before the route's
    // handler.
    EXPECT_EQ(match.handler, nullptr);
    EXPECT_EQ(match.reply.result(), c.routerStatus);
  }
}

}  // namespace
}  // namespace wgk
