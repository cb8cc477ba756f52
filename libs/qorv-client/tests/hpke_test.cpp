/*
 * Checks the sender-only HPKE API. RFC 9180 base-mode vectors must match byte for byte, and the
 * two AEAD senders must report fixed suite data. Receiver operations must be refused, and bad
 * keys, sequence overflow and over-long expansions must each fail with a set message. A final test
 * passes seals to the node script through run_interop so that @hpke/core can open them.
 */
#include "qorv-client/hpke.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_test_support.hpp"

namespace qorv::client::hpke {
namespace {

using test::field;
using test::unhex;

// Views the first kX25519KeyLen bytes of b as a fixed-size span, so b must hold at least that
// many.
std::span<const std::uint8_t, kX25519KeyLen> key_span(const Bytes& b) {
  return std::span<const std::uint8_t, kX25519KeyLen>(b.data(), kX25519KeyLen);
}

// AEAD id 1 picks AES-128-GCM and any other id picks ChaCha20-Poly1305; the test checks
// sender.id() against the vector.
const HpkeSender& sender_of(int aead_id) {
  return aead_id == 1 ? aes128_gcm_sender() : chacha20_poly1305_sender();
}

// A receiver key pair made with OpenSSL directly.
std::pair<Bytes, Bytes> receiver_keys() {
  // Each call generates a fresh X25519 pair and copies out the 32-byte raw private and public
  // keys.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  Bytes sk(32), pk(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(pkey, sk.data(), &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(pkey, pk.data(), &len);
  EVP_PKEY_free(pkey);
  return {sk, pk};
}

TEST(HpkeSender, Rfc9180BaseVectorsBitForBit) {
  auto data = test::load_vectors("hpke_rfc9180_base.json");
  ASSERT_EQ(data.at("vectors").size(), 2u);
  for (const auto& v : data.at("vectors")) {
    SCOPED_TRACE(field(v, "name"));
    const HpkeSender& sender = sender_of(v.at("aead_id").get<int>());
    EXPECT_EQ(static_cast<int>(sender.id()), v.at("aead_id").get<int>());
    auto skE = unhex(field(v, "skEm"));
    // Using the vector's ephemeral secret makes the encapsulation deterministic, so enc and the
    // base nonce can be compared with the published values.
    auto setup = sender.setup_sealer_with_ephemeral(unhex(field(v, "info")), unhex(field(v, "pkRm")), key_span(skE));
    ASSERT_TRUE(setup.has_value()) << to_string(setup.error());
    EXPECT_EQ(core::hex_encode(setup->enc), field(v, "pkEm"));
    EXPECT_EQ(core::hex_encode(setup->sealer->base_nonce()), field(v, "base_nonce"));

    // The vectors list sequence numbers 0, 1, 2, 4, 255 and 256; seal every
    // number in between with the vector's plaintext and compare the listed ones.
    Sealer& sealer = *setup->sealer;
    std::size_t next = 0;
    const auto& encs = v.at("encryptions");
    // Each seal advances the sequence by one, so unlisted numbers must still be sealed; for
    // example, reaching seq 255 takes 255 earlier seals.
    for (std::uint64_t seq = 0; seq <= 256; ++seq) {
      ASSERT_EQ(sealer.sequence(), seq);
      // next only advances when seq equals the listed number, so the listed entries must be in
      // ascending order.
      const bool listed = next < encs.size() && encs[next].at("seq").get<std::uint64_t>() == seq;
      const Bytes aad = listed ? unhex(field(encs[next], "aad")) : Bytes{};
      auto ct = sealer.seal(aad, unhex(field(encs[0], "pt")));
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(ct->size(), unhex(field(encs[0], "pt")).size() + kTagLen);
      if (listed) {
        EXPECT_EQ(core::hex_encode(*ct), field(encs[next], "ct")) << "seq " << seq;
        ++next;
      }
    }
    // Every listed encryption must have been matched, which fails if the file lists a number above
    // 256.
    EXPECT_EQ(next, encs.size());

    // The same key schedule rebuilt from the vector's key and nonce.
    auto direct = Sealer::from_key_schedule(sender, unhex(field(v, "key")),
                                            std::span<const std::uint8_t, kNonceLen>(unhex(field(v, "base_nonce")).data(), kNonceLen), 0);
    ASSERT_TRUE(direct.has_value());
    // Starting at sequence 0, the first seal must reproduce the first listed ciphertext from the
    // key and nonce alone.
    auto ct0 = direct->seal(unhex(field(encs[0], "aad")), unhex(field(encs[0], "pt")));
    ASSERT_TRUE(ct0.has_value());
    EXPECT_EQ(core::hex_encode(*ct0), field(encs[0], "ct"));
  }
}

TEST(HpkeSender, ProvidersAndSuites) {
  ASSERT_EQ(senders().size(), 2u);
  EXPECT_EQ(senders()[0], &aes128_gcm_sender());
  EXPECT_EQ(senders()[1], &chacha20_poly1305_sender());
  EXPECT_EQ(aes128_gcm_sender().suite(), (Suite{KemId::x25519_hkdf_sha256, KdfId::hkdf_sha256, AeadId::aes128_gcm}));
  EXPECT_EQ(chacha20_poly1305_sender().suite(),
            (Suite{KemId::x25519_hkdf_sha256, KdfId::hkdf_sha256, AeadId::chacha20_poly1305}));
  EXPECT_EQ(aes128_gcm_sender().aead_id(), (std::array<std::uint8_t, 2>{0x00, 0x01}));
  EXPECT_EQ(chacha20_poly1305_sender().aead_id(), (std::array<std::uint8_t, 2>{0x00, 0x03}));
  EXPECT_EQ(aes128_gcm_sender().key_len(), 16u);
  EXPECT_EQ(chacha20_poly1305_sender().key_len(), 32u);
  EXPECT_FALSE(aes128_gcm_sender().fips());
  EXPECT_EQ(aes128_gcm_sender().debug(), "HpkeSender { aead: AES-128-GCM, id: Aes128Gcm, aead_id: [0, 1] }");
  EXPECT_EQ(chacha20_poly1305_sender().debug(),
            "HpkeSender { aead: ChaCha20-Poly1305, id: ChaCha20Poly1305, aead_id: [0, 3] }");
  EXPECT_EQ(sender_for({KemId::x25519_hkdf_sha256, KdfId::hkdf_sha256, AeadId::chacha20_poly1305}),
            &chacha20_poly1305_sender());
  EXPECT_EQ(sender_for({KemId::x25519_hkdf_sha256, KdfId::hkdf_sha256, static_cast<AeadId>(2)}), nullptr);
}

TEST(HpkeSender, ReceiverOperationsRefused) {
  for (const HpkeSender* s : senders()) {
    auto [sk, pk] = receiver_keys();
    // open, setup_opener and key generation are all refused with receiver_not_supported, whatever
    // keys are passed.
    auto opened = s->open(pk, {}, {}, Bytes(32), sk);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(to_string(opened.error()), "hpke receiver not supported");
    auto opener = s->setup_opener(pk, Bytes{1, 2, 3}, sk);
    ASSERT_FALSE(opener.has_value());
    EXPECT_EQ(opener.error(), HpkeError::receiver_not_supported);
    auto kp = s->generate_key_pair();
    ASSERT_FALSE(kp.has_value());
    EXPECT_EQ(kp.error(), HpkeError::receiver_not_supported);
  }
}

TEST(HpkeSender, FreshSealsDifferAndCarryTag) {
  auto [sk, pk] = receiver_keys();
  const Bytes pt = core::Bytes(100, 0x42);
  auto a = aes128_gcm_sender().seal(core::as_bytes("info"), core::as_bytes("aad"), pt, pk);
  auto b = aes128_gcm_sender().seal(core::as_bytes("info"), core::as_bytes("aad"), pt, pk);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Each one-shot seal makes a new ephemeral key, so two seals of the same input differ in both
  // enc and ciphertext.
  EXPECT_NE(a->enc, b->enc);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->ciphertext.size(), pt.size() + 16);
  // Empty info, aad and plaintext still seal, and the output is only the 16-byte tag.
  auto empty = chacha20_poly1305_sender().seal({}, {}, {}, pk);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ciphertext.size(), 16u);
}

