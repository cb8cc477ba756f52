/*
 * Derives a header-mask key by hashing a fixed label with a 32-byte public key, and hides the
 * first 16 bytes of a message by XOR with an HChaCha20 block whose input is bytes 16..31 of that
 * same message. Those bytes are left unchanged, so applying the mask twice restores the header.
 * MaskedInitiations keeps a small mutex-guarded table of send keys by sender index and tries each
 * live one to unmask an incoming cookie reply.
 */
#include "quorvane-quantum/noise/mask.hpp"

#include <cstring>

#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::quantum {

crypto::Key32 mask_key(std::span<const std::uint8_t, 32> static_public) {
  return crypto::blake2s({crypto::as_span("qorv header mask v1"), static_public});
}

void apply_mask(std::span<std::uint8_t> message, const crypto::Key32& key) {
  // Shorter messages are left untouched, because the HChaCha20 input needs bytes 16..31.
  if (message.size() < 32) return;
  auto block = crypto::hchacha20(key, std::span<const std::uint8_t, 16>(message.data() + 16, 16));
  for (std::size_t i = 0; i < 16; ++i) message[i] ^= block[i];
}

void apply_masks(std::span<std::array<std::uint8_t, 32>> heads, const crypto::Key32& key) {
  crypto::hchacha20_xor_first_rows(key, heads);
}

void MaskedInitiations::remember(const crypto::Key32& send_key, std::uint32_t sender_index, Instant now) {
  std::lock_guard lock(mutex_);
  Entry* slot = nullptr;
  // An entry already holding this sender index is reused first, so one index never has two
  // entries; failing that a free slot is taken, and failing that the entry with the oldest send
  // time is overwritten.
  for (auto& e : entries_)
    if (e.used && e.index == sender_index) slot = &e;
  if (!slot)
    for (auto& e : entries_)
      if (!e.used) {
        slot = &e;
        break;
      }
  if (!slot) {
    slot = &entries_[0];
    for (auto& e : entries_)
      if (e.sent < slot->sent) slot = &e;
  }
  *slot = Entry{true, send_key, now, sender_index};
}

bool MaskedInitiations::unmask_cookie_reply(std::span<std::uint8_t> d, Instant now) const {
  if (d.size() < 64 || d.size() > 320) return false;
  // Entries are copied out under the lock so the per-key HChaCha20 work below runs without holding
  // it.
  std::array<Entry, kEntries> copy;
  {
    std::lock_guard lock(mutex_);
    copy = entries_;
  }
  for (const auto& e : copy) {
    if (!e.used || now - e.sent >= kLife) continue;
    // A copy of the head is unmasked, so a wrong key leaves d unchanged.
    std::array<std::uint8_t, 32> head;
    std::memcpy(head.data(), d.data(), 32);
    apply_mask(head, e.key);
    // A right key yields type 3 as a little-endian word and the entry's own index at bytes 4..7,
    // e.g. 03 00 00 00 then 2A 00 00 00 gives receiver 42.
    if (head[0] != 3 || head[1] != 0 || head[2] != 0 || head[3] != 0) continue;
    const std::uint32_t receiver = std::uint32_t(head[4]) | (std::uint32_t(head[5]) << 8) |
                                   (std::uint32_t(head[6]) << 16) | (std::uint32_t(head[7]) << 24);
    if (receiver != e.index) continue;
    // Only the 16 masked bytes are written back; bytes 16..31 never changed.
    std::memcpy(d.data(), head.data(), 16);
    return true;
  }
  return false;
}

}  // namespace qorv::quantum
