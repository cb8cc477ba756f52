#include "quorvane-quantum/crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "cpu_features.hpp"
#include "crypto/evp_cache.hpp"
#include "quorvane-quantum/bytes.hpp"
#include "qorv-core/crypto.hpp"

namespace qorv::quantum::crypto {
namespace {

void make_nonce(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// EVP lengths are int; the tunnel never comes near this, refuse rather than truncate.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// The key a thread's context holds: a call with the same key sets only the
// nonce, which spares the key set-up on every packet of a session.
struct HeldKey {
  std::array<std::uint8_t, 32> bytes{};
  bool set = false;
  ~HeldKey() { core::secure_zero(bytes.data(), bytes.size()); }
  // The key to hand to the context: none when it holds this one already.
  const std::uint8_t* to_set(const std::uint8_t* key) {
    if (set && std::memcmp(bytes.data(), key, bytes.size()) == 0) return nullptr;
    std::memcpy(bytes.data(), key, bytes.size());
    set = true;
    return key;
  }
  // After a failed step the context's state is unknown: set the key again.
  bool forget() {
    set = false;
    return false;
  }
};

// ChaCha20-Poly1305 (RFC 8439) built from its two parts. The combined EVP
// cipher costs about half a packet's worth of cipher again on every message:
// it makes the one-time key and the last partial block in two separate
// short keystream calls, each as slow as several whole blocks, and looks up
// its parameters by name for the nonce and the tag. Here the keystream of
// block 0 (the one-time key) and of the message, rounded up to whole blocks,
// comes from one call over zeros, and is then added to the message. (A
// message longer than a tunnel packet has its rest encrypted in place.)
constexpr std::size_t kAeadBlock = 64;
constexpr std::size_t kAeadChunk = 2048;  // keystream made ahead, a whole number of blocks
alignas(64) const std::uint8_t kAeadZeros[kAeadBlock + kAeadChunk] = {};

std::size_t round_to_block(std::size_t n) { return (n + kAeadBlock - 1) & ~(kAeadBlock - 1); }

// Unaligned, aliasing vector views of the message and the keystream; the
// AVX2 form is taken where the processor has it.
using XorLane = std::uint8_t __attribute__((vector_size(32), aligned(1), may_alias));
using XorLane16 = std::uint8_t __attribute__((vector_size(16), aligned(1), may_alias));

[[gnu::always_inline]] inline void xor_lanes(std::uint8_t* data, const std::uint8_t* stream, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    *reinterpret_cast<XorLane*>(data + i) ^= *reinterpret_cast<const XorLane*>(stream + i);
    *reinterpret_cast<XorLane*>(data + i + 32) ^= *reinterpret_cast<const XorLane*>(stream + i + 32);
  }
  for (; i + 16 <= n; i += 16)
    *reinterpret_cast<XorLane16*>(data + i) ^= *reinterpret_cast<const XorLane16*>(stream + i);
  for (; i < n; ++i) data[i] ^= stream[i];
}

[[gnu::target("avx2")]] void xor_keystream_avx2(std::uint8_t* data, const std::uint8_t* stream, std::size_t n) {
  xor_lanes(data, stream, n);
}

void xor_keystream(std::uint8_t* data, const std::uint8_t* stream, std::size_t n) {
  if (cpu_has_avx2()) xor_keystream_avx2(data, stream, n);
  else xor_lanes(data, stream, n);
}

// This thread's keystream: the key kept between calls, the nonce set per
// message (block counter 0). Sealing and opening have a context each, so a
// thread that does both for one peer does not switch keys every message.
class AeadStream {
 public:
  explicit AeadStream(bool sealing) : sealing_(sealing), ctx_(detail::thread_chacha20_ctx(sealing)) {}
  bool start(const std::uint8_t* key, const std::uint8_t* nonce) {
    std::uint8_t iv[16] = {};
    std::memcpy(iv + 4, nonce, 12);
    return EVP_EncryptInit_ex2(ctx_, nullptr, held().to_set(key), iv, nullptr) == 1 || held().forget();
  }
  // The next n bytes of keystream (n a whole number of blocks, at most
  // kAeadBlock + kAeadChunk).
  bool next(std::uint8_t* out, std::size_t n) {
    int len = 0;
    return EVP_EncryptUpdate(ctx_, out, &len, kAeadZeros, static_cast<int>(n)) == 1 || held().forget();
  }
  // Adds the keystream that follows to n bytes of data in place.
  bool apply(std::uint8_t* data, std::size_t n) {
    int len = 0;
    return EVP_EncryptUpdate(ctx_, data, &len, data, static_cast<int>(n)) == 1 || held().forget();
  }

