// PrivateToken (token type 2) encoding and the client side of its issuance.
#include "qorv-client/private_token.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qorv::client::private_token {
namespace {

// Hashes the whole view with SHA-256 into a fixed 32-byte array; the written length is not read,
// since the digest size fixes it.
std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Appends v big-endian, high byte first: 0x0102 becomes bytes 01 02. Every type and length field
// of the challenge, token and request is written this way.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Reads a big-endian 16-bit value from b[at] and b[at+1] with no bounds check, so callers must
// first make sure two bytes remain.
std::uint16_t get_u16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Wraps a token error with no inner cause.
std::unexpected<Failure> fail(TokenError e) { return std::unexpected(Failure{e}); }
// Tags the failure as blind_rsa and carries the inner blind-signature error alongside it.
std::unexpected<Failure> fail_rsa(blind_rsa::BlindRsaError e) {
  return std::unexpected(Failure{TokenError::blind_rsa, e});
}

}  // namespace

std::string_view to_string(TokenError error) {
  switch (error) {
    case TokenError::malformed: return "malformed token";
    case TokenError::key_id_mismatch: return "token key id mismatch";
    case TokenError::blind_rsa: return "blind signature failure";
    case TokenError::random_failure: return "random source failure";
  }
  // Reached only for a value outside the listed enumerators.
  return "token error";
}

// Serializes as type (2) | issuer length (2) | issuer | context length (1) | context | origin
// length (2) | origin. It refuses lengths that don't fit their 16-bit prefix, and a redemption
// context that is neither empty nor 32 bytes. Example: issuer "a.example" with an empty context
// and an empty origin gives 2+2+9+1+0+2 = 16 bytes.
std::expected<Bytes, Failure> encode_challenge(const TokenChallenge& c) {
  if (c.issuer_name.size() > 0xffff || c.origin_info.size() > 0xffff ||
      (!c.redemption_context.empty() && c.redemption_context.size() != 32)) {
    return fail(TokenError::malformed);
  }
  Bytes out;
  put_u16(out, c.token_type);
  put_u16(out, static_cast<std::uint16_t>(c.issuer_name.size()));
  auto issuer = core::as_bytes(c.issuer_name);
  out.insert(out.end(), issuer.begin(), issuer.end());
  out.push_back(static_cast<std::uint8_t>(c.redemption_context.size()));
  out.insert(out.end(), c.redemption_context.begin(), c.redemption_context.end());
  put_u16(out, static_cast<std::uint16_t>(c.origin_info.size()));
  auto origin = core::as_bytes(c.origin_info);
  out.insert(out.end(), origin.begin(), origin.end());
  return out;
}

std::expected<TokenChallenge, Failure> decode_challenge(ByteView b) {
  TokenChallenge c;
  std::size_t at = 0;
  // need compares against what remains after at. Every advance of at comes after a need check, so
  // at never passes the end and the subtraction cannot wrap.
  auto need = [&](std::size_t n) { return b.size() - at >= n; };
  if (!need(4)) return fail(TokenError::malformed);
  c.token_type = get_u16(b, 0);
  std::size_t issuer_len = get_u16(b, 2);
  at = 4;
  // The extra byte covers the context length byte read just after the issuer.
  if (!need(issuer_len + 1)) return fail(TokenError::malformed);
  c.issuer_name.assign(reinterpret_cast<const char*>(b.data() + at), issuer_len);
  at += issuer_len;
  std::size_t ctx_len = b[at++];
  // Two more bytes are required past the context so that the origin length can be read.
  if ((ctx_len != 0 && ctx_len != 32) || !need(ctx_len + 2)) return fail(TokenError::malformed);
  c.redemption_context.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                              b.begin() + static_cast<std::ptrdiff_t>(at + ctx_len));
  at += ctx_len;
  std::size_t origin_len = get_u16(b, at);
  at += 2;
  // The origin must fill the rest exactly, so trailing bytes after a challenge make it malformed.
  if (b.size() - at != origin_len) return fail(TokenError::malformed);
  c.origin_info.assign(reinterpret_cast<const char*>(b.data() + at), origin_len);
  return c;
}

// The digest covers the exact encoded bytes, so the caller must hash the same encoding the issuer
// uses.
Digest challenge_digest(ByteView encoded_challenge) { return sha256(encoded_challenge); }

// The key id is the SHA-256 of the DER that spki_pss_der returns, so any change in that encoding
// changes the id.
KeyId token_key_id(const blind_rsa::PublicKey& key) { return sha256(key.spki_pss_der()); }

// Builds type | nonce | digest | key id, the bytes the blind signature covers. The type is always
// the blind-RSA constant.
Bytes token_input(const Nonce& nonce, const Digest& digest, const KeyId& key_id) {
  Bytes out;
  out.reserve(kTokenInputLen);
  put_u16(out, kTokenTypeBlindRsa);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), key_id.begin(), key_id.end());
  return out;
}

// Same layout as the signed input followed by the authenticator, but the type is taken from the
// token itself.
Bytes encode_token(const Token& t) {
  Bytes out;
  out.reserve(kTokenInputLen + t.authenticator.size());
  put_u16(out, t.token_type);
  out.insert(out.end(), t.nonce.begin(), t.nonce.end());
  out.insert(out.end(), t.challenge_digest.begin(), t.challenge_digest.end());
  out.insert(out.end(), t.token_key_id.begin(), t.token_key_id.end());
  out.insert(out.end(), t.authenticator.begin(), t.authenticator.end());
  return out;
}

