#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "outbound/http_client.hpp"
#include "outbound/http_rules.hpp"

namespace wgk {
namespace {

EnvLookup envOf(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxyEnv, UpperCaseWinsWhenNonEmpty) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    ProxyEnv want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"upper only",
       {{"HTTP_PROXY", "http://up:1"}, {"HTTPS_PROXY", "http://ups:2"}, {"NO_PROXY", "a.com"}},
       {"http://up:1", "http://ups:2", "a.com"}},
      {"lower only",
       {{"http_proxy", "http://lo:1"}, {"https_proxy", "http://los:2"}, {"no_proxy", "b.com"}},
       {"http://lo:1", "http://los:2", "b.com"}},
      {"both: upper wins",
       {{"HTTP_PROXY", "http://up:1"},
        {"http_proxy", "http://lo:1"},
        {"NO_PROXY", "a.com"},
        {"no_proxy", "b.com"}},
       {"http://up:1", "", "a.com"}},
      {"empty upper falls back to lower",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://lo:1"}, {"HTTPS_PROXY", ""}},
       {"http://lo:1", "", ""}},
      {"ALL_PROXY is not ours", {{"ALL_PROXY", "http://all:1"}, {"all_proxy", "x"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv got = proxyEnvFrom(envOf(c.vars));
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
  }
}

TEST(ProxyFor, SchemeLoopbackAndNoProxy) {
  struct Case {
    ProxyEnv env;
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;
  };
  const ProxyEnv both{"http://hp:3128", "http://sp:3129", ""};
  const Case cases[] = {
      {both, "http", "example.com", "80", "http://hp:3128"},
      {both, "https", "example.com", "443", "http://sp:3129"},
      {{"http://hp:3128", "", ""}, "https", "example.com", "443", ""},
      {{"", "http://sp:3129", ""}, "http", "example.com", "80", ""},
      {{"hp:3128", "", ""}, "http", "example.com", "80", "http://hp:3128"},
      {{"socks5://s:1080", "", ""}, "http", "example.com", "80", "socks5://s:1080"},
      // Loopback never goes through a proxy.
      {both, "http", "localhost", "80", ""},
      {both, "http", "LocalHost", "80", ""},
      {both, "http", "127.0.0.1", "8080", ""},
      {both, "http", "127.255.3.4", "80", ""},
      {both, "http", "::1", "80", ""},
      {both, "http", "::ffff:127.0.0.1", "80", ""},
      {both, "http", "128.0.0.1", "80", "http://hp:3128"},
      {both, "http", "localhost.example.com", "80", "http://hp:3128"},
      {both, "http", "::2", "80", "http://hp:3128"},
      // NO_PROXY forms.
      {{"http://hp:1", "", "*"}, "http", "example.com", "80", ""},
      {{"http://hp:1", "", "example.com"}, "http", "example.com", "80", ""},
      {{"http://hp:1", "", "example.com"}, "http", "api.example.com", "80", ""},
      {{"http://hp:1", "", "example.com"}, "http", "badexample.com", "80", "http://hp:1"},
      {{"http://hp:1", "", ".example.com"}, "http", "example.com", "80", "http://hp:1"},
      {{"http://hp:1", "", ".example.com"}, "http", "api.example.com", "80", ""},
      {{"http://hp:1", "", "*.example.com"}, "http", "api.example.com", "80", ""},
      {{"http://hp:1", "", " other.org , EXAMPLE.com "}, "http", "example.com", "80", ""},
      {{"http://hp:1", "", "example.com:8080"}, "http", "example.com", "80", "http://hp:1"},
      {{"http://hp:1", "", "example.com:8080"}, "http", "example.com", "8080", ""},
      {{"http://hp:1", "", "10.0.0.0/8"}, "http", "10.1.2.3", "80", ""},
      {{"http://hp:1", "", "10.0.0.0/8"}, "http", "11.1.2.3", "80", "http://hp:1"},
      {{"http://hp:1", "", "10.1.2.3"}, "http", "10.1.2.3", "80", ""},
      {{"http://hp:1", "", "10.1.2.3:81"}, "http", "10.1.2.3", "80", "http://hp:1"},
      {{"http://hp:1", "", "fd00::/8"}, "http", "fd00::5", "80", ""},
      {{"http://hp:1", "", "[fd00::5]:80"}, "http", "fd00::5", "80", ""},
      {{"http://hp:1", "", "fd00::5"}, "http", "fd00::5", "80", ""},
      // A name entry does not match an address, nor an address entry a name.
      {{"http://hp:1", "", "10.1.2.3"}, "http", "ten.example", "80", "http://hp:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host + ":" + c.port +
                 " NO_PROXY=" + c.env.noProxy);
    EXPECT_EQ(proxyFor(c.env, c.scheme, c.host, c.port), c.want);
  }
}

TEST(ChooseCaFile, EnvironmentThenFirstReadable) {
  const std::vector<std::string> candidates = {"/a", "/b", "/c"};
  struct Case {
    const char* name;
    const char* env;
    std::unordered_set<std::string> readable;
    std::string want;
  };
  const Case cases[] = {
      {"first readable", nullptr, {"/b", "/c"}, "/b"},
      {"empty variable is unset", "", {"/c"}, "/c"},
      {"variable wins even unreadable", "/mine.pem", {"/a"}, "/mine.pem"},
      {"none readable", nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseCaFile(c.env, candidates,
                           [&](const std::string& p) { return c.readable.count(p) > 0; }),
              c.want);
  }
  EXPECT_EQ(kCaFileCandidates.front(), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(kCaFileCandidates.back(), "/etc/ssl/cert.pem");
}

TEST(CaDirectories, ColonListElseSystemDirs) {
  using Dirs = std::vector<std::string>;
  const Dirs system = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"};
  EXPECT_EQ(caDirectories(nullptr), system);
  EXPECT_EQ(caDirectories(""), system);
  EXPECT_EQ(caDirectories("/x"), Dirs({"/x"}));
  EXPECT_EQ(caDirectories("/x::/y:"), Dirs({"/x", "/y"}));
}

TEST(AppendPemCertificates, KeepsEachCertificateOnce) {
  const std::string a = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
  const std::string b = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";
  const std::string aCrlf = "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----";
  std::string bundle;
  std::unordered_set<std::string> seen;
  EXPECT_EQ(appendPemCertificates(bundle, seen, "# comment\n" + a + "\n" + b + "\n"), 2u);
  // The same certificate from a second file (a hashed link, or CRLF endings) is skipped, and
  // so is anything that is not a certificate block.
  EXPECT_EQ(appendPemCertificates(
                bundle, seen,
                aCrlf + "\n-----BEGIN PRIVATE KEY-----\nK\n" + "-----END PRIVATE KEY-----\n"),
            0u);
  EXPECT_EQ(appendPemCertificates(bundle, seen, std::string("\x30\x82\x01\x0a", 4)), 0u);
  EXPECT_EQ(bundle, a + "\n" + b + "\n");
}

TEST(RedirectStep, MethodRule) {
  struct Case {
    long status;
    const char* method;
    bool follow;
    const char* nextMethod;
    bool keepBody;
  };
  const Case cases[] = {
      {301, "POST", true, "GET", false}, {302, "POST", true, "GET", false},
      {303, "POST", true, "GET", false}, {302, "GET", true, "GET", false},
      {307, "POST", true, "POST", true}, {308, "POST", true, "POST", true},
      {307, "GET", true, "GET", true},   {300, "GET", false, "", false},
      {304, "GET", false, "", false},    {305, "GET", false, "", false},
      {200, "POST", false, "", false},   {500, "GET", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
    RedirectStep step = redirectStep(c.status, c.method);
    EXPECT_EQ(step.follow, c.follow);
    EXPECT_EQ(step.method, c.nextMethod);
    EXPECT_EQ(step.keepBody, c.keepBody);
  }
  EXPECT_EQ(kMaxRedirects, 10);
}

TEST(RequestErrorText, Wording) {
  struct Case {
    const char* method;
    const char* url;
    const char* cause;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "http://h/x", "stopped after 10 redirects",
       "Get \"http://h/x\": stopped after 10 redirects"},
      {"POST", "https://h:8443/r?a=b", "timed out after 60 s",
       "Post \"https://h:8443/r?a=b\": timed out after 60 s"},
      {"get", "http://h", "x", "Get \"http://h\": x"},
      // Credentials never reach the log.
      {"GET", "http://user:secret@h/x", "x", "Get \"http://user:***@h/x\": x"},
      {"GET", "http://user@h/x", "x", "Get \"http://user@h/x\": x"},
      {"GET", "http://u:p@q@h/x?y=a@b", "x", "Get \"http://u:***@h/x?y=a@b\": x"},
      {"GET", "http://h/a:b@c", "x", "Get \"http://h/a:b@c\": x"},
      {"GET", "not a url", "x", "Get \"not a url\": x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(requestErrorText(c.method, c.url, c.cause), c.want);
  }
}

TEST(RedactUrl, PasswordWhateverItHolds) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://u:pa/ss@h/x", "http://u:***@h/x"},
      {"http://u:pa?ss@h/x?q=1", "http://u:***@h/x?q=1"},
      {"http://u:pa#ss@h#f", "http://u:***@h#f"},
      {"http://u:pa@ss@h:8080/x", "http://u:***@h:8080/x"},
      {"https://u:/?#@all@h", "https://u:***@h"},
      {"http://u:@h/", "http://u:***@h/"},
      {"http://u:p w\"d@h/", "http://u:***@h/"},
      // Without a password the URL stays as it is.
      {"http://u@h:8080/x", "http://u@h:8080/x"},
      {"http://h:8080/x?a=b", "http://h:8080/x?a=b"},
      {"http://h/x?u:p@q", "http://h/x?u:p@q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactUrl(c.url), c.want);
  }
}

TEST(MaskCredentials, UrlsInsideOtherText) {
  struct Case {
    const char* name;
    const char* text;
    std::string_view url;  // the request's and the proxy's, empty for none
    std::string_view proxy;
    const char* want;
  };
  const Case cases[] = {
      {"a proxy quoted by curl", "unsupported proxy syntax in 'http://user:se/cr?et@[bad'", "", "",
       "unsupported proxy syntax in 'http://user:***@[bad'"},
      {"every URL of the text",
       "failed to parse Location header \"ftp://a:b@c/\" after \"http://x:y@z\"", "", "",
       "failed to parse Location header \"ftp://a:***@c/\" after \"http://x:***@z\""},
      {"a URL without password and text after it", "at http://h:80/x: user:pw@host", "", "",
       "at http://h:80/x: user:pw@host"},
      {"the password elsewhere in the text", "proxy said hunter22 twice: hunter22", "http://h/",
       "http://u:hunter22@p:3128", "proxy said *** twice: ***"},
      {"a password with white space", "in 'http://u:pass word@[bad'", "", "http://u:pass word@[bad",
       "in 'http://u:***@[bad'"},
      {"short passwords only inside URLs", "port 80 at http://u:p@h", "http://u:p@h", "",
       "port 80 at http://u:***@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskCredentials(c.text, {c.url, c.proxy}), c.want);
  }
}

TEST(StatusTextFromLine, WireTextElseStandardPhrase) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", "200 OK"},
      {"HTTP/1.1 201 Created\r\n", "201 Created"},
      {"HTTP/1.0 404 Nothing Here\r\n", "404 Nothing Here"},
      {"HTTP/1.1 299\r\n", "299"},
      {"HTTP/2 204 \r\n", "204 No Content"},
      {"HTTP/2 599 \r\n", "599"},
      // The phrase the API server sends for its own 413 too.
      {"HTTP/2 413 \r\n", "413 Payload Too Large"},
      {"Content-Type: x\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(statusTextFromLine(c.line), c.want);
  }
}

// A server on 127.0.0.1 that takes one connection after another on its own thread. `answer`
// gets each request's head and body and returns the whole reply; an empty reply holds the
// connection open, unanswered, until the server is stopped.
class LocalServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  explicit LocalServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int accepted() const { return accepted_.load(); }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (readable(fd_)) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++accepted_;
      std::string request;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = request.find("\r\n\r\n")) == std::string::npos && readable(conn)) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t at = request.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
      while (end != std::string::npos && request.size() < end + 4 + length && readable(conn)) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const std::string reply = answer_(request);
      if (reply.empty()) {
        held_.push_back(conn);
        continue;
      }
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<int> held_;  // connections left unanswered; the server thread's alone
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string okReply() {
  return "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
}

// A stalled transfer (a reload's configuration fetch against a server that never answers) holds
// up only the client it runs on: another task's client answers at once.
TEST(HttpClient, AStalledTransferHoldsUpNoOtherClient) {
  struct Case {
    const char* name;
    std::function<Result<OutboundResponse>(const std::string&)> stalled;
    std::function<Result<OutboundResponse>(const std::string&)> other;
  };
  HttpClient stalledClient, otherClient;
  const Case cases[] = {
      {"two clients", [&](const std::string& url) { return stalledClient.get(url); },
       [&](const std::string& url) { return otherClient.post(url, "application/json", "{}"); }},
      {"httpGet and httpPost", [](const std::string& url) { return httpGet(url); },
       [](const std::string& url) { return httpPost(url, "application/json", "{}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer silent([](const std::string&) { return std::string(); });
    LocalServer answering([](const std::string&) { return okReply(); });
    auto stalled = std::async(std::launch::async, c.stalled, silent.url("/config"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (silent.requests().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(silent.requests().size(), 1u);

    auto other = std::async(std::launch::async, c.other, answering.url("/report"));
    const bool answered = other.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(answered);
    EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    silent.stop();  // the stalled transfer ends with its connection
    if (answered) {
      auto reply = other.get();
      ASSERT_TRUE(reply.has_value()) << reply.error().text;
      EXPECT_EQ(reply->statusText, "200 OK");
    }
    EXPECT_FALSE(stalled.get().has_value());
  }
}

TEST(HttpClient, ExtraHeadersGoToTheNamedOriginOnly) {
  LocalServer elsewhere([](const std::string&) { return okReply(); });
  const std::string away = elsewhere.url("/there");
  LocalServer server([&](const std::string& request) -> std::string {
    if (request.rfind("POST /same ", 0) == 0) {
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: /here\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n";
    }
    if (request.rfind("POST /away ", 0) == 0) {
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + away +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    return okReply();
  });
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer s3cret"}, {"X-Empty", ""}};
  HttpClient client;

  auto plain = client.post(server.url("/plain"), "application/json", "{}", headers);
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  auto same = client.post(server.url("/same"), "application/json", "{}", headers);
  ASSERT_TRUE(same.has_value()) << same.error().text;
  auto moved = client.post(server.url("/away"), "application/json", "{}", headers);
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  auto none = client.post(server.url("/none"), "application/json", "{}");
  ASSERT_TRUE(none.has_value()) << none.error().text;

  const std::vector<std::string> got = server.requests();
  ASSERT_EQ(got.size(), 5u);
  const char* const withHeaders[] = {"POST /plain ", "POST /same ", "POST /here ", "POST /away "};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(withHeaders[i]);
    EXPECT_EQ(got[i].rfind(withHeaders[i], 0), 0u);
    EXPECT_NE(got[i].find("\r\nAuthorization: Bearer s3cret\r\n"), std::string::npos);
    EXPECT_NE(got[i].find("\r\nX-Empty:"), std::string::npos);
    EXPECT_NE(got[i].find("\r\n\r\n{}"), std::string::npos);
  }
  EXPECT_EQ(got[4].find("Authorization"), std::string::npos);
  const std::vector<std::string> there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].rfind("POST /there ", 0), 0u);
  EXPECT_EQ(there[0].find("Authorization"), std::string::npos);
  EXPECT_EQ(there[0].find("X-Empty"), std::string::npos);
}

TEST(HttpClient, RefusesHeaderFieldsThatWouldBreakTheHeader) {
  LocalServer server([](const std::string&) { return okReply(); });
  const std::string url = server.url("/r");
  struct Case {
    std::string name;
    std::string value;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"X Y", "v", "net/http: invalid header field name \"X Y\""},
      {"", "v", "net/http: invalid header field name \"\""},
      {"X-A:", "v", "net/http: invalid header field name \"X-A:\""},
      {"X-A", "v\r\nX-Injected: 1", "net/http: invalid header field value for \"X-A\""},
      {"X-A", "v\nX-Injected: 1", "net/http: invalid header field value for \"X-A\""},
      {"X-A", std::string("v\0w", 3), "net/http: invalid header field value for \"X-A\""},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    auto got = client.post(url, "application/json", "{}", {{c.name, c.value}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "Post \"" + url + "\": " + c.cause);
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST(TimeoutSecondsFrom, PositiveWholeSecondsElseFallback) {
  struct Case {
    const char* value;
    long want;
  };
  const Case cases[] = {{nullptr, 60}, {"", 60},    {"2", 2},    {"0", 60},
                        {"-5", 60},    {"1.5", 60}, {"10s", 60}, {"99999999999999999999", 60},
                        {"300", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(timeoutSecondsFrom(c.value, 60), c.want);
  }
}

}  // namespace
}  // namespace wgk
