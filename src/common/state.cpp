/*
 * Defines the process-wide settings and device handles with their starting values.
 */
#include "common/state.hpp"

namespace wgk {

std::string interfaceName = "wg0";
std::string listenAddr = ":8080";
DeviceClient wgClient;
LinkLayer linkLayer;

}  // namespace wgk
