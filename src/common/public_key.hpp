#pragma once

#include "common/error.hpp"
#include "common/key.hpp"

namespace wgk {

// The Curve25519 public key of a private key, as `wg pubkey` gives it.
Result<WireGuardKey> publicKeyOf(const WireGuardKey& privateKey);

}  // namespace wgk
