// The host under a running mesh: a device that picks another member as its
// exit while no VPN session runs routes its own traffic and its DNS through
// that member (the host's resolver answers mesh names and forwards the rest
// through the exit), and a connect takes the traffic back to the VPN and
// gives the host's routing and DNS back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include "mesh_daemons.hpp"

using namespace qorv::testkit;
using namespace qorv::service::testing;

namespace {

// Behind the exit (kOutside): a public resolver address (the mesh's fallback
// for a device using an exit) with a name server on it.
class MeshExitHost : public MeshDaemonLan {
 protected:
  void SetUp() override {
    MeshDaemonLan::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_outside_host());
    const qorv::core::Json config = {
        {"role", "dns"},
        {"listen", qorv::core::Json::array({qorv::core::Json::array({kOutside, 53, "ok"})})},
        {"records", {{"web.outside.test", qorv::core::Json::array({"203.0.113.7"})}}},
        {"ready", files_ / "dns.ready"}};
    write_file(files_ / "dns.json", config.dump());
    dns_ = Process({"node", QORV_TEST_BACKEND, files_ / "dns.json"});
    ASSERT_TRUE(eventually([&] { return ::access((files_ / "dns.ready").c_str(), F_OK) == 0; })) << dns_.output();
  }

  Process dns_;
};

TEST_F(MeshExitHost, AMemberUsesAnotherAsItsExitWithoutASessionThenAConnectTakesTheTrafficBack) {
  TestHost h1("qmhost1"), h2("qmhost2");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  auto v1 = wait_joined(d1.pid(), 2);
  ASSERT_EQ(v1.value("phase", ""), "admitted") << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
  ASSERT_EQ(mesh_member_count(v1), 2u) << v1.dump();
  ASSERT_EQ(mesh_member_count(wait_joined(d2.pid(), 2)), 2u) << d2.output();
  const qorv::core::Json other = mesh_member(v1, false);
  const std::string exit_id = other.value("member_id", ""), exit_addr = other.value("mesh_addr", "");
  ASSERT_TRUE(other["dns_name"].is_string()) << v1.dump();
  const std::string exit_name = other["dns_name"].get<std::string>();

  // Without an exit the host resolves as before and nothing of the mesh
  // sits in its resolv.conf.
  EXPECT_EQ(in_daemon(d1, {"cat", "/etc/resolv.conf"}).out, kResolvConf);

  // The second device offers its exit and the first picks it.
  EXPECT_EQ(ask_daemon(d2.pid(), R"({"Mesh":{"k":"set_self","exit_on":true}})"), "Ok");
  auto exit_offered = [&](const qorv::core::Json& v) { return mesh_member(v, false).value("exit_on", false); };
  ASSERT_TRUE(exit_offered(wait_mesh_view(d1.pid(), exit_offered))) << d1.output();
  const auto picked = ask_daemon(d1.pid(), R"({"Mesh":{"k":"select_own","member":")" + exit_id + R"("}})");
  ASSERT_EQ(picked, "Ok") << picked.dump();
  v1 = wait_mesh_view(d1.pid(), [](const qorv::core::Json& v) { return v.value("mode", "") == "exit"; });
  EXPECT_EQ(v1.value("active_exit", ""), exit_id) << v1.dump();

  // The host's own traffic goes into qorvd0 by the tunnel's policy routing,
  // and its DNS points at the mesh resolver.
  EXPECT_TRUE(eventually([&] {
    return h1.sh("ip -4 route show table all").out.find("default dev qorvd0") != std::string::npos;
  })) << h1.sh("ip -4 route show table all; ip -4 rule").out << d1.output();
  EXPECT_TRUE(eventually([&] {
    return in_daemon(d1, {"cat", "/etc/resolv.conf"}).out.find("nameserver 100.80.0.53") != std::string::npos;
  })) << in_daemon(d1, {"cat", "/etc/resolv.conf"}).out;

  // A TCP attempt to the outside host is refused by its kernel: the
  // packet went out and the answer came back, through the exit (the
  // outside host sees the exit's LAN address, never the first device's).
  EXPECT_TRUE(eventually([&] { return refused_from(h1, kOutside); })) << d1.output() << d2.output();
  EXPECT_GT(outside_seen_from(2), 0u);
  EXPECT_EQ(outside_seen_from(1), 0u);

  // The host's resolver, as any program on it uses it: a member's name is
  // answered by the mesh, an outside name through the exit.
  CommandResult member;
  EXPECT_TRUE(eventually([&] {
    member = in_daemon(d1, {"getent", "ahostsv4", exit_name});
    return member.out.find(exit_addr) != std::string::npos;
  })) << member.out << member.err;
  CommandResult outside;
  EXPECT_TRUE(eventually([&] {
    outside = in_daemon(d1, {"getent", "ahostsv4", "web.outside.test"});
    return outside.out.find("203.0.113.7") != std::string::npos;
  })) << outside.out << outside.err << d1.output();

  // A connect takes the traffic back from the exit before it starts (and
  // fails here: no catalogue to find the location in): the routing and the
  // host's DNS are as before, and the exit choice is forgotten.
  const auto connect = ask_daemon(d1.pid(), R"({"Connect":{"location":"de-fra","hops":"automatic"}})");
  EXPECT_TRUE(connect.is_object() && connect.contains("Error")) << connect.dump();
  EXPECT_EQ(h1.sh("ip -4 route show table all").out.find("default dev qorvd0"), std::string::npos)
      << h1.sh("ip -4 route show table all").out;
  EXPECT_EQ(in_daemon(d1, {"cat", "/etc/resolv.conf"}).out, kResolvConf);
  EXPECT_EQ(in_daemon(d1, {"cat", "/var/lib/qorv/mesh.json"}).out.find("\"selection\":{"), std::string::npos)
      << in_daemon(d1, {"cat", "/var/lib/qorv/mesh.json"}).out;
  v1 = wait_mesh_view(d1.pid(), [](const qorv::core::Json& v) { return v.value("mode", "") != "exit"; });
  EXPECT_NE(v1.value("mode", ""), "exit") << v1.dump();
  EXPECT_TRUE(v1["active_exit"].is_null()) << v1.dump();

  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

}  // namespace
