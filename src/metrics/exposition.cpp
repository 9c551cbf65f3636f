#include "metrics/exposition.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/key.hpp"
#include "common/netaddr.hpp"

namespace wgk {

void appendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).append("\n# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

void appendLabelValue(std::string& out, std::string_view value) {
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

namespace {

template <class T>
void appendChars(std::string& out, T value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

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

void appendDeviceFamilies(std::string& out, std::string_view device, std::string_view publicKey,
                          const DeviceState& state) {
  // Each family's samples must stand together, so the peers are walked once per family; their
  // key texts are encoded once, side by side in one block.
  constexpr std::size_t kKeyText = 44;
  std::string keyTexts;
  keyTexts.reserve(state.Peers.size() * kKeyText);
  for (const PeerState& peer : state.Peers) keyTexts.append(keyToString(peer.PublicKey));
  auto keyText = [&](std::size_t i) {
    return std::string_view(keyTexts).substr(i * kKeyText, kKeyText);
  };
  std::string prefix = "{device=\"";
  appendLabelValue(prefix, device);
  prefix.append("\",public_key=\"");
  // Room for the process families after these too; untouched room costs no memory.
  out.reserve(out.size() + 4096 + state.Peers.size() * (5 * (prefix.size() + 80) + 120));

  appendFamilyHeader(out, "wireguard_device_info", "gauge",
                     "Information about the WireGuard device (always 1).");
  out.append("wireguard_device_info").append(prefix).append(publicKey).append("\"} 1\n");

  appendFamilyHeader(out, "wireguard_peer_info", "gauge",
                     "Information about a peer of the device (always 1).");
  for (std::size_t i = 0; i < state.Peers.size(); ++i) {
    out.append("wireguard_peer_info").append(prefix).append(keyText(i)).append("\",allowed_ips=\"");
    // The device's networks in its order, comma-joined; network text needs no escaping.
    const std::vector<IpPrefix>& networks = state.Peers[i].AllowedIPs;
    for (std::size_t n = 0; n < networks.size(); ++n) {
      if (n > 0) out.push_back(',');
      out.append(prefixToString(networks[n]));
    }
    out.append("\",endpoint=\"");
    appendLabelValue(out, state.Peers[i].Endpoint);
    out.append("\"} 1\n");
  }

  auto perPeer = [&](std::string_view name, std::string_view type, std::string_view help,
                     std::int64_t PeerState::*field) {
    appendFamilyHeader(out, name, type, help);
    for (std::size_t i = 0; i < state.Peers.size(); ++i) {
      out.append(name).append(prefix).append(keyText(i)).append("\"} ");
      appendNumber(out, state.Peers[i].*field);
      out.push_back('\n');
    }
  };
  perPeer("wireguard_peer_receive_bytes_total", "counter", "Bytes received from the peer.",
          &PeerState::RxBytes);
  perPeer("wireguard_peer_transmit_bytes_total", "counter", "Bytes sent to the peer.",
          &PeerState::TxBytes);
  perPeer("wireguard_peer_last_handshake_seconds", "gauge",
          "Unix time of the last handshake with the peer; 0 when never.",
          &PeerState::LastHandshake);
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
