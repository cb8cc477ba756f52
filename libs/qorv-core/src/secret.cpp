/*
 * Equal-length spans compare through CRYPTO_memcmp, timed independent of content; unequal lengths
 * return false.
 */
#include "qorv-core/secret.hpp"

#include <openssl/crypto.h>

namespace qorv::core {

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qorv::core
