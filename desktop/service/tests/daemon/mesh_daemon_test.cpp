// Daemons in their own network and mount namespaces join a mesh through the
// test sync server: the control socket's GetMesh shows each step, the mesh
// puts its address, route and rule on qorvd0, names resolve through the
// mesh resolver, commands travel over the sync socket, a device that offers
// itself as an exit gets the exit NAT until it stops, members reach each
// other through the meet relay and then directly on their LAN, and members
// that use a third device as their exit hold their traffic when it is gone,
// or fail over to a second exit that has been a member long enough, also
// when the exit only falls silent; with direct paths off they stay on the
// relay, and a device removed from the mesh deletes its credential.
#include <gtest/gtest.h>

#include <array>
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

using qorv::service::testing::kPatience;

// Whether `done` came to hold within `limit`, asked every 100 ms.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = kPatience) {
  return qorv::service::testing::wait_until(done, limit);
}

// The GetMesh view once `done` holds for it, or the last one after
// kPatience.
template <typename F>
qorv::core::Json wait_view(pid_t pid, F done) {
  qorv::core::Json view = qorv::core::Json::object();
  (void)eventually([&] {
    auto answer = ask(pid, kGetMesh);
    if (!answer.is_object() || !answer.contains("Mesh") || !answer["Mesh"].is_object()) return false;
    view = answer["Mesh"];
    return done(view);
  });
  return view;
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

// The member id and the mesh address of the view's own member.
std::pair<std::string, std::string> self_of(const qorv::core::Json& view) {
  if (view.contains("members"))
    for (const auto& m : view["members"])
      if (m.value("is_self", false)) return {m.value("member_id", ""), m.value("mesh_addr", "")};
  return {};
}

// The member with id `id` as the view shows it (empty when absent).
qorv::core::Json member_of(const qorv::core::Json& view, const std::string& id) {
  if (view.contains("members"))
    for (const auto& m : view["members"])
      if (m.value("member_id", "") == id) return m;
  return qorv::core::Json::object();
}

std::string active_exit_of(const qorv::core::Json& view) {
  return view.contains("active_exit") && view["active_exit"].is_string() ? view["active_exit"].get<std::string>()
                                                                           : "";
}

// The exit NAT table on `host`, and IPv4 forwarding switched on.
bool serves_exit(TestHost& host) {
  return host.exec({"nft", "list", "table", "inet", "qorv_exitnat"}).ok() &&
         host.sh("cat /proc/sys/net/ipv4/ip_forward").out == "1\n";
}

// A TCP connection attempt to a port nobody listens on: a refusal is the
// peer's kernel answering, so the packet went through the tunnel both ways.
bool reached(TestHost& h, const std::string& to) {
  const auto r = h.exec({"timeout", "2", "bash", "-c", "exec 3<>/dev/tcp/" + to + "/9"});
  return r.err.find("refused") != std::string::npos;
}

bool ping(TestHost& h, const std::string& to) {
  return eventually([&] { return reached(h, to); });
}

// Whether the daemon `pid` on `from` comes to show a direct path to the
// member at `to` while traffic goes there.
bool goes_direct(pid_t pid, TestHost& from, const std::string& to) {
  return eventually(
      [&] {
        (void)reached(from, to);
        auto answer = ask(pid, kGetMesh);
        return answer.is_object() && answer.contains("Mesh") && path_to(answer["Mesh"], to) == "direct";
      },
      90s);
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
    meet_ = "m1,eu," + meet_url + "," + meet_url + "," + qorv::core::base64_encode(relay_public) + ",3478";
    start_sync({});
  }

  // The sync server, with `extra` flags; one already running goes first.
  void start_sync(const std::vector<std::string>& extra) {
    if (sync_.pid() > 0) (void)sync_.stop(SIGKILL);
    std::vector<std::string> argv{QORV_MESH_SYNC_BIN, "--listen", "10.77.0.254", "--cert", files_ / "sync.pem",
                                  "--key", files_ / "sync.key", "--meet", meet_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sync_ = Process(argv);
    port_ = printed_port(sync_);
    ASSERT_FALSE(port_.empty()) << sync_.output();
  }

  // The port a test server prints once it listens.
  static std::string printed_port(Process& p) {
    for (int i = 0; i < qorv::service::testing::kPatienceTries; ++i) {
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

  // Three daemons (of a sync server that dates their joining two days back,
  // so the second exit may stand in for the first): the second and the
  // third offer their exits, and the first uses the third and reaches it.
  struct TwoExits {
    std::string exit_id, exit_addr, backup_id, backup_addr;
  };
  void use_the_third_of_two_exits(std::array<Process*, 3> d, std::array<TestHost*, 3> h, TwoExits& out) {
    auto joined = [](const qorv::core::Json& v) { return v.value("phase", "") == "admitted" && member_count(v) == 3; };
    auto v2 = wait_view(d[1]->pid(), joined);
    auto v3 = wait_view(d[2]->pid(), joined);
    ASSERT_TRUE(joined(v2)) << v2.dump() << "\n" << d[1]->output() << "\n" << sync_.output();
    ASSERT_TRUE(joined(v3)) << v3.dump() << "\n" << d[2]->output();
    ASSERT_TRUE(joined(wait_view(d[0]->pid(), joined))) << d[0]->output();
    std::tie(out.backup_id, out.backup_addr) = self_of(v2);
    std::tie(out.exit_id, out.exit_addr) = self_of(v3);
    for (int i : {1, 2}) {
      EXPECT_EQ(ask(d[i]->pid(), R"({"Mesh":{"k":"set_self","exit_on":true}})"), "Ok");
      EXPECT_TRUE(eventually([&] { return serves_exit(*h[i]); })) << d[i]->output();
    }
    auto offered = wait_view(d[0]->pid(), [&](const qorv::core::Json& v) {
      return member_of(v, out.exit_id).value("exit_on", false) && member_of(v, out.backup_id).value("exit_on", false);
    });
    ASSERT_TRUE(member_of(offered, out.backup_id).value("exit_on", false)) << offered.dump();
    EXPECT_EQ(ask(d[0]->pid(), R"({"Mesh":{"k":"select_own","member":")" + out.exit_id + R"("}})"), "Ok");
    auto using_exit = wait_view(d[0]->pid(), [&](const qorv::core::Json& v) {
      return active_exit_of(v) == out.exit_id && v.value("mode", "") == "exit";
    });
    ASSERT_EQ(active_exit_of(using_exit), out.exit_id) << using_exit.dump() << "\n" << d[0]->output();
    EXPECT_TRUE(ping(*h[0], out.exit_addr)) << d[0]->output() << d[2]->output();
  }

  FakeTools tools_;
  qorv::transport::test::TestPki pki_;
  qorv::service::testing::MeshIssuer issuer_;
  TempDir files_;
  Bridge bridge_{"qmsb", "10.77.0.254/24"};
  Process relay_;
  Process sync_;
  std::string meet_;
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
  eventually([&] {
    dig = h1.exec({"dig", "+short", "+time=1", "+tries=1", "@100.80.0.53", name2, "A"});
    return dig.ok() && dig.out.find(addr2) != std::string::npos;
  });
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
  // The ruleset goes in before forwarding is switched on: both are waited for.
  EXPECT_TRUE(eventually([&] { return serves_exit(h2); })) << d2.output();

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

TEST_F(MeshDaemons, PeersReachEachOtherThroughTheRelayThenGoDirectOnTheSharedLan) {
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
  auto v2 = wait_view(d2.pid(), joined);
  ASSERT_TRUE(joined(v2)) << d2.output();
  const std::string addr1 = self_of(v1).second, addr2 = self_of(v2).second;

  // Neither keeps a meet open: the first one's packets make the relay
  // report the second missing, the sync server wakes it, and it comes.
  EXPECT_TRUE(ping(h1, addr2)) << h1.sh("ss -tnp").out << h2.sh("ss -tnp").out << d1.output() << d2.output()
                               << relay_.output();
  if (HasFailure()) return;
  v1 = wait_view(d1.pid(), [&](const qorv::core::Json& v) { return path_to(v, addr2) == "relayed"; });
  EXPECT_EQ(path_to(v1, addr2), "relayed") << v1.dump();
  EXPECT_TRUE(ping(h2, addr1)) << d2.output();

  // The LAN opens: discovery finds the direct path and traffic moves to it.
  ASSERT_TRUE(h1.exec({"nft", "delete", "table", "inet", "qtest"}).ok());
  ASSERT_TRUE(h2.exec({"nft", "delete", "table", "inet", "qtest"}).ok());
  EXPECT_TRUE(goes_direct(d1.pid(), h1, addr2)) << ask(d1.pid(), kGetMesh).dump() << "\n" << d1.output();
  EXPECT_TRUE(goes_direct(d2.pid(), h2, addr1)) << ask(d2.pid(), kGetMesh).dump() << "\n" << d2.output();
  EXPECT_TRUE(ping(h1, addr2));

  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

TEST_F(MeshDaemons, TwoMembersUseAThirdAsExitAndHoldTheirTrafficWhenItIsGone) {
  TestHost h1("qmesh1"), h2("qmesh2"), h3("qmesh3");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  Process d3 = start_daemon(h3, 3);
  auto joined = [](const qorv::core::Json& v) { return v.value("phase", "") == "admitted" && member_count(v) == 3; };
  auto v3 = wait_view(d3.pid(), joined);
  ASSERT_TRUE(joined(v3)) << v3.dump() << "\n" << d3.output() << "\n" << sync_.output();
  for (Process* d : {&d1, &d2}) ASSERT_TRUE(joined(wait_view(d->pid(), joined))) << d->output();
  const auto [exit_id, exit_addr] = self_of(v3);

  // The third offers its exit; the others see the offer and select it.
  EXPECT_EQ(ask(d3.pid(), R"({"Mesh":{"k":"set_self","exit_on":true}})"), "Ok");
  EXPECT_TRUE(eventually([&] { return serves_exit(h3); })) << d3.output();
  const std::string select = R"({"Mesh":{"k":"select_own","member":")" + exit_id + R"("}})";
  for (Process* d : {&d1, &d2}) {
    auto offered = wait_view(d->pid(), [&](const qorv::core::Json& v) {
      return member_of(v, exit_id).value("exit_on", false);
    });
    ASSERT_TRUE(member_of(offered, exit_id).value("exit_on", false)) << offered.dump();
    EXPECT_EQ(ask(d->pid(), select), "Ok");
    // The active exit and the mode are published apart: wait for both.
    auto using_exit = wait_view(d->pid(), [&](const qorv::core::Json& v) {
      return active_exit_of(v) == exit_id && v.value("mode", "") == "exit";
    });
    EXPECT_EQ(active_exit_of(using_exit), exit_id) << using_exit.dump() << "\n" << d->output();
    EXPECT_EQ(using_exit.value("mode", ""), "exit") << using_exit.dump();
  }
  // Both reach the exit through the tunnel.
  EXPECT_TRUE(ping(h1, exit_addr)) << d1.output() << d3.output();
  EXPECT_TRUE(ping(h2, exit_addr)) << d2.output() << d3.output();
  // On their shared LAN the traffic finds the direct way without help.
  EXPECT_TRUE(goes_direct(d1.pid(), h1, exit_addr)) << ask(d1.pid(), kGetMesh).dump() << "\n" << d1.output();

  // The exit's daemon dies: the sync server tells the others it went
  // offline, and with no other exit to fail over to both hold.
  d3.stop(SIGKILL);
  for (Process* d : {&d1, &d2}) {
    auto held = wait_view(d->pid(), [&](const qorv::core::Json& v) {
      return active_exit_of(v).empty() && !member_of(v, exit_id).value("online", true);
    });
    EXPECT_EQ(active_exit_of(held), "") << held.dump() << "\n" << d->output();
    EXPECT_FALSE(member_of(held, exit_id).value("online", true)) << held.dump();
    EXPECT_NE(d->output().find("mesh: exit held reason=no_backup"), std::string::npos) << d->output();
  }
  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

TEST_F(MeshDaemons, AMemberFailsOverToASecondExitWhenItsExitIsGone) {
  // Everyone joined two days ago, so a second exit may stand in for the first.
  start_sync({"--joined-ago", "172800"});
  if (HasFatalFailure()) return;
  TestHost h1("qmesh1"), h2("qmesh2"), h3("qmesh3");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  Process d3 = start_daemon(h3, 3);
  TwoExits exits;
  use_the_third_of_two_exits({&d1, &d2, &d3}, {&h1, &h2, &h3}, exits);
  if (HasFatalFailure()) return;
  const auto& [exit_id, exit_addr, backup_id, backup_addr] = exits;

  // The exit's daemon dies: the first moves to the second exit and its
  // traffic gets there through the tunnel.
  d3.stop(SIGKILL);
  auto moved = wait_view(d1.pid(), [&](const qorv::core::Json& v) {
    return active_exit_of(v) == backup_id && v.value("mode", "") == "exit";
  });
  EXPECT_EQ(active_exit_of(moved), backup_id) << moved.dump() << "\n" << d1.output();
  EXPECT_EQ(moved.value("mode", ""), "exit") << moved.dump();
  EXPECT_NE(d1.output().find("mesh: exit failed over reason=exit_gone"), std::string::npos) << d1.output();
  EXPECT_TRUE(ping(h1, backup_addr)) << d1.output() << d2.output();
  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

// The sync server's map forbids direct paths: two devices on one LAN, where
// nothing blocks their datagrams, keep reaching each other through the meet
// relay (the test above finds the LAN path within a few rounds of pings),
// and their endpoint discovery is off: not one datagram goes from one to
// the other across the LAN.
TEST_F(MeshDaemons, WithDirectPathsOffPeersOnASharedLanStayOnTheRelay) {
  start_sync({"--no-direct"});
  if (HasFatalFailure()) return;
  TestHost h1("qmesh1"), h2("qmesh2");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  ASSERT_TRUE(h2.sh("nft add table inet qlan && nft add chain inet qlan in '{ type filter hook input priority 0; }' "
                    "&& nft add rule inet qlan in ip saddr 10.77.0.1 meta l4proto udp counter")
                  .ok());
  auto joined = [](const qorv::core::Json& v) { return v.value("phase", "") == "admitted" && member_count(v) == 2; };
  auto v1 = wait_view(d1.pid(), joined);
  ASSERT_TRUE(joined(v1)) << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
  auto v2 = wait_view(d2.pid(), joined);
  ASSERT_TRUE(joined(v2)) << d2.output();
  const std::string addr1 = self_of(v1).second, addr2 = self_of(v2).second;

  EXPECT_TRUE(ping(h1, addr2)) << d1.output() << d2.output() << relay_.output();
  v1 = wait_view(d1.pid(), [&](const qorv::core::Json& v) { return path_to(v, addr2) == "relayed"; });
  ASSERT_EQ(path_to(v1, addr2), "relayed") << v1.dump() << "\n" << d1.output();
  for (int round = 0; round < 30; ++round) {
    EXPECT_TRUE(reached(h1, addr2));
    EXPECT_TRUE(reached(h2, addr1));
    for (const pid_t pid : {d1.pid(), d2.pid()}) {
      auto answer = ask(pid, kGetMesh);
      ASSERT_TRUE(answer.is_object() && answer.contains("Mesh"));
      for (const auto& m : answer["Mesh"]["members"])
        ASSERT_FALSE(m.contains("path") && m["path"] == "direct") << answer.dump();
    }
    std::this_thread::sleep_for(500ms);
  }
  const std::string lan = h2.sh("nft list chain inet qlan in").out;
  EXPECT_NE(lan.find("counter packets 0 "), std::string::npos) << lan << d1.output();
  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

// Two devices on one LAN use their direct path; then the sync server's map
// forbids direct paths (the server starts again on its port with
// --no-direct, and the devices join it again): their endpoint discovery
// ends the direct path and the traffic goes back to the meet relay.
TEST_F(MeshDaemons, DirectPathsForbiddenLaterGoBackToTheRelay) {
  TestHost h1("qmesh1"), h2("qmesh2");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  auto joined = [](const qorv::core::Json& v) { return v.value("phase", "") == "admitted" && member_count(v) == 2; };
  auto v1 = wait_view(d1.pid(), joined);
  ASSERT_TRUE(joined(v1)) << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
  auto v2 = wait_view(d2.pid(), joined);
  ASSERT_TRUE(joined(v2)) << d2.output();
  const std::string id2 = self_of(v2).first;
  ASSERT_TRUE(goes_direct(d1.pid(), h1, self_of(v2).second)) << ask(d1.pid(), kGetMesh).dump() << "\n" << d1.output();

  start_sync({"--port", port_, "--no-direct"});
  if (HasFatalFailure()) return;
  // The second device's address comes from the new server's map.
  const bool relayed = eventually([&] {
    auto answer = ask(d1.pid(), kGetMesh);
    if (!answer.is_object() || !answer.contains("Mesh")) return false;
    const auto second = member_of(answer["Mesh"], id2);
    auto text = [&](const char* key) {
      return second.contains(key) && second[key].is_string() ? second[key].get<std::string>() : std::string();
    };
    if (text("mesh_addr").empty()) return false;
    (void)reached(h1, text("mesh_addr"));
    return text("path") == "relayed";
  });
  EXPECT_TRUE(relayed) << ask(d1.pid(), kGetMesh).dump() << "\n" << d1.output() << "\n" << sync_.output();
  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

// A device the mesh removes (here: a member refuses it once admitted, which
// the test sync server takes as a removal) deletes its mesh credential and
// stops its mesh; the other member sees it gone.
TEST_F(MeshDaemons, ADeviceRemovedFromTheMeshDeletesItsKeysAndStops) {
  TestHost h1("qmesh1"), h2("qmesh2");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  auto joined = [](const qorv::core::Json& v) { return v.value("phase", "") == "admitted" && member_count(v) == 2; };
  auto v1 = wait_view(d1.pid(), joined);
  ASSERT_TRUE(joined(v1)) << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
  auto v2 = wait_view(d2.pid(), joined);
  ASSERT_TRUE(joined(v2)) << d2.output();
  const std::string id2 = self_of(v2).first;
  const std::string state2 = "/proc/" + std::to_string(d2.pid()) + "/root/var/lib/qorv/";
  ASSERT_TRUE(file_exists(state2 + "mesh.credential"));

  EXPECT_EQ(ask(d1.pid(), R"({"Mesh":{"k":"refuse_member","member":")" + id2 + R"("}})"), "Ok");
  v2 = wait_view(d2.pid(), [](const qorv::core::Json& v) {
    const std::string phase = v.value("phase", "");
    return (phase == "off" || phase == "removed") && member_count(v) == 0;
  });
  EXPECT_EQ(member_count(v2), 0u) << v2.dump() << "\n" << d2.output() << "\n" << sync_.output();
  EXPECT_TRUE(eventually([&] { return !file_exists(state2 + "mesh.credential"); })) << d2.output();
  v1 = wait_view(d1.pid(), [](const qorv::core::Json& v) { return member_count(v) == 1; });
  EXPECT_EQ(member_count(v1), 1u) << v1.dump();
  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

// The exit falls silent while the sync server still shows it online: the
// daemon's liveness probe (bytes sent to the exit, none back for 10 s)
// judges it dead and fails over to the second exit on its own.
TEST_F(MeshDaemons, AnExitThatFallsSilentIsFailedOverWithoutTheSyncServer) {
  start_sync({"--joined-ago", "172800"});
  if (HasFatalFailure()) return;
  TestHost h1("qmesh1"), h2("qmesh2"), h3("qmesh3");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  Process d3 = start_daemon(h3, 3);
  TwoExits exits;
  use_the_third_of_two_exits({&d1, &d2, &d3}, {&h1, &h2, &h3}, exits);
  if (HasFatalFailure()) return;
  const auto& [exit_id, exit_addr, backup_id, backup_addr] = exits;

  // Only the exit's sync socket still goes out.
  ASSERT_TRUE(h3.sh("nft add table inet qsilent && "
                    "nft add chain inet qsilent out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet qsilent out meta l4proto udp drop && "
                    "nft add rule inet qsilent out meta l4proto tcp tcp dport != " + port_ + " drop")
                  .ok());
  auto moved = wait_view(d1.pid(), [&](const qorv::core::Json& v) {
    (void)reached(h1, exit_addr);  // traffic for the probe to count
    return active_exit_of(v) == backup_id;
  });
  EXPECT_EQ(active_exit_of(moved), backup_id) << moved.dump() << "\n" << d1.output();
  EXPECT_TRUE(member_of(moved, exit_id).value("online", false)) << "the sync server still shows the exit";
  EXPECT_NE(d1.output().find("mesh: exit failed over reason=exit_gone"), std::string::npos) << d1.output();
  EXPECT_TRUE(ping(h1, backup_addr)) << d1.output() << d2.output();
  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
  EXPECT_EQ(d3.stop(SIGINT), 0) << d3.output();
}

}  // namespace
