/*
 * Pins down the command-line grammar and the exact help text against one table of option
 * definitions. Each parsing case goes through the parser afresh and is compared by outcome, error
 * text, chosen option values and leftover arguments. Values not given on the command line come
 * from the defaults in the table, so the cases depend on its contents.
 */
#include <gtest/gtest.h>

#include "common/options.hpp"

namespace wgk {
namespace {

// Deliberately not in alphabetical order, so the help test can tell sorting from plain table
// order. Changing a default here changes both the expected listing and the parsing cases that
// check it.
const std::vector<OptionDef> kDefs = {
    {"interface", "wg0", "Name of the WireGuard interface"},
    {"config", "", "Path to local configuration file"},
    {"remoteConfig", "", "URL to fetch remote configuration"},
    {"listen", ":8080", "Address to listen on"},
    {"reportBandwidthTo", "", "URL to which peer bandwidth reports are posted"},
};

// Options come out sorted by name, and an empty default gets no "(default ...)" note. Each
// description line starts with four spaces and a tab.
TEST(Options, HelpListingIsExact) {
  EXPECT_EQ(helpListing("./wgkeeper", kDefs),
            "Usage of ./wgkeeper:\n"
            "  -config string\n"
            "    \tPath to local configuration file\n"
            "  -interface string\n"
            "    \tName of the WireGuard interface (default \"wg0\")\n"
            "  -listen string\n"
            "    \tAddress to listen on (default \":8080\")\n"
            "  -remoteConfig string\n"
            "    \tURL to fetch remote configuration\n"
            "  -reportBandwidthTo string\n"
            "    \tURL to which peer bandwidth reports are posted\n");
}

TEST(Options, Parsing) {
  using O = ParsedOptions::Outcome;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    O outcome;
    std::string error;
    // Only the names listed are compared; an option left out of the map is not checked.
    std::map<std::string, std::string> want;  // checked values
    std::vector<std::string> rest;
  };
  // An option without "=" takes the next argument whatever it looks like: in "-config --listen x",
  // config becomes "--listen", listen keeps ":8080", and "x" ends the options and goes to the
  // rest. A "--" also ends them but is dropped from the rest, while a lone "-" is kept there. Help
  // is recognised without being in the table, and errors name the option with one dash however
  // many were typed.
  const std::vector<Case> cases = {
      {"defaults", {}, O::Ok, "", {{"interface", "wg0"}, {"listen", ":8080"}, {"config", ""}}, {}},
      {"one dash, next argument", {"-config", "/c.json"}, O::Ok, "", {{"config", "/c.json"}}, {}},
      {"two dashes and equals", {"--interface=wg7"}, O::Ok, "", {{"interface", "wg7"}}, {}},
      {"explicitly empty", {"--listen="}, O::Ok, "", {{"listen", ""}}, {}},
      {"value that looks like an option",
       {"-config", "--listen", "x"},
       O::Ok,
       "",
       {{"config", "--listen"}, {"listen", ":8080"}},
       {"x"}},
      {"value that is a dash", {"-config", "-"}, O::Ok, "", {{"config", "-"}}, {}},
      {"repeated keeps the last", {"-config=a", "-config", "b"}, O::Ok, "", {{"config", "b"}}, {}},
      {"equals inside the value",
       {"-remoteConfig=http://h/?a=b"},
       O::Ok,
       "",
       {{"remoteConfig", "http://h/?a=b"}},
       {}},
      {"double dash ends", {"--", "-config", "x"}, O::Ok, "", {{"config", ""}}, {"-config", "x"}},
      {"non-option ends",
       {"run", "-config", "x"},
       O::Ok,
       "",
       {{"config", ""}},
       {"run", "-config", "x"}},
      {"single dash ends",
       {"-", "-config", "x"},
       O::Ok,
       "",
       {{"config", ""}},
       {"-", "-config", "x"}},
      {"-h", {"-h"}, O::Help, "", {}, {}},
      {"--help", {"--help"}, O::Help, "", {}, {}},
      {"-help=x", {"-help=x"}, O::Help, "", {}, {}},
      {"help after an option", {"-config", "c", "-help"}, O::Help, "", {}, {}},
      {"undefined with two dashes",
       {"--nope"},
       O::Error,
       "flag provided but not defined: -nope",
       {},
       {}},
      {"undefined with a value",
       {"-nope=1"},
       O::Error,
       "flag provided but not defined: -nope",
       {},
       {}},
      {"missing value", {"-config"}, O::Error, "flag needs an argument: -config", {}, {}},
      {"three dashes", {"---config"}, O::Error, "bad flag syntax: ---config", {}, {}},
      {"empty name with equals", {"-=x"}, O::Error, "bad flag syntax: -=x", {}, {}},
      {"two dashes and equals only", {"--=x"}, O::Error, "bad flag syntax: --=x", {}, {}},
      {"case matters",
       {"-Config", "x"},
       O::Error,
       "flag provided but not defined: -Config",
       {},
       {}},
      // Names from the command line reach the terminal as the log would write them.
      {"control bytes escaped",
       {"-a\x1b[2J\n\x7f"},
       O::Error,
       "flag provided but not defined: -a\\x1b[2J\\n\\x7f",
       {},
       {}},
      {"bytes above ASCII kept",
       {"-\xc3\xa9t\xff"},
       O::Error,
       "flag provided but not defined: -\xc3\xa9t\xff",
       {},
       {}},
      {"tab escaped", {"-x\ty"}, O::Error, "flag provided but not defined: -x\\ty", {}, {}},
      {"bad syntax escaped", {"---\r"}, O::Error, "bad flag syntax: ---\\r", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedOptions got = parseOptions(kDefs, c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.error, c.error);
    // For help and errors the outcome and the error text are the whole contract here; values and
    // leftovers are not looked at.
    if (c.outcome != O::Ok) continue;
    for (const auto& [name, value] : c.want) EXPECT_EQ(got.value(name), value) << name;
    EXPECT_EQ(got.rest, c.rest);
  }
}

// A defined option with an empty default and a name that was never defined both read as "", so a
// caller cannot tell them apart by value.
TEST(Options, ValueOfAnUndefinedNameIsEmpty) {
  ParsedOptions parsed = parseOptions(kDefs, {"-interface", "wg7"});
  EXPECT_EQ(parsed.value("interface"), "wg7");
  EXPECT_EQ(parsed.value("config"), "");
  EXPECT_EQ(parsed.value("no-such-option"), "");
}

}  // namespace
}  // namespace wgk