 private:
  HeldKey& held() const {
    thread_local HeldKey keys[2];
    return keys[sealing_ ? 1 : 0];
  }
  bool sealing_;
  EVP_CIPHER_CTX* ctx_;
};

// The Poly1305 tag of the AD and the ciphertext, each padded to 16 bytes,
// and their lengths.
class AeadMac {
 public:
  AeadMac() : ctx_(detail::thread_poly1305_ctx()) {}
  bool start(const std::uint8_t* one_time_key, std::span<const std::uint8_t> ad) {
    ad_len_ = ad.size();
    if (EVP_MAC_init(ctx_, one_time_key, 32, nullptr) != 1) return false;
    return ad.empty() || (EVP_MAC_update(ctx_, ad.data(), ad.size()) == 1 && pad(ad.size()));
  }
  bool add(const std::uint8_t* text, std::size_t n) { return n == 0 || EVP_MAC_update(ctx_, text, n) == 1; }
  bool finish(std::size_t text_len, std::uint8_t tag[kAeadTagSize]) {
    std::uint8_t lengths[16];
    for (int i = 0; i < 8; ++i) {
      lengths[i] = static_cast<std::uint8_t>(std::uint64_t{ad_len_} >> (8 * i));
      lengths[8 + i] = static_cast<std::uint8_t>(std::uint64_t{text_len} >> (8 * i));
    }
    std::size_t out = 0;
    return pad(text_len) && EVP_MAC_update(ctx_, lengths, sizeof lengths) == 1 &&
           EVP_MAC_final(ctx_, tag, &out, kAeadTagSize) == 1 && out == kAeadTagSize;
  }

