#pragma once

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

// The same families written as a dump is read: the device's line and each peer's info line as
// they come, the peers' counters once the last peer is in, from a compact record of them kept
// in `records` (the caller's, so that its room serves the next scrape). `publicKey` gives the
// device's key text for its settings.
class DeviceFamiliesWriter final : public DumpVisitor {
 public:
  DeviceFamiliesWriter(GrowingText& out, std::string_view device,
                       std::function<std::string_view(const DeviceHeader&)> publicKey,
                       std::string& records);

  void device(const DeviceHeader& header) override;
  void peer(const PeerState& peer) override;
  // After the last peer.
  void finish();

 private:
  GrowingText& out_;
  std::function<std::string_view(const DeviceHeader&)> publicKeyText_;
  std::string& records_;
  std::string prefix_;
  std::size_t infoBegin_ = 0;  // where the first peer's info line starts
  std::size_t peers_ = 0;
  bool deviceSeen_ = false;
};

// The process_* families, read from /proc and the process's limits.
void appendProcessFamilies(std::string& out);

}  // namespace wgk
