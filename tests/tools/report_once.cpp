// One bandwidth report for the device named on the command line, then exit: 0 when the receiver
// answered 200, 1 with the failure in the log otherwise.
#include <cstdio>
#include <string>

#include "agent/report/report.hpp"
#include "common/log.hpp"
#include "device/client.hpp"
#include "agent/agent.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INTERFACE REPORT_URL\n", argv[0]);
    return 2;
  }
  auto client = wgk::openDeviceClient();
  if (!client) {
    wgk::logLine("Failed to open WireGuard client: " + client.error().text);
    return 1;
  }
  wgk::Agent agent;
  agent.device = *client;
  agent.interfaceName = argv[1];
  if (auto status = wgk::reportPeerBandwidth(agent, argv[2]); !status) {
    wgk::logLine("Failed to report peer bandwidth: " + status.error().text);
    return 1;
  }
  return 0;
}
