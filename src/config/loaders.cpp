#include <string>

#include "common/file.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "outbound/http_client.hpp"

namespace wgk {

Result<WgConfig> loadConfig(const std::string& filename) {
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
  if (!config) printLine("Error unmarshaling JSON: " + config.error().text);
  return config;
}

Result<WgConfig> loadRemoteConfig(HttpClient& client, const std::string& url) {
  auto response = client.get(url);
  if (!response) return tl::unexpected(response.error());
  // The status is not examined: whatever body reads as a configuration is one.
  return decodeWgConfig(response->body);
}

}  // namespace wgk
