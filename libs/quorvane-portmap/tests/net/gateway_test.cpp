// The protocols and the driver against real gateways in a namespace:
// miniupnpd (UPnP IGD and NAT-PMP) and the scripted PCP responder. The
// test's own namespace is the device (192.168.77.2, default route through
// the gateway 192.168.77.1); the gateway's outside (one end of a veth pair
// inside it) is 20.77.0.1: miniupnpd refuses to map behind a reserved or
// private outside address, and this one never leaves the namespace.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <thread>

#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"
#include "driver_tasks.hpp"

namespace qorv::portmap {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;

// Internal port used by every mapping here; it falls inside the 1024-65535 range that the
// miniupnpd allow rule below permits.
constexpr std::uint16_t kPort = 41000;

struct GatewayNet : ::testing::Test {
  // Optional because the gateway namespace is built in SetUp, after the namespace check may
  // already have skipped the test.
  std::optional<TestHost> gw;
  TempDir dir;
  Process daemon;

  void SetUp() override {
    if (!namespaces_ready()) QORV_SKIP() << "needs the namespace launcher";
    gw.emplace("pmgw");
    gw->connect("192.168.77.2/24", "192.168.77.1/24");
    // Runs in the test's own namespace, so the default route there points at the gateway;
    // GatewayGuessFollowsTheDefaultRoute relies on this route.
    sh_ok("ip route add default via 192.168.77.1");
    auto r = gw->sh("ip link add wan0 type veth peer name wanpeer && ip link set wanpeer up && "
                    "ip addr add 20.77.0.1/24 dev wan0 && ip link set wan0 up && "
                    "ip route add default dev wan0 && sysctl -qw net.ipv4.ip_forward=1");
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // miniupnpd on the gateway; false when it is not installed.
  bool start_miniupnpd(bool upnp = true) {
    // The lookup goes through the shell's `command -v`, so a missing binary yields a nonzero exit
    // code rather than an error.
    if (run({"sh", "-c", "command -v miniupnpd"}).exit_code != 0) return false;
    write_file(dir / "miniupnpd.conf",
               "ext_ifname=wan0\nlistening_ip=eth0\nhttp_port=0\nenable_natpmp=yes\nenable_upnp=" +
                   std::string(upnp ? "yes" : "no") +
                   "\nupnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
                   "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                   "secure_mode=yes\nsystem_uptime=yes\nuuid=3a4c1e8e-5b7d-4f0e-9c2a-7d1f6b2e9a10\n"
                   "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    // The nftables table and chains miniupnpd fills (named in its
    // configuration above).
    auto init = gw->sh(
        "nft -f - <<'EOF'\n"
        "table inet filter {\n"
        "  chain miniupnpd { }\n"
        "  chain prerouting_miniupnpd { }\n"
        "  chain postrouting_miniupnpd { }\n"
        "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
        "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
        "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
        "}\n"
        "EOF\n");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(init.ok()) << init.err;
    // -d keeps the daemon in the foreground so its output can be shown on failure, and the pid
    // file lives in the test's temporary directory.
    daemon = gw->spawn({"miniupnpd", "-d", "-f", dir / "miniupnpd.conf", "-P", dir / "miniupnpd.pid"});
    return true;
  }

  // The gateway's forwarding rules.
  std::string gateway_rules() { return gw->sh("nft list ruleset").out; }
  bool forwards_to(std::uint16_t port) {
    return gateway_rules().find("192.168.77.2:" + std::to_string(port)) != std::string::npos;
  }

  // The first request, retried while the daemon starts.
  std::expected<PortMapping, PortMapError> first_request(PortMapProtocol& p) {
    // Starts as an error so the loop runs at least once. There are up to 20 tries 200 ms apart,
    // about 4 s in all, each asking for a 7200 s lease with no mapping held.
    std::expected<PortMapping, PortMapError> r = std::unexpected(PortMapError::timeout);
    for (int i = 0; i < 20 && !r; ++i) {
      r = p.request_mapping(kPort, 7200s, std::nullopt);
      if (!r) std::this_thread::sleep_for(200ms);
    }
    return r;
  }
};

TEST_F(GatewayNet, GatewayGuessFollowsTheDefaultRoute) {
  auto g = guess_nat_gateway();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->local.to_string(), "192.168.77.2");
  EXPECT_EQ(g->gateway.to_string(), "192.168.77.1:5351");
}

TEST_F(GatewayNet, UpnpMapsRenewsAndReleasesOnMiniupnpd) {
  if (!start_miniupnpd()) QORV_SKIP() << "miniupnpd is not installed";
  auto upnp = make_upnp_protocol({1000ms, 3000ms});
  auto m = first_request(*upnp);
  ASSERT_TRUE(m) << to_string(m.error()) << daemon.output();
  EXPECT_EQ(m->kind, PortMapKind::Upnp);
  EXPECT_EQ(m->external.ip.to_string(), "20.77.0.1");
  // miniupnpd grants the requested 7200 s as asked.
  EXPECT_EQ(m->lease_s, 7200u);
  EXPECT_TRUE(forwards_to(kPort)) << gateway_rules();
  // Renews the held mapping with a 30 s lease; upnp_lease raises that to 60 s, which is the value
  // checked next.
  auto renewed = upnp->request_mapping(kPort, std::chrono::seconds(30), *m);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->lease_s, 60u);
  EXPECT_EQ(renewed->external, m->external);
  ASSERT_TRUE(upnp->release_mapping(*renewed));
  // After release, the forwarding rule must be gone from the gateway's ruleset.
  EXPECT_FALSE(forwards_to(kPort)) << gateway_rules();
}

TEST_F(GatewayNet, NatPmpMapsRenewsAndReleasesOnMiniupnpd) {
  // UPnP is switched off, so only NAT-PMP can answer.
  if (!start_miniupnpd(false)) QORV_SKIP() << "miniupnpd is not installed";
  auto natpmp = make_natpmp_protocol();
  auto m = first_request(*natpmp);
  ASSERT_TRUE(m) << to_string(m.error()) << daemon.output();
  EXPECT_EQ(m->kind, PortMapKind::NatPmp);
  EXPECT_EQ(m->external.ip.to_string(), "20.77.0.1");
  // Only nonzero is required, because the external port is chosen by the gateway.
  EXPECT_NE(m->external.port, 0);
  EXPECT_GT(m->lease_s, 0u);
  EXPECT_TRUE(forwards_to(kPort)) << gateway_rules();
  // Renews with exactly the lease the gateway granted.
  auto renewed = natpmp->request_mapping(kPort, std::chrono::seconds(m->lease_s), *m);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->external, m->external);
  ASSERT_TRUE(natpmp->release_mapping(*renewed));
  EXPECT_FALSE(forwards_to(kPort)) << gateway_rules();
}

