/*
 * Defines the process-wide interface name, device client and link layer.
 */
#include "agent/agent.hpp"

namespace wgk {

std::string interfaceName = "wg0";
DeviceClient wgClient;
LinkLayer linkLayer;

}  // namespace wgk
