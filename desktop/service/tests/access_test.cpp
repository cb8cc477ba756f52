// Control-plane access pieces that need no network: time-out shares, the
// address memory and engine memory files, the racing resolver with fake
// workers and the owner of their threads, the DNS probe, and the other ways
// a report upload finds in the catalogue.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <barrier>
#include <stdexcept>
#include <thread>

#include "access/access_stack.hpp"
#include "access/address_memory.hpp"
#include "access/cp_request.hpp"
#include "access/connectors.hpp"
#include "access/relay_connector.hpp"
#include "access/report_upload.hpp"
#include "access/system_resolver.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/patience.hpp"

namespace qorv::service::access {
namespace {

using namespace std::chrono_literals;
using core::SocketAddress;
using testkit::TempDir;

const std::string kApi(build_config::backend_host_api);
const std::string kSession(build_config::backend_host_session);

SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }

TEST(ConnectShares, GeometricSharesAddUpToTheTotal) {
  auto s = attempt_shares(12000ms, 3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], 6857ms);
  EXPECT_EQ(s[1], 3428ms);
  EXPECT_EQ(s[2], 1714ms);
  EXPECT_EQ(attempt_shares(12000ms, 1), std::vector{12000ms});
  EXPECT_EQ(attempt_shares(1000ms, 0), std::vector{1000ms});
}

TEST(ConnectAny, RetryableErrorsAreTimeOutsAndUnreachables) {
  using transport::TransportError;
  EXPECT_TRUE(is_retryable_transport_error(TransportError::of(transport::TransportErrorKind::timed_out)));
  for (int e : {EHOSTUNREACH, ENETUNREACH, ENETDOWN, ETIMEDOUT})
    EXPECT_TRUE(is_retryable_transport_error(TransportError::from_errno(e))) << e;
  for (int e : {ECONNREFUSED, EACCES, EADDRNOTAVAIL})
    EXPECT_FALSE(is_retryable_transport_error(TransportError::from_errno(e))) << e;
  EXPECT_FALSE(is_retryable_transport_error(TransportError::of(transport::TransportErrorKind::tls)));
}

// While the bypass is active a family without an underlay is not dialled,
// but a loopback address never leaves the host and is dialled with the
// bypass mark. (0.0.0.0 is no loopback address, yet a connect to it would
// stay on this host: a skip that failed shows as "refused".)
TEST(ConnectAny, BypassWithoutAnUnderlayDialsOnlyLoopback) {
  hostnet::BindState state;
  state.tunnel_up = true;
  const std::vector<SocketAddress> elsewhere = {addr("0.0.0.0:1")};
  auto r = connect_any_within(elsewhere, 1000ms, &state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys, std::errc::address_not_available);

  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::vector<SocketAddress> local = {addr("0.0.0.0:1"), addr("127.0.0.1:" + std::to_string(ntohs(a.sin_port)))};
  auto tcp = connect_any_within(local, 1000ms, &state);
  ASSERT_TRUE(tcp) << tcp.error().message();
  std::uint32_t mark = 0;
  len = sizeof mark;
  ::getsockopt((*tcp)->fd(), SOL_SOCKET, SO_MARK, &mark, &len);
  EXPECT_EQ(mark, hostnet::kBypassMark);
}

