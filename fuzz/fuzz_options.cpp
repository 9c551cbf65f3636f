// The command line: arguments separated by NUL bytes in the input, parsed with the program's
// options.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/options.hpp"
#include "fuzz_check.hpp"

using namespace wgk;
using namespace wgk::fuzz;

namespace {

const std::vector<OptionDef> kOptions = {
    {"interface", "wg0", "Name of the WireGuard interface"},
    {"config", "", "Path to local configuration file"},
    {"remoteConfig", "", "URL to fetch remote configuration"},
    {"listen", ":8080", "Address to listen on"},
    {"reportBandwidthTo", "", "URL to which peer bandwidth reports are posted"},
};

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nul = text.find('\0', pos);
    args.emplace_back(text.substr(pos, nul - pos));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = splitArgs(textOf(data, size));
  const ParsedOptions parsed = parseOptions(kOptions, args);

  FUZZ_CHECK(parsed.values.size() == kOptions.size(), "option set changed");
  for (const OptionDef& def : kOptions) {
    FUZZ_CHECK(parsed.values.contains(def.name), def.name);
  }
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::Help:
      return 0;
    case ParsedOptions::Outcome::Error:
      FUZZ_CHECK(startsWith(parsed.error, "flag provided but not defined: -") ||
                     startsWith(parsed.error, "flag needs an argument: -") ||
                     startsWith(parsed.error, "bad flag syntax: "),
                 printable(parsed.error));
      return 0;
    case ParsedOptions::Outcome::Ok:
      break;
  }
  FUZZ_CHECK(parsed.rest.size() <= args.size(), "more left over than given");
  for (std::size_t i = 0; i < parsed.rest.size(); ++i) {
    FUZZ_CHECK(parsed.rest[i] == args[args.size() - parsed.rest.size() + i], "rest not a suffix");
  }

  // The values written back as "-name=value" parse to the same values.
  std::vector<std::string> again;
  for (const auto& [name, value] : parsed.values) again.push_back("-" + name + "=" + value);
  const ParsedOptions reparsed = parseOptions(kOptions, again);
  FUZZ_CHECK(reparsed.outcome == ParsedOptions::Outcome::Ok && reparsed.rest.empty() &&
                 reparsed.values == parsed.values,
             "values do not survive being written back");

  const std::string program = args.empty() ? "wgkeeper" : args.front();
  FUZZ_CHECK(startsWith(helpListing(program, kOptions), "Usage of " + program + ":\n"), program);
  return 0;
}
