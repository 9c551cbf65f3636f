/*
 * Decides what answers a request and builds or completes replies. matchRoute takes its checks in a
 * fixed order: Origin, path decoding and cleaning, exact route lookup, then the token. The first
 * that fails yields a finished reply; otherwise the match points into the router's own route list,
 * which must stay alive and unchanged while the match is used. routeRequest adds a private event
 * loop that waits for the handler, then passes the result through finishReply, which fits the
 * HTTP/1.1 reply to the request.
 */
#include "api/router.hpp"

#include <charconv>
#include <iterator>
#include <memory>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>

#include "api/origin.hpp"
#include "api/query.hpp"
#include "api/token.hpp"

namespace wgk {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Moved Permanently to the cleaned path; a small HTML body for GET (and HEAD's headers), none
// for other methods, whose clients would not show it.
HttpResponse redirectReply(const HttpRequest& request, const std::string& location) {
  HttpResponse reply{HttpStatus::moved_permanently, 11};
  reply.set(http::field::location, location);
  std::string_view method = request.method_string();
  if (method == "GET" || method == "HEAD") {
    reply.set(http::field::content_type, "text/html; charset=utf-8");
    // Built for HEAD too, because finishReply measures the body before dropping it. The location
    // stands in a quoted attribute, hence the escaping of quotes.
    reply.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  reply.content_length(reply.body().size());
  return reply;
}

}  // namespace

// Fields of a fresh reply are inserted, not set: there is nothing to replace, and every reply
// pays for the search a set makes.
void insertContentLength(HttpResponse& reply) {
  // Room for the 20 digits of the largest 64-bit size, so to_chars cannot run out and its error
  // code is not looked at.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), reply.body().size()).ptr;
  reply.insert(http::field::content_length, std::string_view(digits, end - digits));
}

HttpResponse messageReply(HttpStatus status, std::string_view message) {
  HttpResponse reply{status, 11};
  reply.insert(http::field::content_type, kTextPlain);
  reply.insert(http::field::unknown, "X-Content-Type-Options", "nosniff");
  reply.body().reserve(message.size() + 1);
  reply.body().append(message).push_back('\n');
  insertContentLength(reply);
  return reply;
}

HttpResponse textReply(HttpStatus status, std::string body) {
  HttpResponse reply{status, 11};
  reply.insert(http::field::content_type, kTextPlain);
  reply.body() = std::move(body);
  insertContentLength(reply);
  return reply;
}

void addRoute(Router& router, std::string path, HttpHandler handler) {
  // Paths are not checked for duplicates: matchRoute scans in order, so the route added first
  // wins. Adding may move the vector's elements, which invalidates handler pointers held by
  // earlier matches.
  router.routes.emplace_back(std::move(path), std::move(handler));
}

// A path most requests send: rooted, with nothing to decode and nothing to clean.
bool plainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') return false;
    // Errs towards false: "/.x" is clean but still takes the slower way, which leaves it
    // unchanged. A lone trailing slash passes.
    if (path[i] == '/' && i + 1 < path.size() && (path[i + 1] == '/' || path[i + 1] == '.')) {
      return false;
    }
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // "<=" lets pos reach the end once, giving a last empty segment that is skipped. "/a/./b//../c/"
  // keeps a, drops ".", adds b, pops it at "..", adds c, and ends as "/a/c/".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      // At the root there is nothing to remove, so extra ".." segments vanish.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : segments) out.append("/").append(segment);
  // "/a/.." leaves no segments and no trailing slash, so without this the result would be empty.
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

RouteMatch matchRoute(const Router& router, const HttpRequest& request) {
  RouteMatch match;
  if (auto refused = refuseBrowserRequest(request)) return {nullptr, std::move(*refused)};
  const std::string_view raw = request.target();
  const std::size_t q = raw.find('?');
  std::string_view targetPath = raw.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : raw.substr(q + 1);
  // Declared outside the block because targetPath and rawQuery may become views into it and are
  // read in the route loop.
  Result<RequestTarget> target;
  if (!plainPath(targetPath)) {
    target = parseRequestTarget(raw);
    if (!target) {
      match.reply = messageReply(HttpStatus::bad_request, "400 Bad Request");
      match.reply.keep_alive(false);
      return match;
    }
    std::string clean = cleanPath(target->path);
    // Compared after decoding: "/%70eer" becomes "/peer", is already clean and is served without a
    // redirect, while "//peer" is redirected to "/peer".
    if (clean != target->path) {
      // The clean path is decoded, so it is escaped again for the header; the query was never
      // decoded and goes back as it came.
      std::string location = escapePath(clean);
      if (!target->rawQuery.empty()) location.append("?").append(target->rawQuery);
      match.reply = redirectReply(request, location);
      return match;
    }
    targetPath = target->path;
    rawQuery = target->rawQuery;
  }
  for (const auto& [path, handler] : router.routes) {
    if (path != targetPath) continue;
    // Checked only once a path matches, so an unknown path gets 404 with or without a token. A
    // missing Authorization header reads as an empty value.
    if (router.apiToken &&
        !bearerTokenMatches(request[http::field::authorization], *router.apiToken)) {
      match.reply = messageReply(HttpStatus::unauthorized, "Unauthorized");
      match.reply.set(http::field::www_authenticate, "Bearer");
      return match;
    }
    match.handler = &handler;
    // Copied, since the view may point into the local target, which ends with this call.
    match.rawQuery = std::string(rawQuery);
    return match;
  }
  match.reply = messageReply(HttpStatus::not_found, "404 page not found");
  return match;
}

void finishReply(const HttpRequest& request, HttpResponse& reply) {
  finishReply(request, reply, reply.body().size());
}

void finishReply(const HttpRequest& request, HttpResponse& reply, std::size_t bodyBytes) {
  if (request.method_string() == "HEAD") {
    // The length is recorded before the body is cleared; bodyBytes is a parameter because a shared
    // body is not in the reply to be measured.
    reply.content_length(bodyBytes);
    reply.body().clear();
  }
  // What nearly every reply meets, with nothing to change.
  if (reply.version() == 11 && request.version() == 11 &&
      reply.find(http::field::connection) == reply.end() && request.keep_alive()) {
    return;
  }
  // Replies are built as HTTP/1.1, so a "Connection: close" of their own is all that can end
  // keep-alive here besides the request.
  bool keepAlive = reply.keep_alive() && request.keep_alive();
  // The version goes first because keep_alive writes the Connection field to suit it: staying open
  // needs no field in HTTP/1.1 but "keep-alive" in 1.0, and closing needs "close" only in 1.1.
  reply.version(request.version());
  reply.keep_alive(keepAlive);
}

HttpResponse routeRequest(const Router& router, const HttpRequest& request) {
  RouteMatch match = matchRoute(router, request);
  HttpResponse reply = std::move(match.reply);
  if (match.handler) {
    // Shared with the reply, so that a thread that responds is done with the loop before it
    // goes away.
    auto io = std::make_shared<boost::asio::io_context>(1);
    // Keeps run() from returning before a handler has responded from another thread. The posted
    // step stores the answer and then releases the guard; a handler that never responds would
    // leave run() waiting for good.
    auto work = boost::asio::make_work_guard(*io);
    std::optional<HttpResponse> answered;
    Respond respond = [&, io](HttpResponse r) {
      boost::asio::post(*io, [&, r = std::move(r)]() mutable {
        answered = std::move(r);
        work.reset();
      });
    };
    // A shared body is copied into the reply: callers here want the reply whole.
    auto whole = std::make_shared<Respond>(respond);
    HandlerContext context{io->get_executor(), std::move(match.rawQuery),
                           RespondShared(whole, [](const std::shared_ptr<void>& target,
                                                   HttpResponse head, SharedBody body) {
                             for (std::string_view part : body.parts) head.body().append(part);
                             (*std::static_pointer_cast<Respond>(target))(std::move(head));
                           })};
    (*match.handler)(request, context, respond);
    io->run();
    reply = std::move(*answered);
  }
  finishReply(request, reply);
  return reply;
}

std::string httpDate(std::time_t when) {
  // Each call fills its own tm, so several threads can format dates at once.
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace wgk
