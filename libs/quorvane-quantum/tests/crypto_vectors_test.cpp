// The crypto layer against published RFC vectors and vectors computed by
// independent JavaScript implementations (tests/vectors/generate.mjs).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "noise_test_support.hpp"
#include "qorv-core/crypto.hpp"
#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/ml_kem.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"
#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum {
namespace {

using namespace testing;
namespace c = crypto;

// Each vector section is looped over, so an empty section passes silently.
TEST(CryptoVectors, Blake2sKeyedBlake2sHmacAndKdf) {
  for (const auto& t : vectors()["blake2s"]) {
    Bytes in = unhex(str(t, "input"));
    EXPECT_EQ(hex(c::blake2s({in})), str(t, "digest"));
    // Split input hashes the same as the whole.
    std::size_t half = in.size() / 2;
    // The same input given as two spans must hash the same as one span, which checks that
    // multi-part input is chained correctly.
    EXPECT_EQ(hex(c::blake2s({std::span(in).first(half), std::span(in).subspan(half)})), str(t, "digest"));
  }
  for (const auto& t : vectors()["keyed_blake2s"]) {
    Bytes key = unhex(str(t, "key")), in = unhex(str(t, "input"));
    // The digest length of the keyed hash comes from each vector.
    Bytes out(t.at("length").get<std::size_t>());
    c::keyed_blake2s(key, {in}, out);
    EXPECT_EQ(hex(out), str(t, "digest"));
  }
  for (const auto& t : vectors()["hmac_blake2s"]) {
    Bytes key = unhex(str(t, "key")), in = unhex(str(t, "input"));
    EXPECT_EQ(hex(c::hmac_blake2s(key, {in}).span()), str(t, "mac"));
  }
  for (const auto& t : vectors()["kdf"]) {
    Bytes ck = unhex(str(t, "ck")), in = unhex(str(t, "input"));
    // kdf1, kdf2 and kdf3 must agree on their shared first output; only the third output of kdf3
    // is checked beyond kdf2's two.
    EXPECT_EQ(hex(c::kdf1(ck, in).span()), str(t, "t1"));
    auto two = c::kdf2(ck, in);
    EXPECT_EQ(hex(two[0].span()), str(t, "t1"));
    EXPECT_EQ(hex(two[1].span()), str(t, "t2"));
    auto three = c::kdf3(ck, in);
    EXPECT_EQ(hex(three[2].span()), str(t, "t3"));
  }
  const auto& hs = vectors()["handshake"];
  // The handshake's starting chaining key and hash constants must match the independently computed
  // ones.
  EXPECT_EQ(hex(kInitialChainingKey), str(hs, "initial_chaining_key"));
  EXPECT_EQ(hex(kInitialHash), str(hs, "initial_hash"));
}

TEST(CryptoVectors, ChaChaPolySealsAndOpensInPlace) {
  for (const auto& t : vectors()["chacha20poly1305"]) {
    auto key = unhex_n<32>(str(t, "key"));
    std::uint64_t counter = std::stoull(str(t, "counter"));
    Bytes pt = unhex(str(t, "plaintext")), ad = unhex(str(t, "ad")), ct = unhex(str(t, "ciphertext"));
    c::ChaChaPoly aead{std::span<const std::uint8_t, 32>(key)};
    Bytes buf(pt.size() + 16);
    // seal_to writes the ciphertext followed by the 16-byte tag, so buf is sized pt + 16.
    ASSERT_TRUE(aead.seal_to(counter, ad, pt, buf));
    EXPECT_EQ(hex(buf), hex(ct));
    Bytes back(pt.size());
    ASSERT_TRUE(aead.open_to(counter, ad, ct, back));
    EXPECT_EQ(back, pt);
    // In place, and a flipped bit anywhere fails the tag.
    Bytes inplace = ct;
    ASSERT_TRUE(aead.open_to(counter, ad, inplace, inplace));
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), inplace.begin()));
    Bytes bad = ct;
    bad[bad.size() / 2] ^= 0x04;
    EXPECT_FALSE(aead.open_to(counter, ad, bad, back));
    // The same ciphertext under the next counter fails, since the counter is the nonce.
    EXPECT_FALSE(aead.open_to(counter + 1, ad, ct, back));
  }
}