// A memory whose clock the test sets.
struct Memory {
  TempDir dir;
  core::ManualClock clock{1'700'042'400};  // 2023-11-15 10:00:00 UTC
  CpAddressMemory memory{dir.path(), clock};
  std::string file() const { return testkit::read_file(dir / "cp-addrs.json"); }
};

TEST(CpAddressMemory, RemembersUntilTheDayAWeekOnAndWritesOnlyChanges) {
  Memory m;
  m.memory.remember(kApi, addr("192.0.2.1:443"));
  // 10:00 on day D gives 00:00 on day D + 7.
  const std::string expected = R"([{"host":")" + kApi + R"(","addr":"192.0.2.1:443","expiry":1700611200}])";
  EXPECT_EQ(m.file(), expected);
  struct stat st {};
  ASSERT_EQ(::stat((m.dir / "cp-addrs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The same answer later that day writes nothing.
  testkit::write_file(m.dir / "cp-addrs.json", "sentinel", 0600);
  m.clock.advance(std::chrono::hours(1));
  m.memory.remember(kApi, addr("192.0.2.1:443"));
  EXPECT_EQ(m.file(), "sentinel");
  // One address for two hosts is two entries; other hosts are not remembered.
  m.memory.remember(kSession, addr("192.0.2.1:443"));
  m.memory.remember("example.org", addr("192.0.2.9:443"));
  m.memory.remember(kApi, addr("[2001:db8::1]:443"));
  EXPECT_EQ(m.memory.addresses_for(kApi), (std::vector{addr("[2001:db8::1]:443"), addr("192.0.2.1:443")}));
  EXPECT_EQ(m.memory.addresses_for(kSession), std::vector{addr("192.0.2.1:443")});
  EXPECT_TRUE(m.memory.addresses_for("example.org").empty());
  // An entry whose expiry is the current second is already gone.
  m.clock.set_unix_seconds(1700611200);
  EXPECT_TRUE(m.memory.addresses_for(kSession).empty());
}

TEST(CpAddressMemory, KeepsTheNewest48AndDropsForeignOrExpiredEntriesAtLoad) {
  Memory m;
  for (int i = 0; i < 49; ++i) m.memory.remember(kApi, addr("192.0.2." + std::to_string(i + 1) + ":443"));
  auto all = m.memory.addresses_for(kApi);
  ASSERT_EQ(all.size(), 48u);
  EXPECT_EQ(all.front(), addr("192.0.2.49:443"));
  EXPECT_EQ(all.back(), addr("192.0.2.2:443"));

  testkit::write_file(m.dir / "cp-addrs.json",
                      R"([{"host":"example.org","addr":"192.0.2.7:443","expiry":1800000000},)"
                      R"({"host":")" + kApi + R"(","addr":"192.0.2.8:443","expiry":1700000000,"extra":1},)"
                      R"({"host":")" + kApi + R"(","addr":"192.0.2.9:443","expiry":1800000000}])",
                      0600);
  CpAddressMemory reloaded(m.dir.path(), m.clock);
  EXPECT_EQ(reloaded.addresses_for(kApi), std::vector{addr("192.0.2.9:443")});
  testkit::write_file(m.dir / "cp-addrs.json", R"([{"host":")" + kApi + R"(","addr":"192.0.2.9:443"}])", 0600);
  CpAddressMemory corrupt(m.dir.path(), m.clock);
  EXPECT_TRUE(corrupt.addresses_for(kApi).empty());
}

TEST(CpAddressMemory, ConcurrentSaversNeverTearTheFile) {
  Memory m;
  constexpr int kThreads = 8;
  std::barrier go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 20; ++i)
        m.memory.remember(t % 2 ? kApi : kSession, addr("198.51.100." + std::to_string(t * 20 + i + 1) + ":443"));
    });
  for (auto& t : threads) t.join();
  CpAddressMemory reloaded(m.dir.path(), m.clock);
  EXPECT_EQ(reloaded.addresses_for(kApi).size() + reloaded.addresses_for(kSession).size(), 48u);
  EXPECT_FALSE(std::filesystem::exists(m.dir / "cp-addrs.tmp"));
}

TEST(CpAddressMemory, TheDaemonsHandleKeepsItInItsStateDirectoryAcrossRestarts) {
  TempDir dir;
  {
    AccessHandle handle(dir.path());
    handle.address_memory().remember(kApi, addr("192.0.2.1:443"));
  }
  EXPECT_NE(testkit::read_file(dir / "cp-addrs.json").find("192.0.2.1:443"), std::string::npos);
  AccessHandle restarted(dir.path());
  EXPECT_EQ(restarted.address_memory().addresses_for(kApi), std::vector{addr("192.0.2.1:443")});
  EXPECT_EQ(remembering_resolver_workers(restarted.address_memory()).memory, &restarted.address_memory());
}

TEST(CpAddressMemory, FamilyPreferenceIsAStableReordering) {
  std::vector in = {addr("[2001:db8::1]:443"), addr("192.0.2.1:443"), addr("[2001:db8::2]:443"), addr("192.0.2.2:443")};
  EXPECT_EQ(prefer_routed_family(in, true, false),
            (std::vector{addr("192.0.2.1:443"), addr("192.0.2.2:443"), addr("[2001:db8::1]:443"), addr("[2001:db8::2]:443")}));
  EXPECT_EQ(prefer_routed_family(in, true, true), in);
  EXPECT_EQ(prefer_routed_family(in, false, false), in);
}

TEST(EngineMemory, SlotsGoThroughTheWriterAndForgettingAMissingFileIsQuiet) {
  TempDir dir;
  EXPECT_EQ(slot_file_name(0), "reach.json");
  EXPECT_EQ(slot_file_name(4), "access_edges.json");
  EXPECT_EQ(slot_file_name(6), "access_route_outbox.json");
  EXPECT_EQ(slot_file_name(7), std::nullopt);
  persist_reach_memory(dir.path(), R"({"r":1})");
  persist_access_memory(dir.path(), 2, false, R"({"gate":1})");
  persist_access_memory(dir.path(), 3, true, R"({"skipped":1})");
  persist_access_memory(dir.path(), 6, false, R"({"out":1})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "reach.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::uint8_t wanted[] = {0, 2, 3, 4, 5};
  auto loaded = load_saved_slots(dir.path(), wanted);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].slot, 0);
  EXPECT_EQ(loaded[0].bytes, R"({"r":1})");
  EXPECT_EQ(loaded[1].slot, 2);
  // A file that cannot be read (a directory, a link) is left out; the
  // slots after it are still read.
  std::filesystem::create_directory(dir / "access_net_cc.json");
  std::filesystem::create_symlink(dir / "reach.json", dir / "access_hint.json");
  persist_access_memory(dir.path(), 4, false, R"({"edges":[]})");
  loaded = load_saved_slots(dir.path(), wanted);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[2].slot, 4);
  persist_access_memory(dir.path(), 2, false, std::nullopt);
  persist_access_memory(dir.path(), 2, false, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "access_ech_gate.json"));
}

