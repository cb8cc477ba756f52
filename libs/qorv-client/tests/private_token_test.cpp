/*
 * Tests the private-token client flow against fixed vectors, a locally generated issuer key and an
 * external Node helper. A challenge is encoded and hashed into a digest, and begin_issuance blinds
 * a token request for it. The issuer's blind signature then goes back through finish_issuance
 * together with the pending state. The resulting token is encoded, decoded, verified and carried
 * in an authorization header. One 2048-bit issuer key is generated per test process and shared by
 * every test that calls issuer_key. The pending state from begin_issuance is moved into
 * finish_issuance, so each issuance is finished at most once.
 */
#include "qorv-client/private_token.hpp"

#include <gtest/gtest.h>

#include "crypto_test_support.hpp"

namespace qorv::client::private_token {
namespace {

using test::field;
using test::unhex;

// Copies a decoded vector field into a fixed-size array. A size mismatch is reported as a test
// failure, but the copy still takes at most N bytes, so a short field leaves trailing zeros and a
// long one is cut.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const Bytes& b) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// Key generation is slow, so the function-local static makes one key for all tests. The
// dereference assumes that generate succeeded.
const blind_rsa::PrivateKey& issuer_key() {
  static const blind_rsa::PrivateKey key = *blind_rsa::PrivateKey::generate(2048);
  return key;
}

// Digest of a challenge with an empty redemption context and empty origin info, for tests that
// need any valid digest rather than a vector's.
Digest test_digest() {
  TokenChallenge c{kTokenTypeBlindRsa, "route.example", {}, ""};
  return challenge_digest(*encode_challenge(c));
}

TEST(PrivateToken, Rfc9578IssuanceVectors) {
  const auto data = test::load_vectors("private_token_rfc9578.json");
  const Bytes pkS = unhex(field(data, "pkS"));
  auto pk = blind_rsa::PublicKey::from_spki(pkS);
  ASSERT_TRUE(pk.has_value());
  // The issuer key id is SHA-256 of the PSS-form key, which round-trips.
  EXPECT_EQ(pk->spki_pss_der(), pkS);
  // Exactly two vectors are required, so a truncated vector file fails instead of passing with no
  // iterations.
  ASSERT_EQ(data.at("vectors").size(), 2u);
  for (const auto& v : data.at("vectors")) {
    const Bytes challenge = unhex(field(v, "token_challenge"));
    auto decoded = decode_challenge(challenge);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->issuer_name, "issuer.example");
    EXPECT_EQ(decoded->origin_info, "origin.example");
    // Re-encoding the decoded challenge must give back the original bytes, so decode and encode
    // agree on the framing.
    EXPECT_EQ(*encode_challenge(*decoded), challenge);

    // begin_issuance_with takes the nonce, salt and blind from the vector instead of drawing them
    // at random, which makes the token request comparable byte for byte.
    auto issuance = begin_issuance_with(*pk, challenge_digest(challenge), arr<kNonceLen>(unhex(field(v, "nonce"))),
                                        unhex(field(v, "salt")), unhex(field(v, "blind")));
    ASSERT_TRUE(issuance.has_value());
    EXPECT_EQ(core::hex_encode(issuance->token_request), field(v, "token_request"));

    // The vector's issuer response is unblinded with the pending state. The finished token must
    // encode to the vector token and verify under the same key.
    auto token = finish_issuance(*pk, unhex(field(v, "token_response")), std::move(issuance->pending));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(core::hex_encode(encode_token(*token)), field(v, "token"));
    EXPECT_TRUE(verify_token(*pk, *token).has_value());

    // Decoding the vector token on its own must give the same Token that finish_issuance built.
    auto parsed = decode_token(unhex(field(v, "token")));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, *token);
  }
}

