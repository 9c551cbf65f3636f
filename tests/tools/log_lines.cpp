// Writes log lines through the agent's log API, for the end-to-end tests of the journal format:
//
//   log_lines info|warning|fatal TEXT [info|warning|fatal TEXT ...]
//
// The format comes from WGKEEPER_LOG_FORMAT as in the agent; a bad value prints the error and
// exits 1.

#include <cstdio>
#include <string_view>

#include "common/log.hpp"

int main(int argc, char** argv) {
  if (auto st = wgk::configureLogFormat(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view level = argv[i];
    if (level == "warning") {
      wgk::logWarning(argv[i + 1]);
    } else if (level == "fatal") {
      wgk::logFatal(argv[i + 1]);
    } else {
      wgk::logLine(argv[i + 1]);
    }
  }
  return 0;
}
