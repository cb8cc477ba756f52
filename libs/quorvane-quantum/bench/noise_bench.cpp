// Tunnel crypto throughput: transport sessions, handshake messages per second
// on one core, and ML-KEM-1024 (the AEAD alone: aead_bench.cpp).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qorv-core/crypto.hpp"
#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/ml_kem.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/cookie.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace {

using namespace qorv::quantum;
namespace c = qorv::quantum::crypto;

// Handshakes derive keys through calls that need libsodium started (opening a
// device starts it); without the start the figures would be those of its
// slowest implementation.
[[maybe_unused]] const bool crypto_started = [] {
  // Abort rather than go on, because x25519_public and hchacha20 need a successful start and every
  // benchmark below calls into them.
  if (!qorv::core::start_crypto()) std::abort();
  return true;
}();

// Each iteration seals one payload on tx, parses the sealed message back, and opens it on rx, so
// the figure covers both directions plus parsing. The two sessions get their indices and keys in
// swapped order, so rx opens what tx sealed.
void BM_SessionSealOpen(benchmark::State& state) {
  std::size_t n = static_cast<std::size_t>(state.range(0));
  c::Secret32 k1 = c::x25519_generate(), k2 = c::x25519_generate();
  TransportSession tx(1, 2, k2, k1, PskTag::Static, Instant(0), 1);
  TransportSession rx(2, 1, k1, k2, PskTag::Static, Instant(0), 1);
  std::vector<std::uint8_t> payload(n, 0x42), out(n + 32);
  for (auto _ : state) {
    auto msg = tx.seal(payload, out);
    // Parsing is inside the timed loop, so its cost is part of every size's figure.
    auto parsed = parse_message(*msg, Strictness::BaseOnly);
    auto plain = rx.open(std::get<DataView>(parsed->msg));
    if (!plain) state.SkipWithError("open failed");
  }
  // Only payload bytes are counted: at Arg 1420 and 1000 iterations this reports 1,420,000 bytes,
  // with no message overhead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// A small message, a tunnel-sized one and a jumbo one.
BENCHMARK(BM_SessionSealOpen)->Arg(64)->Arg(1420)->Arg(9216);

// Two tunnels that know each other's public key and share one ManualClock, so advancing it once
// moves time for both sides.
struct Peers {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  c::Secret32 ka = c::x25519_generate(), kb = c::x25519_generate();
  std::unique_ptr<PeerTunnel> a, b;
  Peers() {
    PeerTunnelConfig ca, cb;
    ca.own_private = ka;
    ca.peer_public = c::x25519_public(kb);
    ca.local_index = 0x100;
    ca.clock = clock;
    cb.own_private = kb;
    cb.peer_public = c::x25519_public(ka);
    cb.local_index = 0x200;
    cb.clock = clock;
    a = std::make_unique<PeerTunnel>(ca);
    b = std::make_unique<PeerTunnel>(cb);
  }
};

// Only the initiator's write is timed. The clock never moves here, so every initiation is written
// at the same clock time.
void BM_HandshakeWriteInitiation(benchmark::State& state) {
  Peers p;
  std::vector<std::uint8_t> buf(256);
  for (auto _ : state) benchmark::DoNotOptimize(p.a->handshake().write_initiation(buf, true));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HandshakeWriteInitiation);

// Responder: mac1 check, initiation consumed and the response written.
void BM_HandshakeConsumeInitiation(benchmark::State& state) {
  Peers p;
  // The limiter is built over b's public key and shares the peers' clock.
  RateLimiter limiter(c::x25519_public(p.kb), 1u << 30, p.clock);
  std::vector<std::uint8_t> buf(256), in(256), out(256);
  for (auto _ : state) {
    // Advancing the clock and writing the initiation are kept out of the timing, so only parsing,
    // the limiter check and b's response are measured.
    state.PauseTiming();
    p.clock->advance(std::chrono::microseconds(1));
    auto m = p.a->handshake().write_initiation(buf, true);
    in.assign(m->begin(), m->end());
    state.ResumeTiming();
    auto parsed = parse_message(in, Strictness::BaseOnly);
    auto pass = limiter.verify_handshake(*parsed, std::nullopt, out, false);
    auto r = p.b->receiving().receive_message(*parsed, false, out);
    // The limiter result and b's result are checked together. The loop goes on either way, with
    // the error recorded.
    if (pass.is_err() || r.kind != TunnResult::Kind::WriteToNetwork) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HandshakeConsumeInitiation);

// A whole handshake: initiation, response and the confirming keepalive.
void BM_HandshakeComplete(benchmark::State& state) {
  Peers p;
  std::vector<std::uint8_t> b1(256), in(256), out(256), in2(256), out2(256), in3(256), out3(256);
  for (auto _ : state) {
    // Unlike the responder benchmark, everything here is timed, including the clock step and every
    // copy between the two sides.
    p.clock->advance(std::chrono::microseconds(1));
    auto m = p.a->handshake().write_initiation(b1, true);
    in.assign(m->begin(), m->end());
    // Message flow: a's initiation goes to b, b's response goes back to a, and a's reply goes to
    // b. Each is parsed from its own buffer.
    auto r = p.b->receiving().receive_message(*parse_message(in, Strictness::BaseOnly), false, out);
    in2.assign(r.data.begin(), r.data.end());
    auto k = p.a->receiving().receive_message(*parse_message(in2, Strictness::BaseOnly), false, out2);
    in3.assign(k.data.begin(), k.data.end());
    auto d = p.b->receiving().receive_message(*parse_message(in3, Strictness::BaseOnly), false, out3);
    // Only b's handling of the last message is checked. Failures in earlier steps surface there or
    // through the dereferences above.
    if (d.is_err()) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HandshakeComplete);

void BM_MlKemKeygen(benchmark::State& state) {
  std::array<std::uint8_t, 64> seed{};
  // The seed is drawn once, so every iteration derives the same key pair from it.
  c::fill_random(seed);
  for (auto _ : state) benchmark::DoNotOptimize(c::mlkem1024::keygen(seed));
}
BENCHMARK(BM_MlKemKeygen);

void BM_MlKemEncaps(benchmark::State& state) {
  std::array<std::uint8_t, 64> seed{};
  std::array<std::uint8_t, 32> m{};
  c::fill_random(seed);
  c::fill_random(m);
  auto kp = c::mlkem1024::keygen(seed);
  // Encapsulation repeats with one key and one message, so each call does identical work,
  // including the encapsulation-key check.
  for (auto _ : state) benchmark::DoNotOptimize(c::mlkem1024::encapsulate(kp->encapsulation_key, m));
}
BENCHMARK(BM_MlKemEncaps);

void BM_MlKemDecaps(benchmark::State& state) {
  std::array<std::uint8_t, 64> seed{};
  std::array<std::uint8_t, 32> m{};
  c::fill_random(seed);
  c::fill_random(m);
  auto kp = c::mlkem1024::keygen(seed);
  auto enc = c::mlkem1024::encapsulate(kp->encapsulation_key, m);
  // The ciphertext comes from the matching key, so each call takes the accepting outcome of the
  // re-encryption compare.
  for (auto _ : state)
    benchmark::DoNotOptimize(c::mlkem1024::decapsulate(kp->decapsulation_key.span(), enc->ciphertext));
}
BENCHMARK(BM_MlKemDecaps);

}  // namespace
