// RSA blind signatures (RFC 9474), variant RSABSSA-SHA384-PSS-Deterministic:
// SHA-384, MGF1 with SHA-384, EMSA-PSS with a 48-byte random salt and no
// message randomizer.
//
// The client blinds a message under the signer's public key, sends only the
// blinded message, and finalizes the blind signature it gets back into an
// ordinary RSASSA-PSS signature over the message; the signer never sees the
// message. The signer (PrivateKey) is in qorv-client-test-signer, for tests only.
//
// The blinding secret is modular arithmetic on secret values: it runs in
// constant time (BN_FLG_CONSTTIME, Montgomery arithmetic) and the secret is
// wiped when the BlindingState dies; finalize() consumes it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv-core/encoding.hpp"

namespace qorv::client::blind_rsa {

using core::Bytes;
using core::ByteView;

enum class BlindRsaError : std::uint8_t {
  invalid_key,           // not an RSA key, or too small for SHA-384 PSS
  message_too_long,      // the encoded message does not fit the modulus
  invalid_input,         // the encoded message shares a factor with the modulus
  invalid_blind,         // the blinding value has no inverse
  random_failure,        // the system random source failed
  unexpected_input_size, // a blinded message or signature of the wrong length
  signing_failure,       // the signer's result does not check out
  verification_failed,   // the signature does not verify
  internal,              // an OpenSSL operation failed
};
std::string_view to_string(BlindRsaError error);

inline constexpr std::size_t kSaltLen = 48;
inline constexpr std::size_t kHashLen = 48;

// An RSA public key, read from a SubjectPublicKeyInfo (rsaEncryption or
// id-RSASSA-PSS). Cheap to copy (shared, immutable).
class PublicKey {
 public:
  static std::expected<PublicKey, BlindRsaError> from_spki(ByteView der);

  std::size_t modulus_bits() const { return bits_; }
  std::size_t modulus_len() const { return (bits_ + 7) / 8; }
  Bytes modulus() const;          // big-endian, modulus_len() bytes
  Bytes public_exponent() const;  // big-endian, minimal
  // SubjectPublicKeyInfo with the rsaEncryption identifier.
  Bytes spki_der() const;
  // SubjectPublicKeyInfo with id-RSASSA-PSS and explicit SHA-384, MGF1-SHA-384
  // and salt length 48 parameters: the form a PrivateToken issuer publishes.
  Bytes spki_pss_der() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
  std::size_t bits_ = 0;
  friend class PrivateKey;
};

// The signer's key (tests only; see above).
class PrivateKey {
 public:
  static std::expected<PrivateKey, BlindRsaError> generate(unsigned bits);
  // PKCS#8 PrivateKeyInfo (DER) or PEM of either PKCS#8 or PKCS#1.
  static std::expected<PrivateKey, BlindRsaError> from_der(ByteView der);
  static std::expected<PrivateKey, BlindRsaError> from_pem(std::string_view pem);
  // From big-endian components.
  static std::expected<PrivateKey, BlindRsaError> from_components(ByteView n, ByteView e, ByteView d, ByteView p,
                                                                  ByteView q);
  Bytes pkcs8_der() const;

  const PublicKey& public_key() const { return public_; }

  // RFC 9474 BlindSign: RSASP1 of the blinded message, checked with RSAVP1.
  std::expected<Bytes, BlindRsaError> blind_sign(ByteView blinded_message) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
  PublicKey public_;
  friend struct PrivateKeyAccess;
};

// The client's blinding secret (the inverse of the blind r modulo n), kept
// between blind() and finalize(). Move-only; wiped when destroyed.
class BlindingState {
 public:
  BlindingState();
  ~BlindingState();
  BlindingState(BlindingState&&) noexcept;
  BlindingState& operator=(BlindingState&&) noexcept;
  BlindingState(const BlindingState&) = delete;
  BlindingState& operator=(const BlindingState&) = delete;

  bool empty() const;
  // Overwrites the secret now.
  void wipe();

  struct Impl;

 private:
  explicit BlindingState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend struct BlindAccess;
};

struct BlindResult {
  Bytes blinded_message;  // modulus_len() bytes
  BlindingState state;
};

// RFC 9474 Blind with a fresh salt and blind from the system random source.
std::expected<BlindResult, BlindRsaError> blind(const PublicKey& key, ByteView message);

// Known-answer form: the salt (48 bytes) and the blind are given instead of
// drawn. The blind is either r itself or its inverse modulo n (big-endian,
// in [1, n)); published vectors give one or the other.
enum class BlindForm : std::uint8_t { r, inverse };
std::expected<BlindResult, BlindRsaError> blind_with(const PublicKey& key, ByteView message, ByteView salt,
                                                     ByteView blind, BlindForm form = BlindForm::r);

// RFC 9474 Finalize: unblinds the blind signature and verifies the result
// over the message. The state is wiped whatever the outcome.
std::expected<Bytes, BlindRsaError> finalize(const PublicKey& key, ByteView message, ByteView blind_signature,
                                             BlindingState&& state);

// RSASSA-PSS verification with SHA-384, MGF1-SHA-384 and a 48-byte salt.
std::expected<void, BlindRsaError> verify(const PublicKey& key, ByteView message, ByteView signature);

}  // namespace qorv::client::blind_rsa
