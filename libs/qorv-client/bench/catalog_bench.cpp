// Reading and verifying a signed catalogue of 1 MiB and 10 MiB: time per
// document and the peak of heap memory in use while one is read.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "qorv-client/signed_document.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"

namespace {

// g_in_use is the bytes now live through the replaced operators. g_peak is the highest value seen
// since a benchmark last reset it.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  // fetch_add returns the old total, so adding n gives the new one.
  std::size_t now = g_in_use.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed compare_exchange_weak reloads peak. The loop ends once the stored peak is at least
  // now.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Counts heap bytes in use: each block carries its size in a header. The
// replacement pair is malloc/free underneath, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // The 16 extra bytes hold the requested size and keep the returned pointer at malloc's 16-byte
  // offset. For example, new of 100 bytes mallocs 116.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size is read back from the header 16 bytes before p and taken off the live count. A null
  // pointer returns before any of this.
  char* base = static_cast<char*>(p) - 16;
  g_in_use.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
// The sized form ignores its argument and trusts the header.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qorv::client;

// A catalogue of about `target` bytes in the backend's shape: mostly
// locations, with relays, fronts, markets, epochs and report keys.
std::string make_catalog(std::size_t target) {
  std::string s = R"({"generated_at":1765670400,"expires_at":1765756800,"locations":[)";
  std::size_t i = 0;
  // Locations fill to 80% of the target, relays to 90% and fronts to the full target. Each loop
  // may overshoot by one entry: for 1 MiB, locations run until the text reaches 838860 bytes.
  while (s.size() < target * 8 / 10) {
    if (i) s += ",";
    auto n = std::to_string(i);
    s += R"({"id":"loc-)" + n + R"(","city":"City )" + n + R"(","city_code":"c)" + n +
         R"(","country":"DE","country_name":"Germany","continent":"EU","continent_name":"Europe","status":"live",)"
         R"("max_hops":3,"load":0.42,"load_detail":{"cpu":0.3,"net":0.5,"fill":0.2},"priority":)" + n +
         R"(,"tags":["p2p","streaming"],"transports":["udp","tcp","cdn"],"lat":50.11,"lon":8.68})";
    ++i;
  }
  s += R"(],"relays":[)";
  for (std::size_t r = 0; s.size() < target * 9 / 10; ++r) {
    if (r) s += ",";
    auto n = std::to_string(r);
    s += R"({"id":"r)" + n + R"(","hostname":"relay)" + n +
         R"(.example.net","port":443,"ip4":"192.0.2.1","protocol":"https-connect","status":"live",)"
         R"("tls_spki_pin":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
  }
  s += R"(],"fronts":[)";
  for (std::size_t f = 0; s.size() < target; ++f) {
    if (f) s += ",";
    auto n = std::to_string(f);
    s += R"({"id":"f)" + n + R"(","api":"a)" + n + R"(.front-a.invalid","sess":"s)" + n +
         R"(.front-a.invalid","report":"r.front-a.invalid","addrs":{"a.front-a.invalid":["198.51.100.1"]}})";
  }
  // The trailing sections are the same, small and fixed, whatever the target size.
  s += R"(],"markets":{"default":{"padding":"24-96"},"IR":{"hops":2,"pq_psk":true}},)"
       R"("epochs":[{"id":"e1","spki":"AAAA","started_at":1,"expires_at":2}],)"
       R"("report_keys":[{"id":"k1","spki":"AAAA","started_at":1,"expires_at":2}],"ech":null})";
  return s;
}

struct Signed {
  std::string doc, sig, spki;
};

Signed make_signed(std::size_t size) {
  // A fresh random seed gives a new Ed25519 key on each call, and the signature is wrapped as a
  // {"sig":...} JSON object.
  if (!qorv::core::start_crypto()) std::abort();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  auto key = keypair_from_secret(seed);
  Signed out;
  out.doc = make_catalog(size);
  auto sig = ed25519_sign_bytes(key, qorv::core::as_bytes(out.doc));
  out.sig = R"({"sig":")" + qorv::core::base64_encode(sig) + "\"}";
  out.spki = ed25519_spki_base64(key.public_key());
  return out;
}

void BM_VerifyAndReadCatalog(benchmark::State& state) {
  // The argument is in MiB: 1 << 20 gives 1048576 bytes.
  const Signed s = make_signed(static_cast<std::size_t>(state.range(0)) << 20);
  const std::string_view keys[] = {s.spki};
  std::size_t peak = 0, locations = 0;
  for (auto _ : state) {
    std::size_t base = g_in_use.load();
    // The peak is reset to the current live count before each read. g_peak minus base is then the
    // extra heap that this one read used, and the largest value over all rounds is reported.
    g_peak.store(base);
    auto c = verify_and_decode_catalog(s.doc, s.sig, keys);
    // A failed verification is reported as an error and counts zero locations.
    if (!c) state.SkipWithError("catalogue did not verify");
    locations = c ? c->locations.size() : 0;
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.doc.size()));
  // These counters come from the last document and the largest peak, not per-round averages.
  state.counters["doc_MiB"] = static_cast<double>(s.doc.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["locations"] = static_cast<double>(locations);
}

void BM_VerifyOnly(benchmark::State& state) {
  // The same kind of document is checked for its signature alone, without decoding, to separate
  // that cost from reading.
  const Signed s = make_signed(static_cast<std::size_t>(state.range(0)) << 20);
  const std::string_view keys[] = {s.spki};
  for (auto _ : state) benchmark::DoNotOptimize(verify_signed_document(s.doc, s.sig, keys));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.doc.size()));
}

}  // namespace

// Arguments are document sizes in MiB.
BENCHMARK(BM_VerifyAndReadCatalog)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyOnly)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
