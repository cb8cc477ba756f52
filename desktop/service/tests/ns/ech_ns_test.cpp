// The control-plane exchange offering Encrypted Client Hello through the
// transport layer's NSS sessions, against an independent ECH server
// (qorv-ech-test-server, BoringSSL) in the test's namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "access/access_stack.hpp"
#include "access/catalog_fetch.hpp"
#include "access/exchange.hpp"
#include "access/ladder.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/ech.hpp"
#include "support/tls_server.hpp"
#include "../support/catalog_signer.hpp"

namespace qorv::service::access {
namespace {

using namespace std::chrono_literals;

// Tests the control-plane exchange under Encrypted Client Hello against a separately built ECH
// server, and checks the status line the server writes into its response body. EchFixture::start
// launches the server and waits for its port file. It reads the server's key, or another server's
// when this one offers none. It points every resolver lookup at loopback and gives the ladder a
// catalogue carrying that key. EchFixture::request depends on that transport and ladder, so start
// comes first. Every test is skipped when the server binary was not built.
const std::string kEchApi(build_config::backend_host_api);

struct EchFixture {
  // Starts the server (`extra` arguments after its identity) and points the
  // ladder's catalogue at `catalog_ech` (the server's current or stale key).
  void start(const std::vector<std::string>& extra, bool use_stale) {
#ifdef QORV_ECH_SERVER
    // The certificate names the API host, the catalogue host and the outer public name, so one
    // server can answer under whichever name a hello carries.
    auto id = pki.issue({kEchApi, std::string(build_config::backend_host_catalog), "public.test.example"});
    testkit::write_file(dir / "key.pem", id.key_pem, 0600);
    testkit::write_file(dir / "cert.pem", id.cert_pem);
    std::vector<std::string> argv{QORV_ECH_SERVER,          "--dir", dir.path(), "--cert", dir / "cert.pem",
                                  "--key",                  dir / "key.pem", "--public-name",
                                  "public.test.example",    "--alpn", "http/1.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server = testkit::Process(argv);
    // Polls up to 1000 times at 10 ms, about ten seconds, for the server to write its port; the
    // assertion after it prints the server's output if it never does.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(dir / "port")) << server.output();
    port = static_cast<std::uint16_t>(std::stoi(testkit::read_file(dir / "port")));
    if (std::filesystem::exists(dir / "ech.b64")) {
      current = testkit::read_file(dir / "ech.b64");
    } else {
      // A server that offers no ECH: the catalogue carries another server's key.
      testkit::TempDir other;
      // This second server is started only for its key file: its port file is the sign it has
      // finished starting, and then its ech.b64 is read.
      testkit::Process minter({QORV_ECH_SERVER, "--dir", other.path(), "--name", "other.test.example"});
      for (int i = 0; i < 1000 && !std::filesystem::exists(other / "port"); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(std::filesystem::exists(other / "ech.b64")) << minter.output();
      current = testkit::read_file(other / "ech.b64");
    }
    // Read only for the stale test, whose server is started with --stale.
    if (use_stale) stale = testkit::read_file(dir / "stale.b64");
#else
    (void)extra;
    (void)use_stale;
#endif
    // These lines also run without the server, with port left at 0; the client trusts only the
    // test CA and offers http/1.1, as the server's --alpn does.
    auto tls = transport::TlsContext::create(transport::test::trust(pki.ca_pem(), {"http/1.1"}));
    ASSERT_TRUE(tls);
    transport.direct.tls = *tls;
    transport.direct.port = port;
    workers.own = [](const std::string&, std::uint16_t p) {
      return std::vector<core::SocketAddress>{*core::SocketAddress::from_ip("127.0.0.1", p)};
    };
    workers.platform = workers.own;
    workers.remembered = [](const std::string&) { return std::vector<core::SocketAddress>{}; };
    transport.direct.workers = &workers;
    transport.ech = &ech_sessions();

    client::Catalog cat;
    const auto now = core::Clock::system().unix_seconds();
    // The catalogue counts as current: generated a minute ago, expiring in an hour.
    cat.generated_at = now - 60;
    cat.expires_at = now + 3600;
    cat.markets["default"] = client::Market{};
    // In the stale test the first hello carries stale.b64 rather than the server's current key.
    cat.ech = use_stale ? stale : current;
    ladder.recount(cat);
  }

  ExchangeOutcome request(CpKind kind) {
    // The callback captures this, so the fixture must outlive the attempt; each exchange goes
    // through ladder_exchange on the fixture's transport.
    EchAttempt attempt{ladder, ech_sessions(), transport::test::trust(pki.ca_pem(), {"http/1.1"}),
                       core::Clock::system(),
                       [this](const AccessRoute& route, const std::string& host, const CpRequest& request,
                              transport::Deadline deadline, const EchTls::Context* ech,
                              std::chrono::milliseconds limit) {
                         return ladder_exchange(transport, route, host, request, deadline, ech, limit);
                       }};
    // One attempt on the direct route, with 20 seconds for the whole exchange.
    return request_with_ech(attempt, DirectRoute{}, CpRequest(kind), transport::Deadline::clock::now() + 20s);
  }

  transport::test::TestPki pki;
  testkit::TempDir dir;
  testkit::Process server;
  std::uint16_t port = 0;
  std::string current, stale;
  ResolverWorkers workers;
  LadderTransport transport;
  AccessLadder ladder;
};

// The macro expands where it is used, so kHaveEchServer, defined below, is in scope by then.
#define REQUIRE_ECH_SERVER()                                    \
  do {                                                          \
    if (!kHaveEchServer) QORV_SKIP() << "qorv-ech-test-server was not built"; \
  } while (0)

#ifdef QORV_ECH_SERVER
constexpr bool kHaveEchServer = true;
#else
constexpr bool kHaveEchServer = false;
#endif

TEST(EchExchange, TheCatalogueKeyCarriesTheRequestUnderEch) {
  REQUIRE_ECH_SERVER();
  EchFixture f;
  f.start({}, false);
  auto out = f.request(CpKind::me);
  ASSERT_TRUE(out.answer) << (out.error ? out.error->message() : "no answer");
  EXPECT_EQ(out.answer->status, 200);
  // The server saw the real name only inside the encrypted hello.
  EXPECT_TRUE(out.answer->body.starts_with("ech=1 sni=" + kEchApi)) << out.answer->body;
}

TEST(EchExchange, AStaleKeyIsReplacedByTheServersRetryConfigurations) {
  REQUIRE_ECH_SERVER();
  EchFixture f;
  // The server starts with --stale while the catalogue holds stale.b64, so the answer must come
  // after the server's retry configurations replace that key.
  f.start({"--stale"}, true);
  auto out = f.request(CpKind::me);
  ASSERT_TRUE(out.answer) << (out.error ? out.error->message() : "no answer");
  EXPECT_TRUE(out.answer->body.starts_with("ech=1 ")) << out.answer->body;

  // The retry list is remembered for the host and offered first next time.
  const auto now = core::Clock::system().unix_seconds();
  auto remembered = f.ladder.with_ech_memory(
      [&](transport::HostCache& cache, const client::Catalog*) { return cache.lookup(kEchApi, now); });
  ASSERT_TRUE(remembered);
  // Only the parsed entries are compared: the remembered retry list must carry the key the server
  // wrote to ech.b64.
  EXPECT_EQ(transport::ech_config_from_bytes(*remembered)->entry,
            transport::ech_config_from_base64(f.current)->entry);
  // A second request, which now offers the remembered key first, must still be answered under ECH.
  auto again = f.request(CpKind::me);
  ASSERT_TRUE(again.answer);
  EXPECT_TRUE(again.answer->body.starts_with("ech=1 ")) << again.answer->body;
}

TEST(EchExchange, AServerWithoutEchIsReachedPlain) {
  REQUIRE_ECH_SERVER();
  EchFixture f;
  // With --no-ech the server writes no ech.b64, so start falls back to the minter's key.
  f.start({"--no-ech"}, false);
  // The server publishes no key: the catalogue offers one of another server.
  auto out = f.request(CpKind::me);
  ASSERT_TRUE(out.answer) << (out.error ? out.error->message() : "no answer");
  EXPECT_TRUE(out.answer->body.starts_with("ech=0 ")) << out.answer->body;
}

// On a front rung the catalogue is not asked of the front: it comes from
// the catalogue host itself under ECH, document then signature, while the
// mirror is out of reach.
TEST(EchExchange, OnAFrontRungTheCatalogueComesOverEch) {
  REQUIRE_ECH_SERVER();
  testing::CatalogSigner signer;
  EchFixture f;
  const auto now = core::Clock::system().unix_seconds();
  // A catalogue document valid for an hour with one live location, served by the ECH server from
  // its --files directory under v3.
  const std::string doc = R"({"generated_at":)" + std::to_string(now - 60) + R"(,"expires_at":)" +
                          std::to_string(now + 3600) + R"(,"locations":[{"id":"de-fra","status":"live"}]})";
  testkit::TempDir files;
  ASSERT_EQ(::mkdir((files / "v3").c_str(), 0755), 0);
  testkit::write_file(files / "v3/catalog.json", doc);
  // The signature is the signer's, so it verifies only against the signer's key passed as the sole
  // trusted key below.
  testkit::write_file(files / "v3/catalog.json.sig", signer.sig_doc(doc));
  f.start({"--files", files.path()}, false);

  testkit::TempDir state;
  AccessOptions options;
  options.state_dir = state.path();
  options.transport = f.transport;
  auto stack = std::move(*AccessStack::build(std::move(options)));
  client::Catalog cat;
  cat.generated_at = now - 60;
  cat.expires_at = now + 3600;
  cat.markets["default"] = client::Market{};
  // The front's names end in .invalid.
  cat.fronts.push_back(client::Front{"f1", "a.front-a.invalid", "s.front-a.invalid", {}, {}, {}});
  cat.ech = f.current;
  stack->ladder().recount(cat);
  ExchangeOutcome failed;
  failed.kind = FailureKind::connect_timeout;
  // A connect time-out at the current generation moves the ladder off the direct rung; the
  // assertion after it checks a front route is now current.
  stack->ladder().rotate(failed, stack->ladder().standing().generation);
  ASSERT_TRUE(std::holds_alternative<FrontRoute>(stack->ladder().current_route().route));

  std::atomic<int> asked{0};
  // The mirror's resolvers return no addresses, so the mirror can never be reached.
  ResolverWorkers nowhere{[](const std::string&, std::uint16_t) { return std::vector<core::SocketAddress>{}; },
                          [](const std::string&, std::uint16_t) { return std::vector<core::SocketAddress>{}; },
                          {}, 50ms, 10ms};
  CatalogSources sources;
  // Counts each call and always fails, so the final expectation catches any fetch routed through
  // the front.
  sources.primary = [&](const CpRequest&, transport::Deadline) -> std::expected<CpAnswer, proto::ReasonCode> {
    ++asked;
    return std::unexpected(proto::ReasonCode::CpUnreachable);
  };
  sources.stack = stack.get();
  sources.mirror.tls = f.transport.direct.tls;
  sources.mirror.workers = &nowhere;
  sources.mirror_host = "mirror.test.invalid";
  const std::string_view key = signer.spki;
  // No earlier catalogue is passed, and the fetch has a 20-second deadline.
  auto fetched = fetch_catalog_now(sources, std::nullopt, now, transport::Clock::now() + 20s,
                                   client::TrustedKeys(&key, 1));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->document, doc);
  EXPECT_EQ(fetched->catalog.locations.at(0).id, "de-fra");
  EXPECT_EQ(asked.load(), 0) << "nothing went through the front";
}

}  // namespace
}  // namespace qorv::service::access
