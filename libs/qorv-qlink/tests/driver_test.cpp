// The road driver with a recording engine link and real shims against
// WebSocket servers on loopback: which requests open a road, what the link
// is told, and that datagrams cross an opened road.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <thread>

#include "qorv-core/encoding.hpp"
#include "qorv-qlink/driver.hpp"
#include "qorv-qlink/tls_config.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"
#include "support/websocket_server.hpp"
#include "udp_peer.hpp"

namespace qorv::qlink {
namespace {

using namespace std::chrono_literals;
using quantum::device::RoadReport;
using quantum::device::RoadRequest;
using core::SocketAddress;
using transport::test::ServerIdentity;
using transport::test::TestPki;
using transport::test::WebSocketPeer;
using transport::test::WebSocketTestServer;

SocketAddress loopback(std::uint16_t port) { return *SocketAddress::from_ip("127.0.0.1", port); }

struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RoadReport> reports;
  std::vector<std::pair<std::uint64_t, bool>> events;
  bool detached = false;
  std::optional<quantum::device::QlinkSnapshot> snapshot;  // what the link shows the driver
  int failing_reports = 0;                                 // reports that throw before one is taken

  // The first report for `id`, waiting up to 15 s.
  std::optional<RoadReport> report_for(std::uint64_t id) {
    std::unique_lock lock(mu);
    std::optional<RoadReport> found;
    cv.wait_for(lock, 15s, [&] {
      for (const auto& r : reports)
        if (r.road_id == id) found = r;
      return found.has_value();
    });
    return found;
  }
};

class FakeLink final : public EngineLink {
 public:
  FakeLink(std::shared_ptr<Recorded> rec, std::vector<SocketAddress> addresses)
      : rec_(std::move(rec)), addresses_(std::move(addresses)) {}
  void report_roads(const std::vector<RoadReport>& reports) override {
    std::lock_guard lock(rec_->mu);
    if (rec_->failing_reports > 0) {
      --rec_->failing_reports;
      throw std::runtime_error("the engine refused the report");
    }
    rec_->reports.insert(rec_->reports.end(), reports.begin(), reports.end());
    rec_->cv.notify_all();
  }
  void road_event(std::uint64_t id, bool failed) override {
    std::lock_guard lock(rec_->mu);
    rec_->events.emplace_back(id, failed);
  }
  std::optional<std::chrono::nanoseconds> tick() override { return std::nullopt; }
  std::optional<quantum::device::QlinkSnapshot> snapshot() override {
    std::lock_guard lock(rec_->mu);
    return rec_->snapshot;
  }
  void detach() override {
    std::lock_guard lock(rec_->mu);
    rec_->detached = true;
  }
  // The addresses in turn, the last one for good: a test moves the engine
  // between an open and the shim's arrival.
  SocketAddress engine_address() override {
    auto a = addresses_[std::min(calls_, addresses_.size() - 1)];
    ++calls_;
    return a;
  }

 private:
  std::shared_ptr<Recorded> rec_;
  std::vector<SocketAddress> addresses_;
  std::size_t calls_ = 0;
};

using Engine = test::UdpPeer;

WebSocketTestServer::Session echo() {
  return [](WebSocketPeer& peer, const transport::test::UpgradeRequest&) {
    while (auto m = peer.read(10s))
      if (!peer.send_binary(*m)) return;
  };
}

struct Rig {
  TestPki pki;
  transport::test::KeyAndCert cert = pki.issue({"cdn.test.example", "127.0.0.1"});
  WebSocketTestServer server{ServerIdentity{cert, {}}, echo()};
  Engine engine;
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::unique_ptr<RoadDriver> driver = RoadDriver::make();

  std::shared_ptr<RoadDialSetup> setup() {
    auto s = std::make_shared<RoadDialSetup>();
    s->ticket = "session-ticket";
    s->url_tls = *carrier_tls_config(RootStore{pki.ca_pem()}, true);
    s->stream_dialer = bypass_stream_dialer();
    s->host_resolver = [port = server.port()](const std::string& host, std::uint16_t)
        -> std::expected<std::vector<SocketAddress>, transport::TransportError> {
      if (host != "cdn.test.example") return std::unexpected(transport::TransportError::of(transport::TransportErrorKind::host_not_found));
      return std::vector{loopback(port)};
    };
    return s;
  }