// Workers that answer after a delay, or never (within the test).
Lookup after(std::chrono::milliseconds delay, std::vector<SocketAddress> answer) {
  return [=](const std::string&, std::uint16_t) {
    std::this_thread::sleep_for(delay);
    return answer;
  };
}

TEST(CpResolver, RacesTheOwnResolverAndFallsBackToMemory) {
  const std::vector one = {addr("192.0.2.1:443")};
  const std::vector two = {addr("192.0.2.2:443")};
  std::vector<SocketAddress> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(addr("203.0.113." + std::to_string(i + 1) + ":443"));
  struct Case {
    std::string name;
    ResolverWorkers workers;
    std::string host;
    std::optional<std::vector<SocketAddress>> expected;
  } cases[] = {
      // A slow platform answer still wins when the own resolver finds nothing.
      {"late platform", {after(1500ms, one), after(0ms, {}), nullptr, 2000ms, 500ms}, kApi, one},
      {"own resolver", {after(3000ms, one), after(100ms, two), nullptr, 2000ms, 500ms}, kApi, two},
      {"hang, remembered", {after(3000ms, one), after(3000ms, one), [&](const std::string&) { return twenty; }, 2000ms,
                            500ms}, kApi, std::vector(twenty.begin(), twenty.begin() + 16)},
      {"hang, not a cp host", {after(3000ms, one), after(3000ms, one), [&](const std::string&) { return twenty; },
                               2000ms, 500ms}, "example.org", std::nullopt},
      {"both fail fast", {after(0ms, {}), after(0ms, {}), nullptr, 2000ms, 500ms}, kApi, std::nullopt},
  };
  for (const auto& c : cases) {
    Probe probe;
    // Hanging workers would answer `one` after 3 s: the remembered or
    // missing answer proves the budget ended the wait.
    auto r = resolve_cp_host(c.host, 443, probe, c.workers);
    if (c.expected) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.expected) << c.name;
      EXPECT_EQ(probe.phase.load(), ProbePhase::resolved);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, transport::TransportErrorKind::host_not_found);
      EXPECT_EQ(probe.phase.load(), ProbePhase::resolving);
    }
  }
}

