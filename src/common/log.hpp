#pragma once

#include <string_view>

namespace wgk {

// One line on standard error: "YYYY/MM/DD HH:MM:SS message" in local time, a line feed added unless
// the message ends with one. One write per line, so concurrent tasks never interleave.
void logLine(std::string_view message);

// One plain line on standard output (no timestamp), for the few messages that belong there.
void printLine(std::string_view message);

}  // namespace wgk
