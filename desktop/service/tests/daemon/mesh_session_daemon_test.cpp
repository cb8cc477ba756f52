// The session and the mesh of one daemon side by side, with the test
// backend on the LAN's gateway: a connect whose answer comes 10 s late
// leaves the mesh answering names and carrying packets while it waits, and
// a mesh exit chosen then ends the session; a connect made while the sync
// server still holds the first map back keeps the host's traffic when the
// map comes; a qorvd0 that the mesh alone holds is noticed when it is
// removed, so that the mesh opens a new one and a connect afterwards
// succeeds; and unreadable settings refuse an exit.
//
// Nothing is timed: each check during the wait says that it happened before
// the backend sent its held-back answer (the backend records when it does).
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>

#include "../support/catalog_signer.hpp"
#include "../support/test_backend.hpp"
#include "mesh_daemons.hpp"

using namespace qorv::testkit;
using namespace qorv::service::testing;
using namespace std::chrono_literals;
using qorv::core::Json;

namespace {

const std::string kConnect = R"({"Connect":{"location":"de-fra","hops":"automatic"}})";
constexpr const char* kTunnelServer = "10.77.0.250";
constexpr const char* kBehindTunnel = "10.99.0.1";  // an address behind the tunnel server

class MeshSession : public MeshDaemonLan {
 protected:
  void SetUp() override {
    MeshDaemonLan::SetUp();
    if (HasFatalFailure()) return;
    auto epoch = make_voucher_epoch(files_);
    ASSERT_TRUE(epoch);
    epoch_ = *epoch;
    write_file(files_ / "catalog.json", catalog_with_epoch(epoch_).dump());
    // The sync server's CA vouches for the backend as well.
    write_backend_identity(pki_, files_, connect_hosts());
    // The daemons' namespaces inherit this mount namespace's hosts file.
    hosts_.emplace("/etc/hosts", hosts_naming(connect_hosts(), kGateway));
  }

  // The backend on the gateway, its connect answers `delay` late; nothing
  // answers at the tunnel server it names.
  void start_backend(std::chrono::seconds delay) {
    Json config = connect_backend_config(files_, signer_, epoch_, files_ / "no-ring-vouchers.bin");
    config["listen"] = Json::array({Json::array({kGateway, 443})});
    answer_connects_with_one_hop(config, "10.77.0.250:51820", delay);
    start_test_backend(backend_, files_, config);
  }

  // The backend, its connect answered at once with one hop: a tunnel
  // server (our engine) on the LAN at kTunnelServer in `server`, which the
  // backend's connect hook starts with the session's key. kBehindTunnel, on
  // the server's loopback, is reached through the tunnel only.
  void start_backend_and_tunnel_server(TestHost& server) {
    server.connect_to(bridge_, std::string(kTunnelServer) + "/24");
    ASSERT_TRUE(server.sh("ip addr add " + std::string(kBehindTunnel) + "/32 dev lo").ok());
    const auto secret = qorv::quantum::crypto::x25519_generate();
    write_file(files_ / "server.conf", "private_key=" + qorv::core::hex_encode(secret.bytes()) +
                                           "\nlisten_port=51820\nobfuscation=required\npq_psk=off\n");
    const std::string f = files_.path();
    write_file(files_ / "connect-hook.sh",
               "set -e\n"
               "pub=$(printf %s \"$1\" | base64 -d | od -An -tx1 | tr -d ' \\n')\n"
               "{ cat " + f + "/server.conf; echo \"public_key=$pub\"; echo allowed_ip=10.64.0.2/32; } > " + f +
                   "/engine.conf\n"
               "ip netns exec " + server.name() + " setsid " + QORV_TUNNEL_SERVER + " --tun qsrv0 --config " + f +
                   "/engine.conf --ready-file " + f + "/engine.ready >" + f + "/engine.log 2>&1 </dev/null &\n"
               "for i in $(seq 200); do [ -s " + f + "/engine.ready ] && break; sleep 0.05; done\n"
               "ip netns exec " + server.name() + " sh -c 'ip addr add 10.64.0.1/24 dev qsrv0 && ip link set qsrv0 up'\n");
    Json config = connect_backend_config(files_, signer_, epoch_, files_ / "no-ring-vouchers.bin");
    config["listen"] = Json::array({Json::array({kGateway, 443})});
    answer_connects_with_one_hop(config, std::string(kTunnelServer) + ":51820", 0s);
    config["vouchers"]["answer"]["hops"][0]["pubkey"] =
        qorv::core::base64_encode(qorv::quantum::crypto::x25519_public(secret));
    config["vouchers"]["on_connect"] = Json::array({"sh", files_ / "connect-hook.sh"});
    start_test_backend(backend_, files_, config);
  }

