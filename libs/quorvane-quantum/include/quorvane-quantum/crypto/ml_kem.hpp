// ML-KEM-1024 (FIPS 203): key generation from a 64-byte seed, encapsulation
// from a 32-byte message, decapsulation with implicit rejection, and the
// input checks on encapsulation and decapsulation keys. Hashing runs on
// OpenSSL's SHA3-256, SHA3-512, SHAKE128 and SHAKE256. Secret-dependent
// steps (decoding, the re-encryption compare and the rejection choice) run
// in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "quorvane-quantum/crypto/secret.hpp"

namespace qorv::quantum::crypto::mlkem1024 {

inline constexpr std::size_t kEncapsulationKeySize = 1568;
inline constexpr std::size_t kDecapsulationKeySize = 3168;
inline constexpr std::size_t kCiphertextSize = 1568;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 64;     // d || z
inline constexpr std::size_t kMessageSize = 32;  // the encapsulation randomness m

enum class KemError : std::uint8_t {
  InvalidEncapsulationKey,  // wrong length or a coefficient not below q
  InvalidDecapsulationKey,  // wrong length or the embedded hash does not match
  InvalidCiphertext,        // wrong length
  Backend,                  // the hash backend failed
};

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = Secret<kDecapsulationKeySize>;
using Ciphertext = std::array<std::uint8_t, kCiphertextSize>;
using SharedSecret = Secret<kSharedSecretSize>;

struct KeyPair {
  EncapsulationKey encapsulation_key;
  DecapsulationKey decapsulation_key;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

// ML-KEM.KeyGen_internal(d, z) with seed = d || z.
std::expected<KeyPair, KemError> keygen(std::span<const std::uint8_t, kSeedSize> seed);

// The encapsulation-key check: the length and every decoded coefficient
// below q (ByteEncode12(ByteDecode12(ek)) == ek).
bool check_encapsulation_key(std::span<const std::uint8_t> ek);

// ML-KEM.Encaps_internal(ek, m) after the encapsulation-key check.
std::expected<Encapsulation, KemError> encapsulate(std::span<const std::uint8_t> ek,
                                                   std::span<const std::uint8_t, kMessageSize> m);

// ML-KEM.Decaps_internal(dk, c) after the length and hash checks. A
// ciphertext that does not re-encrypt gives the implicit-rejection secret
// J(z || c), chosen in constant time.
std::expected<SharedSecret, KemError> decapsulate(std::span<const std::uint8_t> dk,
                                                  std::span<const std::uint8_t> ciphertext);

}  // namespace qorv::quantum::crypto::mlkem1024