// A thread's cipher context keeps its key between calls: a run of calls
// that switches keys, repeats one and fails a tag in between still matches
// an independent implementation call for call.
TEST(CryptoVectors, ChaChaPolyKeySwitchesMatchLibsodium) {
  // Two distinct fixed keys, so each step either reuses the thread's current key or forces a
  // switch.
  Bytes ka(32), kb(32);
  for (std::size_t i = 0; i < 32; ++i) ka[i] = static_cast<std::uint8_t>(i), kb[i] = static_cast<std::uint8_t>(0xA0 + i);
  c::ChaChaPoly a{std::span<const std::uint8_t, 32>(ka.data(), 32)};
  c::ChaChaPoly b{std::span<const std::uint8_t, 32>(kb.data(), 32)};
  struct Step {
    const c::ChaChaPoly* aead;
    const Bytes* key;
    std::uint64_t counter;
    bool forge;  // open a forged copy first
  };
  // The order covers a repeated key, a switch and a switch back, and a forged open right before a
  // genuine one, on both keys.
  const Step steps[] = {{&a, &ka, 0, false}, {&a, &ka, 1, false}, {&b, &kb, 0, false}, {&a, &ka, 2, true},
                        {&a, &ka, 3, false}, {&b, &kb, 1, true},  {&b, &kb, 2, false}, {&a, &ka, 4, false}};
  ASSERT_TRUE(qorv::core::start_crypto());
  for (const auto& st : steps) {
    // The plaintext length grows with the counter, so no two steps seal the same size.
    Bytes pt(1200 + st.counter);
    for (std::size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<std::uint8_t>(i * 7 + st.counter);
    std::uint8_t nonce[12]{};
    // The reference nonce is 4 zero bytes followed by the counter little-endian, which is the
    // nonce layout ChaChaPoly's counter must produce; for counter 2, only nonce[4] is 2.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(st.counter >> (8 * i));
    Bytes want(pt.size() + 16);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &len, pt.data(), pt.size(), nullptr, 0, nullptr, nonce,
                                              st.key->data());
    Bytes got(pt.size() + 16);
    ASSERT_TRUE(st.aead->seal_to(st.counter, {}, pt, got));
    EXPECT_EQ(hex(got), hex(want)) << st.counter;
    Bytes back(pt.size());
    if (st.forge) {
      Bytes forged = got;
      // After the forged copy fails, the genuine message must still open, which shows a failed tag
      // leaves the key context usable.
      forged[5] ^= 1;
      EXPECT_FALSE(st.aead->open_to(st.counter, {}, forged, back));
    }
    ASSERT_TRUE(st.aead->open_to(st.counter, {}, got, back)) << st.counter;
    EXPECT_EQ(back, pt);
  }
}

// Every length around the block and keystream-stretch edges, with and
// without AD, seals as an independent implementation does and opens back;
// a forged message fails and is left as it came, and nothing past the
// message and its tag is written.
TEST(CryptoVectors, ChaChaPolyLengthsMatchLibsodium) {
  ASSERT_TRUE(qorv::core::start_crypto());
  Bytes key(32);
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
  c::ChaChaPoly aead{std::span<const std::uint8_t, 32>(key.data(), 32)};
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 1419, 1420, 1440, 2047, 2048, 2049, 2111,
                                 2112, 4096, 9216, 20000};
  const std::size_t ad_lengths[] = {0, 13, 32};
  // The counter starts with all its bytes nonzero and rises per case, so each case has its own
  // nonce and every nonce byte is exercised.
  std::uint64_t counter = 0x0102030405060708;
  for (std::size_t ad_len : ad_lengths) {
    for (std::size_t n : lengths) {
      SCOPED_TRACE(::testing::Message() << "length " << n << ", ad " << ad_len);
      ++counter;
      Bytes pt(n), ad(ad_len, 0xAD);
      for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 13 + n);
      std::uint8_t nonce[12]{};
      for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
      Bytes want(n + 16);
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &len, pt.data(), n, ad.data(), ad_len, nullptr, nonce,
                                                key.data());
      // The 64 bytes behind the tag start as 0xEE and must still be 0xEE after sealing.
      Bytes buf(n + 16 + 64, 0xEE);  // guard bytes behind the tag
      std::copy(pt.begin(), pt.end(), buf.begin());
      // Seals in place over the first n bytes, with the tag written separately at buf + n.
      ASSERT_TRUE(aead.seal(counter, ad, std::span(buf).first(n),
                            std::span<std::uint8_t, c::kAeadTagSize>(buf.data() + n, c::kAeadTagSize)));
      ASSERT_EQ(hex(std::span(buf).first(n + 16)), hex(want));
      EXPECT_TRUE(std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(n + 16), buf.end(),
                              [](std::uint8_t b) { return b == 0xEE; }));
      Bytes forged(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n + 16));
      // For n = 0 there is no ciphertext to alter, so the first tag byte is flipped instead of the
      // last message byte.
      forged[n == 0 ? 0 : n - 1] ^= 0x80;
      Bytes untouched = forged;
      EXPECT_FALSE(aead.open(counter, ad, std::span(forged).first(n),
                             std::span<const std::uint8_t, c::kAeadTagSize>(forged.data() + n, c::kAeadTagSize)));
      EXPECT_EQ(forged, untouched);
      ASSERT_TRUE(aead.open(counter, ad, std::span(buf).first(n),
                            std::span<const std::uint8_t, c::kAeadTagSize>(buf.data() + n, c::kAeadTagSize)));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
    }
  }
}

