#include "quorvane-quantum/noise/mask.hpp"

#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::quantum {

crypto::Key32 mask_key(std::span<const std::uint8_t, 32> static_public) {
  return crypto::blake2s({crypto::as_span("qorv header mask v1"), static_public});
}

void apply_mask(std::span<std::uint8_t> message, const crypto::Key32& key) {
  if (message.size() < 32) return;
  auto block = crypto::hchacha20(key, std::span<const std::uint8_t, 16>(message.data() + 16, 16));
  for (std::size_t i = 0; i < 16; ++i) message[i] ^= block[i];
}

}  // namespace qorv::quantum
