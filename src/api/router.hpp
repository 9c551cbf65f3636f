#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace wgk {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpStatus = boost::beast::http::status;

// A handler answers one request by calling Respond exactly once, at once or later, from any
// thread; the server hands the reply to the connection's event loop. A handler must never
// block: a slow step (a device call) runs elsewhere and responds when done. The request stays
// alive until then.
using Respond = std::function<void(HttpResponse)>;
// A body many replies share (a rendered scrape), sent from its one copy: its parts, sent one
// after another, stay valid while `owner` is held, and the server holds it until the reply is
// written or the connection is gone.
struct SharedBody {
  static constexpr std::size_t kMaxParts = 4;
  std::shared_ptr<const void> owner;
  std::array<std::string_view, kMaxParts> parts = {};

  std::size_t size() const {
    std::size_t n = 0;
    for (std::string_view part : parts) n += part.size();
    return n;
  }
};
// Answers in place of Respond, with `body` as the reply's body; the head carries its
// Content-Length and no body of its own. From any thread; nothing happens once the connection
// is gone. A connection's own and a function, so that the requests that never use it pay for
// no allocation.
class RespondShared {
 public:
  using Send = void (*)(const std::shared_ptr<void>& target, HttpResponse head, SharedBody body);
  RespondShared() = default;
  RespondShared(std::weak_ptr<void> target, Send send) : target_(std::move(target)), send_(send) {}

  explicit operator bool() const { return send_ != nullptr; }
  void operator()(HttpResponse head, SharedBody body) const {
    if (auto target = target_.lock()) send_(target, std::move(head), std::move(body));
  }

 private:
  std::weak_ptr<void> target_;
  Send send_ = nullptr;
};
struct HandlerContext {
  boost::asio::any_io_executor executor;  // the connection's event loop, one thread
  std::string rawQuery = {};  // the target's query, not decoded; the router has parsed it once
  // Set by the server; a handler calls either it or its Respond, once.
  RespondShared respondShared = {};
};
using HttpHandler = std::function<void(const HttpRequest&, const HandlerContext&, Respond)>;

// A one-line message, an error's or a probe's "ok": status, Content-Type "text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", the message and a line feed as the body, and
// its Content-Length.
HttpResponse messageReply(HttpStatus status, std::string_view message);

// A success reply: the body with its Content-Length, labelled as a content sniffer labels a
// JSON-looking text ("text/plain; charset=utf-8"); no other header.
HttpResponse textReply(HttpStatus status, std::string body);

// Exact, case-sensitive paths and their handlers. With `apiToken` set, every request to a routed
// path must carry "Authorization: Bearer <token>".
struct Router {
  std::vector<std::pair<std::string, HttpHandler>> routes;
  std::optional<std::string> apiToken;
};

void addRoute(Router& router, std::string path, HttpHandler handler);

// Either the handler that is to answer the request, or the router's own reply (redirect, not
// found, unauthorized, bad target). Deciding never blocks.
struct RouteMatch {
  const HttpHandler* handler = nullptr;
  HttpResponse reply;
  std::string rawQuery = {};  // for the handler's HandlerContext
};
RouteMatch matchRoute(const Router& router, const HttpRequest& request);

// What every reply gets last: the request's HTTP version, and for HEAD the headers only, with
// the Content-Length of the body that is not sent.
void finishReply(const HttpRequest& request, HttpResponse& reply);
// The same for a reply whose body of `bodyBytes` is sent beside it (a SharedBody).
void finishReply(const HttpRequest& request, HttpResponse& reply, std::size_t bodyBytes);

// The whole request-to-reply function as the server runs it, match then answer, for tests and
// the fuzzer: a handler runs on a private event loop until it has responded.
HttpResponse routeRequest(const Router& router, const HttpRequest& request);

// The usual path cleaning: one slash between segments, no "." segments, ".." eats the segment
// before it, rooted; a trailing slash is kept; the empty path is "/".
std::string cleanPath(std::string_view path);

// IMF-fixdate, as in a Date header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when);

}  // namespace wgk
