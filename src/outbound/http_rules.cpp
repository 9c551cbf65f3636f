/*
 * Pure decisions and text work behind the HTTP client: which proxy a host gets, where CA
 * certificates come from, how a redirect changes a request, and how errors read without passwords.
 * Environment values and the file check come in as arguments or callbacks, and no state is kept
 * between calls. For a proxy, proxyFor picks by scheme, then lets loopback hosts and NO_PROXY
 * entries veto it. For an error, requestErrorText builds a line with URL passwords replaced, and
 * maskCredentials goes over it again with the URLs the caller knows. Both rest on findPassword,
 * which locates the password inside a URL.
 */
#include "outbound/http_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <ostream>  // Boost's string_view needs it and does not include it

#include <boost/beast/http/status.hpp>

#include "common/netaddr.hpp"
#include "common/text.hpp"

namespace wgk {
namespace {

namespace http = boost::beast::http;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A variable that is set but empty counts as unset, so an empty HTTP_PROXY still lets http_proxy
// apply. The result is empty when neither holds text.
std::string firstNonEmpty(const EnvLookup& env, const char* upper, const char* lowerName) {
  const char* value = env(upper);
  if (value == nullptr || *value == '\0') value = env(lowerName);
  return value == nullptr ? std::string() : std::string(value);
}

// An address as 16 bytes, IPv4 as the IPv4-mapped form so both families compare alike.
struct Address {
  int family = 0;
  // An IPv4 address fills bytes 0 to 3 and leaves the rest zero, so bytes may be compared only
  // between equal families.
  std::uint8_t bytes[16] = {};
};

std::optional<Address> parseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.family = AF_INET;
    std::memcpy(a.bytes, &v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&v6, kMapped, 12) == 0) {
      a.family = AF_INET;
      std::memcpy(a.bytes, reinterpret_cast<const std::uint8_t*>(&v6) + 12, 4);
    } else {
      a.family = AF_INET6;
      std::memcpy(a.bytes, &v6, 16);
    }
    return a;
  }
  return std::nullopt;
}

