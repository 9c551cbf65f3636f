// The outbound HTTP client on libcurl.
//
// Bounds beyond the fixed connect, handshake and idle limits:
// - one transaction (every request of a redirect chain and the replies) is limited to 60 s, or to
//   WGKEEPER_HTTP_TIMEOUT seconds, so a server that accepts and stays silent cannot hold startup
//   or the report task for ever: `Get "URL": timed out after 60 s`;
// - a body that is kept (the configuration) may hold at most 32 MiB after decompression, which
//   also bounds a gzip bomb: `Get "URL": response body exceeds the 32 MiB limit`.
//
// curl's connect timeout spans name lookup, TCP connect and the TLS handshake together. To keep
// the two limits apart the progress callback watches our own sockets: the TCP connect must finish
// within 30 s and the handshake (with a proxy's CONNECT) within 10 s after it. The callback runs
// about once a second while connecting, so either limit may be exceeded by up to a second.
//
// Redirects are followed here rather than by curl so that each hop gets the proxy its own host
// calls for (NO_PROXY included) and the limit counts requests sent. Like curl, a POST becomes a
// GET without body after 301, 302 and 303.
#include "outbound/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/file.hpp"
#include "common/text.hpp"
#include "outbound/http_rules.hpp"

namespace wgk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kConnectLimit{30};
constexpr std::chrono::seconds kTlsHandshakeLimit{10};
constexpr long kTlsVersions =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);
constexpr long kIdleConnectionSeconds = 90;
constexpr long kDefaultTransactionSeconds = 60;
constexpr std::size_t kBodyLimit = std::size_t{32} << 20;
// Replies we do not keep are drained up to this much so the connection can be reused; past it
// reading stops and the connection is dropped.
constexpr std::size_t kDiscardLimit = std::size_t{64} << 10;

struct Settings {
  ProxyEnv proxy;
  long transactionSeconds = kDefaultTransactionSeconds;
};

std::string loadCaBundle() {
  std::string bundle;
  std::unordered_set<std::string> seen;
  std::string file =
      chooseCaFile(std::getenv("SSL_CERT_FILE"), kCaFileCandidates,
                   [](const std::string& path) { return ::access(path.c_str(), R_OK) == 0; });
  if (!file.empty()) {
    if (auto text = readFile(file)) appendPemCertificates(bundle, seen, *text);
  }
  // Every file of the directories, not only hashed names, so a plain folder of PEM files works.
  for (const std::string& dir : caDirectories(std::getenv("SSL_CERT_DIR"))) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) continue;
    while (dirent* entry = ::readdir(handle.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto text = readFile(dir + "/" + name)) appendPemCertificates(bundle, seen, *text);
    }
  }
  return bundle;
}

// The environment is read once, on first use.
const Settings& settings() {
  static const Settings loaded = [] {
    Settings s;
    s.proxy = proxyEnvFrom([](const char* name) { return std::getenv(name); });
    s.transactionSeconds =
        timeoutSecondsFrom(std::getenv("WGKEEPER_HTTP_TIMEOUT"), kDefaultTransactionSeconds);
    return s;
  }();
  return loaded;
}

// PEM certificates, deduplicated: read once, on the first transfer that uses TLS; plain HTTP
// never needs them and gets an empty bundle.
const std::string& caBundle(bool tls) {
  static const std::string none;
  if (!tls) return none;
  static const std::string loaded = loadCaBundle();
  return loaded;
}

}  // namespace

