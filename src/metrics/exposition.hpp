#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/client.hpp"

namespace wgk {

// Writers of the Prometheus text exposition format, version 0.0.4, straight into one string: a
// scrape of a large device is one pass over its dump, with no copy of it in between.

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// "# HELP name help\n# TYPE name type\n".
void appendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help);

// A family of one sample without labels: its header, then "name value\n".
void appendSample(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, double value);

// A label value with backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view value);

void appendNumber(std::string& out, std::int64_t value);
void appendNumber(std::string& out, std::uint64_t value);
// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
void appendNumber(std::string& out, double value);

// The wireguard_* families of one device dump. `publicKey` is the device's own key text, empty
// when the device has none yet.
void appendDeviceFamilies(std::string& out, std::string_view device, std::string_view publicKey,
                          const DeviceState& state);

// The process_* families, read from /proc and the process's limits.
void appendProcessFamilies(std::string& out);

}  // namespace wgk
