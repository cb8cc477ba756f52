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

std::size_t member_count(const qorv::core::Json& view) {
  return view.contains("members") && view["members"].is_array() ? view["members"].size() : 0;
}

class MeshDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    qorv::service::testing::install_daemon_tools(tools_);
    auto cert = pki_.issue({"sync.test"});
    write_file(files_ / "sync.pem", cert.cert_pem);
    write_file(files_ / "sync.key", cert.key_pem, 0600);
    write_file(files_ / "ca.pem", pki_.ca_pem());
    sync_ = Process({QORV_MESH_SYNC_BIN, "--listen", "10.77.0.254", "--cert", files_ / "sync.pem", "--key",
                     files_ / "sync.key"});
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      const std::string out = sync_.output();
      if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        port_ = out.substr(at + 5, out.find('\n', at) - at - 5);
      else
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(port_.empty()) << sync_.output();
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
                    "QORV_TEST_MESH_DIAL=sync.test=10.77.0.254"});
  }

  FakeTools tools_;
  qorv::transport::test::TestPki pki_;
  qorv::service::testing::MeshIssuer issuer_;
  TempDir files_;
  Bridge bridge_{"qmsb", "10.77.0.254/24"};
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
  EXPECT_EQ(h2.sh("cat /proc/sys/net/ipv4/ip_forward").out, "1\n");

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