TEST(PrivateToken, TokenInputLayout) {
  Nonce nonce{};
  nonce.fill(0xaa);
  Digest digest{};
  digest.fill(0xbb);
  KeyId key_id{};
  key_id.fill(0xcc);
  // Layout checked here: two type bytes, 32 nonce bytes from index 2, 32 digest bytes from 34 and
  // 32 key-id bytes from 66 to 97, 98 bytes in all.
  const Bytes input = token_input(nonce, digest, key_id);
  ASSERT_EQ(input.size(), 98u);
  EXPECT_EQ(input[0], 0x00);
  EXPECT_EQ(input[1], 0x02);
  EXPECT_EQ(input[2], 0xaa);
  EXPECT_EQ(input[34], 0xbb);
  EXPECT_EQ(input[66], 0xcc);
  EXPECT_EQ(input[97], 0xcc);
  // The empty redemption context and empty origin info of a report token.
  TokenChallenge c{kTokenTypeBlindRsa, "ab", {}, ""};
  // Framing is a two-byte type, a two-byte name length, the name, a one-byte context length and a
  // two-byte origin-info length, the last two zero here.
  EXPECT_EQ(core::hex_encode(*encode_challenge(c)), "00020002616200" "0000");
}

TEST(PrivateToken, MalformedInputsRefused) {
  const auto& pk = issuer_key().public_key();
  // Issuance here uses random blinding, and the generated issuer key signs the blinded message
  // directly.
  auto issuance = begin_issuance(pk, test_digest());
  ASSERT_TRUE(issuance.has_value());
  auto token = finish_issuance(pk, *issuer_key().blind_sign(issuance->blinded_message), std::move(issuance->pending));
  ASSERT_TRUE(token.has_value());
  const Bytes good = encode_token(*token);
  // 354 bytes for a 2048-bit key: the 98 bytes of type, nonce, digest and key id plus a 256-byte
  // authenticator.
  ASSERT_EQ(good.size(), 354u);

  Bytes wrong_type = good;
  // Byte 1 is the low byte of the token type, so this gives a token of another type with the same
  // length.
  wrong_type[1] = 0x01;
  Bytes longer = good;
  longer.push_back(0);
  // One byte short, one byte long, the wrong type and empty input must all decode to malformed
  // rather than to a token.
  for (const Bytes& bad : {Bytes(good.begin(), good.end() - 1), longer, wrong_type, Bytes{}}) {
    EXPECT_EQ(decode_token(bad).error().error, TokenError::malformed);
  }

  // Tampered authenticator, and a token that names another key.
  Token tampered = *token;
  // Flipping one bit of the signature leaves the key id intact, so verification reaches the RSA
  // check and fails there.
  tampered.authenticator[10] ^= 0x80;
  auto r = verify_token(pk, tampered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, TokenError::blind_rsa);
  EXPECT_EQ(r.error().detail, blind_rsa::BlindRsaError::verification_failed);
  Token other_key = *token;
  other_key.token_key_id[0] ^= 1;
  // Changing only the key id is caught before the signature check and reported as key_id_mismatch.
  EXPECT_EQ(verify_token(pk, other_key).error().error, TokenError::key_id_mismatch);

  // Challenge framing errors.
  EXPECT_FALSE(decode_challenge(Bytes{0x00, 0x02, 0x00}).has_value());
  EXPECT_FALSE(decode_challenge(unhex("0002000161" "05" "0000")).has_value());  // context of 5 bytes
  EXPECT_FALSE(decode_challenge(unhex("000200016100" "000200")).has_value());   // origin info longer than stated
  // Encoding refuses the same five-byte context that decoding refused above.
  EXPECT_FALSE(encode_challenge({kTokenTypeBlindRsa, "a", Bytes(5, 1), ""}).has_value());
}

TEST(PrivateToken, AuthorizationValueRoundTrip) {
  const auto& pk = issuer_key().public_key();
  auto issuance = begin_issuance(pk, test_digest());
  ASSERT_TRUE(issuance.has_value());
  // The request is three header bytes plus the 256-byte blinded message for a 2048-bit key. Byte 2
  // holds the last byte of the key id.
  EXPECT_EQ(issuance->token_request.size(), 3u + 256u);
  EXPECT_EQ(issuance->token_request[2], token_key_id(pk).back());
  auto token = finish_issuance(pk, *issuer_key().blind_sign(issuance->blinded_message), std::move(issuance->pending));
  ASSERT_TRUE(token.has_value());
  const std::string header = authorization_value(*token);
  ASSERT_TRUE(header.starts_with("PrivateToken token="));
  // The first '=' sits right after the token name, which shows that the encoded value itself
  // contains no '='.
  EXPECT_EQ(header.find('='), std::string("PrivateToken token").size());  // no base64 padding
  auto back = parse_authorization_value(header);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *token);
  // Characters outside the token encoding are refused, and so is a different scheme.
  EXPECT_FALSE(parse_authorization_value("PrivateToken token=***").has_value());
  EXPECT_FALSE(parse_authorization_value("Bearer x").has_value());
}

