// The header mask: the first 16 bytes of a message XORed with the first row
// of HChaCha20 keyed by a per-identity key over the following 16 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quorvane-quantum/crypto/secret.hpp"

namespace qorv::quantum {

// HASH("qorv header mask v1" || static public key).
crypto::Key32 mask_key(std::span<const std::uint8_t, 32> static_public);

// bytes 0..16 ^= first 16 bytes of HChaCha20(key, bytes 16..32); messages
// shorter than 32 bytes are left alone. Its own inverse.
void apply_mask(std::span<std::uint8_t> message, const crypto::Key32& key);

}  // namespace qorv::quantum
