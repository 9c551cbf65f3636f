#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wgk {

// One line on standard error: "YYYY/MM/DD HH:MM:SS message" in local time, a line feed added unless
// the message ends with one. One write per line, so concurrent tasks never interleave. Control
// bytes in the message are escaped as appendEscaped does, so one call is always one line.
// logLine is an event, logWarning a failure the agent survives, logFatal the line before a fatal
// exit; they differ only in the journal format.
void logLine(std::string_view message);
void logWarning(std::string_view message);
void logFatal(std::string_view message);

// Reads WGKEEPER_LOG_FORMAT: "journal" starts every line with its syslog priority as the
// journal's stream reader takes it ("<6>" info, "<4>" warning, "<3>" fatal) and leaves the time
// to the journal; unset or empty keeps the stamped lines. Any other value is an error, and the
// format stays as it was. Call before any thread logs.
Status configureLogFormat();

// One plain line on standard output (no timestamp), for the few messages that belong there;
// escaped like a log line.
void printLine(std::string_view message);

// `text` on standard error as it is, for output that is not a log line (the help listing).
void writeStderr(std::string_view text);

// Appends `text` with every byte below 0x20 and 0x7F written as "\n", "\r", "\t" or "\xhh", so
// text from outside can neither start a line that looks like another event nor drive a terminal.
void appendEscaped(std::string& out, std::string_view text);
std::string escapeForLog(std::string_view text);

// A key text as a log line names it: CR and LF removed, which the key decoder skips anyway.
std::string keyForLog(std::string_view key);
void appendKeyForLog(std::string& out, std::string_view key);

}  // namespace wgk
