// Drives the outbound client for end-to-end tests.
//   http_probe get URL        -> the configuration as JSON, or the error; exit 0 or 1
//   http_probe post URL BODY  -> the status text, or the error; exit 0 or 1
//   http_probe file PATH      -> loadConfig: its own lines, then the configuration or the error
//   http_probe get-parallel THREADS ROUNDS URL
//                             -> each thread GETs URL ROUNDS times; prints how many succeeded
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.hpp"
#include "config/config.hpp"
#include "outbound/http_client.hpp"

namespace {

std::string configJson(const wgk::WgConfig& config) {
  std::string out = "{\"privateKey\":";
  wgk::appendJsonString(out, config.PrivateKey);
  out += ",\"listenPort\":" + std::to_string(config.ListenPort) + ",\"ipAddress\":";
  wgk::appendJsonString(out, config.IpAddress);
  out += ",\"peers\":[";
  for (std::size_t i = 0; i < config.Peers.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"publicKey\":";
    wgk::appendJsonString(out, config.Peers[i].PublicKey);
    out += ",\"allowedIps\":[";
    for (std::size_t j = 0; j < config.Peers[i].AllowedIPs.size(); ++j) {
      if (j > 0) out += ',';
      wgk::appendJsonString(out, config.Peers[i].AllowedIPs[j]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

int report(const wgk::Result<wgk::WgConfig>& config) {
  if (!config) {
    std::printf("error: %s\n", config.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", configJson(*config).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "get" && argc == 3) {
    wgk::HttpClient client;
    return report(wgk::loadRemoteConfig(client, argv[2]));
  }
  if (command == "get-parallel" && argc == 5) {
    int threads = std::atoi(argv[2]);
    int rounds = std::atoi(argv[3]);
    std::string url = argv[4];
    std::atomic<int> succeeded{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&] {
        wgk::HttpClient client;
        for (int r = 0; r < rounds; ++r) {
          if (wgk::loadRemoteConfig(client, url)) ++succeeded;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    std::printf("%d\n", succeeded.load());
    return succeeded == threads * rounds ? 0 : 1;
  }
  if (command == "file" && argc == 3) return report(wgk::loadConfig(argv[2]));
  if (command == "post" && argc == 4) {
    auto response = wgk::httpPost(argv[2], "application/json", argv[3]);
    if (!response) {
      std::printf("error: %s\n", response.error().text.c_str());
      return 1;
    }
    std::printf("%s\n", response->statusText.c_str());
    return 0;
  }
  std::fprintf(stderr,
               "usage: http_probe get URL | post URL BODY | file PATH | get-parallel N R URL\n");
  return 2;
}
