/*
 * Writes Prometheus text: small writers for headers, numbers, samples and escaped label values,
 * and on top of them the families of a WireGuard device and of the process itself. The format
 * wants the samples of a family kept together, yet the peers are visited once, so
 * DeviceFamiliesWriter fills several parts side by side and the joined parts make the text. Its
 * calls have a fixed order: constructor, device, each peer, finish. The process figures come from
 * system calls and /proc/self, and some families are left out when their source cannot be read.
 */
#include "metrics/exposition.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "common/key.hpp"
#include "common/netaddr.hpp"

namespace wgk {

namespace {

// The writers, for std::string and for GrowingText alike.
template <class Out>
void familyHeader(Out& out, std::string_view name, std::string_view type, std::string_view help) {
  // The help text is written unescaped, so it must hold no line feed or backslash.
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

// A label value with backslash, double quote and line feed escaped, at `at`, which has room
// for twice its size.
char* putLabelValue(char* at, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '\n') {
      *at++ = '\\';
      // A line feed becomes a backslash and the letter n, since a real one would end the sample
      // line; the other two characters follow their backslash unchanged.
      c = c == '\n' ? 'n' : c;
    }
    *at++ = c;
  }
  return at;
}

void labelValue(std::string& out, std::string_view value) {
  // Grows to the worst case, writes in place, then cuts to what was used. With 10 bytes present
  // and a 3-byte value holding one quote, the size goes to 16 and then back to 14. The value must
  // not point into out, which may move when it grows.
  const std::size_t start = out.size();
  out.resize(start + 2 * value.size());
  out.resize(static_cast<std::size_t>(putLabelValue(out.data() + start, value) - out.data()));
}

template <class Out, class T>
void appendChars(Out& out, T value) {
  // Ample for the integers it is used with: the longest 64-bit value takes 20 characters.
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
  // Handled apart because to_chars spells these "nan" and "inf", not as the format does. The comma
  // with void() drops append's result so that a void function can return the expression.
  if (std::isnan(value)) return out.append("NaN"), void();
  if (std::isinf(value)) return out.append(value > 0 ? "+Inf" : "-Inf"), void();
  char buf[32];
  // General form keeps bucket bounds such as 0.0005 as people write them.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
  out.append(buf, ec == std::errc() ? end : buf);
}

namespace {

// Copies without a terminator or a bounds check and returns the end; the caller must have made
// room.
char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// Reserved, not touched: it costs memory only as it is written.
constexpr std::size_t kFirstRoom = 1 << 20;

struct CounterFamily {
  std::string_view name, type, help;
};
// The order is binding: entry f goes to part f + 1 and takes its number from values[f] in peer().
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
  // Left open inside the public_key quotes, so that a key can follow directly. Only the device
  // name needs escaping, and it is done once here rather than for each peer.
  labels_ = "{device=\"";
  labelValue(labels_, device);
  labels_.append("\",public_key=\"");
  for (std::size_t f = 0; f < kCounterFamilies.size(); ++f) {
    const CounterFamily& family = kCounterFamilies[f];
    counters_[f].append(family.name).append(labels_);
    // These headers can go out now because they need nothing from the dump; those of part 0 wait
    // for device().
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
  // The peers' info samples follow straight after this header in part 0, so device() has to run
  // before the first peer().
  familyHeader(info, kPeerInfo, "gauge", "Information about a peer of the device (always 1).");
}

void DeviceFamiliesWriter::peer(const PeerState& peer) {
  constexpr std::string_view kNetworks = "\",allowed_ips=\"";
  constexpr std::string_view kEndpoint = "\",endpoint=\"";
  constexpr std::string_view kInfoEnd = "\"} 1\n";
  GrowingText& info = out_.part(0);
  // Done at the first peer and not in the constructor, so a device without peers reserves nothing
  // here.
  if (!grown_) {
    // Room past the allocator's mapping threshold at once: growing there step by step would
    // leave each smaller step's memory behind in the heap.
    grown_ = true;
    for (std::size_t i = 0; i < ScrapeText::kParts; ++i) {
      GrowingText& part = out_.part(i);
      part.reserve(std::max(part.capacity(), part.size() + kFirstRoom));
    }
  }
  // An upper bound for the whole line, as nothing below checks for space: a comma is counted for
  // each network, though the first has none, and the endpoint counts double for escaping. A piece
  // added to the line must be added here too.
  const std::size_t room = kPeerInfo.size() + labels_.size() + kKeyTextSize + kNetworks.size() +
                           peer.AllowedIPs.size() * (kMaxPrefixText + 1) + kEndpoint.size() +
                           2 * peer.Endpoint.size() + kInfoEnd.size();
  char* at = put(info.extend(room), kPeerInfo);
  at = put(at, labels_);
  // The key is encoded once, in part 0, and copied from there into the counter lines. The pointer
  // is good only while part 0 does not grow or shrink.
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
    // Three characters close the label and add a space, 20 hold the longest signed 64-bit number
    // with its minus sign, and one is the line feed.
    constexpr std::size_t kNumberAndEnd = 3 + 20 + 1;
    GrowingText& part = out_.part(f + 1);
    const std::size_t lineStart = part.size();
    char* line = part.extend(counters_[f].size() + kKeyTextSize + kNumberAndEnd);
    char* end = put(line, counters_[f]);
    std::memcpy(end, key, kKeyTextSize);
    end = put(end + kKeyTextSize, "\"} ");
    end = std::to_chars(end, end + 20, values[f]).ptr;
    *end++ = '\n';
    // Gives back the room the number did not use: a value of 0 takes one of the 20 characters, so
    // 19 are cut.
    part.resize(lineStart + static_cast<std::size_t>(end - line));
  }
  // Left until now because key points into this part.
  info.resize(infoEnd);
}

void DeviceFamiliesWriter::finish() {
  // Without a device in the dump, an empty header still gives the info families their headers and
  // the device sample.
  if (!deviceSeen_) device(DeviceHeader{});
}

void appendDeviceFamilies(std::string& out, std::string_view device, std::string_view publicKey,
                          const DeviceState& state) {
  ScrapeText text;
  // The key is already known here, so the callback ignores the header it is given. The view it
  // captures is used only within this call.
  DeviceFamiliesWriter writer(text, device, [publicKey](const DeviceHeader&) { return publicKey; });
  visitDeviceState(state, writer);
  writer.finish();
  out.append(text.whole());
}

namespace {

// The fields of a /proc/self file read whole with one read (it is made afresh on each read),
// from the first after `after` on when given (stat's command name may itself hold spaces).
struct ProcFields {
  char text[1024];
  // Views into text of the same object, so a copied ProcFields would still point at the original.
  std::vector<std::string_view> fields;

