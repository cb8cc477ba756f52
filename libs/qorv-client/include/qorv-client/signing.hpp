// Building blocks of signed backend requests: hexadecimal text, key
// fingerprints, the signed text and Ed25519 signatures (RFC 8032).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::client {

std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Lower-case hex of the SHA-256 digest of a 32-byte public key.
std::string key_fingerprint_hex(std::span<const std::uint8_t, 32> public_key);

// a "\n" b "\n" c "\n" d "\n" n, with n in decimal.
std::string signing_payload(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                            std::uint64_t n);

// An Ed25519 signing key: the 32-byte seed and its public key. The seed is
// wiped when the key goes away. Making a key and signing need
// core::start_crypto() to have succeeded.
class SigningKey {
 public:
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  const std::array<std::uint8_t, 32>& public_key() const { return public_; }
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }

 private:
  friend SigningKey keypair_from_secret(std::span<const std::uint8_t, 32> seed);
  SigningKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_{};
};

SigningKey keypair_from_secret(std::span<const std::uint8_t, 32> seed);

// Deterministic Ed25519 signature of a 32-byte message (a digest).
std::array<std::uint8_t, 64> ed25519_sign(const SigningKey& key, std::span<const std::uint8_t, 32> message);
// The same for a message of any length (used by tests and signers of documents).
std::array<std::uint8_t, 64> ed25519_sign_bytes(const SigningKey& key, std::span<const std::uint8_t> message);

// Strict Ed25519 verification: canonical S, no small-order or non-canonical
// public key or R, group equation without the cofactor. False as well when
// the crypto library could not start.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace qorv::client
