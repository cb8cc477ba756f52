/*
 * Tests the blind RSA client flow: blind a message under a public key, have the private key sign
 * the blinded value, then finalize with the blinding state into a plain signature that verify
 * accepts. The fixed-vector test injects salt and inverse through blind_with so each intermediate
 * value can be compared byte for byte; the other tests use random blinding under one shared
 * 2048-bit key. Every finalize takes its BlindingState by move, and the tests check the state is
 * empty afterwards on success and on failure, so a spent state is refused as invalid_blind.
 * Further tests cover input sizes, SPKI encodings and key parsing, and a run against an external
 * signer through test::run_interop.
 */
#include "qorv-client/blind_rsa.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto_test_support.hpp"

namespace qorv::client::blind_rsa {
namespace {

using test::field;
using test::unhex;

// Builds the key from the vector's hex fields n, e, d, p and q; EXPECT_TRUE is used because
// gtest's ASSERT macros need a function returning void.
PrivateKey rfc_key(const core::Json& v) {
  auto key = PrivateKey::from_components(unhex(field(v, "n")), unhex(field(v, "e")), unhex(field(v, "d")),
                                         unhex(field(v, "p")), unhex(field(v, "q")));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// One 2048-bit key for the tests that need any key.
const PrivateKey& test_key() {
  // A function-local static is built once on first use and shared by every test in the process, so
  // the cost of generating a 2048-bit key is paid once.
  static const PrivateKey key = *PrivateKey::generate(2048);
  return key;
}

TEST(BlindRsa, Rfc9474DeterministicVector) {
  const auto v = test::load_vectors("blind_rsa_rfc9474.json");
  const PrivateKey sk = rfc_key(v);
  const PublicKey& pk = sk.public_key();
  // The vector's key is 4096-bit, so blinded and signed values here are 4096 / 8 = 512 bytes long.
  EXPECT_EQ(pk.modulus_bits(), 4096u);
  EXPECT_EQ(core::hex_encode(pk.modulus()), field(v, "n"));
  const Bytes msg = unhex(field(v, "msg"));

  // BlindForm::inverse tells blind_with that the last argument is the blind's inverse, as the
  // vector supplies it; with the vector's salt as well, blinding is deterministic and blinded_msg
  // can be compared exactly.
  auto blinded = blind_with(pk, msg, unhex(field(v, "salt")), unhex(field(v, "inv")), BlindForm::inverse);
  ASSERT_TRUE(blinded.has_value()) << to_string(blinded.error());
  EXPECT_EQ(core::hex_encode(blinded->blinded_message), field(v, "blinded_msg"));

  auto blind_sig = sk.blind_sign(blinded->blinded_message);
  ASSERT_TRUE(blind_sig.has_value());
  EXPECT_EQ(core::hex_encode(*blind_sig), field(v, "blind_sig"));

  // finalize consumes blinded->state through the move; the check after verify relies on that.
  auto sig = finalize(pk, msg, *blind_sig, std::move(blinded->state));
  ASSERT_TRUE(sig.has_value()) << to_string(sig.error());
  EXPECT_EQ(core::hex_encode(*sig), field(v, "sig"));
  EXPECT_TRUE(verify(pk, msg, *sig).has_value());
  // finalize() consumed the blinding secret.
  EXPECT_TRUE(blinded->state.empty());
}

TEST(BlindRsa, RandomBlindRoundTripAndUnlinkability) {
  const PrivateKey& sk = test_key();
  const PublicKey& pk = sk.public_key();
  const Bytes msg{'v', 'o', 'u', 'c', 'h', 'e', 'r'};
  auto a = blind(pk, msg);
  auto b = blind(pk, msg);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // A 2048-bit modulus gives 2048 / 8 = 256-byte blinded messages.
  EXPECT_EQ(a->blinded_message.size(), 256u);
  // Fresh salt and blind: the signer sees unrelated values for one message.
  EXPECT_NE(a->blinded_message, b->blinded_message);
  auto sa = finalize(pk, msg, *sk.blind_sign(a->blinded_message), std::move(a->state));
  auto sb = finalize(pk, msg, *sk.blind_sign(b->blinded_message), std::move(b->state));
  ASSERT_TRUE(sa.has_value() && sb.has_value());
  // The two signatures differ even for the same message because each blind() draws its own salt.
  EXPECT_NE(*sa, *sb);  // randomised salt
  EXPECT_TRUE(verify(pk, msg, *sa).has_value());
  EXPECT_TRUE(verify(pk, msg, *sb).has_value());
}

TEST(BlindRsa, FinalizeRejectsBadSignatures) {
  const PrivateKey& sk = test_key();
  const PublicKey& pk = sk.public_key();
  const Bytes msg{1, 2, 3};
  auto other = PrivateKey::generate(2048);
  ASSERT_TRUE(other.has_value());

  // Each case gets a fresh blinding and a good blind signature, swaps in a bad signature, and
  // expects one error code plus an emptied state.
  struct Case {
    const char* name;
    // Receives the blinded message and the good blind signature and returns the bytes handed to
    // finalize.
    std::function<Bytes(const Bytes& blinded, const Bytes& good)> sig;
    BlindRsaError expected;
  };
  // The first two cases reach verification; the last two are refused on size first: one byte short
  // (255 bytes), and 256 bytes of 0xff, which as a number is 2^2048 - 1 and so not below any
  // 2048-bit modulus.
  const std::vector<Case> cases = {
      {"flipped bit", [](const Bytes&, const Bytes& good) { Bytes s = good; s[100] ^= 1; return s; },
       BlindRsaError::verification_failed},
      {"other signer",
       [&](const Bytes&, const Bytes&) {
         // A genuine blind signature of another key over the same message,
         // blinded afresh until its value is below our modulus: a value that
         // is not is refused before verification (the last case).
         Bytes sig;
         // std::vector's < compares byte by byte, which matches numeric order when both values are
         // equal-length big-endian integers.
         for (int tries = 0; tries < 64; ++tries) {
           auto theirs = blind(other->public_key(), msg);
           sig = other->blind_sign(theirs->blinded_message).value();
           if (sig < pk.modulus()) break;
         }
         return sig;
       },
       BlindRsaError::verification_failed},
      {"short", [](const Bytes&, const Bytes& good) { return Bytes(good.begin(), good.end() - 1); },
       BlindRsaError::unexpected_input_size},
      {"not below n", [](const Bytes&, const Bytes&) { return Bytes(256, 0xff); }, BlindRsaError::unexpected_input_size},
  };
  // The blinded message is re-made per case so each finalize gets its own unspent state.
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    auto b = blind(pk, msg);
    ASSERT_TRUE(b.has_value());
    auto good = sk.blind_sign(b->blinded_message);
    ASSERT_TRUE(good.has_value());
    auto r = finalize(pk, msg, c.sig(b->blinded_message, *good), std::move(b->state));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    // The failing finalize still emptied the state it was given.
    EXPECT_TRUE(b->state.empty());  // wiped even on failure
  }

  // A finalize against the wrong message fails; so does reusing a spent state.
  auto b = blind(pk, msg);
  auto good = sk.blind_sign(b->blinded_message);
  BlindingState state = std::move(b->state);
  // A signature over msg checked against Bytes{9} fails verification, and this finalize empties
  // state too.
  EXPECT_EQ(finalize(pk, Bytes{9}, *good, std::move(state)).error(), BlindRsaError::verification_failed);
  // state was emptied by the previous finalize, so even the right message and signature are
  // refused, as invalid_blind rather than a verification error.
  EXPECT_EQ(finalize(pk, msg, *good, std::move(state)).error(), BlindRsaError::invalid_blind);
}

// wipe() leaves the same empty state that finalize does; blind_sign still works because it needs
// only the blinded message, but finalize then refuses.
TEST(BlindRsa, WipeDropsTheSecret) {
  auto b = blind(test_key().public_key(), Bytes{7});
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->state.empty());
  b->state.wipe();
  EXPECT_TRUE(b->state.empty());
  auto sig = test_key().blind_sign(b->blinded_message);
  EXPECT_EQ(finalize(test_key().public_key(), Bytes{7}, *sig, std::move(b->state)).error(), BlindRsaError::invalid_blind);
}

TEST(BlindRsa, SignerChecksInput) {
  const PrivateKey& sk = test_key();
  // 255 bytes is one short of the 256 a 2048-bit key expects.
  EXPECT_EQ(sk.blind_sign(Bytes(255, 1)).error(), BlindRsaError::unexpected_input_size);
  // 256 bytes of 0xff equal 2^2048 - 1, which is not below the modulus, so the size check refuses
  // it.
  EXPECT_EQ(sk.blind_sign(Bytes(256, 0xff)).error(), BlindRsaError::unexpected_input_size);
}

TEST(BlindRsa, InjectedBlindMustBeInvertible) {
  const PublicKey& pk = test_key().public_key();
  const Bytes salt(48, 3);
  // 0 has no inverse modulo n, and n itself is 0 modulo n, so both are refused as invalid_blind.
  EXPECT_EQ(blind_with(pk, Bytes{1}, salt, Bytes{0}).error(), BlindRsaError::invalid_blind);
  EXPECT_EQ(blind_with(pk, Bytes{1}, salt, pk.modulus()).error(), BlindRsaError::invalid_blind);
  // With everything else valid, a 47-byte salt is refused on size while 48 bytes is accepted.
  EXPECT_EQ(blind_with(pk, Bytes{1}, Bytes(47, 3), Bytes{5}).error(), BlindRsaError::unexpected_input_size);
  // r and its inverse describe the same blinding.
  auto by_r = blind_with(pk, Bytes{1}, salt, Bytes{5}, BlindForm::r);
  ASSERT_TRUE(by_r.has_value());
  // Same salt and same r give the same blinded message: with both injected, blind_with draws
  // nothing at random.
  auto again = blind_with(pk, Bytes{1}, salt, Bytes{5}, BlindForm::r);
  EXPECT_EQ(by_r->blinded_message, again->blinded_message);
}

TEST(BlindRsa, PublicKeyEncodings) {
  const PublicKey& pk = test_key().public_key();
  // Both SubjectPublicKeyInfo forms read back to the same key.
  for (const Bytes& der : {pk.spki_der(), pk.spki_pss_der()}) {
    auto back = PublicKey::from_spki(der);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->modulus(), pk.modulus());
    EXPECT_EQ(back->public_exponent(), (Bytes{0x01, 0x00, 0x01}));
    // Re-encoding a parsed key as PSS gives identical bytes, whichever form it came from.
    EXPECT_EQ(back->spki_pss_der(), pk.spki_pss_der());
  }
  // The PSS form parses as id-RSASSA-PSS in OpenSSL.
  const Bytes pss = pk.spki_pss_der();
  const unsigned char* p = pss.data();
  // d2i_PUBKEY advances p, so a separate pointer is used and pss itself stays untouched.
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(pss.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(parsed, "RSA-PSS"));
  EVP_PKEY_free(parsed);
}