TEST(CryptoVectors, Rfc8439AeadAndRfc7748X25519) {
  const auto& t = vectors()["rfc8439_aead"];
  auto key = unhex_n<32>(str(t, "key"));
  auto nonce = unhex_n<12>(str(t, "nonce"));
  Bytes pt = unhex(str(t, "plaintext")), ad = unhex(str(t, "aad")), ct = unhex(str(t, "ciphertext"));
  Bytes out(pt.size() + 16);
  // This path takes an explicit 12-byte nonce instead of a counter.
  ASSERT_TRUE(c::chacha20poly1305_seal(key, nonce, pt, ad, out));
  EXPECT_EQ(hex(out), hex(ct));
  Bytes back(pt.size());
  ASSERT_TRUE(c::chacha20poly1305_open(key, nonce, ct, ad, back));
  EXPECT_EQ(back, pt);

  for (const auto& x : vectors()["rfc7748_x25519"]) {
    c::Secret32 scalar(unhex_n<32>(str(x, "scalar")));
    auto shared = c::x25519(scalar, unhex(str(x, "u")));
    ASSERT_TRUE(shared);
    EXPECT_EQ(hex(shared->span()), str(x, "out"));
  }
  for (const auto& x : vectors()["x25519"]) {
    c::Secret32 a(unhex_n<32>(str(x, "private_a"))), b(unhex_n<32>(str(x, "private_b")));
    EXPECT_EQ(hex(c::x25519_public(a)), str(x, "public_a"));
    EXPECT_EQ(hex(c::x25519_public(b)), str(x, "public_b"));
    // Each pair must reach the same secret from both sides.
    auto ab = c::x25519(a, c::x25519_public(b));
    auto ba = c::x25519(b, c::x25519_public(a));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(hex(ab->span()), str(x, "shared"));
    EXPECT_EQ(hex(ba->span()), str(x, "shared"));
  }
  // A low-order point (here the all-zero u) gives no shared secret.
  c::Secret32 k = c::x25519_generate();
  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(c::x25519(k, zero));
}