TEST(HpkeSender, BadReceiverKeysFailWithDh) {
  // Wrong length, and small-order points whose agreement is all zeros.
  const Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  const Bytes short_key(31, 7);
  for (const Bytes& key : {zero, one, short_key}) {
    // setup_sealer itself fails, so no sealer is made for such a key.
    auto r = aes128_gcm_sender().setup_sealer({}, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "dh");
  }
}

TEST(HpkeSender, SequenceOverflowLeavesSealerUnchanged) {
  const Bytes key(16, 1);
  const std::array<std::uint8_t, kNonceLen> nonce{};
  // Starting at UINT64_MAX - 1 leaves room for exactly one seal, which moves the count to
  // UINT64_MAX; the next seal fails and the count stays there.
  auto sealer = Sealer::from_key_schedule(aes128_gcm_sender(), key, nonce, UINT64_MAX - 1);
  ASSERT_TRUE(sealer.has_value());
  ASSERT_TRUE(sealer->seal({}, core::as_bytes("last")).has_value());
  EXPECT_EQ(sealer->sequence(), UINT64_MAX);
  auto r = sealer->seal({}, core::as_bytes("one more"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "seq overflow");
  EXPECT_EQ(sealer->sequence(), UINT64_MAX);
  EXPECT_EQ(sealer->debug(), "Sealer");
  // A key of the wrong length for the AEAD is refused.
  auto bad = Sealer::from_key_schedule(chacha20_poly1305_sender(), key, nonce, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(to_string(bad.error()), "aead key");
}

TEST(HpkeSender, LabeledExpandLengthLimit) {
  const Bytes prk(32, 9);
  const Bytes suite{'H', 'P', 'K', 'E', 0, 0x20, 0, 1, 0, 1};
  EXPECT_EQ(labeled_expand(suite, prk, "key", {}, 32)->size(), 32u);
  // 32 output bytes are accepted, while 33, 65535 and 65536 are each refused with hkdf length.
  for (std::size_t len : {33u, 65535u, 65536u}) {
    auto r = labeled_expand(suite, prk, "key", {}, len);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "hkdf length");
  }
}

// Seals made here are opened by @hpke/core, two messages per context so the
// sequence numbers must agree as well.
TEST(HpkeSender, OpenedByHpkeCore) {
  // The test is skipped only when node is absent; missing npm packages still fail inside
  // run_interop.
  QORV_SKIP_WITHOUT_NODE();
  core::Json tasks = core::Json::array();
  std::vector<std::vector<Bytes>> plaintexts;
  for (const HpkeSender* s : senders()) {
    auto [sk, pk] = receiver_keys();
    const Bytes info{'t', 'l', 's', ' ', 'e', 'c', 'h'};
    auto setup = s->setup_sealer(info, pk);
    ASSERT_TRUE(setup.has_value());
    core::Json task{{"op", "hpke_open"},
                    {"aead_id", static_cast<int>(s->id())},
                    {"skR", core::hex_encode(sk)},
                    {"enc", core::hex_encode(setup->enc)},
                    {"info", core::hex_encode(info)},
                    {"messages", core::Json::array()}};
    std::vector<Bytes> pts;
    for (int i = 0; i < 2; ++i) {
      // Message 0 is 37 bytes of 0x01 with aad 00, and message 1 is 237 bytes of 0x02 with aad 01;
      // they are sealed at sequence 0 and 1.
      Bytes pt(static_cast<std::size_t>(37 + i * 200), static_cast<std::uint8_t>(i + 1));
      Bytes aad{static_cast<std::uint8_t>(i)};
      auto ct = setup->sealer->seal(aad, pt);
      ASSERT_TRUE(ct.has_value());
      task["messages"].push_back({{"aad", core::hex_encode(aad)}, {"ct", core::hex_encode(*ct)}});
      pts.push_back(pt);
    }
    plaintexts.push_back(pts);
    tasks.push_back(task);
  }
  // Two senders give two tasks and so two results, each listing its context's plaintexts as hex
  // under pts.
  auto results = test::run_interop(tasks);
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(results[i].at("pts").size(), 2u) << results[i].dump();
    for (std::size_t m = 0; m < 2; ++m) {
      EXPECT_EQ(results[i]["pts"][m].get<std::string>(), core::hex_encode(plaintexts[i][m]));
    }
  }
}

}  // namespace
}  // namespace qorv::client::hpke
