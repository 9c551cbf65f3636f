// Runs one link-layer operation and prints its outcome on one line, for tests that check the
// effect with `ip`:
//   link_probe lookup NAME                  -> "index N"
//   link_probe add-wireguard NAME           -> "ok"
//   link_probe add-address NAME 'ADDRESS'   -> "ok" (ADDRESS is interface address text)
//   link_probe up NAME                      -> "ok"
//   link_probe lookup-many NAME THREADS     -> "index N" when every thread saw the same index
// A failure prints "error CODE TEXT" and exits 1; bad usage exits 2.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/netaddr.hpp"
#include "device/link.hpp"

namespace {

int report(const wgk::Status& status) {
  if (status) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("error %d %s\n", status.error().code, status.error().text.c_str());
  return 1;
}

int report(const wgk::Result<int>& index) {
  if (index) {
    std::printf("index %d\n", *index);
    return 0;
  }
  std::printf("error %d %s\n", index.error().code, index.error().text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_probe OPERATION NAME [ARG]\n");
    return 2;
  }
  std::string op = argv[1];
  std::string name = argv[2];
  wgk::LinkLayer link = wgk::rtnetlinkLinkLayer();

  if (op == "lookup") return report(link.linkByName(name));
  if (op == "add-wireguard") return report(link.addWireguardLink(name));
  if (op == "add-address" && argc == 4) {
    auto address = wgk::parseInterfaceAddress(argv[3]);
    if (!address) return report(wgk::Status(tl::unexpected(address.error())));
    auto index = link.linkByName(name);
    if (!index) return report(index);
    return report(link.addAddress(*index, *address));
  }
  if (op == "up") {
    auto index = link.linkByName(name);
    if (!index) return report(index);
    return report(link.setLinkUp(*index));
  }
  if (op == "lookup-many" && argc == 4) {
    int threads = std::atoi(argv[3]);
    if (threads < 1 || threads > 256) return 2;
    std::vector<wgk::Result<int>> results(static_cast<size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        for (int round = 0; round < 50 && results[i]; ++round) results[i] = link.linkByName(name);
      });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& result : results) {
      if (!result) return report(result);
      if (*result != *results[0]) {
        std::printf("error 0 index %d and %d for one name\n", *results[0], *result);
        return 1;
      }
    }
    return report(results[0]);
  }
  std::fprintf(stderr, "link_probe: unknown operation %s\n", op.c_str());
  return 2;
}