TEST(CryptoVectors, XChaChaHChaChaMaskAndTai64n) {
  for (const auto& t : vectors()["xchacha20poly1305"]) {
    auto key = unhex_n<32>(str(t, "key"));
    auto nonce = unhex_n<24>(str(t, "nonce"));
    Bytes pt = unhex(str(t, "plaintext")), ad = unhex(str(t, "ad")), ct = unhex(str(t, "ciphertext"));
    Bytes out(pt.size() + 16);
    // The 24-byte nonce form, checked against the vectors, then with one ciphertext bit flipped.
    ASSERT_TRUE(c::xchacha_seal(key, nonce, pt, ad, out));
    EXPECT_EQ(hex(out), hex(ct));
    Bytes back(pt.size());
    ASSERT_TRUE(c::xchacha_open(key, nonce, ct, ad, back));
    EXPECT_EQ(back, pt);
    ct[0] ^= 1;
    EXPECT_FALSE(c::xchacha_open(key, nonce, ct, ad, back));
  }
  for (const auto& t : vectors()["hchacha20"]) {
    auto key = unhex_n<32>(str(t, "key"));
    auto in = unhex_n<16>(str(t, "input"));
    EXPECT_EQ(hex(c::hchacha20(key, in)), str(t, "output"));
  }
  const auto& m = vectors()["header_mask"];
  auto pub = unhex_n<32>(str(m, "static_public"));
  auto key = mask_key(pub);
  EXPECT_EQ(hex(key), str(m, "key"));
  Bytes msg = unhex(str(m, "message"));
  apply_mask(msg, key);
  EXPECT_EQ(hex(msg), str(m, "masked"));
  // Masking twice with the same key restores the message.
  apply_mask(msg, key);
  EXPECT_EQ(hex(msg), str(m, "message"));
  // A message shorter than 32 bytes is left unmasked.
  Bytes short_msg(31, 0x42);
  apply_mask(short_msg, key);
  EXPECT_EQ(short_msg, Bytes(31, 0x42));
  std::vector<std::array<std::uint8_t, 32>> one(1);
  std::copy_n(unhex(str(m, "message")).begin(), 32, one[0].begin());
  // The batch form on one 32-byte block must match the first 32 bytes of the single-message
  // result.
  apply_masks(one, key);
  EXPECT_EQ(hex(one[0]), str(m, "masked").substr(0, 64));
}

// Many blocks at once, eight to a vector: the published HChaCha20 vectors,
// and the same as one call each for every count around the vector's width
// (the lanes of a last, partial group must neither leak into nor take
// from their neighbours).
TEST(CryptoVectors, HChaChaOfManyBlocksAtOnce) {
  for (const auto& t : vectors()["hchacha20"]) {
    auto key = unhex_n<32>(str(t, "key"));
    auto in = unhex_n<16>(str(t, "input"));
    std::vector<std::array<std::uint8_t, 32>> blocks(1);
    // The input goes in bytes 16 to 31 of a zeroed block; only the first 16 bytes of the result
    // are checked against the output.
    std::copy(in.begin(), in.end(), blocks[0].begin() + 16);
    c::hchacha20_xor_first_rows(key, blocks);
    EXPECT_EQ(hex(std::span(blocks[0]).first(16)), str(t, "output").substr(0, 32));
  }
  c::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  for (std::size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 40}) {
    std::vector<std::array<std::uint8_t, 32>> heads(n), want(n);
    for (std::size_t b = 0; b < n; ++b)
      for (std::size_t i = 0; i < 32; ++i) heads[b][i] = static_cast<std::uint8_t>(b * 37 + i * 11 + n);
    want = heads;
    // The reference applies the single-block mask to each block on its own.
    for (auto& h : want) apply_mask(h, key);
    apply_masks(heads, key);
    EXPECT_EQ(heads, want) << n << " blocks";
  }

  EXPECT_EQ(hex(c::tai64n(0, 0)), "400000000000002500000000");
  const auto& hs = vectors()["handshake"];
  EXPECT_EQ(hex(c::tai64n(hs.at("wall_seconds").get<std::int64_t>(), hs.at("wall_nanos").get<std::uint32_t>())),
            str(hs, "timestamp"));
}

// Hex of the SHA3-256 digest from OpenSSL, used to compare ML-KEM keys and ciphertexts that
// vectors give only as digests.
std::string sha3_hex(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &len, EVP_sha3_256(), nullptr);
  return hex(out);
}

