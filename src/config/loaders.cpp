/*
 * Obtains a configuration from a local file or over HTTP, decodes it and applies the requested
 * document checks. Both loaders end in checked, which passes a decoding error through unchanged
 * and otherwise defers to checkConfigDocument. The file loader prints open, read and decode errors
 * as well as returning them, while the remote loader only returns its errors.
 */
#include <string>

#include "common/file.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "outbound/http_client.hpp"
#include "outbound/http_rules.hpp"

namespace wgk {

Result<bool> configStrictSetting(std::string_view value) {
  if (value.empty()) return false;
  if (value == "1") return true;
  return fail("WGKEEPER_CONFIG_STRICT must be 1, not \"" + std::string(value) + "\"");
}

Status checkConfigDocument(const WgConfig& config, const ConfigChecks& checks) {
  // Tested before privateKey, which a null document lacks too, so that the message names the real
  // cause.
  if (checks.notNull && config.DocumentNull) return fail("configuration is null");
  if (checks.privateKey) {
    if (!config.PrivateKeyGiven) return fail("configuration has no privateKey");
    if (config.PrivateKey.empty()) return fail("configuration has an empty privateKey");
  }
  return ok();
}

namespace {

Result<WgConfig> checked(Result<WgConfig> config, const ConfigChecks& checks) {
  if (!config) return config;
  if (Status st = checkConfigDocument(*config, checks); !st) return tl::unexpected(st.error());
  return config;
}

}  // namespace

Result<WgConfig> loadConfig(const std::string& filename, const ConfigChecks& checks) {
  auto file = openForReading(filename);
  if (!file) {
    printLine("Error opening file: " + file.error().text);
    return tl::unexpected(file.error());
  }

  auto content = readAll(file->get(), filename);
  if (!content) {
    printLine("Error reading file: " + content.error().text);
    return tl::unexpected(content.error());
  }

  auto config = decodeWgConfig(*content);
  // Printed before checked runs, so a refusal by the checks is returned but not printed here.
  if (!config) printLine("Error unmarshaling JSON: " + config.error().text);
  return checked(std::move(config), checks);
}

Result<WgConfig> loadRemoteConfig(HttpClient& client, const std::string& url,
                                  const ConfigChecks& checks) {
  auto response = client.get(url);
  if (!response) return tl::unexpected(response.error());
  // Unchecked, the status is not examined: whatever body reads as a configuration is one.
  if (checks.successStatus && (response->status < 200 || response->status > 299)) {
    // The error text quotes the URL, so credentials in it are masked before the error is returned.
    return fail(
        maskCredentials(requestErrorText("GET", url, "status " + response->statusText), {url}));
  }
  return checked(decodeWgConfig(response->body), checks);
}

}  // namespace wgk