 private:
  bool pad(std::size_t n) {
    static const std::uint8_t zeros[16] = {};
    return n % 16 == 0 || EVP_MAC_update(ctx_, zeros, 16 - n % 16) == 1;
  }
  EVP_MAC_CTX* ctx_;
  std::size_t ad_len_ = 0;
};

// The one-time key and the first stretch of keystream: `first` bytes of the
// message's (a whole number of blocks) follow the key block in `stream`.
// Both are wiped after use: the key would forge this message, and the
// keystream with the ciphertext gives the plaintext.
struct AeadStart {
  alignas(64) std::uint8_t stream[kAeadBlock + kAeadChunk];
  std::size_t first = 0;
  ~AeadStart() { core::secure_zero(stream, kAeadBlock + first); }
};

bool start_message(AeadStream& ks, AeadMac& mac, AeadStart& s, const std::uint8_t* key, const std::uint8_t* nonce,
                   std::span<const std::uint8_t> ad, std::size_t n) {
  s.first = std::min(round_to_block(n), kAeadChunk);
  return ks.start(key, nonce) && ks.next(s.stream, kAeadBlock + s.first) && mac.start(s.stream, ad);
}

// Adds the keystream to data: the first stretch from `s`; a longer message's
// rest is encrypted in place by the same keystream, which goes on from the
// whole block the stretch ended on.
bool apply_keystream(AeadStream& ks, AeadStart& s, std::uint8_t* data, std::size_t n) {
  const std::size_t done = std::min(n, s.first);
  xor_keystream(data, s.stream + kAeadBlock, done);
  return done == n || ks.apply(data + done, n - done);
}

bool evp_seal(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
              std::span<std::uint8_t> data, std::uint8_t* tag) {
  if (!fits_int(ad.size()) || !fits_int(data.size())) return false;
  AeadStream ks(true);
  AeadMac mac;
  AeadStart s;
  return start_message(ks, mac, s, key, nonce, ad, data.size()) &&
         apply_keystream(ks, s, data.data(), data.size()) && mac.add(data.data(), data.size()) &&
         mac.finish(data.size(), tag);
}

// The tag is checked before anything is decrypted: a forged message is left
// as it came.
bool evp_open(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
              std::span<std::uint8_t> data, const std::uint8_t* tag) {
  if (!fits_int(ad.size()) || !fits_int(data.size())) return false;
  AeadStream ks(false);
  AeadMac mac;
  AeadStart s;
  std::uint8_t want[kAeadTagSize];
  if (!start_message(ks, mac, s, key, nonce, ad, data.size()) || !mac.add(data.data(), data.size()) ||
      !mac.finish(data.size(), want))
    return false;
  if (CRYPTO_memcmp(want, tag, kAeadTagSize) != 0) return false;
  return apply_keystream(ks, s, data.data(), data.size());
}

// HChaCha20 of eight blocks side by side: word i of every block's state in
// one vector, lane l for block l. The compiler turns the generic vector
// operations into AVX2 where the processor has it, else into SSE2 pairs.
using Words8 = std::uint32_t __attribute__((vector_size(32)));
constexpr std::size_t kHChaChaLanes = 8;

using Bytes32 = std::uint8_t __attribute__((vector_size(32)));

// v = (v ^ x) rotated left by N (in place: a vector passed by value would
// change the calling convention between the two forms). Rotations by whole
// bytes are byte shuffles, which take other execution units than shifts.
template <int N>
[[gnu::always_inline]] inline void xor_rotl(Words8& v, const Words8& x) {
  v ^= x;
  if constexpr (N == 16 || N == 8) {
    // Within each little-endian word, byte i moves to byte (i + N / 8) % 4.
    constexpr int k = N / 8;
    constexpr Bytes32 order = {
        (4 - k) % 4,      (5 - k) % 4,      (6 - k) % 4,      (7 - k) % 4,      4 + (4 - k) % 4,  4 + (5 - k) % 4,
        4 + (6 - k) % 4,  4 + (7 - k) % 4,  8 + (4 - k) % 4,  8 + (5 - k) % 4,  8 + (6 - k) % 4,  8 + (7 - k) % 4,
        12 + (4 - k) % 4, 12 + (5 - k) % 4, 12 + (6 - k) % 4, 12 + (7 - k) % 4, 16 + (4 - k) % 4, 16 + (5 - k) % 4,
        16 + (6 - k) % 4, 16 + (7 - k) % 4, 20 + (4 - k) % 4, 20 + (5 - k) % 4, 20 + (6 - k) % 4, 20 + (7 - k) % 4,
        24 + (4 - k) % 4, 24 + (5 - k) % 4, 24 + (6 - k) % 4, 24 + (7 - k) % 4, 28 + (4 - k) % 4, 28 + (5 - k) % 4,
        28 + (6 - k) % 4, 28 + (7 - k) % 4};
    v = reinterpret_cast<Words8>(__builtin_shuffle(reinterpret_cast<Bytes32>(v), order));
  } else {
    v = (v << N) | (v >> (32 - N));
  }
}

[[gnu::always_inline]] inline void quarter_round(Words8& a, Words8& b, Words8& c, Words8& d) {
  a += b;
  xor_rotl<16>(d, a);
  c += d;
  xor_rotl<12>(b, c);
  a += b;
  xor_rotl<8>(d, a);
  c += d;
  xor_rotl<7>(b, c);
}

// Up to eight blocks (n of them).
[[gnu::always_inline]] inline void hchacha_rows(const std::uint32_t key[8], std::array<std::uint8_t, 32>* blocks,
                                                std::size_t n) {
  static constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  Words8 x[16];
  for (int i = 0; i < 4; ++i) x[i] = Words8{} + kSigma[i];
  for (int i = 0; i < 8; ++i) x[4 + i] = Words8{} + key[i];
  for (int j = 0; j < 4; ++j) {
    x[12 + j] = Words8{};
    for (std::size_t l = 0; l < n; ++l) x[12 + j][l] = load_le32(blocks[l].data() + 16 + 4 * j);
  }
  for (int round = 0; round < 10; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (std::size_t l = 0; l < n; ++l)
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t w = x[j][l];
      for (int b = 0; b < 4; ++b) blocks[l][4 * j + b] ^= static_cast<std::uint8_t>(w >> (8 * b));
    }
}

[[gnu::target("avx2")]] void hchacha_rows_avx2(const std::uint32_t key[8], std::array<std::uint8_t, 32>* blocks,
                                               std::size_t n) {
  hchacha_rows(key, blocks, n);
}

void hchacha_rows_generic(const std::uint32_t key[8], std::array<std::uint8_t, 32>* blocks, std::size_t n) {
  hchacha_rows(key, blocks, n);
}

}  // namespace

void hchacha20_xor_first_rows(std::span<const std::uint8_t, 32> key, std::span<std::array<std::uint8_t, 32>> blocks) {
  std::uint32_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = load_le32(key.data() + 4 * i);
  const bool avx2 = cpu_has_avx2();
  for (std::size_t i = 0; i < blocks.size(); i += kHChaChaLanes) {
    const std::size_t n = std::min(kHChaChaLanes, blocks.size() - i);
    if (avx2) hchacha_rows_avx2(k, blocks.data() + i, n);
    else hchacha_rows_generic(k, blocks.data() + i, n);
  }
}

bool ChaChaPoly::seal(std::uint64_t counter, std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                      std::span<std::uint8_t, kAeadTagSize> tag) const {
  std::uint8_t nonce[12];
  make_nonce(counter, nonce);
  return evp_seal(key_.data(), nonce, ad, data, tag.data());
}

bool ChaChaPoly::open(std::uint64_t counter, std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                      std::span<const std::uint8_t, kAeadTagSize> tag) const {
  std::uint8_t nonce[12];
  make_nonce(counter, nonce);
  return evp_open(key_.data(), nonce, ad, data, tag.data());
}

bool chacha20poly1305_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                           std::span<std::uint8_t> out) {
  if (out.size() < plaintext.size() + kAeadTagSize) return false;
  if (!plaintext.empty() && out.data() != plaintext.data()) std::memmove(out.data(), plaintext.data(), plaintext.size());
  return evp_seal(key.data(), nonce.data(), ad, out.first(plaintext.size()), out.data() + plaintext.size());
}

