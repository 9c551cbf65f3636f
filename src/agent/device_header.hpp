#pragma once

#include <cstdint>
#include <optional>

#include "common/key.hpp"

namespace wgk {

// What a cheap header query of the device gives: its own settings without the peers. Stands in
// for the device client's type of the same name and fields until both meet on one branch.
struct DeviceHeader {
  std::optional<WireGuardKey> PrivateKey;
  std::optional<std::int64_t> ListenPort;
};

}  // namespace wgk