TEST(BlindRsa, RejectsUnusableKeys) {
  // 0x30 0x00 is an empty DER SEQUENCE, which holds no key.
  EXPECT_EQ(PublicKey::from_spki(Bytes{0x30, 0x00}).error(), BlindRsaError::invalid_key);
  Bytes trailing = test_key().public_key().spki_der();
  // A valid SPKI followed by one extra byte is refused, so the parser has to consume its whole
  // input.
  trailing.push_back(0);
  EXPECT_EQ(PublicKey::from_spki(trailing).error(), BlindRsaError::invalid_key);
  // An EC key and a 512-bit RSA key.
  for (EVP_PKEY* pkey : {EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                         EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512))}) {
    ASSERT_NE(pkey, nullptr);
    unsigned char* der = nullptr;
    // With *der null, i2d_PUBKEY allocates the buffer, which OPENSSL_free releases below.
    int len = i2d_PUBKEY(pkey, &der);
    EXPECT_EQ(PublicKey::from_spki(Bytes(der, der + len)).error(), BlindRsaError::invalid_key);
    OPENSSL_free(der);
    EVP_PKEY_free(pkey);
  }
}

// @cloudflare/blindrsa-ts signs what this code blinds; the finalized
// signatures verify here and there, for 2048- and 4096-bit keys.
TEST(BlindRsa, SignedByBlindRsaTs) {
  // Skipped when the external runtime is not available.
  QORV_SKIP_WITHOUT_NODE();
  // Keeps each key, message and blinding until the signer answers, so both keys go to run_interop
  // in one batch.
  struct Pending {
    PrivateKey sk;
    Bytes msg;
    BlindResult blinded;
  };
  std::vector<Pending> pending;
  core::Json sign_tasks = core::Json::array();
  for (unsigned bits : {2048u, 4096u}) {
    // The 4096-bit key is the published vector's.
    auto sk = bits == 2048 ? test_key() : rfc_key(test::load_vectors("blind_rsa_rfc9474.json"));
    // 98 bytes set to bits >> 8: 2048 >> 8 = 8 and 4096 >> 8 = 16, so the two keys sign different
    // messages.
    Bytes msg(98, static_cast<std::uint8_t>(bits >> 8));
    auto b = blind(sk.public_key(), msg);
    ASSERT_TRUE(b.has_value());
    // The signer is handed the private key as PKCS#8 DER and the blinded message, both in hex.
    sign_tasks.push_back({{"op", "blind_sign"},
                          {"pkcs8", core::hex_encode(sk.pkcs8_der())},
                          {"blinded", core::hex_encode(b->blinded_message)}});
    pending.push_back({sk, msg, std::move(*b)});
  }
  auto signed_results = test::run_interop(sign_tasks);
  // Results are matched to pending by index, so they must come back in task order.
  ASSERT_EQ(signed_results.size(), pending.size());

  core::Json verify_tasks = core::Json::array();
  // For each key, one correct pair and one pair with the message Bytes{0}, so verified reads good,
  // bad, good, bad.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto& p = pending[i];
    const PublicKey& pk = p.sk.public_key();
    // The blind signature comes back hex-encoded under "blind_sig" and is finalized here with the
    // local state.
    auto sig = finalize(pk, p.msg, unhex(signed_results[i].at("blind_sig").get<std::string>()),
                        std::move(p.blinded.state));
    ASSERT_TRUE(sig.has_value()) << to_string(sig.error());
    EXPECT_TRUE(verify(pk, p.msg, *sig).has_value());
    verify_tasks.push_back(
        {{"op", "blind_verify"}, {"spki", core::hex_encode(pk.spki_der())}, {"msg", core::hex_encode(p.msg)},
         {"sig", core::hex_encode(*sig)}});
    // A signature over another message must not verify there either.
    verify_tasks.push_back({{"op", "blind_verify"}, {"spki", core::hex_encode(pk.spki_der())},
                            {"msg", core::hex_encode(Bytes{0})}, {"sig", core::hex_encode(*sig)}});
  }
  auto verified = test::run_interop(verify_tasks);
  ASSERT_EQ(verified.size(), 4u);
  EXPECT_TRUE(verified[0].at("ok").get<bool>());
  EXPECT_FALSE(verified[1].at("ok").get<bool>());
  EXPECT_TRUE(verified[2].at("ok").get<bool>());
  EXPECT_FALSE(verified[3].at("ok").get<bool>());
}

}  // namespace
}  // namespace qorv::client::blind_rsa