  // Holds the sync server's maps back, or sends the ones it held; returns
  // once the server says it did.
  void toggle_map_hold(const std::string& said) {
    ASSERT_EQ(::kill(sync_.pid(), SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] { return sync_.output().find(said) != std::string::npos; })) << sync_.output();
  }

  // What a daemon that connects through the backend adds to its start.
  std::vector<std::string> backend_env() const {
    return {"QORV_TEST_CATALOG_KEYS=" + signer_.spki, "QORV_TEST_TRUST_ANCHORS=" + (files_ / "ca.pem")};
  }

  std::vector<Json> recorded(const std::string& path) const {
    std::vector<Json> out;
    for (auto& line : json_lines(files_ / "vouchers.log"))
      if (line.value("path", "") == path) out.push_back(std::move(line));
    return out;
  }
  // Whether the backend has sent its held-back connect answer yet.
  bool answered() const { return !recorded("/v1/connect/answered").empty(); }

  static std::string status_of(const Process& daemon) { return in_daemon(daemon, {QORVCTL_BIN, "status"}).out; }

  CatalogSigner signer_;
  VoucherEpoch epoch_;
  std::optional<BindFile> hosts_;
  Process backend_;
};

// The first device connects while its backend holds the answer back for
// 10 s: meanwhile its mesh resolver answers the peer's name, packets reach
// the peer, and the mesh answers on the control socket. Once the session
// is up, choosing the other device as the exit ends the session.
TEST_F(MeshSession, AConnectWaitingOnTheBackendLeavesTheMeshWorkingAndAnExitChoiceEndsTheSession) {
  start_backend(10s);
  TestHost h1("qmsess1"), h2("qmsess2");
  Process d1 = start_daemon(h1, 1, {}, backend_env());
  Process d2 = start_daemon(h2, 2);
  const Json v1 = wait_joined(d1.pid(), 2);
  ASSERT_EQ(mesh_member_count(v1), 2u) << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
  ASSERT_EQ(mesh_member_count(wait_joined(d2.pid(), 2)), 2u) << d2.output();
  const Json other = mesh_member(v1, false);
  const std::string peer_id = other.value("member_id", ""), peer_addr = other.value("mesh_addr", "");
  ASSERT_TRUE(other["dns_name"].is_string()) << v1.dump();
  const std::string peer_name = other["dns_name"].get<std::string>();
  EXPECT_EQ(ask_daemon(d2.pid(), R"({"Mesh":{"k":"set_self","exit_on":true}})"), "Ok");
  auto exit_offered = [](const Json& v) { return mesh_member(v, false).value("exit_on", false); };
  ASSERT_TRUE(exit_offered(wait_mesh_view(d1.pid(), exit_offered))) << d1.output();

  auto connect = std::async(std::launch::async, [&] { return ask_daemon(d1.pid(), kConnect); });
  ASSERT_TRUE(eventually([&] { return !recorded("/v1/connect").empty(); })) << d1.output() << backend_.output();

  // While the backend holds its answer back.
  CommandResult dig;
  EXPECT_TRUE(eventually([&] {
    dig = h1.exec({"dig", "+short", "+time=1", "+tries=1", "@100.80.0.53", peer_name, "A"});
    return dig.out.find(peer_addr) != std::string::npos;
  })) << dig.out << dig.err;
  EXPECT_TRUE(eventually([&] { return refused_from(h1, peer_addr); }));
  const Json view = ask_daemon(d1.pid(), R"("GetMesh")");
  EXPECT_TRUE(view.is_object() && view.contains("Mesh")) << view.dump();
  EXPECT_FALSE(answered()) << "the mesh waited for the connect's backend answer\n" << d1.output();

  const Json connected = connect.get();
  EXPECT_EQ(connected, "Ok") << connected.dump() << d1.output();
  EXPECT_NE(status_of(d1).find("state: handshaking"), std::string::npos) << status_of(d1);
  EXPECT_EQ(recorded("/v1/connect").size(), 1u) << "the ticket went out once";

  // A mesh exit and the session do not both carry the traffic.
  EXPECT_EQ(ask_daemon(d1.pid(), R"({"Mesh":{"k":"select_own","member":")" + peer_id + R"("}})"), "Ok");
  EXPECT_NE(status_of(d1).find("state: idle"), std::string::npos) << status_of(d1) << d1.output();

  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

// The first device starts with the second saved as its exit while the sync
// server holds every map back, so the choice waits for the first map. A
// connect in that window hands the traffic back to the VPN. When the map
// comes at last, the exit stays off: the session keeps carrying the host's
// traffic with its routes and DNS, the mesh takes nothing of the host, and
// once the session ends the mesh does not take the default route either.
TEST_F(MeshSession, AConnectBeforeTheFirstMapKeepsTheSavedExitOffWhenTheMapComes) {
  TestHost h1("qmsess1"), h2("qmsess2"), server("qmsesssrv");
  start_backend_and_tunnel_server(server);
  if (HasFatalFailure()) return;
  Process d2 = start_daemon(h2, 2);
  const Json v2 = wait_mesh_view(d2.pid(), [](const Json& v) {
    return v.value("phase", "") == "admitted" && !mesh_member(v, true).value("member_id", "").empty();
  });
  const std::string exit_id = mesh_member(v2, true).value("member_id", "");
  ASSERT_FALSE(exit_id.empty()) << v2.dump() << d2.output() << sync_.output();
  EXPECT_EQ(ask_daemon(d2.pid(), R"({"Mesh":{"k":"set_self","exit_on":true}})"), "Ok");
  auto offers_exit = [](const Json& v) { return mesh_member(v, true).value("exit_on", false); };
  ASSERT_TRUE(offers_exit(wait_mesh_view(d2.pid(), offers_exit))) << d2.output();

  toggle_map_hold("holding maps");
  if (HasFatalFailure()) return;
  using qorv::service::mesh::MeshSelection;
  const qorv::service::mesh::MeshState saved{true, MeshSelection{MeshSelection::Kind::own, exit_id}, true};
  Process d1 = start_daemon(h1, 1, {{"mesh.json", qorv::service::mesh::mesh_state_text(saved)}}, backend_env());
  // The second "joined" is the first device's: its slot has started, and
  // replayed the saved choice, before it dialled.
  auto joined = [&] {
    const std::string out = sync_.output();
    std::size_t n = 0;
    for (auto at = out.find("\njoined "); at != std::string::npos; at = out.find("\njoined ", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return joined() == 2; })) << sync_.output() << d1.output();

  const Json connected = ask_daemon(d1.pid(), kConnect);
  ASSERT_EQ(connected, "Ok") << connected.dump() << d1.output();
  ASSERT_EQ(wait_mesh_view(d1.pid(), [](const Json&) { return true; }).value("phase", ""), "syncing")
      << "the connect came before the first map";
  ASSERT_EQ(in_daemon(d1, {"cat", "/var/lib/qorv/mesh.json"}).out.find("\"selection\":{"), std::string::npos)
      << "the connect handed the traffic back";
  ASSERT_TRUE(eventually([&] { return status_of(d1).find("state: connected") != std::string::npos; }))
      << status_of(d1) << d1.output();
  ASSERT_TRUE(eventually([&] { return refused_from(h1, kBehindTunnel); })) << "through the session\n" << d1.output();
  // The session's DNS, which the running mesh's resolver stands in front of.
  const std::string session_dns = in_daemon(d1, {"cat", "/etc/resolv.conf"}).out;
  ASSERT_NE(session_dns.find("while connected"), std::string::npos) << session_dns;

  toggle_map_hold("releasing maps");
  if (HasFatalFailure()) return;
  const Json v1 = wait_mesh_view(d1.pid(), [](const Json& v) {
    return v.value("phase", "") == "admitted" && mesh_member_count(v) == 2;
  });
  ASSERT_EQ(mesh_member_count(v1), 2u) << v1.dump() << d1.output() << sync_.output();
  EXPECT_TRUE(v1["active_exit"].is_null()) << v1.dump();
  EXPECT_EQ(v1.value("mode", ""), "location") << v1.dump();
  // A mesh default route in the engine would send what the session's
  // routes bring to qorvd0 to the exit, past the tunnel server.
  EXPECT_TRUE(eventually([&] { return refused_from(h1, kBehindTunnel); })) << "through the session\n" << d1.output();
  EXPECT_NE(status_of(d1).find("state: connected"), std::string::npos) << status_of(d1);
  EXPECT_NE(h1.sh("ip rule show").out.find("lookup 1711279990"), std::string::npos) << h1.sh("ip rule show").out;
  EXPECT_EQ(in_daemon(d1, {"cat", "/etc/resolv.conf"}).out, session_dns);

  // Without the session the mesh runs alone, with no exit.
  EXPECT_EQ(ask_daemon(d1.pid(), R"("Disconnect")"), "Ok");
  const Json alone = wait_mesh_view(d1.pid(), [](const Json& v) { return v.value("mode", "") == "serving_only"; });
  EXPECT_EQ(alone.value("mode", ""), "serving_only") << alone.dump() << d1.output();
  EXPECT_EQ(h1.sh("ip -4 route show table all").out.find("default dev qorvd0"), std::string::npos)
      << h1.sh("ip -4 route show table all").out;
  EXPECT_EQ(d1.output().find("mesh: the host's traffic goes through the mesh exit"), std::string::npos)
      << d1.output();

  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

// qorvd0, held by the mesh alone, is deleted by another program: the
// daemon notices, the mesh carries on over a new device, and a connect
// afterwards takes that device over and succeeds.
TEST_F(MeshSession, AMeshOnlyDeviceRemovedIsNoticedAndAConnectAfterwardsSucceeds) {
  start_backend(0s);
  TestHost h1("qmsess1"), h2("qmsess2");
  Process d1 = start_daemon(h1, 1, {}, backend_env());
  Process d2 = start_daemon(h2, 2);
  const Json v1 = wait_joined(d1.pid(), 2);
  ASSERT_EQ(mesh_member_count(v1), 2u) << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
  ASSERT_EQ(mesh_member_count(wait_joined(d2.pid(), 2)), 2u) << d2.output();
  const std::string peer_addr = mesh_member(v1, false).value("mesh_addr", "");
  ASSERT_TRUE(eventually([&] { return refused_from(h1, peer_addr); })) << d1.output();

  ASSERT_TRUE(h1.exec({"ip", "link", "del", "qorvd0"}).ok());
  EXPECT_TRUE(eventually([&] {
    return d1.output().find("the tunnel device the mesh held was lost") != std::string::npos;
  })) << d1.output();
  EXPECT_TRUE(eventually([&] { return refused_from(h1, peer_addr); })) << "the mesh carries again\n" << d1.output();

  const Json connected = ask_daemon(d1.pid(), kConnect);
  EXPECT_EQ(connected, "Ok") << connected.dump() << d1.output();
  EXPECT_NE(status_of(d1).find("state: handshaking"), std::string::npos) << status_of(d1) << d1.output();

  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

// Settings that cannot be read keep the machine behind the fail-closed
// firewall, which carries nothing through a mesh exit: the choice is
// refused and not saved.
TEST_F(MeshSession, AnExitChoiceIsRefusedWhileTheSettingsCannotBeRead) {
  TestHost h1("qmsess1"), h2("qmsess2");
  Process d1 = start_daemon(h1, 1, {{"settings.json", "{not settings"}});
  Process d2 = start_daemon(h2, 2);
  const Json v2 = wait_mesh_view(d2.pid(), [](const Json& v) {
    return v.value("phase", "") == "admitted" && !mesh_member(v, true).value("member_id", "").empty();
  });
  const std::string id2 = mesh_member(v2, true).value("member_id", "");
  ASSERT_FALSE(id2.empty()) << v2.dump() << d2.output();
  const Json v1 = wait_mesh_view(d1.pid(), [](const Json& v) { return v.value("phase", "off") != "off"; });
  ASSERT_NE(v1.value("phase", "off"), "off") << v1.dump() << d1.output();

  const Json refused = ask_daemon(d1.pid(), R"({"Mesh":{"k":"select_own","member":")" + id2 + R"("}})");
  EXPECT_NE(refused.dump().find("ne.settings_rejected"), std::string::npos) << refused.dump();
  EXPECT_EQ(in_daemon(d1, {"cat", "/var/lib/qorv/mesh.json"}).out.find("\"selection\":{"), std::string::npos);

  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

}  // namespace
