/*
 * Defines the global interface name, device client and link layer.
 */
#include "device/state.hpp"

namespace wgk {

std::string interfaceName = "wg0";
DeviceClient wgClient;
LinkLayer linkLayer;

}  // namespace wgk
