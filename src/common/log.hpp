#pragma once

#include <string_view>

namespace wgk {

// One line on standard error: "YYYY/MM/DD HH:MM:SS message" in local time, a line feed added unless
// the message ends with one. One write per line, so concurrent tasks never interleave.
void logLine(std::string_view message);

// One plain line on standard output (no timestamp), for the few messages that belong there.
void printLine(std::string_view message);

// `text` on standard error as it is, for output that is not a log line (the help listing).
void writeStderr(std::string_view text);

}  // namespace wgk
