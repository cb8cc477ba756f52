// PrivateToken encoding for token type 2 (RFC 9577 authentication scheme,
// RFC 9578 publicly verifiable issuance with RSA blind signatures,
// RSABSSA-SHA384-PSS-Deterministic).
//
// A token is token_type (2 bytes) || nonce (32) || challenge_digest (32) ||
// token_key_id (32) || authenticator (Nk, the modulus length: 256 for a
// 2048-bit key). The first 98 bytes are the token input that the blind
// signature covers. The client's flow: begin_issuance() gives the
// TokenRequest to send and a PendingToken to keep; finish_issuance() turns
// the issuer's TokenResponse into a verified Token.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qorv-client/blind_rsa.hpp"
#include "qorv-core/encoding.hpp"

namespace qorv::client::private_token {

using core::Bytes;
using core::ByteView;

inline constexpr std::uint16_t kTokenTypeBlindRsa = 0x0002;
inline constexpr std::size_t kNonceLen = 32;
inline constexpr std::size_t kDigestLen = 32;
inline constexpr std::size_t kKeyIdLen = 32;
inline constexpr std::size_t kTokenInputLen = 2 + kNonceLen + kDigestLen + kKeyIdLen;  // 98
inline constexpr std::string_view kAuthScheme = "PrivateToken";

using Nonce = std::array<std::uint8_t, kNonceLen>;
using Digest = std::array<std::uint8_t, kDigestLen>;
using KeyId = std::array<std::uint8_t, kKeyIdLen>;

enum class TokenError : std::uint8_t {
  malformed,          // wrong length, wrong token type, bad field length
  key_id_mismatch,    // the token or request names another issuer key
  blind_rsa,          // blinding, finalizing or verifying failed (see detail)
  random_failure,     // the system random source failed
};
std::string_view to_string(TokenError error);

struct Failure {
  TokenError error;
  blind_rsa::BlindRsaError detail = blind_rsa::BlindRsaError::internal;  // for TokenError::blind_rsa
};

// TokenChallenge: token_type, issuer_name (2-byte length), redemption_context
// (1-byte length; empty or 32 bytes), origin_info (2-byte length; origin
// names joined by ",", may be empty).
struct TokenChallenge {
  std::uint16_t token_type = kTokenTypeBlindRsa;
  std::string issuer_name;
  Bytes redemption_context;
  std::string origin_info;
};
std::expected<Bytes, Failure> encode_challenge(const TokenChallenge& challenge);
std::expected<TokenChallenge, Failure> decode_challenge(ByteView bytes);
// SHA-256 of the encoded challenge.
Digest challenge_digest(ByteView encoded_challenge);

// SHA-256 of the issuer key's SubjectPublicKeyInfo in its id-RSASSA-PSS form.
KeyId token_key_id(const blind_rsa::PublicKey& key);

// The 98-byte token input: 0x0002 || nonce || challenge_digest || token_key_id.
Bytes token_input(const Nonce& nonce, const Digest& challenge_digest, const KeyId& key_id);

struct Token {
  std::uint16_t token_type = kTokenTypeBlindRsa;
  Nonce nonce{};
  Digest challenge_digest{};
  KeyId token_key_id{};
  Bytes authenticator;

  Bytes input() const { return token_input(nonce, challenge_digest, token_key_id); }
  bool operator==(const Token&) const = default;
};

Bytes encode_token(const Token& token);
// `authenticator_len` is Nk of the issuer key (256 for 2048-bit keys).
std::expected<Token, Failure> decode_token(ByteView bytes, std::size_t authenticator_len = 256);

// "PrivateToken token=" followed by the token in base64url without padding.
std::string authorization_value(const Token& token);
std::expected<Token, Failure> parse_authorization_value(std::string_view value, std::size_t authenticator_len = 256);

// Checks the authenticator over the token input under the issuer key, and
// that the token names that key.
std::expected<void, Failure> verify_token(const blind_rsa::PublicKey& key, const Token& token);

// TokenRequest: token_type || truncated_token_key_id (last byte of the key
// id) || blinded_msg (Nk bytes).
Bytes encode_token_request(const KeyId& key_id, ByteView blinded_message);

// What the client keeps between request and response; the blinding secret
// inside is wiped when the issuance ends.
struct PendingToken {
  Nonce nonce{};
  Digest challenge_digest{};
  KeyId token_key_id{};
  blind_rsa::BlindingState state;
};

struct Issuance {
  Bytes token_request;    // to the issuer
  Bytes blinded_message;  // the same blinded message on its own
  PendingToken pending;
};

// Blinds the token input for a fresh random nonce.
std::expected<Issuance, Failure> begin_issuance(const blind_rsa::PublicKey& key, const Digest& challenge_digest);
// The same with the nonce given.
std::expected<Issuance, Failure> begin_issuance(const blind_rsa::PublicKey& key, const Digest& challenge_digest,
                                                const Nonce& nonce);
// Known-answer form: nonce, salt and blind (r) given.
std::expected<Issuance, Failure> begin_issuance_with(const blind_rsa::PublicKey& key, const Digest& challenge_digest,
                                                     const Nonce& nonce, ByteView salt, ByteView blind);

// Finalizes the TokenResponse (the blind signature, Nk bytes) into a token
// whose authenticator verifies.
std::expected<Token, Failure> finish_issuance(const blind_rsa::PublicKey& key, ByteView token_response,
                                              PendingToken&& pending);

}  // namespace qorv::client::private_token