TEST(CryptoVectors, MlKem1024MatchesByteForByteAndRejectsImplicitly) {
  namespace kem = c::mlkem1024;
  for (const auto& t : vectors()["ml_kem_1024"]) {
    auto seed = unhex_n<64>(str(t, "seed"));
    auto m = unhex_n<32>(str(t, "message"));
    auto kp = kem::keygen(seed);
    ASSERT_TRUE(kp);
    EXPECT_EQ(sha3_hex(kp->encapsulation_key), str(t, "encapsulation_key_sha3"));
    EXPECT_EQ(sha3_hex(kp->decapsulation_key.span()), str(t, "decapsulation_key_sha3"));
    // The full bytes are compared only when a vector includes them.
    if (t.contains("encapsulation_key")) {
      EXPECT_EQ(hex(kp->encapsulation_key), str(t, "encapsulation_key"));
    }
    EXPECT_TRUE(kem::check_encapsulation_key(kp->encapsulation_key));

    auto enc = kem::encapsulate(kp->encapsulation_key, m);
    ASSERT_TRUE(enc);
    EXPECT_EQ(sha3_hex(enc->ciphertext), str(t, "ciphertext_sha3"));
    if (t.contains("ciphertext")) {
      EXPECT_EQ(hex(enc->ciphertext), str(t, "ciphertext"));
    }
    EXPECT_EQ(hex(enc->shared_secret.span()), str(t, "shared_secret"));

    auto dec = kem::decapsulate(kp->decapsulation_key.span(), enc->ciphertext);
    ASSERT_TRUE(dec);
    EXPECT_EQ(hex(dec->span()), str(t, "shared_secret"));

    // A flipped ciphertext bit decapsulates to J(z || c'), not an error.
    auto flipped = enc->ciphertext;
    // The byte and bit to flip come from each vector.
    flipped[t.at("flipped_byte").get<std::size_t>()] ^= t.at("flipped_mask").get<std::uint8_t>();
    auto rej = kem::decapsulate(kp->decapsulation_key.span(), flipped);
    ASSERT_TRUE(rej);
    EXPECT_EQ(hex(rej->span()), str(t, "rejected_secret"));
    EXPECT_NE(hex(rej->span()), str(t, "shared_secret"));
  }
}

TEST(CryptoVectors, MlKem1024InputChecks) {
  namespace kem = c::mlkem1024;
  std::array<std::uint8_t, 64> seed{};
  seed[0] = 1;
  auto kp = kem::keygen(seed);
  ASSERT_TRUE(kp);
  std::array<std::uint8_t, 32> m{};

  // A coefficient of q (3329 = 0xD01) in the first slot fails the modulus check.
  auto bad = kp->encapsulation_key;
  bad[0] = 0x01;
  // The first coefficient is 12 bits: byte 0 gives the low 8, and the low nibble of byte 1 the
  // high 4, so 0x01 with 0x0D makes 0xD01. The high nibble of byte 1 belongs to the next
  // coefficient and is kept.
  bad[1] = static_cast<std::uint8_t>((bad[1] & 0xF0) | 0x0D);
  EXPECT_FALSE(kem::check_encapsulation_key(bad));
  EXPECT_EQ(kem::encapsulate(bad, m).error(), kem::KemError::InvalidEncapsulationKey);
  // A key one byte short of the 1568-byte ML-KEM-1024 encapsulation key is rejected with the same
  // error.
  EXPECT_EQ(kem::encapsulate(std::span(kp->encapsulation_key).first(1567), m).error(),
            kem::KemError::InvalidEncapsulationKey);
  // 3328 is the largest valid coefficient.
  bad[0] = 0x00;
  // Now 0x00 with 0x0D gives 0xD00.
  bad[1] = static_cast<std::uint8_t>((bad[1] & 0xF0) | 0x0D);
  EXPECT_TRUE(kem::check_encapsulation_key(bad));

  auto enc = kem::encapsulate(kp->encapsulation_key, m);
  ASSERT_TRUE(enc);
  // The decapsulation key's embedded hash must match its embedded ek.
  auto dk = kp->decapsulation_key;
  // The encapsulation key embedded in the decapsulation key starts after the 1536-byte secret
  // part, so this bit lies inside it and no longer matches the stored hash.
  dk[1536 + 5] ^= 1;
  EXPECT_EQ(kem::decapsulate(dk.span(), enc->ciphertext).error(), kem::KemError::InvalidDecapsulationKey);
  // A ciphertext of the wrong length is an error, not an implicit rejection.
  EXPECT_EQ(kem::decapsulate(kp->decapsulation_key.span(), std::span(enc->ciphertext).first(100)).error(),
            kem::KemError::InvalidCiphertext);
}

}  // namespace
}  // namespace qorv::quantum