Status checkHttpSettings() {
  const char* value = std::getenv("WGKEEPER_HTTP_TIMEOUT");
  if (value != nullptr && *value != '\0' && timeoutSecondsFrom(value, -1) < 0) {
    return fail(
        "WGKEEPER_HTTP_TIMEOUT must be a whole number of seconds from 1 to 31622400, not \"" +
        std::string(value) + "\"");
  }
  return ok();
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// What the callbacks of one request see and record.
struct Transfer {
  bool keepBody = false;
  std::string body;
  std::size_t discarded = 0;
  bool stoppedReading = false;  // deliberately, on a reply we do not keep
  std::string abortCause;

  long status = 0;
  std::string statusText;
  std::string location;
  bool sawLocation = false;

  bool tls = false;
  Clock::time_point start;
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> tcpConnectedAt;
  bool connected = false;  // connection ready, including TLS, or reused
};

bool isFollowedRedirect(long status) {
  return redirectStep(status, "GET").follow;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->statusText = statusTextFromLine(line);
    t->status = std::strtol(t->statusText.c_str(), nullptr, 10);
    t->location.clear();
    t->sawLocation = false;
    return size * count;
  }
  if (trimSpace(line).empty() && t->status >= 200 && !t->keepBody &&
      !(isFollowedRedirect(t->status) && t->sawLocation)) {
    // A final reply whose body we do not keep is complete with its headers: a body cut short or
    // never sent must not turn a delivered report into a failure, nor hold the caller.
    t->stoppedReading = true;
    return 0;
  }
  std::size_t colon = line.find(':');
  if (colon == 8 && curl_strnequal(line.data(), "location", 8)) {
    t->location = std::string(trimSpace(line.substr(colon + 1)));
    // An empty Location is no Location: the reply is then an ordinary one.
    t->sawLocation = !t->location.empty();
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  if (!t->keepBody || (isFollowedRedirect(t->status) && t->sawLocation)) {
    t->discarded += len;
    if (t->discarded > kDiscardLimit) {
      t->stoppedReading = true;
      return 0;
    }
    return len;
  }
  if (t->body.size() + len > kBodyLimit) {
    t->abortCause = "response body exceeds the 32 MiB limit";
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int onPrereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Transfer*>(user)->sockets.push_back(fd);
  return fd;
}

// curl may close a cached connection during a later request or at cleanup; the record it gets
// is the handle's one Transfer, which outlives every connection.
int onCloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Transfer*>(user)->sockets;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i] == fd) {
      sockets.erase(sockets.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return ::close(fd);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->connected) return 0;
  auto now = Clock::now();
  if (!t->tcpConnectedAt) {
    for (curl_socket_t fd : t->sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        t->tcpConnectedAt = now;
        break;
      }
    }
  }
  if (!t->tcpConnectedAt) {
    if (now - t->start >= kConnectLimit) {
      t->abortCause = "connect timed out after 30 s";
      return 1;
    }
  } else if (t->tls && now - *t->tcpConnectedAt >= kTlsHandshakeLimit) {
    t->abortCause = "TLS handshake timed out after 10 s";
    return 1;
  }
  return 0;
}

// The one easy handle, with its connection cache. Its two users (the remote configuration at
// startup and the report task later) do not run at once, so a mutex in place of a pool of
// handles costs nothing; CURLOPT_MAXAGE_CONN refuses a connection idle too long.
struct Client {
  std::mutex mutex;
  CURL* handle = nullptr;
  Transfer transfer;  // the running request's record, where every callback writes
  char errorText[CURL_ERROR_SIZE] = {};
};

// The options that are the same for every request, set once when the handle is made.
CURL* makeHandle(Client& c) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  Transfer* t = &c.transfer;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.errorText);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // Set explicitly so curl does not consult the environment on its own rules; the proxy itself
  // is set for each request, also when empty.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, kTlsVersions);
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, kTlsVersions);
  // Only the bundle assembled above: no compiled-in file or directory besides it.
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, t);
  return h;
}

Client& client() {
  static Client* instance = new Client;  // never destroyed: the report thread may still use it
  return *instance;
}

// "Failed to connect" reads as "failed to connect"; names such as "OpenSSL" keep their case.
std::string lowerFirst(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out = value;
  curl_free(value);
  return out;
}

struct Request {
  std::string_view method;  // names the failure: the caller's method, whatever a redirect did
  std::string_view contentType;
  std::string_view body;
  bool keepBody = false;
  const std::vector<std::pair<std::string, std::string>>* extraHeaders = nullptr;
};

// One request of a transaction, as a redirect may have turned it.
struct Hop {
  std::string url;
  std::string method;
  bool sendBody = false;
};

// What one hop's reply says; `nextUrl` is curl's resolution of its Location, if any.
struct HopReply {
  long status = 0;
  std::string statusText;
  std::string body;
  bool sawLocation = false;
  std::string location;
  std::optional<std::string> nextUrl;
};

// A hop's URL, checked to be http or https, with the proxy its host calls for. The error text
// is the failure's cause.
struct Target {
  std::unique_ptr<CURLU, void (*)(CURLU*)> url{curl_url(), curl_url_cleanup};
  std::string proxy;
  bool tls = false;
};

