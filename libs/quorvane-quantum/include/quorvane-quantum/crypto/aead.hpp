// Authenticated encryption: ChaCha20-Poly1305 with the tunnel's 12-byte nonce
// (four zero bytes and a 64-bit little-endian counter) on OpenSSL EVP, and
// XChaCha20-Poly1305 and the HChaCha20 core on libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quorvane-quantum/crypto/secret.hpp"

namespace qorv::quantum::crypto {

inline constexpr std::size_t kAeadTagSize = 16;

// A ChaCha20-Poly1305 key. The cipher is fetched from the provider once per
// process and each thread keeps its own reusable cipher contexts, so sealing
// and opening allocate nothing; one key may be used from many threads at once.
class ChaChaPoly {
 public:
  ChaChaPoly() = default;
  explicit ChaChaPoly(std::span<const std::uint8_t, 32> key) : key_(key) {}
  explicit ChaChaPoly(const Secret32& key) : key_(key) {}

  // Encrypts `data` in place and writes the tag. False only when the
  // backend fails.
  bool seal(std::uint64_t counter, std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
            std::span<std::uint8_t, kAeadTagSize> tag) const;
  // Decrypts `data` in place after checking the tag. False when the tag does
  // not match; `data` then holds garbage and must not be used.
  bool open(std::uint64_t counter, std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
            std::span<const std::uint8_t, kAeadTagSize> tag) const;

  // Copying forms: out must hold plaintext.size() + 16 bytes (seal) or
  // ciphertext.size() - 16 bytes (open).
  bool seal_to(std::uint64_t counter, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
               std::span<std::uint8_t> out) const;
  bool open_to(std::uint64_t counter, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
               std::span<std::uint8_t> out) const;

  const Secret32& key() const { return key_; }

 private:
  Secret32 key_;
};

// ChaCha20-Poly1305 with a caller-given 12-byte nonce (RFC 8439). out:
// plaintext + 16 bytes (seal) or ciphertext - 16 bytes (open).
bool chacha20poly1305_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                           std::span<std::uint8_t> out);
bool chacha20poly1305_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad,
                           std::span<std::uint8_t> out);

// XChaCha20-Poly1305 (24-byte nonce). out: plaintext + 16 bytes (seal) or
// ciphertext - 16 bytes (open). open returns false on a bad tag; both return
// false when the crypto library could not start.
bool xchacha_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                  std::span<std::uint8_t> out);
bool xchacha_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad,
                  std::span<std::uint8_t> out);

// HChaCha20: the ChaCha20 state of the constants, the key and the 16-byte
// input, 20 rounds, and the first and last rows (words 0..3 and 12..15)
// without feed-forward. The first 16 bytes are the first row. Needs
// core::start_crypto() to have succeeded (opening a device starts it).
std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> input);

// For every 32-byte block: bytes 0..16 ^= the first row of HChaCha20(key,
// bytes 16..32). Eight blocks go through the rounds together, one in each
// lane of a vector, so a block costs a fraction of one hchacha20 call.
void hchacha20_xor_first_rows(std::span<const std::uint8_t, 32> key, std::span<std::array<std::uint8_t, 32>> blocks);

}  // namespace qorv::quantum::crypto