// The whole task on an executor: the driver maps through the first
// protocol that answers, renews, and releases on Stop.
TEST_F(GatewayNet, DriverMapsRenewsAndReleasesThroughMiniupnpd) {
  if (!start_miniupnpd()) QORV_SKIP() << "miniupnpd is not installed";
  // Used only as a sign that the daemon is answering.
  ASSERT_TRUE(first_request(*make_natpmp_protocol()));  // the daemon is up
  // Drops that probe mapping, so the rule checked at the end can only come from the driver's own
  // mapping.
  ASSERT_TRUE(make_natpmp_protocol()->release_mapping({PortMapKind::NatPmp, kPort, {}, 0, {}}));
  asio::io_context io{1};
  asio::thread_pool blocking{1};
  auto slot = std::make_shared<PortMapSlot>();
  auto commands = std::make_shared<CommandQueue>(io.get_executor(), 0);
  // Counts calls to the renew callback; the waiting coroutine reads it to decide when to stop.
  std::atomic<int> requests = 0;
  PortMapTaskOptions opt;
  opt.slot_copy = 10ms;
  // Trace: the first call makes requests 1, which is below 2, so the next renewal comes after 10
  // ms. The second call makes it 2, so the wait is an hour. The test thus sees one quick renewal
  // and then nothing until Stop.
  opt.driver.renew = [&](std::uint32_t) {
    ++requests;
    return requests < 2 ? 10ms : std::chrono::milliseconds(std::chrono::hours(1));
  };
  // The protocol factory lists UPnP first, then PCP, then NAT-PMP.
  auto fast = [] {
    ProtocolList l;
    l.push_back(make_upnp_protocol({1000ms, 3000ms}));
    l.push_back(make_pcp_protocol());
    l.push_back(make_natpmp_protocol());
    return l;
  };
  bool was_forwarding = false;
  std::string seen_ip;
  asio::co_spawn(io, port_map_task(blocking, kPort, commands, slot, fast, opt), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        // Waits until the renew callback has run twice and the slot holds an external address.
        while (requests < 2 || !slot->get()) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        // Checked while the mapping is still held, before Stop.
        was_forwarding = forwards_to(kPort);
        seen_ip = slot->get()->ip.to_string();
        commands->try_push(PortMapCommand::Stop);
      },
      asio::detached);
  // Returns only once both coroutines have finished, which means the driver task must end after
  // Stop.
  io.run();
  EXPECT_TRUE(was_forwarding);
  EXPECT_EQ(seen_ip, "20.77.0.1");
  // Stop must have released the mapping, removing its rule.
  EXPECT_FALSE(forwards_to(kPort)) << gateway_rules();
}