Result<Target> resolveTarget(const std::string& url) {
  Target target;
  if (target.url == nullptr) return fail("out of memory");
  if (CURLUcode rc =
          curl_url_set(target.url.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    if (url.find(':') == std::string::npos) return fail("unsupported protocol scheme \"\"");
    return fail(lowerFirst(curl_url_strerror(rc)));
  }
  std::string scheme = urlPart(target.url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  std::string host = urlPart(target.url.get(), CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port = urlPart(target.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  target.proxy = proxyFor(settings().proxy, scheme, host, port);
  target.tls = scheme == "https" || target.proxy.rfind("https://", 0) == 0;
  return target;
}

// Sends one hop on the client's handle, whose mutex the caller holds.
Result<HopReply> sendHop(Client& c, const Request& request, const Hop& hop,
                         Clock::time_point deadline, const std::string& timedOut) {
  std::string proxy;
  auto failure = [&](std::string_view cause) {
    return fail(
        maskCredentials(requestErrorText(request.method, hop.url, cause), {hop.url, proxy}));
  };
  auto target = resolveTarget(hop.url);
  if (!target) return failure(target.error().text);
  proxy = target->proxy;

  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (remaining <= 0) return failure(timedOut);

  CURL* h = c.handle;
  Transfer& t = c.transfer;
  t = Transfer{};
  t.keepBody = request.keepBody;
  t.tls = target->tls;
  t.start = Clock::now();
  c.errorText[0] = '\0';
  HeaderList headers;
  headers.add("Expect:");

  curl_easy_setopt(h, CURLOPT_CURLU, target->url.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
  // The TCP and TLS parts are limited separately in onProgress; this is their sum.
  long connectMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         t.tls ? kConnectLimit + kTlsHandshakeLimit : kConnectLimit)
                                         .count());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(h, CURLOPT_PROXY, target->proxy.c_str());
  // curl copies a CA blob into every new connection it is set for, so only TLS gets it.
  const std::string& bundle = caBundle(t.tls);
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  curl_blob* caBlob = bundle.empty() ? nullptr : &blob;
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, caBlob);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, caBlob);

  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    std::string_view body = hop.sendBody ? request.body : std::string_view();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    headers.add(request.contentType.empty() ? "Content-Type:"
                                            : "Content-Type: " + std::string(request.contentType));
  }
  if (request.extraHeaders != nullptr) {
    // "Name;" is curl's way to send a header with an empty value; "Name:" would drop it.
    for (const auto& [name, value] : *request.extraHeaders) {
      headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                   hop.method == "GET" || hop.method == "POST" ? nullptr : hop.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  CURLcode rc = curl_easy_perform(h);
  HopReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  char* next = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
  if (next != nullptr) reply.nextUrl = next;
  // Nothing of this hop may be used once it is gone: the URL, the headers, the body.
  curl_easy_setopt(h, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedReading)) {
    if (!t.abortCause.empty()) return failure(t.abortCause);
    if (rc == CURLE_OPERATION_TIMEDOUT &&
        Clock::now() >= deadline - std::chrono::milliseconds(20)) {
      return failure(timedOut);
    }
    return failure(lowerFirst(c.errorText[0] != '\0' ? c.errorText : curl_easy_strerror(rc)));
  }
  reply.statusText = std::move(t.statusText);
  reply.body = std::move(t.body);
  reply.sawLocation = t.sawLocation;
  reply.location = std::move(t.location);
  return reply;
}

// Sends the request and follows its redirects, within one deadline for all of them.
Result<OutboundResponse> transact(const Request& request, const std::string& url) {
  globalInit();
  const long seconds = settings().transactionSeconds;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const std::string timedOut = "timed out after " + std::to_string(seconds) + " s";

  Client& c = client();
  std::lock_guard lock(c.mutex);
  if (c.handle == nullptr) c.handle = makeHandle(c);
  if (c.handle == nullptr) {
    return fail(requestErrorText(request.method, url, "cannot create a curl handle"));
  }

  Hop hop{url, std::string(request.method), request.method == "POST"};
  for (int sent = 1;; ++sent) {
    auto reply = sendHop(c, request, hop, deadline, timedOut);
    if (!reply) return tl::unexpected(reply.error());
    RedirectStep step = redirectStep(reply->status, hop.method);
    if (!step.follow || !reply->sawLocation) {
      // A redirect status without a Location header is an ordinary reply.
      OutboundResponse response;
      response.status = reply->status;
      response.statusText =
          reply->statusText.empty() ? std::to_string(reply->status) : std::move(reply->statusText);
      response.body = std::move(reply->body);
      return response;
    }
    if (!reply->nextUrl) {
      return fail(maskCredentials(
          requestErrorText(request.method, hop.url,
                           "failed to parse Location header \"" + reply->location + "\""),
          {hop.url}));
    }
    if (sent >= kMaxRedirects) {
      return fail(maskCredentials(
          requestErrorText(request.method, *reply->nextUrl, "stopped after 10 redirects"),
          {*reply->nextUrl}));
    }
    hop = Hop{std::move(*reply->nextUrl), step.method, hop.sendBody && step.keepBody};
  }
}

}  // namespace

Result<OutboundResponse> httpGet(const std::string& url) {
  return transact(Request{"GET", {}, {}, true}, url);
}

Result<OutboundResponse> httpPost(
    const std::string& url, std::string_view contentType, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  return transact(Request{"POST", contentType, body, false, &extraHeaders}, url);
}

}  // namespace wgk
