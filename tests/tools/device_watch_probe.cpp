// The device watch and the link status query, for tests that change a real link with `ip`:
//   device_watch_probe watch NAME [--socket-dir DIR] [--rcvbuf BYTES] [--stall-ms N]
//       prints "ready fds N" once watching (N: descriptors the watch holds), then one line
//       "SECONDS.MICROS EVENT" per event in Unix time; stops at the end of its standard input and
//       prints "stopped". --stall-ms makes the first event's callback sleep, so that
//       notifications pile up behind it.
//   device_watch_probe status NAME
//       prints "index N up|down" and each address as assigned, space-separated.
// A failure prints "error CODE TEXT" and exits 1; bad usage exits 2.

#include <dirent.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/netaddr.hpp"
#include "device/link_status.hpp"
#include "device/link_watch.hpp"

namespace {

int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int failure(const wgk::Error& error) {
  std::printf("error %d %s\n", error.code, error.text.c_str());
  return 1;
}

int watch(const std::string& name, int argc, char** argv) {
  wgk::DeviceWatchOptions options;
  int stallMs = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--socket-dir") {
      options.socketDir = argv[i + 1];
    } else if (flag == "--rcvbuf") {
      options.receiveBuffer = std::atoi(argv[i + 1]);
    } else if (flag == "--stall-ms") {
      stallMs = std::atoi(argv[i + 1]);
    } else {
      return 2;
    }
  }
  if ((argc - 3) % 2 != 0) return 2;

  const int before = openDescriptors();
  bool stalled = false;
  auto started = wgk::DeviceWatch::start(
      name,
      [&](wgk::DeviceEvent event) {
        timeval now;
        gettimeofday(&now, nullptr);
        std::printf("%lld.%06ld %s\n", static_cast<long long>(now.tv_sec),
                    static_cast<long>(now.tv_usec), std::string(deviceEventName(event)).c_str());
        std::fflush(stdout);
        if (!stalled && stallMs > 0) {
          stalled = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        }
      },
      options);
  if (!started) return failure(started.error());
  std::printf("ready fds %d\n", openDescriptors() - before);
  std::fflush(stdout);

  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  started->reset();
  std::printf("stopped\n");
  return 0;
}

int status(const std::string& name) {
  auto link = wgk::queryLinkStatus(name);
  if (!link) return failure(link.error());
  std::string line = "index " + std::to_string(link->index) + (link->up ? " up" : " down");
  for (const wgk::IpPrefix& address : link->addresses) line += " " + wgk::prefixToString(address);
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: device_watch_probe watch|status NAME [OPTIONS]\n");
    return 2;
  }
  std::string op = argv[1];
  if (op == "watch") return watch(argv[2], argc, argv);
  if (op == "status" && argc == 3) return status(argv[2]);
  std::fprintf(stderr, "device_watch_probe: unknown operation %s\n", op.c_str());
  return 2;
}
