#include "metrics/exposition.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// A label value as labelValue writes it, at `at`, which has room for twice its size.
char* putLabelValue(char* at, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '\n') {
      *at++ = '\\';
      c = c == '\n' ? 'n' : c;
    }
    *at++ = c;
  }
  return at;
}

// Reserved, not touched: it costs memory only as it is written.
constexpr std::size_t kFirstRoom = 1 << 20;

struct CounterFamily {
  std::string_view name, type, help;
};
constexpr std::array<CounterFamily, 3> kCounterFamilies{{
    {"wireguard_peer_receive_bytes_total", "counter", "Bytes received from the peer."},
    {"wireguard_peer_transmit_bytes_total", "counter", "Bytes sent to the peer."},
    {"wireguard_peer_last_handshake_seconds", "gauge",
     "Unix time of the last handshake with the peer; 0 when never."},
}};

}  // namespace

DeviceFamiliesWriter::DeviceFamiliesWriter(ScrapeText& out, std::string_view device,
                                           std::function<std::string_view(const DeviceHeader&)> key)
    : out_(out), publicKeyText_(std::move(key)) {
  labels_ = "{device=\"";
  labelValue(labels_, device);
  labels_.append("\",public_key=\"");
  for (std::size_t f = 0; f < kCounterFamilies.size(); ++f) {
    const CounterFamily& family = kCounterFamilies[f];
    counters_[f].append(family.name).append(labels_);
    familyHeader(out_.part(f + 1), family.name, family.type, family.help);
  }
}

void DeviceFamiliesWriter::device(const DeviceHeader& header) {
  deviceSeen_ = true;
  GrowingText& info = out_.part(0);
  familyHeader(info, "wireguard_device_info", "gauge",
               "Information about the WireGuard device (always 1).");
  info.append("wireguard_device_info");
  info.append(labels_);
  info.append(publicKeyText_(header));
  info.append("\"} 1\n");
  familyHeader(info, kPeerInfo, "gauge", "Information about a peer of the device (always 1).");
}

void DeviceFamiliesWriter::peer(const PeerState& peer) {
  constexpr std::string_view kNetworks = "\",allowed_ips=\"";
  constexpr std::string_view kEndpoint = "\",endpoint=\"";
  constexpr std::string_view kInfoEnd = "\"} 1\n";
  GrowingText& info = out_.part(0);
  if (!grown_) {
    // Room past the allocator's mapping threshold at once: growing there step by step would
    // leave each smaller step's memory behind in the heap.
    grown_ = true;
    for (std::size_t i = 0; i < ScrapeText::kParts; ++i) {
      GrowingText& part = out_.part(i);
      part.reserve(std::max(part.capacity(), part.size() + kFirstRoom));
    }
  }
  const std::size_t room = kPeerInfo.size() + labels_.size() + kKeyTextSize + kNetworks.size() +
                           peer.AllowedIPs.size() * (kMaxPrefixText + 1) + kEndpoint.size() +
                           2 * peer.Endpoint.size() + kInfoEnd.size();
  char* at = put(info.extend(room), kPeerInfo);
  at = put(at, labels_);
  const char* key = at;
  keyToChars(peer.PublicKey, at);
  at = put(at + kKeyTextSize, kNetworks);
  // The device's networks in its order, comma-joined; network text needs no escaping.
  for (std::size_t n = 0; n < peer.AllowedIPs.size(); ++n) {
    if (n > 0) *at++ = ',';
    at = prefixToChars(peer.AllowedIPs[n], at);
  }
  at = put(at, kEndpoint);
  at = putLabelValue(at, peer.Endpoint);
  at = put(at, kInfoEnd);
  const auto infoEnd = static_cast<std::size_t>(at - info.data());

  const std::int64_t values[3] = {peer.RxBytes, peer.TxBytes, peer.LastHandshake};
  for (std::size_t f = 0; f < counters_.size(); ++f) {
    constexpr std::size_t kNumberAndEnd = 3 + 20 + 1;
    GrowingText& part = out_.part(f + 1);
    const std::size_t lineStart = part.size();
    char* line = part.extend(counters_[f].size() + kKeyTextSize + kNumberAndEnd);
    char* end = put(line, counters_[f]);
    std::memcpy(end, key, kKeyTextSize);
    end = put(end + kKeyTextSize, "\"} ");
    end = std::to_chars(end, end + 20, values[f]).ptr;
    *end++ = '\n';
    part.resize(lineStart + static_cast<std::size_t>(end - line));
  }
  info.resize(infoEnd);
}

void DeviceFamiliesWriter::finish() {
  if (!deviceSeen_) device(DeviceHeader{});
}

void appendDeviceFamilies(std::string& out, std::string_view device, std::string_view publicKey,
                          const DeviceState& state) {
  ScrapeText text;
  DeviceFamiliesWriter writer(text, device, [publicKey](const DeviceHeader&) { return publicKey; });
  visitDeviceState(state, writer);
  writer.finish();
  out.append(text.whole());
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
