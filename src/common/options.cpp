/*
 * Parses command-line arguments against a table of string options and prints the help text from
 * the same table. Parsing fills in every default, overwrites those that are given, and stops at
 * the first argument that is not an option; the arguments from there on become rest. Problems come
 * back through outcome and error, with the offending text escaped for printing.
 */
#include "common/options.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace wgk {
namespace {

// Defaults are shown quoted, with the usual escapes, so an odd default stays readable: the
// log's escapes for control bytes, and a backslash before a quote or a backslash.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    // min turns npos into the text's size, so a tail without specials is appended whole and ends
    // the loop.
    const std::size_t special = std::min(text.find_first_of("\"\\"), text.size());
    appendEscaped(out, text.substr(0, special));
    if (special == text.size()) break;
    out.push_back('\\');
    out.push_back(text[special]);
    text.remove_prefix(special + 1);
  }
  out += '"';
  return out;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<OptionDef>& defs,
                           const std::vector<std::string>& args) {
  ParsedOptions parsed;
  // This also makes the map's keys the set of known names, which the lookup below relies on.
  for (const auto& def : defs) parsed.values[def.name] = def.defaultValue;

  size_t i = 0;
  auto fail = [&](std::string message) {
    parsed.outcome = ParsedOptions::Outcome::Error;
    parsed.error = std::move(message);
    return parsed;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" counts as an operand and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + escapeForLog(arg));
    ++i;

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-a=b=c" gives "b=c". "-a=" sets an empty value and does not take
    // the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto slot = parsed.values.find(name);
    if (slot == parsed.values.end()) {
      // Reached only for undefined names, so a table that defines "h" or "help" keeps it as an
      // ordinary option.
      if (name == "h" || name == "help") {
        parsed.outcome = ParsedOptions::Outcome::Help;
        return parsed;
      }
      return fail("flag provided but not defined: -" + escapeForLog(name));
    }
    if (!hasValue) {
      // The next argument is the value whatever it looks like.
      if (i >= args.size()) return fail("flag needs an argument: -" + escapeForLog(name));
      value = args[i++];
    }
    // A repeated option keeps its last value.
    slot->second = std::move(value);
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

std::string helpListing(std::string_view program, const std::vector<OptionDef>& defs) {
  std::vector<const OptionDef*> sorted;
  for (const auto& def : defs) sorted.push_back(&def);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const OptionDef* def : sorted) {
    out.append("  -").append(def->name).append(" string\n    \t");
    // Each line feed in the usage text is followed by the indent, so continuation lines stay
    // aligned.
    for (char c : def->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!def->defaultValue.empty())
      out.append(" (default ").append(quoted(def->defaultValue)).append(")");
    out += '\n';
  }
  return out;
}

}  // namespace wgk
