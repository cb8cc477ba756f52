/*
 * Provides the primitives the library builds on: OS randomness, BLAKE2s hashing and keyed MAC,
 * HMAC over BLAKE2s with a chained key derivation on top, X25519 through libsodium, and TAI64N
 * timestamps. The hash and MAC functions take their per-thread contexts from the evp_cache helpers
 * and reinitialise them on every call. Backend errors abort through backend_failure rather than
 * returning. X25519 agreement instead reports a refused input as an empty optional.
 */
#include "quorvane-quantum/crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/evp_cache.hpp"
#include "qorv-core/crypto.hpp"

namespace qorv::quantum::crypto {

using detail::backend_failure;

bool all_zero_ct(std::span<const std::uint8_t> a) noexcept {
  // Every byte is ORed in with no early exit, so the timing depends only on the length. An empty
  // span counts as all zero.
  std::uint8_t acc = 0;
  for (std::uint8_t b : a) acc |= b;
  return acc == 0;
}

// ---- random ----------------------------------------------------------------

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop advances by n. EINTR retries, and
    // any other error aborts, so no caller ever sees partial output.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("the OS refused to supply entropy\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t random_u32() {
  std::uint8_t b[4];
  fill_random(b);
  std::uint32_t v;
  // The bytes are copied in host byte order.
  std::memcpy(&v, b, 4);
  return v;
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  fill_random(b);
  std::uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

// ---- BLAKE2s -----------------------------------------------------------------

Key32 blake2s(std::initializer_list<ByteSpan> parts) {
  EVP_MD_CTX* ctx = detail::thread_md_ctx();
  if (EVP_DigestInit_ex2(ctx, detail::blake2s256(), nullptr) != 1) backend_failure("blake2s init");
  for (ByteSpan p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) backend_failure("blake2s update");
  Key32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) backend_failure("blake2s final");
  return out;
}

void keyed_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts, std::span<std::uint8_t> out) {
  // Sizes outside 1 to 32 bytes, for either the key or the output, abort rather than return.
  // out.size() is passed as the MAC size on every init.
  if (key.empty() || key.size() > 32 || out.empty() || out.size() > 32) backend_failure("keyed blake2s sizes");
  EVP_MAC_CTX* ctx = detail::thread_blake2s_mac_ctx();
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) backend_failure("keyed blake2s init");
  for (ByteSpan p : parts)
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) backend_failure("keyed blake2s update");
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size())
    backend_failure("keyed blake2s final");
}

Mac16 mac(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  Mac16 out{};
  keyed_blake2s(key, parts, out);
  return out;
}

Secret32 hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  EVP_MAC_CTX* ctx = detail::thread_hmac_ctx();
  // HMAC refuses a null key pointer even for length 0.
  static const std::uint8_t empty_key[1] = {0};
  const std::uint8_t* kp = key.empty() ? empty_key : key.data();
  // Passing null params reuses the BLAKE2S-256 digest that was set once when this thread's context
  // was created.
  if (EVP_MAC_init(ctx, kp, key.size(), nullptr) != 1) backend_failure("hmac init");
  for (ByteSpan p : parts)
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) backend_failure("hmac update");
  Secret32 out;
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) backend_failure("hmac final");
  return out;
}

namespace {
const std::uint8_t kOne[1] = {0x01};
const std::uint8_t kTwo[1] = {0x02};
const std::uint8_t kThree[1] = {0x03};
}  // namespace

Secret32 kdf1(ByteSpan ck, ByteSpan input) {
  Secret32 t0 = hmac_blake2s(ck, {input});
  // kdf1 returns HMAC(HMAC(ck, input), 0x01). kdf2 and kdf3 chain each later output from the
  // previous one: t2 = HMAC(t0, t1 || 0x02) and t3 = HMAC(t0, t2 || 0x03).
  return hmac_blake2s(t0.span(), {kOne});
}

std::array<Secret32, 2> kdf2(ByteSpan ck, ByteSpan input) {
  Secret32 t0 = hmac_blake2s(ck, {input});
  Secret32 t1 = hmac_blake2s(t0.span(), {kOne});
  Secret32 t2 = hmac_blake2s(t0.span(), {t1.span(), kTwo});
  return {t1, t2};
}

std::array<Secret32, 3> kdf3(ByteSpan ck, ByteSpan input) {
  Secret32 t0 = hmac_blake2s(ck, {input});
  Secret32 t1 = hmac_blake2s(t0.span(), {kOne});
  Secret32 t2 = hmac_blake2s(t0.span(), {t1.span(), kTwo});
  Secret32 t3 = hmac_blake2s(t0.span(), {t2.span(), kThree});
  return {t1, t2, t3};
}

// ---- X25519 ------------------------------------------------------------------
// On libsodium: one scalar multiplication per call. (Importing a raw private
// key into OpenSSL derives its public key first, doubling the cost of every
// Diffie-Hellman step of a handshake.)

Secret32 x25519_generate() {
  Secret32 k;
  fill_random(k.span());
  return k;
}

Key32 x25519_public(const Secret32& private_key) {
  Key32 pub{};
  // A nonzero return from libsodium aborts instead of yielding a public key.
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0) backend_failure("x25519 public");
  return pub;
}

std::optional<Secret32> x25519(const Secret32& private_key, ByteSpan peer_public) {
  // A peer key of any length other than 32, a false result from core::start_crypto, or a libsodium
  // refusal all give an empty result.
  if (peer_public.size() != 32) return std::nullopt;
  if (!core::start_crypto()) return std::nullopt;
  Secret32 out;
  // libsodium refuses an all-zero result (a low-order peer point).
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), peer_public.data()) != 0) return std::nullopt;
  return out;
}

// ---- TAI64N ------------------------------------------------------------------

Tai64n tai64n(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  Tai64n out{};
  // A fixed offset is added in unsigned arithmetic and the sum is written as 8 big-endian bytes.
  // The nanoseconds follow as 4 big-endian bytes, e.g. 0x01020304 gives out[8..11] = 01 02 03 04.
  std::uint64_t s = static_cast<std::uint64_t>(unix_seconds) + 0x4000000000000025ULL;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanoseconds >> (24 - 8 * i));
  return out;
}

}  // namespace qorv::quantum::crypto