// Lookups that outlive the race's wait belong to the workers' thread owner:
// its end waits for them, so nothing they use goes before they finish. Each
// lookup takes 300 ms and then looks whether its owner is still there.
TEST(CpResolver, LookupsThatOutliveTheWaitAreJoinedByTheirOwner) {
  const auto before = testkit::thread_count_baseline();
  auto owner_alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> seen_dead{0}, finished{0};
  Lookup slow = [&, owner_alive](const std::string&, std::uint16_t) {
    std::this_thread::sleep_for(300ms);
    if (!owner_alive->load()) ++seen_dead;
    ++finished;
    return std::vector{addr("192.0.2.1:443")};
  };
  {
    core::ThreadGroup owner;
    ResolverWorkers workers{slow, slow, nullptr, 50ms, 10ms, &owner};
    Probe probe;
    auto r = resolve_cp_host("example.org", 443, probe, workers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, transport::TransportErrorKind::host_not_found);
  }
  owner_alive->store(false);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(seen_dead.load(), 0);
  EXPECT_EQ(testkit::thread_count(), before);
}

// A probe's thread is the probe's: destroying the probe waits for the
// lookup in progress (300 ms here), which then still finds its owner.
TEST(DnsProbe, ItsEndWaitsForTheProbeInProgress) {
  const auto before = testkit::thread_count_baseline();
  auto owner_alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> called{false}, seen_dead{false};
  {
    DnsProbe probe("api", [&, owner_alive](const std::string&, std::uint16_t) {
      called = true;
      std::this_thread::sleep_for(300ms);
      seen_dead = !owner_alive->load();
      return std::expected<std::vector<SocketAddress>, transport::TransportError>(std::vector<SocketAddress>{});
    });
    EXPECT_EQ(probe.verdict(), DnsVerdict::none_yet);
  }
  owner_alive->store(false);
  EXPECT_TRUE(called.load());
  EXPECT_FALSE(seen_dead.load());
  EXPECT_EQ(testkit::thread_count(), before);
}

TEST(DnsProbe, RunsOncePerTwoSeconds) {
  std::atomic<int> calls{0};
  std::atomic<bool> answer{false};  // the first lookup waits for it, so no verdict can come early
  core::ManualClock clock;
  DnsProbe probe("api", [&](const std::string&, std::uint16_t) {
    ++calls;
    for (int i = 0; i < 1000 && !answer; ++i) std::this_thread::sleep_for(10ms);
    return std::expected<std::vector<SocketAddress>, transport::TransportError>(std::vector<SocketAddress>{});
  }, clock);
  EXPECT_EQ(probe.verdict(), DnsVerdict::none_yet);
  answer = true;
  for (int i = 0; i < 1000 && !probe.last(); ++i) std::this_thread::sleep_for(10ms);
  // An empty answer is a verdict of "did not resolve"; within 2 s nothing new starts.
  clock.advance(1s);
  EXPECT_EQ(probe.verdict(), DnsVerdict::not_resolved);
  EXPECT_EQ(calls.load(), 1);
  clock.advance(1s);
  probe.verdict();
  for (int i = 0; i < 1000 && calls.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 2);
}