  explicit ProcFields(const char* path, char after = 0) {
    // Each failure returns with fields empty, so callers check the number of fields before they
    // index them.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n;
    do {
      n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return;
    std::string_view rest(text, static_cast<std::size_t>(n));
    if (after) {
      // The last match counts, because the command name may hold the same character: "7 (a) b) S
      // 1" leaves the fields S and 1.
      const std::size_t at = rest.rfind(after);
      if (at == std::string_view::npos) return;
      rest.remove_prefix(at + 1);
    }
    for (;;) {
      const std::size_t start = rest.find_first_not_of(" \n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      // With no separator left, find_first_of gives npos, and the minimum makes the field run to
      // the end.
      const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
};

double fieldNumber(std::string_view field) {
  // Stays 0 when the field does not start with a digit or its number does not fit.
  std::uint64_t value = 0;
  std::from_chars(field.data(), field.data() + field.size(), value);
  return static_cast<double>(value);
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
  // The time now less the time since boot: 1000.5 less 400.25 puts boot at 600.25. The clocks are
  // read one after the other, so repeated calls may differ slightly.
  return seconds(real) - seconds(boot);
}

// Read once: it does not change.
std::optional<double> processStartTime() {
  // Keeping the first result also keeps the exported start time from wavering with bootTime(). A
  // failed first read is kept as well.
  static const std::optional<double> started = []() -> std::optional<double> {
    // After the name: state is field 3, starttime field 22 (man 5 proc).
    const ProcFields stat("/proc/self/stat", ')');
    const long ticks = sysconf(_SC_CLK_TCK);
    if (stat.fields.size() <= 22 || ticks <= 0) return std::nullopt;
    // The list starts at field 3, so field 22 has index 19. At 100 ticks a second, a starttime of
    // 12345 means 123.45 s after boot.
    return bootTime() + fieldNumber(stat.fields[19]) / static_cast<double>(ticks);
  }();
  return started;
}

std::int64_t openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  std::int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // With 0, 1 and 2 open, the listing also shows the one opendir took, so 4 entries give 3.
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
  // Seconds and microseconds are summed apart and need no carry: 1.7 s user and 0.6 s system give
  // 1 + 1300000 / 1e6 = 2.3.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  appendSample(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", cpu);

  const std::optional<double> started = processStartTime();
  if (started) {
    appendSample(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.", *started);
  }
  // statm is the memory figures alone, far cheaper for the kernel to make than stat.
  const ProcFields statm("/proc/self/statm");
  const long page = sysconf(_SC_PAGESIZE);
  // The first two statm fields are total and resident size, counted in pages, hence the
  // multiplication by the page size.
  if (started && statm.fields.size() >= 2) {
    appendSample(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 fieldNumber(statm.fields[0]) * static_cast<double>(page));
    appendSample(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 fieldNumber(statm.fields[1]) * static_cast<double>(page));
  }
  appendSample(out, "process_open_fds", "gauge", "Number of open file descriptors.",
               static_cast<double>(openFds()));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // No limit is written as +Inf, since RLIM_INFINITY as a number would read like a real, huge
    // limit.
    appendSample(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace wgk