  void run(std::vector<Road> roads, std::vector<SocketAddress> engine_addresses = {}) {
    if (engine_addresses.empty()) engine_addresses = {engine.address};
    ASSERT_TRUE(driver->run(std::make_unique<FakeLink>(rec, engine_addresses),
                            RoadDriverOptions{std::move(roads), setup(), nullptr, nullptr}));
  }
  void open(std::uint64_t id) { driver->sink()(RoadRequest{RoadRequest::Kind::Open, id}); }
};

std::string pin_text(const std::string& cert_pem) {
  auto pin = transport::spki_pin_of_certificate(cert_pem);
  return core::base64_encode(*pin);
}

TEST(RoadDriver, OpensStreamRoadsThatCarryDatagrams) {
  Rig rig;
  const auto port = rig.server.port();
  rig.run({UdpRoad{loopback(9), {}, RoadSource::explicit_addr},
           CdnRoad{"wss://cdn.test.example:" + std::to_string(port) + "/carrier"},
           TcpRoad{loopback(port), pin_text(rig.cert.cert_pem)}});
  for (std::uint64_t id : {1u, 2u}) {
    SCOPED_TRACE(id);
    rig.open(id);
    auto report = rig.rec->report_for(id);
    ASSERT_TRUE(report && report->address) << "no address for the road";
    EXPECT_EQ(report->address->ip.to_string(), "127.0.0.1");
    EXPECT_TRUE(rig.engine.round_trip(*report->address, "road " + std::to_string(id)));
  }
  // The cdn road's upgrade requests carry no ticket; a tcp road presents
  // the ticket and the pin it expects. A dial still unanswered after a
  // second is joined by another, so a slow machine may see more than one
  // request of a road.
  std::size_t cdn = 0, tcp = 0;
  for (auto& request : rig.server.requests()) {
    if (!request.headers.contains("authorization")) {
      ++cdn;
      EXPECT_EQ(request.target, "/carrier");
      continue;
    }
    ++tcp;
    EXPECT_TRUE(request.headers["authorization"].starts_with(
        "Ticket " + core::base64url_encode(core::as_bytes("session-ticket")) + "."));
  }
  EXPECT_GE(cdn, 1u);
  EXPECT_GE(tcp, 1u);
  rig.driver->shutdown();
  std::lock_guard lock(rig.rec->mu);
  EXPECT_TRUE(rig.rec->detached);
}

TEST(RoadDriver, RoadsThatCannotOpenAreReportedWithoutAddress) {
  Rig rig;
  rig.run({UdpRoad{loopback(9), {}, RoadSource::explicit_addr}, CdnRoad{"not a url"},
           TcpRoad{loopback(rig.server.port()), "not a pin"}, CdnRoad{"wss://unknown.test.example/"}});
  for (std::uint64_t id : {0u, 1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(id);
    rig.open(id);
    auto report = rig.rec->report_for(id);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->address);
  }
}

// A pass that throws (here the engine's report) is logged and the driver's
// next pass runs: the next road's answer still reaches the engine.
TEST(RoadDriver, ItsThreadGoesOnAfterAPassThatThrows) {
  Rig rig;
  rig.rec->failing_reports = 1;
  rig.run({UdpRoad{loopback(9), {}, RoadSource::explicit_addr}});
  rig.open(7);
  for (int i = 0; i < 1500; ++i) {
    {
      std::lock_guard lock(rig.rec->mu);
      if (rig.rec->failing_reports == 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  rig.open(8);
  auto report = rig.rec->report_for(8);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->address);
}

// A road opener that throws ends alone; the driver hears the road did not
// open and tells the engine, which would otherwise wait for it for good.
TEST(RoadDriver, AnOpenerThatThrowsIsReportedWithoutAddress) {
  Rig rig;
  auto setup = rig.setup();
  setup->host_resolver = [](const std::string&, std::uint16_t)
      -> std::expected<std::vector<SocketAddress>, transport::TransportError> {
    throw std::runtime_error("the resolver failed");
  };
  ASSERT_TRUE(rig.driver->run(std::make_unique<FakeLink>(rig.rec, std::vector{rig.engine.address}),
                              RoadDriverOptions{{CdnRoad{"wss://cdn.test.example/"}}, setup, nullptr, nullptr}));
  rig.open(0);
  auto report = rig.rec->report_for(0);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->address);
}

TEST(RoadDriver, AShimForAnotherEngineAddressIsGivenUp) {
  Rig rig;
  Engine moved;
  // The shim is made for the first address; when it arrives the engine
  // listens on the second.
  rig.run({TcpRoad{loopback(rig.server.port()), pin_text(rig.cert.cert_pem)}}, {rig.engine.address, moved.address});
  rig.open(0);
  auto report = rig.rec->report_for(0);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->address);
}

TEST(RoadDriver, ACloseRequestEndsTheRoadsLeg) {
  TestPki pki;
  auto ended = std::make_shared<std::atomic<int>>(0);
  WebSocketTestServer server(ServerIdentity{pki.issue({"cdn.test.example"}), {}},
                             [ended](WebSocketPeer& peer, const transport::test::UpgradeRequest&) {
                               while (auto m = peer.read(10s))
                                 if (!peer.send_binary(*m)) break;
                               ++*ended;
                             });
  Rig rig;
  auto setup = rig.setup();
  setup->url_tls = *carrier_tls_config(RootStore{pki.ca_pem()}, true);
  setup->host_resolver = [port = server.port()](const std::string&, std::uint16_t)
      -> std::expected<std::vector<SocketAddress>, transport::TransportError> { return std::vector{loopback(port)}; };
  ASSERT_TRUE(rig.driver->run(std::make_unique<FakeLink>(rig.rec, std::vector{rig.engine.address}),
                              RoadDriverOptions{{CdnRoad{"wss://cdn.test.example:" + std::to_string(server.port()) + "/"}},
                                                setup, nullptr, nullptr}));
  rig.open(0);
  auto report = rig.rec->report_for(0);
  ASSERT_TRUE(report && report->address);
  EXPECT_TRUE(rig.engine.round_trip(*report->address, "before the close"));
  rig.driver->sink()(RoadRequest{RoadRequest::Kind::Close, 0});
  for (int i = 0; i < 100 && ended->load() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended->load(), 1);
}

// The session reads the link through the driver: whether a road carries,
// and a pause while the link is idle; nothing before the driver runs or
// after it stopped.
TEST(RoadDriver, ItsStatusFollowsTheLinksSnapshot) {
  using quantum::device::RoadKind;
  struct Case {
    RoadKind current;
    bool idle;
    RoadDriverStatus status;
  };
  const Case cases[] = {
      {RoadKind::None, false, {true, false, false}},
      {RoadKind::Cdn, false, {false, false, true}},
      {RoadKind::None, true, {true, true, false}},
      {RoadKind::Udp, true, {false, true, true}},
  };
  Rig rig;
  EXPECT_FALSE(rig.driver->status());
  rig.run({UdpRoad{loopback(9), {}, RoadSource::explicit_addr}});
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.current));
    {
      std::lock_guard lock(rig.rec->mu);
      rig.rec->snapshot = quantum::device::QlinkSnapshot{};
      rig.rec->snapshot->current = c.current;
      rig.rec->snapshot->idle = c.idle;
    }
    std::optional<RoadDriverStatus> seen;
    for (int i = 0; i < 200 && (seen = rig.driver->status()) != c.status; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seen, c.status);
  }
  rig.driver->shutdown();
  EXPECT_FALSE(rig.driver->status());
}