// A lookup that throws ends its probe without a verdict; the probe after it
// still starts.
TEST(DnsProbe, ALookupThatThrowsLeavesTheNextProbeFree) {
  std::atomic<int> calls{0};
  core::ManualClock clock;
  DnsProbe probe("api", [&](const std::string&, std::uint16_t) {
    if (++calls == 1) throw std::runtime_error("the resolver failed");
    return std::expected<std::vector<SocketAddress>, transport::TransportError>(std::vector<SocketAddress>{});
  }, clock);
  EXPECT_EQ(probe.verdict(), DnsVerdict::none_yet);
  clock.advance(2s);
  for (int i = 0; i < 1000 && !probe.last(); ++i) {
    probe.verdict();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(probe.verdict(), DnsVerdict::not_resolved);
}

// A probe under way when its owner stops it is called off (the daemon's
// resolver gives up at once) and joined; its lookup is no verdict, and no
// probe starts afterwards.
TEST(BoundedResolve, AStoppedDnsProbeEndsItsLookupAndStartsNoOther) {
  const auto before = testkit::thread_count_baseline();
  std::atomic<int> calls{0};
  std::atomic<bool> called_off{false};
  core::ManualClock clock;
  DnsProbe probe("api", [&](const std::string&, std::uint16_t) {
    ++calls;
    called_off = service::testing::wait_until([] { return access_cancelled(); });
    return std::expected<std::vector<SocketAddress>, transport::TransportError>(std::vector<SocketAddress>{});
  }, clock);
  EXPECT_EQ(probe.verdict(), DnsVerdict::none_yet);
  ASSERT_TRUE(service::testing::wait_until([&] { return calls.load() == 1; }));
  probe.stop();
  EXPECT_TRUE(called_off.load());
  EXPECT_EQ(testkit::thread_count(), before);
  clock.advance(10s);
  EXPECT_EQ(probe.verdict(), DnsVerdict::none_yet);
  EXPECT_EQ(calls.load(), 1);
}

TEST(RelayTarget, OnlyBackendHostsOnPort443) {
  EXPECT_TRUE(relay_target_allowed(kApi, std::nullopt));
  EXPECT_TRUE(relay_target_allowed(kApi, 443));
  EXPECT_FALSE(relay_target_allowed(kApi, 8443));
  EXPECT_FALSE(relay_target_allowed("example.org", 443));
  RelayEndpoint relay{"relay.example", 443, std::nullopt, "not an ip", "2001:db8::5"};
  Probe probe;
  auto r = resolve_relay(relay, kApi, std::nullopt, probe);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector{addr("[2001:db8::5]:443")});
  relay.ip4 = "192.0.2.5";
  EXPECT_EQ(*resolve_relay(relay, kApi, std::nullopt, probe), (std::vector{addr("192.0.2.5:443"), addr("[2001:db8::5]:443")}));
  auto refused = resolve_relay(relay, "example.org", std::nullopt, probe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "target not allowed");
  EXPECT_TRUE(probe.refused_target.load());
}

TEST(ReportFallbacks, TheFirstUsableFrontWithAReportHostAndTheFirstUsableRelay) {
  const std::string report(build_config::backend_host_report);
  const std::string url = "https://" + report + "/v1/support/report?x=1";
  client::Front no_report{"f0", "api.front-a.invalid", "sess.front-a.invalid", std::nullopt, {}, {}};
  client::Front unusable{"f1", "api.example.org", "sess.front-a.invalid", "rep.front-a.invalid", {}, {}};
  client::Front good{"f2", "api.front-b.invalid", "sess.front-b.invalid", "rep.front-b.invalid", {}, {}};
  client::Front later{"f3", "api.front-c.invalid", "sess.front-c.invalid", "rep.front-c.invalid", {}, {}};
  client::Relay down{"r0", "down.relay.invalid", 443, "192.0.2.1", {}, "https-connect", {}, "down", {}, {}};
  client::Relay up{"r1", "up.relay.invalid", 8443, "192.0.2.2", {}, "https-connect", {}, "live", {}, {}};
  client::Catalog catalog;
  catalog.fronts = {no_report, unusable, good, later};
  catalog.relays = {down, up};

  auto found = report_fallbacks(catalog, url);
  EXPECT_EQ(found.front_url, "https://rep.front-b.invalid/v1/support/report?x=1");
  ASSERT_TRUE(found.relay);
  EXPECT_EQ(found.relay->host, "up.relay.invalid");
  EXPECT_EQ(found.relay->port, 8443);

  // Only an upload to the report host has a front way.
  EXPECT_FALSE(report_fallbacks(catalog, "https://" + kApi + "/v1/support/report").front_url);
  // At most eight usable fronts are looked at.
  client::Catalog crowded;
  crowded.fronts.assign(8, no_report);
  crowded.fronts.push_back(good);
  EXPECT_FALSE(report_fallbacks(crowded, url).front_url);
}

}  // namespace
}  // namespace qorv::service::access
