#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wgk {

// Text-valued command-line options: "-name value", "-name=value", one or two dashes.
struct OptionDef {
  std::string name;
  std::string defaultValue;
  std::string usage;
};

struct ParsedOptions {
  enum class Outcome { Ok, Help, Error };
  Outcome outcome = Outcome::Ok;
  std::map<std::string, std::string, std::less<>>
      values;                     // every defined option, defaults included
  std::vector<std::string> rest;  // arguments after the options end
  std::string error;              // for Outcome::Error: the one line printed before the listing

  // The option's value; empty for a name that is not defined.
  const std::string& value(std::string_view name) const {
    static const std::string kNone;
    auto found = values.find(name);
    return found == values.end() ? kNone : found->second;
  }
};

ParsedOptions parseOptions(const std::vector<OptionDef>& defs,
                           const std::vector<std::string>& args);

// "Usage of PROGRAM:" and each option, in byte order of its name, on two lines.
std::string helpListing(std::string_view program, const std::vector<OptionDef>& defs);

}  // namespace wgk