bool chacha20poly1305_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad,
                           std::span<std::uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize) return false;
  std::size_t n = ciphertext.size() - kAeadTagSize;
  if (out.size() < n) return false;
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + n, kAeadTagSize);
  if (n != 0 && out.data() != ciphertext.data()) std::memmove(out.data(), ciphertext.data(), n);
  if (evp_open(key.data(), nonce.data(), ad, out.first(n), tag)) return true;
  core::secure_zero(out.data(), n);
  return false;
}

bool ChaChaPoly::seal_to(std::uint64_t counter, std::span<const std::uint8_t> ad,
                         std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) const {
  if (out.size() < plaintext.size() + kAeadTagSize) return false;
  if (!plaintext.empty() && out.data() != plaintext.data())
    std::memmove(out.data(), plaintext.data(), plaintext.size());
  return seal(counter, ad, out.first(plaintext.size()),
              std::span<std::uint8_t, kAeadTagSize>(out.data() + plaintext.size(), kAeadTagSize));
}

bool ChaChaPoly::open_to(std::uint64_t counter, std::span<const std::uint8_t> ad,
                         std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) const {
  if (ciphertext.size() < kAeadTagSize) return false;
  std::size_t n = ciphertext.size() - kAeadTagSize;
  if (out.size() < n) return false;
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + n, kAeadTagSize);
  if (n != 0 && out.data() != ciphertext.data()) std::memmove(out.data(), ciphertext.data(), n);
  if (open(counter, ad, out.first(n), tag)) return true;
  core::secure_zero(out.data(), n);
  return false;
}

bool xchacha_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                  std::span<std::uint8_t> out) {
  if (out.size() < plaintext.size() + kAeadTagSize) return false;
  if (!core::start_crypto()) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                                    ad.data(), ad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool xchacha_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                  std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad,
                  std::span<std::uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize || out.size() < ciphertext.size() - kAeadTagSize) return false;
  if (!core::start_crypto()) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t, 16> input) {
  std::array<std::uint8_t, 32> out{};
  crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr);
  return out;
}

}  // namespace qorv::quantum::crypto