TEST_F(GatewayNet, PcpReusesTheNonceForRenewalAndDeletion) {
  // Mode ok with a granted lifetime of 600 s; the responder logs one line for each MAP request it
  // receives.
  Process responder = gw->spawn({QORV_PCP_RESPONDER, "192.168.77.1", "ok", "600"});
  auto pcp = make_pcp_protocol();
  auto m = first_request(*pcp);
  ASSERT_TRUE(m) << responder.output();
  // This is the external address and port scripted in the responder's answer.
  EXPECT_EQ(m->external.to_string(), "203.0.113.1:40000");
  EXPECT_EQ(m->lease_s, 600u);
  auto renewed = pcp->request_mapping(kPort, 600s, *m);
  ASSERT_TRUE(renewed);
  // A release is sent as a request with lifetime 0, and the responder grants 0 to it.
  ASSERT_TRUE(pcp->release_mapping(*renewed));
  // A fresh mapping (nothing held) draws a new nonce.
  ASSERT_TRUE(pcp->request_mapping(kPort, 600s, std::nullopt));

  std::vector<std::string> lines;
  // Captures the lifetime, the internal port and the 24-hex-digit nonce of each logged request.
  const std::regex line("request lifetime=(\\d+) port=(\\d+) nonce=([0-9a-f]{24})");
  const std::string out = responder.output();
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    lines.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  }
  // Four requests are expected: first map, renewal, deletion and fresh map. Retries sent before
  // the responder was bound are never logged.
  ASSERT_EQ(lines.size(), 4u) << out;
  // Takes the nonce from the first line, after its last space.
  const std::string nonce = lines[0].substr(lines[0].rfind(' ') + 1);
  EXPECT_EQ(lines[0], "7200 41000 " + nonce);
  EXPECT_EQ(lines[1], "600 41000 " + nonce);
  EXPECT_EQ(lines[2], "0 41000 " + nonce);
  // Lifetime and port match the renewal, so a different line means a different nonce.
  EXPECT_NE(lines[3], "600 41000 " + nonce);
}

TEST_F(GatewayNet, PcpAnswersThatFailTheChecksAreRejected) {
  // A nonce mismatch and a failure result code must both end as rejected.
  for (const char* mode : {"badnonce", "fail"}) {
    Process responder = gw->spawn({QORV_PCP_RESPONDER, "192.168.77.1", mode});
    auto pcp = make_pcp_protocol();
    std::expected<PortMapping, PortMapError> r = std::unexpected(PortMapError::timeout);
    // Retries only while the answer is a timeout, which covers the responder still starting; any
    // other result ends the loop.
    for (int i = 0; i < 20 && r.error() == PortMapError::timeout; ++i) {
      r = pcp->request_mapping(kPort, 7200s, std::nullopt);
      if (!r && r.error() == PortMapError::timeout) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PortMapError::rejected) << mode;
  }
  // Nobody at the gateway: one transaction times out.
  EXPECT_EQ(make_pcp_protocol()->request_mapping(kPort, 7200s, std::nullopt).error(), PortMapError::timeout);
}

}  // namespace
}  // namespace qorv::portmap
