/*
 * Tests Ed25519 signing and strict verification against fixed vectors, then detached signatures
 * over catalogue documents. verify_signed_document checks a signature document against a list of
 * public keys, and verify_and_decode_catalog also parses the verified text as a catalogue.
 * Signatures cover the exact document bytes. Any fault in the signature or its wrapping is
 * reported as CpCatalogUnsigned, while a verified document that does not parse as a catalogue
 * gives CpBadRequest.
 */
#include <gtest/gtest.h>

#include "qorv-client/signed_document.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/json.hpp"
#include "test_keys.hpp"

using namespace qorv::client;
using qorv::client::testing::read_data;
using qorv::client::testing::TestSigner;

namespace {

// Precondition: v holds at most 32 bytes. Shorter input leaves the tail of the array zero.
std::array<std::uint8_t, 32> arr32(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, 32> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// A minimal catalogue with one live location. Tests sign these exact bytes, so any change to the
// text invalidates the signatures.
const std::string kCatalog = R"({"generated_at":1,"expires_at":2,"locations":[{"id":"de-fra","status":"live"}]})";

}  // namespace

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  auto doc = qorv::core::parse_strict(read_data("rfc8032_ed25519.json"));
  ASSERT_TRUE(doc);
  // Three vectors are required, so an empty vector file cannot pass silently.
  ASSERT_EQ((*doc)["vectors"].size(), 3u);
  for (const auto& v : (*doc)["vectors"]) {
    auto seed = arr32(*hex_decode(v["secret"].get<std::string>()));
    auto msg = *hex_decode(v["message"].get<std::string>());
    // The 32-byte secret is the seed. The derived public key and the signature must equal the
    // vector's lowercase hex.
    auto key = keypair_from_secret(seed);
    EXPECT_EQ(hex_encode_lower(key.public_key()), v["public"].get<std::string>());
    auto sig = ed25519_sign_bytes(key, msg);
    EXPECT_EQ(hex_encode_lower(sig), v["signature"].get<std::string>());
    EXPECT_TRUE(ed25519_verify(key.public_key(), msg, sig));
    // Deterministic: the same key and message sign the same way.
    EXPECT_EQ(ed25519_sign_bytes(key, msg), sig);
  }
}

TEST(Ed25519, VerificationIsStrict) {
  auto doc = qorv::core::parse_strict(read_data("rfc8032_ed25519.json"));
  ASSERT_TRUE(doc);
  const auto& v = (*doc)["vectors"][0];
  auto pub = arr32(*hex_decode(v["public"].get<std::string>()));
  auto sig_bytes = *hex_decode(v["signature"].get<std::string>());
  std::array<std::uint8_t, 64> sig{};
  std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
  std::vector<std::uint8_t> empty;
  // Vector 0 signs an empty message, so the unchanged signature must verify before the altered
  // ones are tried.
  ASSERT_TRUE(ed25519_verify(pub, empty, sig));

  // S + L (the group order) is the same scalar but not canonical: refused.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to the second half of the signature, the scalar S, byte by byte in little-endian order
  // with carry.
  auto big = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = big[32 + i] + kL[i] + carry;
    big[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  EXPECT_FALSE(ed25519_verify(pub, empty, big));

  // A small-order public key (the identity) never verifies anything.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, empty, sig));
}

TEST(SignedDocument, SignedCatalogueVerifiesAndReads) {
  TestSigner a, b;
  const std::string_view keys[] = {a.spki, b.spki};
  // Both keys are trusted here, and a signature by a alone must verify and decode into the
  // catalogue.
  auto c = verify_and_decode_catalog(kCatalog, a.sig_doc(kCatalog), keys);
  ASSERT_TRUE(c) << client_reason_name(c.error());
  EXPECT_EQ(c->locations.at(0).id, "de-fra");
  // A signature by the second key verifies; the first failing is no error.
  EXPECT_TRUE(verify_signed_document(kCatalog, b.sig_doc(kCatalog), keys));
  // The positional form of the signature document.
  std::string arr = R"([")" + qorv::core::base64_encode(a.sign(kCatalog)) + R"("])";
  // The signature document may also be a JSON array holding the base64 signature, instead of an
  // object with a sig field.
  EXPECT_TRUE(verify_signed_document(kCatalog, arr, keys));
}

TEST(SignedDocument, EveryFaultIsCatalogUnsigned) {
  TestSigner a, other;
  const std::string_view keys[] = {a.spki};
  const std::string good_sig = a.sig_doc(kCatalog);
  auto sig64 = a.sign(kCatalog);

  // Byte 10 falls inside the catalogue text, so the signature no longer matches.
  std::string flipped = kCatalog;
  flipped[10] ^= 1;
  // Besides the commented cases, a duplicated sig key, a wrong field name, text that is not base64
  // and an empty signature document are refused.
  std::vector<std::pair<std::string, std::string>> cases = {
      {flipped, good_sig},                      // one byte changed
      {kCatalog + " ", good_sig},               // one byte added, even whitespace
      {kCatalog.substr(0, kCatalog.size() - 1), good_sig},  // one byte removed
      {kCatalog, other.sig_doc(kCatalog)},      // unknown key
      {kCatalog, R"({"sig":")" + qorv::core::base64_encode(std::span(sig64).first(63)) + "\"}"},  // 63 bytes
      {kCatalog, good_sig + " x"},              // trailing text
      {kCatalog, R"({"sig":"AAAA","sig":"AAAA"})"},
      {kCatalog, R"({"signature":"x"})"},
      {kCatalog, R"({"sig":"not base64!"})"},
      {kCatalog, ""},
  };
  // A 65-byte signature, one byte longer than an Ed25519 signature, is refused like the 63-byte
  // one.
  std::vector<std::uint8_t> sig65(sig64.begin(), sig64.end());
  sig65.push_back(0);
  cases.emplace_back(kCatalog, R"({"sig":")" + qorv::core::base64_encode(sig65) + "\"}");
  for (const auto& [doc, sig] : cases) {
    auto r = verify_signed_document(doc, sig, keys);
    ASSERT_FALSE(r) << sig;
    EXPECT_EQ(r.error(), ClientReasonCode::CpCatalogUnsigned) << sig;
  }
  // Keys that are not 44-byte SPKI texts are skipped.
  const std::string raw_key = qorv::core::base64_encode(a.pub);
  const std::string_view bad_keys[] = {"", "AAAA", raw_key};
  EXPECT_EQ(verify_signed_document(kCatalog, good_sig, bad_keys).error(), ClientReasonCode::CpCatalogUnsigned);
}

TEST(SignedDocument, SignedButNotACatalogueIsBadRequest) {
  TestSigner a;
  const std::string_view keys[] = {a.spki};
  const std::string doc = R"({"generated_at":1})";
  // The signature is good, but the document lacks fields a catalogue needs, so the reason is
  // CpBadRequest rather than CpCatalogUnsigned.
  auto r = verify_and_decode_catalog(doc, a.sig_doc(doc), keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClientReasonCode::CpBadRequest);
}

TEST(SignedDocument, BuiltInPlaceholderKeysTrustNothing) {
  TestSigner a;
  // Called without keys, verify_signed_document uses the two built-in keys, and these do not
  // accept a test signer's signature.
  EXPECT_EQ(builtin_catalog_keys().size(), 2u);
  EXPECT_EQ(verify_signed_document(kCatalog, a.sig_doc(kCatalog)).error(), ClientReasonCode::CpCatalogUnsigned);
}
