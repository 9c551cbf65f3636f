#pragma once

// The outbound client's decisions that need no network: proxy choice, trust store assembly,
// the redirect rule and the wording of failures. http_client.cpp applies them to libcurl.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace wgk {

// Looks an environment variable up; nullptr when unset. Tests pass a table instead of getenv.
using EnvLookup = std::function<const char*(const char*)>;

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// The upper-case variable wins when it is set and non-empty.
ProxyEnv proxyEnvFrom(const EnvLookup& env);

// The proxy for a request to scheme://host:port ("http" or "https", host without brackets, port
// as digits), as a URL with a scheme; empty for a direct connection. Loopback hosts and those
// that NO_PROXY names go direct.
std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     std::string_view port);

// "localhost" in any letter case, 127.0.0.0/8, ::1 and IPv4-mapped 127/8.
bool isLoopbackHost(std::string_view host);

// NO_PROXY: comma-separated; "*" matches all; an IP or CIDR matches addresses; a name matches
// itself and its subdomains, ".name" and "*.name" only the subdomains; an entry may end in
// ":port" to match that port only.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// SSL_CERT_FILE when set (even when unreadable, so a wrong setting is not quietly replaced),
// else the first readable candidate; empty when none is.
std::string chooseCaFile(const char* sslCertFile, const std::vector<std::string>& candidates,
                         const std::function<bool(const std::string&)>& readable);

extern const std::vector<std::string> kCaFileCandidates;

// The directories listed in SSL_CERT_DIR (colon-separated, empty parts skipped), else the
// usual system ones.
std::vector<std::string> caDirectories(const char* sslCertDir);

// Appends each PEM certificate block of `text` not seen before to `bundle`; other content
// (keys, DER files, comments) is ignored. Returns how many were added.
std::size_t appendPemCertificates(std::string& bundle, std::unordered_set<std::string>& seen,
                                  std::string_view text);

struct RedirectStep {
  bool follow = false;
  std::string method;     // the next request's method
  bool keepBody = false;  // send the same body again
};

// 301, 302 and 303 turn into a GET without body; 307 and 308 repeat method and body; any other
// status ends the transaction.
RedirectStep redirectStep(long status, std::string_view method);

// The most requests one transaction may send; the reply that would need one more fails.
constexpr int kMaxRedirects = 10;

// `Get "URL": cause`, the method with only its first letter capitalised and the password of the
// URL and of any URL in the cause masked as "***" so failures can be logged.
std::string requestErrorText(std::string_view method, std::string_view url, std::string_view cause);

// The URL with the password part of its user information replaced by "***", whatever the
// password holds.
std::string redactUrl(std::string_view url);

// `text` with the password of every URL in it replaced by "***" (curl's error texts quote a
// proxy URL whole).
std::string redactUrlsIn(std::string_view text);

// redactUrlsIn, then every literal occurrence of the password of each of `urls` (the request's
// and the proxy's) replaced too, should it appear some other way; passwords shorter than
// kMinMaskedPassword bytes are masked only as part of a URL.
inline constexpr std::size_t kMinMaskedPassword = 4;
std::string maskCredentials(std::string_view text, std::initializer_list<std::string_view> urls);

// "200 OK" from a status line such as "HTTP/1.1 200 OK\r\n"; HTTP/2 carries no reason phrase,
// so the standard one is added. Empty when the line is not a status line.
std::string statusTextFromLine(std::string_view line);

// WGKEEPER_HTTP_TIMEOUT as whole seconds: a positive decimal number, else `fallback`.
long timeoutSecondsFrom(const char* value, long fallback);

}  // namespace wgk
