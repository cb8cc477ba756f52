// ChaCha20-Poly1305 per byte: the engine's seal and open (ChaChaPoly, the
// call every data message goes through) beside the figures of the two
// libraries that could carry it, each used as well as its interface allows:
//   - OpenSSL's bulk figure, one context updated again and again with no
//     per-message nonce or tag (what `openssl speed -evp chacha20-poly1305`
//     measures), and its best per-message use (the nonce set on a keyed
//     context, update, final, tag);
//   - libsodium's detached IETF construction, which keeps no context.
// Sizes: a keepalive-sized message, a full 1420-byte tunnel packet and a
// jumbo one. The open benchmarks copy the sealed message back before every
// open (in place, as the engine opens); the copy is the same for each.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qorv-core/crypto.hpp"
#include "quorvane-quantum/crypto/aead.hpp"

namespace {

namespace c = qorv::quantum::crypto;

// libsodium picks its fastest implementations when it starts; without the
// start the figures would be those of its portable code.
[[maybe_unused]] const bool crypto_started = [] {
  if (!qorv::core::start_crypto()) std::abort();
  return true;
}();

constexpr std::uint8_t kKey[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

void make_nonce(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  std::memcpy(nonce + 4, &counter, 8);  // little-endian host
}

std::size_t size_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void per_byte(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// ---- the engine ----------------------------------------------------------------

void BM_EngineSeal(benchmark::State& state) {
  const std::size_t n = size_of(state);
  c::ChaChaPoly aead{std::span<const std::uint8_t, 32>(kKey)};
  std::vector<std::uint8_t> buf(n + c::kAeadTagSize, 0x42);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    bool ok = aead.seal(counter++, {}, std::span(buf).first(n),
                        std::span<std::uint8_t, c::kAeadTagSize>(buf.data() + n, c::kAeadTagSize));
    benchmark::DoNotOptimize(ok);
  }
  per_byte(state);
}
BENCHMARK(BM_EngineSeal)->Arg(64)->Arg(1420)->Arg(9216);

void BM_EngineOpen(benchmark::State& state) {
  const std::size_t n = size_of(state);
  c::ChaChaPoly aead{std::span<const std::uint8_t, 32>(kKey)};
  std::vector<std::uint8_t> clear(n, 0x42), sealed(n + c::kAeadTagSize), work(n + c::kAeadTagSize);
  if (!aead.seal_to(7, {}, clear, sealed)) state.SkipWithError("seal failed");
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    bool ok = aead.open(7, {}, std::span(work).first(n),
                        std::span<const std::uint8_t, c::kAeadTagSize>(work.data() + n, c::kAeadTagSize));
    if (!ok) state.SkipWithError("open failed");
  }
  per_byte(state);
}
BENCHMARK(BM_EngineOpen)->Arg(64)->Arg(1420)->Arg(9216);

// A thread that serves both directions of a peer: a seal under the sending
// key, then an open under the receiving key, message after message.
void BM_EngineSealThenOpen(benchmark::State& state) {
  const std::size_t n = size_of(state);
  std::uint8_t other[32];
  for (int i = 0; i < 32; ++i) other[i] = static_cast<std::uint8_t>(kKey[i] ^ 0x5C);
  c::ChaChaPoly sending{std::span<const std::uint8_t, 32>(kKey)};
  c::ChaChaPoly receiving{std::span<const std::uint8_t, 32>(other)};
  std::vector<std::uint8_t> out(n + c::kAeadTagSize, 0x42), clear(n, 0x42), sealed(n + c::kAeadTagSize), work(n + c::kAeadTagSize);
  if (!receiving.seal_to(7, {}, clear, sealed)) state.SkipWithError("seal failed");
  std::uint64_t counter = 0;
  for (auto _ : state) {
    bool ok = sending.seal(counter++, {}, std::span(out).first(n),
                           std::span<std::uint8_t, c::kAeadTagSize>(out.data() + n, c::kAeadTagSize));
    std::memcpy(work.data(), sealed.data(), sealed.size());
    ok = ok && receiving.open(7, {}, std::span(work).first(n),
                              std::span<const std::uint8_t, c::kAeadTagSize>(work.data() + n, c::kAeadTagSize));
    if (!ok) state.SkipWithError("seal or open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_EngineSealThenOpen)->Arg(1420);

// ---- OpenSSL -------------------------------------------------------------------

struct EvpContext {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  explicit EvpContext(bool encrypt) {
    std::uint8_t nonce[12] = {};
    if (cipher == nullptr || ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, kKey, nonce, encrypt ? 1 : 0, nullptr) != 1)
      std::abort();
  }
  ~EvpContext() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

// The bulk figure: no nonce, no tag, one long message fed in pieces.
void BM_OpenSslBulk(benchmark::State& state) {
  const std::size_t n = size_of(state);
  EvpContext evp(true);
  std::vector<std::uint8_t> buf(n, 0x42);
  for (auto _ : state) {
    int len = 0;
    if (EVP_EncryptUpdate(evp.ctx, buf.data(), &len, buf.data(), static_cast<int>(n)) != 1)
      state.SkipWithError("update failed");
  }
  per_byte(state);
}
BENCHMARK(BM_OpenSslBulk)->Arg(64)->Arg(1420)->Arg(9216);

void BM_OpenSslSeal(benchmark::State& state) {
  const std::size_t n = size_of(state);
  EvpContext evp(true);
  std::vector<std::uint8_t> buf(n + c::kAeadTagSize, 0x42);
  std::uint64_t counter = 0;
  std::uint8_t nonce[12];
  for (auto _ : state) {
    make_nonce(counter++, nonce);
    int len = 0;
    if (EVP_EncryptInit_ex2(evp.ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(evp.ctx, buf.data(), &len, buf.data(), static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(evp.ctx, nullptr, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_GET_TAG, c::kAeadTagSize, buf.data() + n) != 1)
      state.SkipWithError("seal failed");
  }
  per_byte(state);
}
BENCHMARK(BM_OpenSslSeal)->Arg(64)->Arg(1420)->Arg(9216);

void BM_OpenSslOpen(benchmark::State& state) {
  const std::size_t n = size_of(state);
  std::vector<std::uint8_t> sealed(n + c::kAeadTagSize, 0x42), work(n + c::kAeadTagSize);
  std::uint8_t nonce[12];
  make_nonce(7, nonce);
  unsigned long long maclen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + n, &maclen, sealed.data(), n,
                                                     nullptr, 0, nullptr, nonce, kKey);
  EvpContext evp(false);
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    int len = 0;
    if (EVP_DecryptInit_ex2(evp.ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_DecryptUpdate(evp.ctx, work.data(), &len, work.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_SET_TAG, c::kAeadTagSize, work.data() + n) != 1 ||
        EVP_DecryptFinal_ex(evp.ctx, nullptr, &len) != 1)
      state.SkipWithError("open failed");
  }
  per_byte(state);
}
BENCHMARK(BM_OpenSslOpen)->Arg(64)->Arg(1420)->Arg(9216);

// ---- libsodium -----------------------------------------------------------------

void BM_SodiumSeal(benchmark::State& state) {
  const std::size_t n = size_of(state);
  std::vector<std::uint8_t> buf(n + c::kAeadTagSize, 0x42);
  std::uint64_t counter = 0;
  std::uint8_t nonce[12];
  for (auto _ : state) {
    make_nonce(counter++, nonce);
    unsigned long long maclen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + n, &maclen, buf.data(), n, nullptr, 0,
                                                       nullptr, nonce, kKey);
    benchmark::DoNotOptimize(buf.data());
  }
  per_byte(state);
}
BENCHMARK(BM_SodiumSeal)->Arg(64)->Arg(1420)->Arg(9216);

void BM_SodiumOpen(benchmark::State& state) {
  const std::size_t n = size_of(state);
  std::vector<std::uint8_t> sealed(n + c::kAeadTagSize, 0x42), work(n + c::kAeadTagSize);
  std::uint8_t nonce[12];
  make_nonce(7, nonce);
  unsigned long long maclen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + n, &maclen, sealed.data(), n,
                                                     nullptr, 0, nullptr, nonce, kKey);
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(work.data(), nullptr, work.data(), n, work.data() + n,
                                                           nullptr, 0, nonce, kKey) != 0)
      state.SkipWithError("open failed");
  }
  per_byte(state);
}
BENCHMARK(BM_SodiumOpen)->Arg(64)->Arg(1420)->Arg(9216);

// ---- the header mask -------------------------------------------------------------
// One HChaCha20 per message head: libsodium's one call each (the cookie
// reply's path), and the engine's batched form over a receive's or a
// batch's heads (8, 45 and 64 at a time), per head.

void BM_MaskOne(benchmark::State& state) {
  std::array<std::uint8_t, 32> head{};
  const std::span<const std::uint8_t, 32> key(kKey);
  for (auto _ : state) {
    auto block = c::hchacha20(key, std::span<const std::uint8_t, 16>(head.data() + 16, 16));
    head[0] ^= block[0];
    benchmark::DoNotOptimize(head);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MaskOne);

void BM_MaskMany(benchmark::State& state) {
  std::vector<std::array<std::uint8_t, 32>> heads(static_cast<std::size_t>(state.range(0)));
  const std::span<const std::uint8_t, 32> key(kKey);
  for (auto _ : state) {
    c::hchacha20_xor_first_rows(key, heads);
    benchmark::DoNotOptimize(heads.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskMany)->Arg(8)->Arg(45)->Arg(64);

}  // namespace
