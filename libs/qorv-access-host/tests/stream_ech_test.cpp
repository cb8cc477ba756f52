// A stream thread's race of an ECH attempt against a plain one, against the
// BoringSSL test server on loopback, whose --delays hold chosen connections
// before their handshakes: a refusal with the server's newer configurations
// that comes after the plain attempt started still gets its one more ECH
// attempt. (The path that swallows ECH silently is resolver_ns_test's.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "qorv-core/build_config.hpp"
#include "qorv-access-host/engine.hpp"
#include "qorv-access-host/streams.hpp"
#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/ech.hpp"
#include "support/tls_server.hpp"

namespace qorv::accesshost {
namespace {

using namespace std::chrono_literals;
using namespace access;

const std::string kStreamEchApi(build_config::backend_host_api);

#ifdef QORV_ECH_SERVER
constexpr bool kStreamEchHaveServer = true;
#else
constexpr bool kStreamEchHaveServer = false;
#endif

// Opens the stream it is given on a route list question and keeps the stream's events.
class OneStreamCore final : public EngineCore {
 public:
  explicit OneStreamCore(OpenStreamAction open) : open_(std::move(open)) {}
  void handle(EngineCommand command, std::int64_t) override {
    if (std::holds_alternative<RouteListCommand>(command)) effects_.push_back(open_);
    if (auto* s = std::get_if<StreamCommand>(&command)) {
      std::lock_guard l(mu_);
      events_.push_back(std::move(s->event));
      cv_.notify_all();
    }
  }
  std::optional<EngineEffect> next_effect() override {
    if (effects_.empty()) return std::nullopt;
    auto e = std::move(effects_.front());
    effects_.pop_front();
    return e;
  }
  std::optional<std::int64_t> next_deadline() const override { return std::nullopt; }
  std::uint64_t hint_generation() const override { return 0; }
  ResolverHints hints() const override { return {}; }

  // The stream's last event once it ended (an answer or its close).
  std::optional<StreamEvent> ending(std::chrono::seconds within) {
    std::unique_lock l(mu_);
    const auto ended = [&] {
      return !events_.empty() && (events_.back().kind == StreamEvent::Kind::answer ||
                                  events_.back().kind == StreamEvent::Kind::closed);
    };
    if (!cv_.wait_for(l, within, ended)) return std::nullopt;
    return events_.back();
  }

 private:
  OpenStreamAction open_;
  std::deque<EngineEffect> effects_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamEvent> events_;  // under mu_
};

// Every name is the test server on loopback; counts the connections.
class LoopbackResolver final : public EngineResolver {
 public:
  explicit LoopbackResolver(std::uint16_t port) : port_(port) {}
  std::expected<RaceConnection, dns::ConnectFailure> connect(const std::string&, std::uint16_t, SteadyTime,
                                                             const std::atomic<bool>*) override {
    ++connects;
    const auto address = *core::SocketAddress::from_ip("127.0.0.1", port_);
    hostnet::BindState bind;
    auto tcp = connect_bypass_tcp(bind, 0, 0, address, 3s);
    if (!tcp) return std::unexpected(dns::ConnectFailure::failed);
    return RaceConnection{std::make_unique<TimedStream>(std::move(*tcp), 3s), address};
  }
  void network_event(const NetworkEvent&) override {}
  void set_hints(const ResolverHints&) override {}
  void report_address(const std::string&, const core::IpAddress&, bool) override {}
  std::atomic<int> connects{0};

 private:
  std::uint16_t port_;
};

// The refusal comes 1.5 s on, after the plain attempt started, and the
// plain attempt then hangs: the server's newer configuration carries the
// request under ECH, and the cache keeps it for the host.
TEST(StreamEchRace, ALateRefusalWithNewerConfigurationsStillGetsItsEchAttempt) {
  if (!kStreamEchHaveServer) QORV_SKIP() << "qorv-ech-test-server was not built";
#ifdef QORV_ECH_SERVER
  transport::test::TestPki pki;
  testkit::TempDir dir;
  auto id = pki.issue({kStreamEchApi, "public.test.example"});
  testkit::write_file(dir / "key.pem", id.key_pem, 0600);
  testkit::write_file(dir / "cert.pem", id.cert_pem);
  testkit::Process server({QORV_ECH_SERVER, "--dir", dir.path(), "--cert", dir / "cert.pem", "--key",
                           dir / "key.pem", "--public-name", "public.test.example", "--alpn", "http/1.1", "--stale",
                           "--delays", "1500,30000"});
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(dir / "port")) << server.output();
  const auto port = static_cast<std::uint16_t>(std::stoi(testkit::read_file(dir / "port")));

  auto resolver = std::make_shared<LoopbackResolver>(port);
  auto tls = backend_tls_config_build(TlsRoots{TlsRoots::Store{pki.ca_pem()}});
  ASSERT_TRUE(tls);
  auto host = backend_engine_host_new(resolver, std::move(*tls));
  OpenStreamAction open;
  open.ech = testkit::read_file(dir / "stale.b64");
  open.route = DirectRoute{kStreamEchApi, true};
  open.request = {"POST", "/v1/me", {}, "{}", client::endpoint::me};
  open.stream = 1;
  open.timeout_ms = 15000;
  auto owned = std::make_unique<OneStreamCore>(open);
  OneStreamCore* stream_core = owned.get();
  EngineStart start;
  start.core = std::move(owned);
  start.host = host;
  start.callback = [](const HostEvent&) {};
  start.streams = stream_runner(host);
  auto engine = EngineHandle::start(std::move(start));
  ASSERT_TRUE(engine);
  (*engine)->submit(RouteListCommand{});

  auto last = stream_core->ending(30s);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->kind, StreamEvent::Kind::answer) << static_cast<int>(last->reason);
  EXPECT_EQ(last->answer.status, 200);
  EXPECT_TRUE(last->answer.body.starts_with("ech=1 sni=" + kStreamEchApi)) << last->answer.body;
  EXPECT_EQ(resolver->connects.load(), 3);  // the stale ECH attempt, the plain one, the newer ECH one
  std::lock_guard l(host->cache_mu);
  EXPECT_EQ(host->cache.failures, 0u);
  auto kept = host->cache.lookup(kStreamEchApi, core::Clock::system().unix_seconds());
  ASSERT_TRUE(kept);
  EXPECT_EQ(transport::ech_config_from_bytes(*kept)->entry,
            transport::ech_config_from_base64(testkit::read_file(dir / "ech.b64"))->entry);
#endif
}

}  // namespace
}  // namespace qorv::accesshost
