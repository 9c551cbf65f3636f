// Serves the control API with a chosen number of network threads, for measuring the server:
//   serve_probe LISTEN IFNAME IO_THREADS
// Routes "/peer" to the peer handler against the device IFNAME (opened as the agent opens it),
// prints "listening ADDR" once the socket listens, and serves until it fails (exit 1).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/peer_handler.hpp"
#include "api/server.hpp"
#include "common/log.hpp"
#include "agent/agent.hpp"

int main(int argc, char** argv) {
  using namespace wgk;
  if (argc != 4) {
    std::fprintf(stderr, "usage: serve_probe LISTEN IFNAME IO_THREADS\n");
    return 2;
  }
  auto client = openDeviceClient();
  if (!client) {
    logLine("Failed to create WireGuard client: " + client.error().text);
    return 1;
  }
  Agent agent;
  agent.device = std::move(*client);
  agent.interfaceName = argv[2];
  Router router;
  addRoute(router, "/peer", peerHandler(agent));
  ServeOptions options;
  options.limits.ioThreads = static_cast<unsigned>(std::atoi(argv[3]));
  options.onListening = [](const std::string& addr) {
    std::printf("listening %s\n", addr.c_str());
    std::fflush(stdout);
  };
  auto served = serveHttp(argv[1], router, options);
  logLine(served ? std::string("server stopped") : served.error().text);
  return 1;
}