bool prefixContains(const IpPrefix& prefix, const Address& a) {
  if (prefix.family != a.family) return false;
  for (std::size_t i = 0; i < sizeof a.bytes; ++i) {
    const std::uint8_t mask = prefixByteMask(prefix.prefixLen, i);
    // Both sides are masked, so bits the mask clears make no difference, even when the prefix was
    // written with them set.
    if ((prefix.addr[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

// "host:port", "[v6]:port" or a bare host (an IPv6 address has several colons and no port).
void splitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    // Without a closing bracket the whole entry stays the host, bracket included, and the port
    // stays empty.
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    // "[::1]:8080" gives host "::1" and port "8080". Text after the bracket that does not start
    // with a colon is dropped.
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  std::size_t colon = entry.find(':');
  // Only a single colon separates a port: "db:5432" is split, while "fe80::1" stays whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// Beast's phrase for a registered status; the few others Beast knows (444, 499, 599) are
// servers' private codes and get none.
std::string_view standardReason(long code) {
  // The range is checked while the code is still signed, before the cast to unsigned below.
  if (code == 444 || code == 499 || code == 599 || code < 100 || code > 599) return {};
  const http::status status = http::int_to_status(static_cast<unsigned>(code));
  if (status == http::status::unknown) return {};
  return std::string_view(http::obsolete_reason(status));
}

}  // namespace

// Order matters: chooseCaFile takes the first readable entry and looks no further.
const std::vector<std::string> kCaFileCandidates = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

ProxyEnv proxyEnvFrom(const EnvLookup& env) {
  ProxyEnv out;
  out.httpProxy = firstNonEmpty(env, "HTTP_PROXY", "http_proxy");
  out.httpsProxy = firstNonEmpty(env, "HTTPS_PROXY", "https_proxy");
  out.noProxy = firstNonEmpty(env, "NO_PROXY", "no_proxy");
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  auto address = parseAddress(host);
  if (!address) return false;
  if (address->family == AF_INET) return address->bytes[0] == 127;
  static const std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address->bytes, kLoopback6, 16) == 0;
}

// Walks the comma-separated list until an entry matches. An entry is "*", a CIDR prefix, an
// address or a name, the last two with an optional port; one that cannot be used is skipped and
// does not end the search.
bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = lower(trimSpace(hostIn));
  auto hostAddress = parseAddress(host);
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entry = lower(trimSpace(noProxy.substr(0, comma)));
    // The list is advanced before the entry is examined, so each continue below moves on to the
    // next entry.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A slash marks a prefix, for which the port plays no part. It can match only a host given as
    // an address, as names are not resolved here.
    if (entry.find('/') != std::string::npos) {
      auto prefix = parseCIDR(entry);
      if (prefix && hostAddress && prefixContains(*prefix, *hostAddress)) return true;
      continue;
    }
    std::string_view entryHost, entryPort;
    splitEntry(entry, entryHost, entryPort);
    if (entryHost.empty()) continue;
    // Ports are compared as text, so "080" does not match "80".
    bool portOk = entryPort.empty() || entryPort == port;
    if (auto entryAddress = parseAddress(entryHost)) {
      if (hostAddress && portOk && entryAddress->family == hostAddress->family &&
          std::memcmp(entryAddress->bytes, hostAddress->bytes, 16) == 0) {
        return true;
      }
      continue;
    }
    // Names never match an address, only a name.
    if (hostAddress || !portOk) continue;
    std::string_view name = entryHost;
    // "*.example.com" becomes ".example.com". A leading dot means subdomains only, so matchSelf is
    // false and "example.com" itself does not match.
    if (name.substr(0, 2) == "*.") name.remove_prefix(1);
    bool matchSelf = name.front() != '.';
    std::string suffix;
    if (matchSelf) suffix.push_back('.');
    suffix.append(name);
    bool endsWith = host.size() >= suffix.size() &&
                    host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (endsWith || (matchSelf && host == std::string_view(suffix).substr(1))) return true;
  }
  return false;
}

std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  const std::string& proxy = scheme == "https" ? env.httpsProxy : env.httpProxy;
  // Loopback hosts go direct even when NO_PROXY is empty. An empty result means no proxy.
  if (proxy.empty() || isLoopbackHost(host) || noProxyMatches(env.noProxy, host, port)) return {};
  // A bare "host:port" means an HTTP proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

std::string chooseCaFile(const char* sslCertFile, const std::vector<std::string>& candidates,
                         const std::function<bool(const std::string&)>& readable) {
  // An explicit path is returned without asking whether it is readable, so a wrong one does not
  // fall back to the candidates.
  if (sslCertFile != nullptr && *sslCertFile != '\0') return sslCertFile;
  for (const std::string& candidate : candidates) {
    if (readable(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> caDirectories(const char* sslCertDir) {
  if (sslCertDir == nullptr || *sslCertDir == '\0') {
    return {"/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"};
  }
  std::vector<std::string> dirs;
  std::string_view rest(sslCertDir);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    // Empty parts are skipped: "/a::/b" gives two directories, and ":" alone gives none rather
    // than the defaults.
    if (!part.empty()) dirs.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

// Copies each certificate block not yet in seen to the bundle and returns how many were new.
// Sharing seen between calls removes duplicates across files; text outside the markers is left
// out.
std::size_t appendPemCertificates(std::string& bundle, std::unordered_set<std::string>& seen,
                                  std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t added = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find(kEnd, begin + kBegin.size());
    // A block with no end marker is dropped, and the scan stops there.
    if (end == std::string_view::npos) break;
    pos = end + kEnd.size();
    std::string block(text.substr(begin, pos - begin));
    // Line endings differ between copies of one certificate; compare without them.
    std::string key;
    key.reserve(block.size());
    for (char c : block) {
      if (c != '\r' && c != '\n') key.push_back(c);
    }
    if (!seen.insert(std::move(key)).second) continue;
    // The added newline keeps the next begin marker on a line of its own.
    bundle.append(block).push_back('\n');
    ++added;
  }
  return added;
}

// Gives whether to follow, the next method and whether the body is kept. 307 and 308 repeat the
// request unchanged; other codes, such as 300 and 304, are not followed.
RedirectStep redirectStep(long status, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return {true, "GET", false};
    case 307:
    case 308:
      return {true, std::string(method), true};
    default:
      return {};
  }
}

namespace {

// The password of the URL whose authority starts at `start` (after "://") and which ends where
// `isEnd` says, as [first, last); none when it has none. A password may hold any character, "/",
// "?", "#" and "@" too, so the user information runs from the first ":" of the user name to the
// last "@" before the host, whose end is the first "/", "?" or "#" after the first "@".
struct Span {
  std::size_t first = 0;
  std::size_t last = 0;
};
template <class End>
std::optional<Span> findPassword(std::string_view text, std::size_t start, End isEnd) {
  std::size_t colon = start;
  while (colon < text.size() && !isEnd(text[colon]) && text[colon] != ':' && text[colon] != '/' &&
         text[colon] != '?' && text[colon] != '#') {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  std::size_t at = colon + 1;
  while (at < text.size() && !isEnd(text[at]) && text[at] != '@') ++at;
  if (at >= text.size() || text[at] != '@') return std::nullopt;
  for (std::size_t i = at + 1;
       i < text.size() && !isEnd(text[i]) && text[i] != '/' && text[i] != '?' && text[i] != '#' &&
       text[i] != '"' && text[i] != '\'';
       ++i) {
    if (text[i] == '@') at = i;
  }
  return Span{colon + 1, at};
}

bool wholeUrl(char) {
  return false;
}
// Within other text a URL ends at white space; a password that holds some is still found by
// its literal text (maskCredentials).
bool freeTextEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement is not scanned again. `what` must
  // not be empty: it would match at every position and the loop would not end.
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size()) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string redactUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto password = findPassword(url, scheme + 3, wholeUrl);
  if (!password) return std::string(url);
  std::string out(url.substr(0, password->first));
  out.append("***").append(url.substr(password->last));
  return out;
}

std::string redactUrlsIn(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t scheme; (scheme = text.find("://", done)) != std::string_view::npos;) {
    auto password = findPassword(text, scheme + 3, freeTextEnd);
    if (!password) {
      out.append(text.substr(done, scheme + 3 - done));
      done = scheme + 3;
      continue;
    }
    out.append(text.substr(done, password->first - done)).append("***");
    // Copying resumes at the "@", so the host is kept and the search goes on for further URLs.
    done = password->last;
  }
  out.append(text.substr(done));
  return out;
}

// Works in two passes: first by URL shape, then by the literal password of each given URL, which
// also catches one quoted outside a URL or cut by white space. A URL without "://", such as an
// empty proxy, is skipped.
std::string maskCredentials(std::string_view text, std::initializer_list<std::string_view> urls) {
  std::string out = redactUrlsIn(text);
  for (std::string_view url : urls) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) continue;
    auto password = findPassword(url, scheme + 3, wholeUrl);
    // Shorter ones would hit ordinary words of the text.
    if (password && password->last - password->first >= kMinMaskedPassword) {
      replaceAll(out, url.substr(password->first, password->last - password->first), "***");
    }
  }
  return out;
}

// "GET" becomes "Get", giving `Get "URL": cause`. The URL is redacted as a whole, the cause as
// free text that may contain URLs.
std::string requestErrorText(std::string_view method, std::string_view url,
                             std::string_view cause) {
  std::string name = lower(method);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  std::string text = name;
  text.append(" \"").append(redactUrl(url)).append("\": ").append(redactUrlsIn(cause));
  return text;
}

std::string statusTextFromLine(std::string_view line) {
  if (line.rfind("HTTP/", 0) != 0) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view proto = line.substr(0, space);
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // HTTP/2 and HTTP/3 carry no reason phrase, so it is filled in: "HTTP/2 404" gives "404 Not
  // Found". An unregistered code is returned alone.
  if (proto == "HTTP/2" || proto == "HTTP/3") {
    std::string_view code = rest.substr(0, rest.find(' '));
    long value = 0;
    for (char c : code) {
      if (c < '0' || c > '9') return std::string(code);
      value = value * 10 + (c - '0');
    }
    std::string_view reason = standardReason(value);
    if (reason.empty()) return std::string(code);
    return std::string(code).append(" ").append(reason);
  }
  return std::string(rest);
}

long timeoutSecondsFrom(const char* value, long fallback) {
  if (value == nullptr) return fallback;
  // A year is far beyond any useful bound.
  std::optional<long> seconds = parseDecimal<long>(value, 366L * 24 * 3600);
  // Zero falls back like unusable text. checkHttpSettings passes -1 as the fallback and takes a
  // negative result as a refusal, so an accepted value must stay positive.
  return seconds && *seconds > 0 ? *seconds : fallback;
}

}  // namespace wgk
