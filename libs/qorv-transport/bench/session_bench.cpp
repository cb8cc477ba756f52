// TLS client sessions over loopback: full handshakes with one HTTP/1.1
// request each per second (OpenSSL, and NSS with Encrypted Client Hello
// against the BoringSSL test server), and the heap held per open OpenSSL
// session (counted through a replaced operator new and OpenSSL's allocator
// hooks).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <filesystem>
#include <thread>

#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/ech.hpp"
#include "qorv-transport/http.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/tls.hpp"
#include "support/tls_server.hpp"

namespace {

// The net size of counted blocks still allocated. It is atomic because the replaced operator new
// serves every thread.
std::atomic<long long> g_live{0};
// Per thread: only blocks allocated while this thread's flag is set are counted.
thread_local bool g_count = false;

// A prefix in front of each block. `pad` makes it two words, so the returned pointer keeps 16-byte
// alignment on 64-bit targets.
struct Header {
  std::size_t size;
  std::size_t pad;
};

void* counted_malloc(std::size_t n) {
  auto* h = static_cast<Header*>(std::malloc(n + sizeof(Header)));
  if (!h) return nullptr;
  // An uncounted block records 0, so its free subtracts nothing, even if counting has been
  // switched on since.
  h->size = g_count ? n : 0;
  g_live += static_cast<long long>(h->size);
  return h + 1;
}
void counted_free(void* p) {
  if (!p) return;
  // Steps back from the pointer the caller got to the prefix that malloc returned.
  auto* h = static_cast<Header*>(p) - 1;
  g_live -= static_cast<long long>(h->size);
  std::free(h);
}
void* ossl_malloc(std::size_t n, const char*, int) { return counted_malloc(n); }
void ossl_free(void* p, const char*, int) { counted_free(p); }
void* ossl_realloc(void* p, std::size_t n, const char*, int) {
  if (!p) return counted_malloc(n);
  auto* h = static_cast<Header*>(p) - 1;
  // The block is reallocated as a new counted block plus a copy and a free, so that the new block
  // gets its own prefix and is counted under the current flag.
  void* q = counted_malloc(n);
  if (q) std::memcpy(q, p, std::min(n, h->size ? h->size : n));
  counted_free(p);
  return q;
}
// Installed during static initialisation, before OpenSSL allocates. OpenSSL refuses the hooks once
// it has allocated anything, so g_hooks records whether OpenSSL's allocations are counted.
const bool g_hooks = CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free) == 1;

}  // namespace

// GCC sees malloc/free under a replaced operator new/delete pair and warns;
// both sides go through the counted functions above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Routes every C++ allocation through the counter and, as the standard requires, throws on
  // failure instead of returning null.
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { counted_free(p); }
// The sized delete ignores its size, because the prefix already holds the counted amount.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }

namespace qorv::transport {
namespace {

using namespace std::chrono_literals;

// A loopback TLS server with a certificate for api.test.example, offering http/1.1. It answers
// each request head on a connection with a fixed 200 "ok", until the head read comes back empty.
// `ctx` trusts the test CA.
struct Fixture {
  test::TestPki pki;
  test::TlsTestServer server{{pki.issue({"api.test.example"}), {"http/1.1"}}, [](ByteStream& conn, const test::AcceptedTls&) {
                               for (;;) {
                                 if (test::read_http_head(conn).empty()) return;
                                 test::write_text(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                               }
                             }};
  std::shared_ptr<const TlsContext> ctx = *TlsContext::create(test::trust(pki.ca_pem(), {"http/1.1"}));
  ServerName name = *ServerName::parse("api.test.example");
  HttpRequest request = test::get_request("/v1/ping");

  // Opens a new TCP connection and runs a full TLS handshake, each with a 5 s deadline. It returns
  // null when the TLS handshake fails.
  std::unique_ptr<TlsClientSession> open() {
    auto tcp = connect_tcp(*core::SocketAddress::from_ip("127.0.0.1", server.port()), {}, deadline_after(5s));
    auto tls = open_tls(std::move(*tcp), ctx, name, deadline_after(5s));
    return tls ? std::move(*tls) : nullptr;
  }
};

// Each iteration makes a new connection, a full handshake and one request. The session is
// destroyed at the end of the iteration.
void BM_HandshakeAndRequest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto tls = f.open();
    if (!tls || !http_exchange(*tls, f.request, {}, deadline_after(5s))) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  // Iterations are reported as items, so the benchmark reports handshakes with a request per
  // second.
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because most of the time is spent waiting on the server over loopback.
BENCHMARK(BM_HandshakeAndRequest)->UseRealTime();

void BM_EchHandshakeAndRequest(benchmark::State& state) {
#ifdef QORV_ECH_SERVER
  testkit::TempDir dir;
  // The external ECH server writes its port, certificate and ECH configuration list into `dir`. It
  // is polled for the port file up to 1000 × 10 ms = 10 s.
  testkit::Process server({QORV_ECH_SERVER, "--dir", dir.path(), "--alpn", "http/1.1"});
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
  if (!std::filesystem::exists(dir / "port")) {
    state.SkipWithError("the ECH server did not start");
    return;
  }
  auto port = static_cast<std::uint16_t>(std::stoi(testkit::read_file(dir / "port")));
  TlsClientConfig config;
  config.alpn = {"http/1.1"};
  // The server is verified by the SPKI pin of the certificate it wrote, not by a CA.
  config.pins = {*spki_pin_of_certificate(testkit::read_file(dir / "cert.pem"))};
  auto ctx = EchTlsContext::create(config, *ech_config_from_base64(testkit::read_file(dir / "ech.b64")));
  auto name = *ServerName::parse("api.test.example");
  auto request = test::get_request("/v1/ping");
  for (auto _ : state) {
    auto tcp = connect_tcp(*core::SocketAddress::from_ip("127.0.0.1", port), {}, deadline_after(5s));
    if (!tcp) {
      state.SkipWithError("connect failed");
      break;
    }
    auto tls = open_tls_ech(std::move(*tcp), *ctx, name, deadline_after(5s));
    if (!tls || !(*tls)->ech_accepted() || !http_exchange(**tls, request, {}, deadline_after(5s))) {
      state.SkipWithError("ECH exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
#else
  state.SkipWithError("qorv-ech-test-server was not built");
#endif
}
BENCHMARK(BM_EchHandshakeAndRequest)->UseRealTime();

void BM_MemoryPerOpenSession(benchmark::State& state) {
  Fixture f;
  const int sessions = 64;
  long long per_session = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<TlsClientSession>> open;
    // Counting is turned on only for this thread. A session's blocks are counted when allocated
    // and subtracted when the vector frees them at the end of the iteration, whether counting is
    // on or off.
    g_count = true;
    long long before = g_live.load();
    for (int i = 0; i < sessions; ++i) {
      open.push_back(f.open());
      if (!open.back() || !http_exchange(*open.back(), f.request, {}, deadline_after(5s))) {
        // Counting is turned off before returning, so later allocations on this thread are not
        // counted.
        g_count = false;
        state.SkipWithError("exchange failed");
        return;
      }
    }
    // The growth since `before` covers everything allocated on this thread for the 64 open
    // sessions and their exchanges: a growth of 640000 gives 10000.
    per_session = (g_live.load() - before) / sessions;
    g_count = false;
  }
  // Only the last iteration's average is reported.
  state.counters["bytes_per_session"] = static_cast<double>(per_session);
  state.counters["openssl_hooks"] = g_hooks ? 1 : 0;
}
BENCHMARK(BM_MemoryPerOpenSession)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace qorv::transport
