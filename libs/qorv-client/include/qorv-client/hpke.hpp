// HPKE sender (RFC 9180, base mode) for Encrypted Client Hello.
//
// Two provider objects exist, both constants, in the order an ECH
// configuration is matched against them: DHKEM(X25519, HKDF-SHA256) with
// HKDF-SHA256 and AES-128-GCM, then the same with ChaCha20-Poly1305. They can
// encapsulate to a receiver's X25519 public key and seal; every receiver
// operation fails with "hpke receiver not supported".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qorv-core/encoding.hpp"

namespace qorv::client::hpke {

using core::Bytes;
using core::ByteView;

// Failures; each travels to the TLS client as its general error with the
// short text of to_string().
enum class HpkeError : std::uint8_t {
  keygen,                  // "keygen"
  pubkey,                  // "pubkey"
  dh,                      // "dh"
  hkdf_length,             // "hkdf length"
  aead_key,                // "aead key"
  seq_overflow,            // "seq overflow"
  seal,                    // "seal"
  receiver_not_supported,  // "hpke receiver not supported"
};
std::string_view to_string(HpkeError error);

enum class KemId : std::uint16_t { x25519_hkdf_sha256 = 0x0020 };
enum class KdfId : std::uint16_t { hkdf_sha256 = 0x0001 };
// The TLS client's HPKE AEAD enumeration, by IANA code point.
enum class AeadId : std::uint16_t { aes128_gcm = 0x0001, chacha20_poly1305 = 0x0003 };

struct Suite {
  KemId kem;
  KdfId kdf;
  AeadId aead;
  bool operator==(const Suite&) const = default;
};

inline constexpr std::size_t kX25519KeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

using X25519Key = std::array<std::uint8_t, kX25519KeyLen>;

class HpkeSender;

// Sending context for one ECH handshake: the AEAD key, the base nonce and a
// sequence number starting at 0. Move-only; the key is wiped when it dies
// and never shown.
class Sealer {
 public:
  ~Sealer();
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // Seals one message: ciphertext with the 16-byte tag appended. On success
  // the sequence number grows by one; on failure it stays.
  std::expected<Bytes, HpkeError> seal(ByteView aad, ByteView plaintext);

  std::uint64_t sequence() const { return seq_; }
  const std::array<std::uint8_t, kNonceLen>& base_nonce() const { return base_nonce_; }
  const HpkeSender& sender() const { return *sender_; }
  std::string debug() const { return "Sealer"; }

  // A context from an already derived key schedule (key of the suite's
  // length, base nonce, sequence number).
  static std::expected<Sealer, HpkeError> from_key_schedule(const HpkeSender& sender, ByteView key,
                                                            std::span<const std::uint8_t, kNonceLen> base_nonce,
                                                            std::uint64_t sequence);

 private:
  struct Cipher;
  Sealer(const HpkeSender* sender, std::unique_ptr<Cipher> cipher, std::array<std::uint8_t, kNonceLen> base_nonce,
         std::uint64_t seq);
  const HpkeSender* sender_;
  std::unique_ptr<Cipher> cipher_;
  std::array<std::uint8_t, kNonceLen> base_nonce_{};
  std::uint64_t seq_ = 0;
};

struct SealerSetup {
  X25519Key enc;                    // the sender's ephemeral public key
  std::unique_ptr<Sealer> sealer;   // owned by the caller
};

struct SealOutput {
  X25519Key enc;
  Bytes ciphertext;
};

// One provider object: an AEAD and its identifiers. Constants only; see
// aes128_gcm_sender() and chacha20_poly1305_sender().
class HpkeSender {
 public:
  AeadId id() const { return id_; }
  std::array<std::uint8_t, 2> aead_id() const {
    return {static_cast<std::uint8_t>(static_cast<std::uint16_t>(id_) >> 8),
            static_cast<std::uint8_t>(static_cast<std::uint16_t>(id_) & 0xff)};
  }
  std::string_view aead_name() const;
  std::size_t key_len() const;
  // "HpkeSender { aead: AES-128-GCM, id: Aes128Gcm, aead_id: [0, 1] }"
  std::string debug() const;

  // Sets up a sealer and seals once with it.
  std::expected<SealOutput, HpkeError> seal(ByteView info, ByteView aad, ByteView plaintext,
                                            ByteView receiver_public_key) const;
  // Encapsulates to the receiver's X25519 key with a fresh ephemeral key.
  std::expected<SealerSetup, HpkeError> setup_sealer(ByteView info, ByteView receiver_public_key) const;
  // The same with a given ephemeral private key (known-answer tests).
  std::expected<SealerSetup, HpkeError> setup_sealer_with_ephemeral(ByteView info, ByteView receiver_public_key,
                                                                    std::span<const std::uint8_t, kX25519KeyLen>
                                                                        ephemeral_private_key) const;

  // Receiver operations: always HpkeError::receiver_not_supported.
  std::expected<Bytes, HpkeError> open(ByteView enc, ByteView info, ByteView aad, ByteView ciphertext,
                                       ByteView private_key) const;
  std::expected<void, HpkeError> setup_opener(ByteView enc, ByteView info, ByteView private_key) const;
  std::expected<std::pair<Bytes, Bytes>, HpkeError> generate_key_pair() const;

  bool fips() const { return false; }
  Suite suite() const { return {KemId::x25519_hkdf_sha256, KdfId::hkdf_sha256, id_}; }

  constexpr explicit HpkeSender(AeadId id) : id_(id) {}

 private:
  AeadId id_;
};

const HpkeSender& aes128_gcm_sender();
const HpkeSender& chacha20_poly1305_sender();
// Both providers, in the order ECH configurations are matched against them.
std::span<const HpkeSender* const> senders();
// The provider for a suite, when it is one of the two.
const HpkeSender* sender_for(const Suite& suite);

// RFC 9180 labelled HKDF with HMAC-SHA256, exposed for tests of the key
// schedule. `suite_id` is the full suite identifier ("KEM..." or "HPKE...").
Bytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm);
std::expected<Bytes, HpkeError> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                               std::size_t length);

}  // namespace qorv::client::hpke