TEST(PrivateToken, FinishRejectsAnotherKeysResponse) {
  const auto& pk = issuer_key().public_key();
  // A second key whose public half cannot match the key id bound into the pending state.
  auto other = blind_rsa::PrivateKey::generate(2048);
  ASSERT_TRUE(other.has_value());
  auto issuance = begin_issuance(pk, test_digest());
  ASSERT_TRUE(issuance.has_value());
  // Finalizing under a different key than the one blinded for is refused.
  auto r = finish_issuance(other->public_key(), *issuer_key().blind_sign(issuance->blinded_message),
                           std::move(issuance->pending));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, TokenError::key_id_mismatch);
}

// @cloudflare/privacypass-ts issues what this code requests; the finalized
// token verifies in both.
TEST(PrivateToken, IssuedByPrivacyPassTs) {
  // Skips the test when Node is not available to run the interop helper.
  QORV_SKIP_WITHOUT_NODE();
  const auto& sk = issuer_key();
  const auto& pk = sk.public_key();
  // Unlike test_digest, this challenge has a 32-byte redemption context and non-empty origin info.
  TokenChallenge challenge{kTokenTypeBlindRsa, "issuer.example", Bytes(32, 7), "origin.example"};
  auto issuance = begin_issuance(pk, challenge_digest(*encode_challenge(challenge)));
  ASSERT_TRUE(issuance.has_value());
  // The helper receives the private key as PKCS#8 and the public key as SPKI, both in hex.
  const std::string pkcs8 = core::hex_encode(sk.pkcs8_der());
  const std::string spki = core::hex_encode(pk.spki_der());
  auto issued = test::run_interop(core::Json::array(
      {{{"op", "token_issue"}, {"issuer_name", "issuer.example"}, {"pkcs8", pkcs8}, {"spki", spki},
        {"token_request", core::hex_encode(issuance->token_request)}}}));
  ASSERT_EQ(issued.size(), 1u);
  // The helper's key id must equal token_key_id for the same key, so both sides agree on which
  // issuer key is meant.
  EXPECT_EQ(issued[0].at("token_key_id").get<std::string>(), core::hex_encode(token_key_id(pk)));
  auto token = finish_issuance(pk, unhex(issued[0].at("token_response").get<std::string>()),
                               std::move(issuance->pending));
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(verify_token(pk, *token).has_value());

  Token tampered = *token;
  // Changing one nonce byte leaves the token well formed, but its signature no longer matches.
  tampered.nonce[0] ^= 1;
  auto verified = test::run_interop(core::Json::array(
      {{{"op", "token_verify"}, {"issuer_name", "issuer.example"}, {"pkcs8", pkcs8}, {"spki", spki},
        {"token", core::hex_encode(encode_token(*token))}},
       {{"op", "token_verify"}, {"issuer_name", "issuer.example"}, {"pkcs8", pkcs8}, {"spki", spki},
        {"token", core::hex_encode(encode_token(tampered))}}}));
  ASSERT_EQ(verified.size(), 2u);
  EXPECT_TRUE(verified[0].at("issuer_ok").get<bool>());
  EXPECT_TRUE(verified[0].at("origin_ok").get<bool>());
  EXPECT_TRUE(verified[0].at("key_id_ok").get<bool>());
  // The helper reports the tampered token by setting issuer_ok to false.
  EXPECT_FALSE(verified[1].at("issuer_ok").get<bool>());
}

}  // namespace
}  // namespace qorv::client::private_token
