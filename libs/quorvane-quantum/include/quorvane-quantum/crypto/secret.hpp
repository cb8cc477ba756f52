// The engine's key types: secret bytes are the project's own (qorv-core),
// named here as the engine's code spells them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qorv-core/secret.hpp"

namespace qorv::quantum::crypto {

using core::equal_ct;
using core::Secret;
using core::Secret32;  // private keys, chaining keys, session keys

using Key32 = std::array<std::uint8_t, 32>;  // public keys, hashes

// True when every byte is zero (constant time in the length).
bool all_zero_ct(std::span<const std::uint8_t> a) noexcept;

}  // namespace qorv::quantum::crypto
