/*
 * Exercises the request router in memory: each test builds a request, hands it straight to
 * routeRequest and inspects the status, the headers or the exact reply bytes. The routing tables
 * share a router with a single route, optionally guarded by a token. The token loaders are tested
 * apart from it, through environment variables and small files written for the purpose. The last
 * test covers a handler that answers only after it has returned, so routeRequest has to wait for
 * the reply.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/beast/http/write.hpp>

#include "api/token.hpp"
#include "fake_device.hpp"

namespace wgk {
namespace {

namespace http = boost::beast::http;

// The target is stored as given, so malformed ones such as "*" or "/a%zz" reach the router
// unchanged. The version is major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
HttpRequest request(std::string method, std::string target, unsigned version = 11) {
  HttpRequest r;
  r.method_string(method);
  r.target(target);
  r.version(version);
  return r;
}

// Serialises header and body as they would be sent. Fields come out in the order they were
// inserted, so comparing this text also pins the header order.
std::string wire(const HttpResponse& reply) {
  std::ostringstream out;
  out << reply;
  return out.str();
}

// With no token the route is open to anyone. The handler ignores the request, so its "handled"
// body shows only that routing and the token check let the request through.
Router peerRouter(std::optional<std::string> token = std::nullopt) {
  Router router;
  router.apiToken = std::move(token);
  addRoute(router, "/peer", [](const HttpRequest&, const HandlerContext&, Respond respond) {
    respond(textReply(HttpStatus::ok, "handled\n"));
  });
  return router;
}

// Cleaning folds repeated slashes and resolves dot segments without ever climbing above the root:
// "/../../peer" gives "/peer". A trailing slash survives, as in "/a/b/../" to "/a/", but a final
// "." or ".." leaves none, as in "/peer/." to "/peer". Names that merely begin with dots, like
// "..b", are ordinary segments.
TEST(CleanPath, UsualRules) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"/peer", "/peer"},
      {"/peer/", "/peer/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../../peer", "/peer"},
      {"/peer/.", "/peer"},
      {"/peer/..", "/"},
      {"/a/b/../", "/a/"},
      {"/a//", "/a/"},
      {"/./", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"peer", "/peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.want);
  }
}

// The statuses fix the order of the checks. A target that cannot be parsed gets 400, an unclean
// path gets 301 even if nothing is registered under the clean one ("/a//b"), and only then is the
// route looked up. The lookup uses the decoded path: "/pe%65r" matches "/peer", while "/peer%2F"
// becomes "/peer/" and gets 404.
TEST(Router, RoutesOnlyTheExactCleanPath) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string location;  // for 301
  };
  const std::vector<Case> cases = {
      {"GET", "/peer", 200, ""},
      {"DELETE", "/peer?public_key=x&y", 200, ""},
      {"POST", "/pe%65r", 200, ""},
      {"POST", "http://other.example/peer?q", 200, ""},
      {"POST", "/Peer", 404, ""},
      {"POST", "/peer/", 404, ""},
      {"POST", "/peers", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/peer%2F", 404, ""},
      {"GET", "/a//b", 301, "/a/b"},
      {"GET", "/a/./b", 301, "/a/b"},
      {"GET", "/a/../b", 301, "/b"},
      {"POST", "//peer", 301, "/peer"},
      {"DELETE", "/x/../peer?public_key=a+b", 301, "/peer?public_key=a+b"},
      {"GET", "/a//b?", 301, "/a/b"},
      {"GET", "/peer/.", 301, "/peer"},
      {"GET", "/a%20b//", 301, "/a%20b/"},
      {"GET", "http://h", 301, "/"},
      {"GET", "*", 400, ""},
      {"GET", "/a%zz", 400, ""},
  };
  // No token is set, so a 401 cannot hide the routing result.
  Router router = peerRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse reply = routeRequest(router, request(c.method, c.target));
    EXPECT_EQ(reply.result_int(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(reply[http::field::location], c.location);
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.body(), "handled\n");
    }
  }
}

// Pins whole replies, since a Connection header appears only where the outcome differs from the
// version's default: keep-alive on 1.0, close on 1.1. HEAD keeps the Content-Length of 19 that GET
// would have but sends no body. A redirect has an HTML body for GET and an empty one for POST; the
// query's angle brackets are escaped in that HTML but left raw in Location.
TEST(Router, ReplyBytes) {
  struct Case {
    std::string name;
    HttpRequest request;
    std::string want;
  };
  // HTTP/1.0 closes by default, so staying open must be asked for by the client and confirmed in
  // the reply.
  HttpRequest keepAlive10 = request("GET", "/nope", 10);
  keepAlive10.set(http::field::connection, "keep-alive");
  HttpRequest close11 = request("GET", "/nope", 11);
  close11.set(http::field::connection, "close");
  const std::vector<Case> cases = {
      {"not found", request("GET", "/nope"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
      {"not found, head", request("HEAD", "/nope"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n"},
      {"not found, 1.0", request("GET", "/nope", 10),
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
      {"not found, 1.0 keep-alive", keepAlive10,
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: keep-alive\r\n\r\n"
       "404 page not found\n"},
      {"not found, 1.1 close", close11,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
       "404 page not found\n"},
      {"redirect, get", request("GET", "/a//b?x=<1>"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b?x=<1>\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 51\r\n\r\n"
       "<a href=\"/a/b?x=&lt;1&gt;\">Moved Permanently</a>.\n\n"},
      {"redirect, post", request("POST", "/a/../peer"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /peer\r\nContent-Length: 0\r\n\r\n"},
      {"bad target closes", request("GET", "*"),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
       "400 Bad Request\n"},
  };
  Router router = peerRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire(routeRequest(router, c.request)), c.want);
  }
}

// Calls textReply without the router, so the length must be set by textReply itself. Unlike the
// error replies above, a success carries no X-Content-Type-Options.
TEST(Router, SuccessReplyHasOnlyTypeAndLength) {
  EXPECT_EQ(wire(textReply(HttpStatus::created, "{\"status\":\"Peer added successfully\"}\n")),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 37\r\n\r\n{\"status\":\"Peer added successfully\"}\n");
}

// The scheme matches in any case and spaces around the token are ignored, but the token itself
// must match in full: neither a prefix nor a longer string passes. The last two rows show that the
// token is checked after cleaning and lookup, so 301 and 404 are given without one.
TEST(Router, BearerToken) {
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> authorization;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"right token", "/peer", "Bearer s3cret-token", 200},
      {"scheme in any case", "/peer", "bearer s3cret-token", 200},
      {"extra spaces", "/peer", "Bearer   s3cret-token ", 200},
      {"missing", "/peer", std::nullopt, 401},
      {"wrong", "/peer", "Bearer s3cret-tokeN", 401},
      {"prefix of token", "/peer", "Bearer s3cret-toke", 401},
      {"token with more", "/peer", "Bearer s3cret-token2", 401},
      {"empty token", "/peer", "Bearer ", 401},
      {"other scheme", "/peer", "Basic s3cret-token", 401},
      {"no space after scheme", "/peer", "Bearers3cret-token", 401},
      {"unrouted path needs none", "/other", std::nullopt, 404},
      {"redirect comes first", "//peer", std::nullopt, 301},
  };
  Router router = peerRouter("s3cret-token");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request("POST", c.target);
    // Without a value no header is set at all, which is a different case from a header with an
    // empty token.
    if (c.authorization) r.set(http::field::authorization, *c.authorization);
    HttpResponse reply = routeRequest(router, r);
    EXPECT_EQ(reply.result_int(), c.status);
    if (c.status == 401) {
      // Every refused row expects these same bytes, so the reply does not tell a missing token
      // from a wrong one.
      EXPECT_EQ(wire(reply),
                "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "X-Content-Type-Options: nosniff\r\nContent-Length: 13\r\n"
                "WWW-Authenticate: Bearer\r\n\r\nUnauthorized\n");
    }
  }
}

// A folder of the test's own under $TMPDIR, removed with what it holds when the test ends.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string pattern = ::testing::TempDir() + "/wgk-token-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // The overload taking an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, perhaps while the other object is still in
  // use.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  // Empty when the folder could not be created; tests must check for that before building paths
  // from it.
  std::string path_;
};

TEST(LoadApiToken, FromEnvironment) {
  TempFolder folder;
  // With an empty path the files below would be written to the root folder, as "/t1" and so on.
  ASSERT_FALSE(folder.path().empty());
  const std::string& dir = folder.path();
  // Binary mode keeps "\r\n" as written. The temporary stream is closed at the end of its
  // statement, so the file is complete before its path goes into the table.
  auto write = [&](const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  struct Case {
    std::string name;
    std::optional<std::string> direct;
    std::optional<std::string> file;
    // No value together with an empty wantError means that loading succeeds and finds no token
    // configured.
    std::optional<std::string> want;
    std::string wantError;
  };
  // Empty variables count as unset, but a file holding only a line feed is an error. One line
  // ending is dropped from the end of a file; a line feed left inside, as in "a\nb\n", is refused
  // as not visible ASCII.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, ""},
      {"both empty", "", "", std::nullopt, ""},
      {"direct", "abc.DEF-123", std::nullopt, "abc.DEF-123", ""},
      {"file, trailing line feed dropped", std::nullopt, write("t1", "from-file\n"), "from-file",
       ""},
      {"file, crlf dropped", std::nullopt, write("t2", "from-file\r\n"), "from-file", ""},
      {"file without line feed", std::nullopt, write("t3", "x"), "x", ""},
      {"empty file", std::nullopt, write("t4", "\n"), std::nullopt, "api token is empty"},
      {"missing file", std::nullopt, dir + "/absent", std::nullopt,
       "failed to read api token file: open " + dir + "/absent: no such file or directory"},
      {"directory as file", std::nullopt, dir, std::nullopt,
       "failed to read api token file: read " + dir + ": is a directory"},
      {"both set", "a", write("t5", "b"), std::nullopt,
       "set only one of WGKEEPER_API_TOKEN and WGKEEPER_API_TOKEN_FILE"},
      {"space inside", "a b", std::nullopt, std::nullopt,
       "api token may hold only visible ASCII characters"},
      {"two lines in file", std::nullopt, write("t6", "a\nb\n"), std::nullopt,
       "api token may hold only visible ASCII characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are put in place before the load and stay until the end of the iteration.
    fake::ScopedEnv direct("WGKEEPER_API_TOKEN", c.direct);
    fake::ScopedEnv file("WGKEEPER_API_TOKEN_FILE", c.file);
    auto got = loadApiToken();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// The scrape credential: the API token's rules under its own names, and the one never read as
// the other.
TEST(LoadMetricsToken, SameRulesOwnNames) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/metrics-token";
  std::ofstream(file, std::ios::binary) << "scrape-only\n";
  struct Case {
    std::string name;
    std::optional<std::string> direct;
    std::optional<std::string> file;
    std::optional<std::string> want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, ""},
      {"direct", "m-1", std::nullopt, "m-1", ""},
      {"file", std::nullopt, file, "scrape-only", ""},
      {"both set", "a", file, std::nullopt,
       "set only one of WGKEEPER_METRICS_TOKEN and WGKEEPER_METRICS_TOKEN_FILE"},
      {"missing file", std::nullopt, dir + "/absent", std::nullopt,
       "failed to read metrics token file: open " + dir + "/absent: no such file or directory"},
      {"space inside", "a b", std::nullopt, std::nullopt,
       "metrics token may hold only visible ASCII characters"},
  };
  // Set for the whole loop, so the "neither" row would fail if the metrics loader fell back on the
  // API token.
  fake::ScopedEnv api("WGKEEPER_API_TOKEN", "api-token");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::ScopedEnv direct("WGKEEPER_METRICS_TOKEN", c.direct);
    fake::ScopedEnv fromFile("WGKEEPER_METRICS_TOKEN_FILE", c.file);
    auto got = loadMetricsToken();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(loadApiToken().value(), "api-token");
  }
}

// The handler returns at once and a worker replies about 20 ms later, so routeRequest must block
// until respond is called. The request is HEAD over 1.0, which shows that a late reply is shaped
// like any other: length 5, no body.
TEST(RouteRequest, HandlerMayRespondLaterFromAnotherThread) {
  Router router;
  std::thread worker;
  addRoute(router, "/slow", [&](const HttpRequest&, const HandlerContext&, Respond respond) {
    // The callback is moved into the thread because the handler's own parameter is gone once the
    // handler returns.
    worker = std::thread([respond = std::move(respond)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      respond(textReply(HttpStatus::ok, "late\n"));
    });
  });
  HttpRequest r;
  r.method_string("HEAD");
  r.target("/slow");
  r.version(10);
  HttpResponse reply = routeRequest(router, r);
  // Destroying a thread that is still joinable ends the program, so the join must come before
  // worker goes out of scope.
  worker.join();
  EXPECT_EQ(wire(reply),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 5\r\n\r\n");
}

}  // namespace
}  // namespace wgk
