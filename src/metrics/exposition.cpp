#include "metrics/exposition.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/key.hpp"
#include "common/netaddr.hpp"

namespace wgk {

namespace {

// The writers, for std::string and for GrowingText alike.
template <class Out>
void familyHeader(Out& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ");
  out.append(name);
  out.push_back(' ');
  out.append(help);
  out.append("\n# TYPE ");
  out.append(name);
  out.push_back(' ');
  out.append(type);
  out.push_back('\n');
}

template <class Out>
void labelValue(Out& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

template <class Out, class T>
void appendChars(Out& out, T value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(std::string_view(buf, ec == std::errc() ? end - buf : 0));
}

void appendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::uint64_t readVarint(const char*& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= std::uint64_t{byte & 0x7fu} << shift;
    if (byte < 0x80) return value;
  }
}

constexpr std::string_view kPeerInfo = "wireguard_peer_info";

}  // namespace

void appendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
  familyHeader(out, name, type, help);
}

void appendLabelValue(std::string& out, std::string_view value) {
  labelValue(out, value);
}

void appendNumber(std::string& out, std::int64_t value) {
  appendChars(out, value);
}
void appendNumber(std::string& out, std::uint64_t value) {
  appendChars(out, value);
}

void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) return out.append("NaN"), void();
  if (std::isinf(value)) return out.append(value > 0 ? "+Inf" : "-Inf"), void();
  char buf[32];
  // General form keeps bucket bounds such as 0.0005 as people write them.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
  out.append(buf, ec == std::errc() ? end : buf);
}

DeviceFamiliesWriter::DeviceFamiliesWriter(GrowingText& out, std::string_view device,
                                           std::function<std::string_view(const DeviceHeader&)> key,
                                           std::string& records)
    : out_(out), publicKeyText_(std::move(key)), records_(records) {
  prefix_ = "{device=\"";
  labelValue(prefix_, device);
  prefix_.append("\",public_key=\"");
  records_.clear();
}

void DeviceFamiliesWriter::device(const DeviceHeader& header) {
  deviceSeen_ = true;
  familyHeader(out_, "wireguard_device_info", "gauge",
               "Information about the WireGuard device (always 1).");
  out_.append("wireguard_device_info");
  out_.append(prefix_);
  out_.append(publicKeyText_(header));
  out_.append("\"} 1\n");
  familyHeader(out_, kPeerInfo, "gauge", "Information about a peer of the device (always 1).");
  infoBegin_ = out_.size();
}

void DeviceFamiliesWriter::peer(const PeerState& peer) {
  const std::size_t lineStart = out_.size();
  out_.append(kPeerInfo);
  out_.append(prefix_);
  keyToChars(peer.PublicKey, out_.extend(kKeyTextSize));
  out_.append("\",allowed_ips=\"");
  // The device's networks in its order, comma-joined; network text needs no escaping.
  for (std::size_t n = 0; n < peer.AllowedIPs.size(); ++n) {
    if (n > 0) out_.push_back(',');
    out_.append(prefixToString(peer.AllowedIPs[n]));
  }
  out_.append("\",endpoint=\"");
  labelValue(out_, peer.Endpoint);
  out_.append("\"} 1\n");
  // The line's length and the counters, kept small until the families that show them: most
  // are a byte or two.
  appendVarint(records_, out_.size() - lineStart);
  appendVarint(records_, static_cast<std::uint64_t>(peer.RxBytes));
  appendVarint(records_, static_cast<std::uint64_t>(peer.TxBytes));
  appendVarint(records_, static_cast<std::uint64_t>(peer.LastHandshake));
  ++peers_;
}

void DeviceFamiliesWriter::finish() {
  if (!deviceSeen_) device(DeviceHeader{});
  // Each family's samples stand together, so the peers are walked once per family: their key
  // texts are read back from the info lines, one a peer.
  constexpr std::size_t kNumberAndEnd = 24;
  const std::size_t line = prefix_.size() + kKeyTextSize + 3 + kNumberAndEnd;
  out_.reserve(out_.size() + 1024 + peers_ * (3 * line + 34 + 35 + 37));
  const std::size_t keyOffset = kPeerInfo.size() + prefix_.size();
  auto perPeer = [&](std::string_view name, std::string_view type, std::string_view help,
                     int field) {
    familyHeader(out_, name, type, help);
    std::size_t at = infoBegin_;
    const char* record = records_.data();
    for (std::size_t i = 0; i < peers_; ++i) {
      std::uint64_t values[4];  // the info line's length, then the counters
      for (std::uint64_t& v : values) v = readVarint(record);
      out_.append(name);
      out_.append(prefix_);
      char* key = out_.extend(kKeyTextSize);
      std::memcpy(key, out_.data() + at + keyOffset, kKeyTextSize);
      out_.append("\"} ");
      appendChars(out_, static_cast<std::int64_t>(values[1 + field]));
      out_.push_back('\n');
      at += values[0];
    }
  };
  perPeer("wireguard_peer_receive_bytes_total", "counter", "Bytes received from the peer.", 0);
  perPeer("wireguard_peer_transmit_bytes_total", "counter", "Bytes sent to the peer.", 1);
  perPeer("wireguard_peer_last_handshake_seconds", "gauge",
          "Unix time of the last handshake with the peer; 0 when never.", 2);
}

void appendDeviceFamilies(std::string& out, std::string_view device, std::string_view publicKey,
                          const DeviceState& state) {
  GrowingText text;
  std::string records;
  DeviceFamiliesWriter writer(
      text, device, [publicKey](const DeviceHeader&) { return publicKey; }, records);
  visitDeviceState(state, writer);
  writer.finish();
  out.append(text.view());
}

namespace {

// Fields of /proc/self/stat after the command name, which may itself hold spaces.
std::vector<std::string> selfStatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Unix time of boot as the clocks give it now. /proc/stat's btime says the same, but services
// with ProcSubset=pid cannot read it; the boot-time clock counts what starttime counts, time in
// suspend included.
double bootTime() {
  timespec real{};
  timespec boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  return seconds(real) - seconds(boot);
}

std::int64_t openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  std::int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

void appendSample(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, double value) {
  appendFamilyHeader(out, name, type, help);
  out.append(name).push_back(' ');
  appendNumber(out, value);
  out.push_back('\n');
}

void appendProcessFamilies(std::string& out) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  appendSample(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", cpu);

  const std::vector<std::string> stat = selfStatFields();
  // After the name: state is field 3, starttime field 22, vsize 23, rss 24 (man 5 proc).
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (stat.size() > 22 && ticks > 0) {
    appendSample(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.",
                 bootTime() + std::stod(stat[19]) / static_cast<double>(ticks));
    appendSample(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 std::stod(stat[20]));
    appendSample(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 std::stod(stat[21]) * static_cast<double>(page));
  }
  appendSample(out, "process_open_fds", "gauge", "Number of open file descriptors.",
               static_cast<double>(openFds()));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    appendSample(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace wgk
