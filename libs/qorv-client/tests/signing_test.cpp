/*
 * Tests the signing helpers: hex text in both directions, the newline-joined request payload,
 * SHA-256 key fingerprints, and deterministic Ed25519 signatures over a 32-byte digest, including
 * that moving a key clears the source.
 */
#include <gtest/gtest.h>

#include "qorv-client/signing.hpp"
#include "qorv-core/crypto.hpp"

using namespace qorv::client;

TEST(Signing, HexText) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode_lower(bytes), "00abff");
  EXPECT_EQ(hex_encode_lower(std::span<const std::uint8_t>()), "");
  // Decoding accepts either case. An odd length or a non-hex digit gives no value.
  EXPECT_EQ(hex_decode("ABcd"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_FALSE(hex_decode("0g"));
}

TEST(Signing, PayloadAndFingerprint) {
  // Fields are joined by newlines with the number last, so five empty values give four newlines
  // followed by 0.
  EXPECT_EQ(signing_payload("", "", "", "", 0), "\n\n\n\n0");
  EXPECT_EQ(signing_payload("POST", "/v1/me", "abc", "x", 29000000), "POST\n/v1/me\nabc\nx\n29000000");
  std::array<std::uint8_t, 32> zero{};
  // SHA-256 of 32 zero bytes.
  EXPECT_EQ(key_fingerprint_hex(zero), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(Signing, SignatureOfADigestVerifiesAndIsDeterministic) {
  // start_crypto must succeed before any key is derived.
  ASSERT_TRUE(qorv::core::start_crypto());
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto key = keypair_from_secret(seed);
  EXPECT_EQ(key.seed(), seed);
  std::array<std::uint8_t, 32> msg{};
  msg[0] = 1;
  auto s1 = ed25519_sign(key, msg);
  EXPECT_EQ(ed25519_sign(key, msg), s1);
  EXPECT_TRUE(ed25519_verify(key.public_key(), msg, s1));
  msg[0] = 2;
  EXPECT_FALSE(ed25519_verify(key.public_key(), msg, s1));
  // A moved-from key no longer holds the seed.
  SigningKey moved = std::move(key);
  EXPECT_EQ(moved.seed(), seed);
  EXPECT_EQ(key.seed(), (std::array<std::uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
}
