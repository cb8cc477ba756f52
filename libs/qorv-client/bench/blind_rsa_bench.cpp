// Client-side cost of one blind signature: blind, finalize (which verifies)
// and a separate verify, for 2048- and 4096-bit keys. The signer's work is
// measured apart, as the backend's side.
#include <benchmark/benchmark.h>

#include "qorv-client/blind_rsa.hpp"
#include "qorv-client/hpke.hpp"

namespace {

using namespace qorv::client;

// Both keys are made once, on first use, outside any timed loop. Any width other than 2048 selects
// the 4096-bit key.
const blind_rsa::PrivateKey& key(unsigned bits) {
  static const blind_rsa::PrivateKey k2048 = *blind_rsa::PrivateKey::generate(2048);
  static const blind_rsa::PrivateKey k4096 = *blind_rsa::PrivateKey::generate(4096);
  return bits == 2048 ? k2048 : k4096;
}

const qorv::core::Bytes kMessage(98, 0x5a);

void BM_BlindFinalizeVerify(benchmark::State& state) {
  const auto& sk = key(static_cast<unsigned>(state.range(0)));
  const auto& pk = sk.public_key();
  // Each round blinds afresh, so the signer signs once per round, outside
  // the timing.
  for (auto _ : state) {
    // Only blind, finalize and verify are timed. The signer's blind_sign runs with timing paused.
    auto b = blind_rsa::blind(pk, kMessage);
    state.PauseTiming();
    auto blind_sig = sk.blind_sign(b->blinded_message);
    state.ResumeTiming();
    // finalize consumes the blinding state, so every round needs the fresh blind made at its top.
    auto sig = blind_rsa::finalize(pk, kMessage, *blind_sig, std::move(b->state));
    auto ok = blind_rsa::verify(pk, kMessage, *sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BlindFinalizeVerify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_Blind(benchmark::State& state) {
  const auto& pk = key(static_cast<unsigned>(state.range(0))).public_key();
  for (auto _ : state) {
    auto b = blind_rsa::blind(pk, kMessage);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_Blind)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Blinding and signing are both paused, so only the unblinding and its built-in verification are
// timed.
void BM_Finalize(benchmark::State& state) {
  const auto& sk = key(static_cast<unsigned>(state.range(0)));
  const auto& pk = sk.public_key();
  for (auto _ : state) {
    state.PauseTiming();
    auto b = blind_rsa::blind(pk, kMessage);
    auto blind_sig = sk.blind_sign(b->blinded_message);
    state.ResumeTiming();
    auto sig = blind_rsa::finalize(pk, kMessage, *blind_sig, std::move(b->state));
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Finalize)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  const auto& sk = key(static_cast<unsigned>(state.range(0)));
  const auto& pk = sk.public_key();
  // One signature is made before the loop, and each round verifies that same signature.
  auto b = blind_rsa::blind(pk, kMessage);
  auto sig = blind_rsa::finalize(pk, kMessage, *sk.blind_sign(b->blinded_message), std::move(b->state));
  for (auto _ : state) {
    auto ok = blind_rsa::verify(pk, kMessage, *sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Verify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The signer's side: the same blinded message is signed again every round.
void BM_BlindSign(benchmark::State& state) {
  const auto& sk = key(static_cast<unsigned>(state.range(0)));
  auto b = blind_rsa::blind(sk.public_key(), kMessage);
  for (auto _ : state) {
    auto s = sk.blind_sign(b->blinded_message);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BlindSign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// One ECH seal: encapsulation, key schedule and a 512-byte inner hello.
void BM_HpkeSeal(benchmark::State& state) {
  const qorv::core::Bytes receiver{0x39, 0x48, 0xcf, 0xe0, 0xad, 0x1d, 0xdb, 0x69, 0x5d, 0x78, 0x0e,
                                   0x59, 0x07, 0x71, 0x95, 0xda, 0x6c, 0x56, 0x50, 0x6b, 0x02, 0x73,
                                   0x29, 0x79, 0x4a, 0xb0, 0x2b, 0xca, 0x80, 0x81, 0x5c, 0x4d};
  const qorv::core::Bytes hello(512, 1);
  // An argument of 1 selects the AES-128-GCM sender, and any other value, here 3, selects
  // ChaCha20-Poly1305.
  const auto& sender = state.range(0) == 1 ? hpke::aes128_gcm_sender() : hpke::chacha20_poly1305_sender();
  for (auto _ : state) {
    // The receiver key and hello are fixed, so each round times only the seal.
    auto out = sender.seal({}, {}, hello, receiver);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HpkeSeal)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
