/*
 * Derives an X25519 public key by loading the raw private bytes into an OpenSSL key object and
 * reading the public half back out.
 */
#include "common/public_key.hpp"

#include <openssl/evp.h>

#include <memory>

namespace wgk {

Result<WireGuardKey> publicKeyOf(const WireGuardKey& privateKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.bytes.data(),
                                   privateKey.bytes.size()),
      &EVP_PKEY_free);
  if (!pkey) return fail("failed to derive public key");
  WireGuardKey out;
  std::size_t len = out.bytes.size();
  // OpenSSL overwrites len with the count it wrote, so a short result fails too.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), out.bytes.data(), &len) != 1 ||
      len != out.bytes.size()) {
    return fail("failed to derive public key");
  }
  return out;
}

}  // namespace wgk
