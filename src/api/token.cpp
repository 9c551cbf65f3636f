/*
 * Reads bearer tokens from the environment and checks Authorization header values against one.
 * Both loaders pass their variable name and an error label to one shared routine, which takes the
 * token from the variable or from a file, then checks its characters. A result without a token
 * means none was configured, while an error means the configuration can't be used. Nothing is
 * cached here, so a caller keeps the loaded token and hands it to the matcher for each request.
 */
#include "api/token.hpp"

#include <cstdlib>
#include <utility>

#include "common/file.hpp"

namespace wgk {

namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null, so
// that case becomes "".
std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A header value can carry only visible ASCII without spaces; any other token could never match.
Status checkToken(std::string_view token, const std::string& what) {
  if (token.empty()) return fail(what + " is empty");
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return fail(what + " may hold only visible ASCII characters");
  }
  return ok();
}

// A token from the variable `name` or the file `name`_FILE names; `what` names it in errors.
Result<std::optional<std::string>> loadToken(const std::string& name, const std::string& what) {
  const std::string fileName = name + "_FILE";
  std::string direct = envValue(name.c_str());
  std::string file = envValue(fileName.c_str());
  if (!direct.empty() && !file.empty()) {
    return fail("set only one of " + name + " and " + fileName);
  }
  std::string token;
  if (!direct.empty()) {
    token = direct;
  } else if (!file.empty()) {
    auto content = readFile(file);
    if (!content) return wrap("failed to read " + what + " file", content.error());
    token = std::move(*content);
    // The order matters for a file ending in "\r\n": the line feed goes first, which exposes the
    // carriage return. Only one of each is dropped, so "abc\n\n" keeps a line feed and fails
    // checkToken.
    if (!token.empty() && token.back() == '\n') token.pop_back();
    if (!token.empty() && token.back() == '\r') token.pop_back();
  } else {
    return std::optional<std::string>();
  }
  if (auto checked = checkToken(token, what); !checked) return tl::unexpected(checked.error());
  return std::optional<std::string>(std::move(token));
}

}  // namespace

Result<std::optional<std::string>> loadApiToken() {
  return loadToken("WGKEEPER_API_TOKEN", "api token");
}

Result<std::optional<std::string>> loadMetricsToken() {
  return loadToken("WGKEEPER_METRICS_TOKEN", "metrics token");
}

bool bearerTokenMatches(std::string_view authorization, std::string_view token) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!authorization.empty() && isSpace(authorization.front())) authorization.remove_prefix(1);
  while (!authorization.empty() && isSpace(authorization.back())) authorization.remove_suffix(1);
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first so that the index stays in range. Trailing blanks are already gone,
  // so "Bearer " has shrunk to six characters and fails here.
  if (authorization.size() <= kScheme.size() || !isSpace(authorization[kScheme.size()]))
    return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  std::string_view given = authorization.substr(kScheme.size());
  while (!given.empty() && isSpace(given.front())) given.remove_prefix(1);
  // Touch every byte of the expected token whatever was given, so the time spent tells nothing
  // but the length.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i) {
    // Past the end of a shorter value 0 stands in, and diff already holds 1 for the unequal
    // lengths. The same 1 rejects "abcd" against "abc", where each compared byte agrees.
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

}  // namespace wgk
