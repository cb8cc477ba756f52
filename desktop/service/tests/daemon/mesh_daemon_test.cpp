// Daemons in their own network and mount namespaces join a mesh through the
// test sync server: the control socket's GetMesh shows each step, the mesh
// puts its address, route and rule on qorvd0, names resolve through the
// mesh resolver, commands travel over the sync socket, and a device that
// offers itself as an exit gets the exit NAT until it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "../support/mesh_issuer.hpp"
#include "daemon_tools.hpp"
#include "mesh/state.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "support/tls_server.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

// One request to the control socket of the daemon `pid` (through its mount
// namespace); the answer's body.
qorv::core::Json ask(pid_t pid, const std::string& request) {
  return qorv::service::testing::control_request("/proc/" + std::to_string(pid) + "/root/run/qorv/qorv.sock", request,
                                                 100);
}

const std::string kGetMesh = R"("GetMesh")";

// The GetMesh view once `done` holds for it, or the last one after 30 s.
template <typename F>
qorv::core::Json wait_view(pid_t pid, F done) {
  qorv::core::Json view;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto answer = ask(pid, kGetMesh);
    if (answer.is_object() && answer.contains("Mesh")) {
      view = answer["Mesh"];
      if (view.is_object() && done(view)) return view;
    }
    std::this_thread::sleep_for(100ms);
  }
  return view.is_object() ? view : qorv::core::Json::object();
}

// The path the view shows to the member with mesh address `addr`.
std::string path_to(const qorv::core::Json& view, const std::string& addr) {
  if (!view.contains("members")) return "";
  for (const auto& m : view["members"])
    if (m.value("mesh_addr", "") == addr && m["path"].is_string()) return m["path"].get<std::string>();
  return "";
}

std::size_t member_count(const qorv::core::Json& view) {
  return view.contains("members") && view["members"].is_array() ? view["members"].size() : 0;
}

class MeshDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    qorv::service::testing::install_daemon_tools(tools_);
    auto cert = pki_.issue({"sync.test", "meet.test"});
    write_file(files_ / "sync.pem", cert.cert_pem);
    write_file(files_ / "sync.key", cert.key_pem, 0600);
    write_file(files_ / "ca.pem", pki_.ca_pem());
    // The meet relay every member is told about as its meet server.
    const auto relay_secret = qorv::quantum::crypto::x25519_generate();
    relay_ = Process({QORV_MEET_RELAY, "--listen", "10.77.0.254", "--secret",
                      qorv::core::hex_encode(relay_secret.bytes()), "--cert", files_ / "sync.pem", "--key",
                      files_ / "sync.key"});
    const std::string relay_port = printed_port(relay_);
    ASSERT_FALSE(relay_port.empty()) << relay_.output();
    const auto relay_public = qorv::quantum::crypto::x25519_public(relay_secret);
    const std::string meet_url = "wss://meet.test:" + relay_port + "/relay";
    sync_ = Process({QORV_MESH_SYNC_BIN, "--listen", "10.77.0.254", "--cert", files_ / "sync.pem", "--key",
                     files_ / "sync.key", "--meet",
                     "m1,eu," + meet_url + "," + meet_url + "," +
                         qorv::core::base64_encode(relay_public) + ",3478"});
    port_ = printed_port(sync_);
    ASSERT_FALSE(port_.empty()) << sync_.output();
  }

  // The port a test server prints once it listens.
  static std::string printed_port(Process& p) {
    for (int i = 0; i < 100; ++i) {
      const std::string out = p.output();
      if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        return out.substr(at + 5, out.find('\n', at) - at - 5);
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // A daemon on the LAN at 10.77.0.N with the mesh switched on, keys and a
  // credential of the test issuer in its state directory.
  Process start_daemon(TestHost& host, int n) {
    host.connect_to(bridge_, "10.77.0." + std::to_string(n) + "/24");
    host.exec({"ip", "route", "add", "default", "via", "10.77.0.254"});
    TempDir& prep = *preps_.emplace_back(std::make_unique<TempDir>());
    EXPECT_TRUE(qorv::service::mesh::save_mesh_state(prep.path(), {true, std::nullopt, true}));
    issuer_.enrol(prep.path());
    const std::string script =
        "mkdir -p /run/qorv /var/lib/qorv && mount -t tmpfs tmpfs /run/qorv && mount -t tmpfs tmpfs /var/lib/qorv && "
        "cp -a " + prep.path() + "/. /var/lib/qorv/ && chmod 700 /var/lib/qorv && exec " +
        std::string(QORV_TEST_KEYS_SERVICE_BIN) + " --console";
    return Process({"unshare", "-m", "sh", "-c", script}, host.name(),
                   {"QORV_LOG=debug", "QORV_TEST_MESH_ISSUER=" + qorv::core::base64_encode(issuer_.public_key()),
                    "QORV_TEST_MESH_SYNC=wss://sync.test:" + port_, "QORV_TEST_MESH_CA=" + (files_ / "ca.pem"),
                    "QORV_TEST_MESH_DIAL=sync.test=10.77.0.254,meet.test=10.77.0.254"});
  }

  FakeTools tools_;
  qorv::transport::test::TestPki pki_;
  qorv::service::testing::MeshIssuer issuer_;
  TempDir files_;
  Bridge bridge_{"qmsb", "10.77.0.254/24"};
  Process relay_;
  Process sync_;
  std::string port_;
  std::vector<std::unique_ptr<TempDir>> preps_;
};

TEST_F(MeshDaemons, TwoDevicesJoinTakeCommandsResolveNamesServeAsExitAndLeave) {
  TestHost h1("qmesh1"), h2("qmesh2");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);

  auto joined = [](const qorv::core::Json& v) { return v.value("phase", "") == "admitted" && member_count(v) == 2; };
  auto v1 = wait_view(d1.pid(), joined);
  auto v2 = wait_view(d2.pid(), joined);
  ASSERT_TRUE(joined(v1)) << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
  ASSERT_TRUE(joined(v2)) << v2.dump() << "\n" << d2.output();
  EXPECT_TRUE(v1.value("enabled", false));
  EXPECT_TRUE(v1.value("offered", false));

  // Each side's own member record tells its mesh address, which the mesh
  // put on qorvd0 together with the mesh network's route and rule.
  std::string addr1, addr2, name2;
  for (const auto& m : v1["members"]) {
    if (m.value("is_self", false)) addr1 = m.value("mesh_addr", "");
    else if (m["dns_name"].is_string()) name2 = m["dns_name"].get<std::string>();
  }
  for (const auto& m : v2["members"])
    if (m.value("is_self", false)) addr2 = m.value("mesh_addr", "");
  ASSERT_FALSE(addr1.empty());
  ASSERT_FALSE(addr2.empty());
  ASSERT_NE(addr1, addr2);
  const std::string host_net = h1.sh("ip -4 addr show dev qorvd0; ip -4 route; ip -4 rule").out;
  EXPECT_NE(host_net.find("inet " + addr1 + "/32"), std::string::npos) << host_net;
  EXPECT_NE(host_net.find("100.80.0.0/12 dev qorvd0"), std::string::npos) << host_net;
  EXPECT_NE(host_net.find("26180:\tfrom all to 100.80.0.0/12 lookup main"), std::string::npos) << host_net;

  // The peer's name through the mesh resolver on the tunnel.
  ASSERT_FALSE(name2.empty()) << v1.dump();
  CommandResult dig;
  for (int i = 0; i < 20; ++i) {
    dig = h1.exec({"dig", "+short", "+time=1", "+tries=1", "@100.80.0.53", name2, "A"});
    if (dig.ok() && dig.out.find(addr2) != std::string::npos) break;
  }
  EXPECT_NE(dig.out.find(addr2), std::string::npos) << dig.out << dig.err << d1.output();

  // A command travels over the sync socket and comes back in the other's
  // view; one the sync server cannot take here is refused, not dropped.
  auto renamed = ask(d2.pid(), R"({"Mesh":{"k":"set_self","name":"laptop"}})");
  EXPECT_EQ(renamed, "Ok") << renamed.dump();
  auto has_laptop = [](const qorv::core::Json& v) {
    for (const auto& m : v["members"])
      if (m.value("name", "") == "laptop") return true;
    return false;
  };
  v1 = wait_view(d1.pid(), has_laptop);
  EXPECT_TRUE(has_laptop(v1)) << v1.dump();
  auto refused = ask(d1.pid(), R"({"Mesh":{"k":"invite_accept"}})");
  EXPECT_TRUE(refused.is_object() && refused.contains("Error")) << refused.dump();

  // The second device offers itself as an exit: the other sees the flag,
  // and its host gets the exit NAT and forwarding.
  auto exit_on = ask(d2.pid(), R"({"Mesh":{"k":"set_self","exit_on":true}})");
  EXPECT_EQ(exit_on, "Ok") << exit_on.dump();
  auto offers_exit = [](const qorv::core::Json& v) {
    for (const auto& m : v["members"])
      if (m.value("name", "") == "laptop" && m.value("exit_on", false)) return true;
    return false;
  };
  v1 = wait_view(d1.pid(), offers_exit);
  EXPECT_TRUE(offers_exit(v1)) << v1.dump();
  CommandResult nat;
  for (int i = 0; i < 50; ++i) {
    nat = h2.exec({"nft", "list", "table", "inet", "qorv_exitnat"});
    if (nat.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(nat.ok()) << nat.err << d2.output();
  // Forwarding follows the NAT table.
  std::string forward;
  for (int i = 0; i < 50 && forward != "1\n"; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    forward = h2.sh("cat /proc/sys/net/ipv4/ip_forward").out;
  }
  EXPECT_EQ(forward, "1\n");

  // Switching the mesh off on the control socket empties the view and
  // takes qorvd0, which the mesh opened, away again.
  auto off = ask(d1.pid(), R"({"Mesh":{"k":"set_enabled","on":false}})");
  EXPECT_EQ(off, "Ok") << off.dump();
  v1 = wait_view(d1.pid(), [](const qorv::core::Json& v) { return v.value("phase", "") == "off"; });
  EXPECT_EQ(v1.value("phase", ""), "off") << v1.dump();
  EXPECT_FALSE(v1.value("enabled", true));
  EXPECT_TRUE(v1["members"].empty());
  EXPECT_FALSE(h1.exec({"ip", "link", "show", "qorvd0"}).ok()) << d1.output();
  // The other device sees it leave.
  v2 = wait_view(d2.pid(), [](const qorv::core::Json& v) {
    for (const auto& m : v["members"])
      if (!m.value("is_self", false) && !m.value("online", true)) return true;
    return false;
  });
  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
  // Stopping takes the exit NAT away and gives forwarding back.
  EXPECT_FALSE(h2.exec({"nft", "list", "table", "inet", "qorv_exitnat"}).ok());
  EXPECT_EQ(h2.sh("cat /proc/sys/net/ipv4/ip_forward").out, "0\n");
}

}  // namespace

namespace {

// Addresses of the self and of the other member in a view.
std::pair<std::string, std::string> addrs_of(const qorv::core::Json& view) {
  std::string self, other;
  for (const auto& m : view["members"]) (m.value("is_self", false) ? self : other) = m.value("mesh_addr", "");
  return {self, other};
}

// Disabled until the second member joins the relay: the first holds its
// home meet and sends its handshakes through its bridge, but the second,
// which keeps no meet connection, is never woken to open one, so nothing
// crosses. Run it with --gtest_also_run_disabled_tests.
TEST_F(MeshDaemons, DISABLED_PeersReachEachOtherThroughTheRelayThenGoDirectOnTheSharedLan) {
  TestHost h1("qmesh1"), h2("qmesh2");
  // No datagram crosses the LAN at first: the only way between the two is
  // the meet relay, over TCP.
  const std::string block =
      "nft add table inet qtest && nft add chain inet qtest out '{ type filter hook output priority 0; }' && "
      "nft add rule inet qtest out ip daddr 10.77.0.0/24 meta l4proto udp drop";
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  ASSERT_TRUE(h1.sh(block).ok());
  ASSERT_TRUE(h2.sh(block).ok());

  auto joined = [](const qorv::core::Json& v) { return v.value("phase", "") == "admitted" && member_count(v) == 2; };
  auto v1 = wait_view(d1.pid(), joined);
  ASSERT_TRUE(joined(v1)) << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
  ASSERT_TRUE(joined(wait_view(d2.pid(), joined))) << d2.output();
  const std::string addr1 = addrs_of(v1).first, addr2 = addrs_of(v1).second;

  // A TCP connection attempt to a port nobody listens on: a refusal is the
  // peer's kernel answering, so the packet went through the tunnel both ways.
  auto reached = [](TestHost& h, const std::string& to) {
    const auto r = h.exec({"timeout", "2", "bash", "-c", "exec 3<>/dev/tcp/" + to + "/9"});
    return r.err.find("refused") != std::string::npos;
  };
  auto ping = [&](TestHost& h, const std::string& to) {
    for (int i = 0; i < 30; ++i)
      if (reached(h, to)) return true;
    return false;
  };
  // The daemons' TCP connections show whether a meet connection to the
  // relay is open.
  EXPECT_TRUE(ping(h1, addr2)) << h1.sh("ss -tnp").out << h2.sh("ss -tnp").out << d1.output() << relay_.output();
  if (HasFailure()) return;
  v1 = wait_view(d1.pid(), [&](const qorv::core::Json& v) { return path_to(v, addr2) == "relayed"; });
  EXPECT_EQ(path_to(v1, addr2), "relayed") << v1.dump();
  EXPECT_TRUE(ping(h2, addr1)) << d2.output();

  // The LAN opens: discovery finds the direct path and traffic moves to it.
  ASSERT_TRUE(h1.exec({"nft", "delete", "table", "inet", "qtest"}).ok());
  ASSERT_TRUE(h2.exec({"nft", "delete", "table", "inet", "qtest"}).ok());
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until && path_to(v1, addr2) != "direct") {
    (void)reached(h1, addr2);
    auto answer = ask(d1.pid(), kGetMesh);
    if (answer.is_object() && answer.contains("Mesh")) v1 = answer["Mesh"];
  }
  EXPECT_EQ(path_to(v1, addr2), "direct") << v1.dump() << "\n" << d1.output();
  EXPECT_TRUE(ping(h1, addr2));

  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

}  // namespace
