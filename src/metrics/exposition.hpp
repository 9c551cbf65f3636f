#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "device/client.hpp"
#include "metrics/growing_text.hpp"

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

// The same families written as a dump is read, in one pass over its peers: each family into a
// part of `out` of its own, the device's and the peers' info after what part 0 already holds,
// the peers' counters in parts 1 to 3. What comes after the families belongs in the last part.
class DeviceFamiliesWriter final : public DumpVisitor {
 public:
  DeviceFamiliesWriter(ScrapeText& out, std::string_view device,
                       std::function<std::string_view(const DeviceHeader&)> publicKey);

  void device(const DeviceHeader& header) override;
  void peer(const PeerState& peer) override;
  // After the last peer.
  void finish();

 private:
  ScrapeText& out_;
  std::function<std::string_view(const DeviceHeader&)> publicKeyText_;
  std::string labels_;                   // {device="...",public_key="
  std::array<std::string, 3> counters_;  // each counter family's name and labels_
  bool deviceSeen_ = false;
  bool grown_ = false;
};

// The process_* families, read from /proc and the process's limits.
void appendProcessFamilies(std::string& out);

}  // namespace wgk
