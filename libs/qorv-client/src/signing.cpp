/*
 * Provides hex and SHA-256 fingerprint helpers, the newline-joined signing payload, and an Ed25519
 * key type holding a 32-byte seed and a public key. The seed is zeroed whenever a key is moved
 * from or destroyed. Each signing call rebuilds libsodium's 64-byte secret key from the two parts
 * and wipes it afterwards.
 */
#include "qorv-client/signing.hpp"

#include <sodium.h>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"

namespace qorv::client {

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) { return core::hex_encode(bytes); }

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) { return core::hex_decode(text); }

std::string key_fingerprint_hex(std::span<const std::uint8_t, 32> public_key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  // The fingerprint is SHA-256 over the raw 32 public-key bytes, giving 64 lowercase hex
  // characters.
  crypto_hash_sha256(d.data(), public_key.data(), public_key.size());
  return hex_encode_lower(d);
}

std::string signing_payload(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                            std::uint64_t n) {
  std::string out;
  // The extra 24 covers the four newlines and the up to 20 digits of a u64.
  out.reserve(a.size() + b.size() + c.size() + d.size() + 24);
  for (std::string_view part : {a, b, c, d}) {
    out.append(part);
    out.push_back('\n');
  }
  // For example, (POST, /v1/me, x, y, 7) gives POST\n/v1/me\nx\ny\n7, with no newline after the
  // number.
  out.append(std::to_string(n));
  return out;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : seed_(other.seed_), public_(other.public_) {
  // The moved-from key keeps its public key but is left with a zero seed.
  core::secure_zero(other.seed_);
}
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    public_ = other.public_;
    core::secure_zero(other.seed_);
  }
  return *this;
}
SigningKey::~SigningKey() { core::secure_zero(seed_); }

SigningKey keypair_from_secret(std::span<const std::uint8_t, 32> seed) {
  SigningKey k;
  std::copy(seed.begin(), seed.end(), k.seed_.begin());
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  // The public key is derived from the seed. The expanded secret key is wiped and never stored, so
  // SigningKey holds only the seed and the public key.
  crypto_sign_seed_keypair(k.public_.data(), expanded.data(), seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  return k;
}

std::array<std::uint8_t, 64> ed25519_sign_bytes(const SigningKey& key, std::span<const std::uint8_t> message) {
  // libsodium's secret key form is the seed followed by the public key.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::copy(key.seed().begin(), key.seed().end(), sk.begin());
  std::copy(key.public_key().begin(), key.public_key().end(), sk.begin() + 32);
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  // The rebuilt secret key is wiped before returning, so only the seed stays in memory.
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

std::array<std::uint8_t, 64> ed25519_sign(const SigningKey& key, std::span<const std::uint8_t, 32> message) {
  return ed25519_sign_bytes(key, message);
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  // If the crypto library cannot start, verification answers false.
  if (!core::start_crypto()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace qorv::client
