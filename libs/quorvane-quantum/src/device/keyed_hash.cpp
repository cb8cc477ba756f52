/*
 * Hashes a byte range with libsodium's crypto_shorthash under one key, which is drawn from
 * randombytes on the first call and kept for the whole process.
 */
#include "keyed_hash.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace qorv::quantum::device {

std::size_t keyed_hash(const unsigned char* data, std::size_t length) {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::uint64_t out = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), data, length, key.data());
  return static_cast<std::size_t>(out);
}

}  // namespace qorv::quantum::device