// Whether a thread of this process carries `name` (as the kernel keeps it).
bool thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// A shutdown ends what the driver started and waits for it: a cdn road's
// opener still resolving, and a shim whose dial waits on a SYN nobody
// answers (dropped by nft). Once it returned no thread of theirs is left.
TEST(RoadDriver, AShutdownLeavesNoThreadOfItsRoadsBehind) {
  testkit::sh_ok("nft add table inet qlinktest && "
                 "nft add chain inet qlinktest out '{ type filter hook output priority 0; }' && "
                 "nft add rule inet qlinktest out ip daddr 127.0.0.1 tcp dport 9 drop");
  for (bool resolving : {false, true}) {
    SCOPED_TRACE(resolving ? "while resolving" : "while dialing");
    Rig rig;
    auto entered = std::make_shared<std::latch>(1);
    auto release = std::make_shared<std::latch>(1);
    auto setup = rig.setup();
    setup->host_resolver = [=](const std::string&, std::uint16_t)
        -> std::expected<std::vector<SocketAddress>, transport::TransportError> {
      entered->count_down();
      if (resolving) release->wait();
      return std::vector{loopback(9)};
    };
    const auto before = testkit::thread_count_baseline();
    ASSERT_TRUE(rig.driver->run(std::make_unique<FakeLink>(rig.rec, std::vector{rig.engine.address}),
                                RoadDriverOptions{{CdnRoad{"wss://cdn.test.example:9/carrier"}}, setup, nullptr, nullptr}));
    rig.open(0);
    entered->wait();
    if (resolving) {
      std::thread stopper([&] { rig.driver->shutdown(); });
      release->count_down();
      stopper.join();
    } else {
      bool dialing = false;
      for (int i = 0; i < 1500 && !(dialing = thread_named("qorv-qlink-syn")); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(dialing);
      rig.driver->shutdown();
    }
    EXPECT_EQ(testkit::thread_count(), before);
    std::lock_guard lock(rig.rec->mu);
    EXPECT_TRUE(rig.rec->reports.empty());  // no road opened after the stop
  }
}

TEST(RoadDriver, RemembersTheLastGoodAnswer) {
  ResolveMemory memory;
  bool up = true;
  HostResolver resolver = [&](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, transport::TransportError> {
    if (up) return std::vector{loopback(443)};
    return std::unexpected(transport::TransportError::of(transport::TransportErrorKind::host_not_found));
  };
  EXPECT_EQ(*resolve_with_memory(memory, resolver, "a.test.example", 443), std::vector{loopback(443)});
  up = false;
  EXPECT_EQ(*resolve_with_memory(memory, resolver, "a.test.example", 443), std::vector{loopback(443)});
  EXPECT_FALSE(resolve_with_memory(memory, resolver, "b.test.example", 443));
}

}  // namespace
}  // namespace qorv::qlink