// The encoding carries no length for the authenticator, so the exact length check needs it from
// the caller. Any type other than blind RSA is refused.
std::expected<Token, Failure> decode_token(ByteView b, std::size_t authenticator_len) {
  if (b.size() != kTokenInputLen + authenticator_len || get_u16(b, 0) != kTokenTypeBlindRsa) {
    return fail(TokenError::malformed);
  }
  Token t;
  t.token_type = kTokenTypeBlindRsa;
  auto at = b.begin() + 2;
  std::copy(at, at + kNonceLen, t.nonce.begin());
  at += kNonceLen;
  std::copy(at, at + kDigestLen, t.challenge_digest.begin());
  at += kDigestLen;
  std::copy(at, at + kKeyIdLen, t.token_key_id.begin());
  at += kKeyIdLen;
  t.authenticator.assign(at, b.end());
  return t;
}

std::string authorization_value(const Token& token) {
  return std::string(kAuthScheme) + " token=" + core::base64url_encode(encode_token(token));
}

// The prefix is matched literally and case-sensitively, with one space and no other parameters.
// Everything after it must be valid base64url.
std::expected<Token, Failure> parse_authorization_value(std::string_view value, std::size_t authenticator_len) {
  constexpr std::string_view kPrefix = "PrivateToken token=";
  if (!value.starts_with(kPrefix)) return fail(TokenError::malformed);
  auto bytes = core::base64url_decode(value.substr(kPrefix.size()));
  if (!bytes) return fail(TokenError::malformed);
  return decode_token(*bytes, authenticator_len);
}

// Checks run cheapest first: the type and the authenticator length against the key's modulus
// length, then the key id, then RSA verification of the token's input.
std::expected<void, Failure> verify_token(const blind_rsa::PublicKey& key, const Token& token) {
  if (token.token_type != kTokenTypeBlindRsa || token.authenticator.size() != key.modulus_len()) {
    return fail(TokenError::malformed);
  }
  if (token.token_key_id != token_key_id(key)) return fail(TokenError::key_id_mismatch);
  if (auto ok = blind_rsa::verify(key, token.input(), token.authenticator); !ok) return fail_rsa(ok.error());
  return {};
}

// After the type, the request carries only the last byte of the key id, then the blinded message,
// for 3 + blinded length bytes in all.
Bytes encode_token_request(const KeyId& key_id, ByteView blinded_message) {
  Bytes out;
  out.reserve(3 + blinded_message.size());
  put_u16(out, kTokenTypeBlindRsa);
  out.push_back(key_id.back());
  out.insert(out.end(), blinded_message.begin(), blinded_message.end());
  return out;
}

namespace {

// token_request is built from the blinded message before that message is moved into the result;
// reversing the two steps would encode an empty message. The pending part keeps what
// finish_issuance needs to rebuild the signed input and unblind.
std::expected<Issuance, Failure> make_issuance(const Digest& digest, const Nonce& nonce, const KeyId& key_id,
                                               std::expected<blind_rsa::BlindResult, blind_rsa::BlindRsaError> blinded) {
  if (!blinded) return fail_rsa(blinded.error());
  Issuance out;
  out.token_request = encode_token_request(key_id, blinded->blinded_message);
  out.blinded_message = std::move(blinded->blinded_message);
  out.pending.nonce = nonce;
  out.pending.challenge_digest = digest;
  out.pending.token_key_id = key_id;
  out.pending.state = std::move(blinded->state);
  return out;
}

}  // namespace

std::expected<Issuance, Failure> begin_issuance(const blind_rsa::PublicKey& key, const Digest& digest) {
  Nonce nonce{};
  // RAND_bytes returns 1 only on success. Any other result gives random_failure, and nothing is
  // blinded.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return fail(TokenError::random_failure);
  return begin_issuance(key, digest, nonce);
}

std::expected<Issuance, Failure> begin_issuance(const blind_rsa::PublicKey& key, const Digest& digest,
                                                const Nonce& nonce) {
  // The key id is computed once and used both inside the signed input and in the request, so the
  // two always agree.
  const KeyId key_id = token_key_id(key);
  return make_issuance(digest, nonce, key_id, blind_rsa::blind(key, token_input(nonce, digest, key_id)));
}

// Same path as above, except that salt and blind are passed to blind_with instead of calling
// blind.
std::expected<Issuance, Failure> begin_issuance_with(const blind_rsa::PublicKey& key, const Digest& digest,
                                                     const Nonce& nonce, ByteView salt, ByteView blind) {
  const KeyId key_id = token_key_id(key);
  return make_issuance(digest, nonce, key_id,
                       blind_rsa::blind_with(key, token_input(nonce, digest, key_id), salt, blind));
}

std::expected<Token, Failure> finish_issuance(const blind_rsa::PublicKey& key, ByteView token_response,
                                              PendingToken&& pending) {
  // Moving into a local leaves the caller's object moved-from on every path, including the early
  // failures.
  PendingToken owned = std::move(pending);
  // A response meant for another key is refused before any unblinding.
  if (owned.token_key_id != token_key_id(key)) return fail(TokenError::key_id_mismatch);
  Token token;
  token.nonce = owned.nonce;
  token.challenge_digest = owned.challenge_digest;
  token.token_key_id = owned.token_key_id;
  // The token's nonce, digest and key id are set first because token.input() is built from them.
  // finalize consumes the blinding state.
  auto sig = blind_rsa::finalize(key, token.input(), token_response, std::move(owned.state));
  if (!sig) return fail_rsa(sig.error());
  token.authenticator = std::move(*sig);
  return token;
}

}  // namespace qorv::client::private_token
