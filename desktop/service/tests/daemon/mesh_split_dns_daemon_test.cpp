// Mesh names on the host's own resolver while no session runs: on a host
// whose DNS is systemd-resolved, the mesh gives qorvd0 the mesh resolver
// for the mesh's zones only, and takes it back when it goes off.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "mesh_daemons.hpp"

using namespace qorv::testkit;
using namespace qorv::service::testing;

namespace {

class MeshSplitDns : public MeshDaemonLan {
 protected:
  MeshSplitDns() { resolved_host_ = true; }
  void install_tools() override {
    // systemd-resolved runs; other units do not.
    tools_.add("systemctl",
               "case \"$1\" in\n"
               "  is-active) [ \"$2\" = systemd-resolved.service ] && { echo active; exit 0; }; exit 3 ;;\n"
               "  is-system-running) echo running ;;\n"
               "esac\n");
    tools_.add_recorder("resolvectl");
    tools_.install();
  }
  bool called(const std::string& line) const {
    const auto calls = tools_.calls();
    return std::find(calls.begin(), calls.end(), line) != calls.end();
  }
};

TEST_F(MeshSplitDns, MeshZonesGoToTheMeshResolverOnQorvd0) {
  TestHost h1("qmdns1"), h2("qmdns2");
  Process d1 = start_daemon(h1, 1);
  Process d2 = start_daemon(h2, 2);
  auto v1 = wait_joined(d1.pid(), 2);
  ASSERT_EQ(mesh_member_count(v1), 2u) << v1.dump() << "\n" << d1.output();
  const qorv::core::Json other = mesh_member(v1, false);
  ASSERT_TRUE(other["dns_name"].is_string()) << v1.dump();
  const std::string name2 = other["dns_name"].get<std::string>();
  const std::string zone = name2.substr(name2.rfind('.') + 1);

  // The mesh resolver for qorvd0, with the mesh's name zone and reverse
  // zones routed to it, and qorvd0 kept out of every other name. The
  // search domain comes once the mesh's label is known, with later
  // settings: they are applied too.
  std::string routed = " ~" + zone;
  for (int octet = 80; octet <= 95; ++octet) routed += " ~" + std::to_string(octet) + ".100.in-addr.arpa";
  routed += " ~0.e.6.a.a.7.e.8.2.3.d.f.ip6.arpa";
  auto routes_zones = [&] {
    const auto calls = tools_.calls();
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
      const std::string head = "resolvectl domain qorvd0 ";
      return c.starts_with(head) && c.ends_with(routed) && c.size() > head.size() + routed.size();
    });
  };
  EXPECT_TRUE(eventually([&] { return called("resolvectl mdns qorvd0 no"); })) << read_file(tools_.log()) << d1.output();
  const auto calls = tools_.calls();
  const auto dns = std::find_if(calls.begin(), calls.end(),
                                [](const std::string& c) { return c.starts_with("resolvectl dns qorvd0 "); });
  ASSERT_NE(dns, calls.end()) << read_file(tools_.log());
  EXPECT_TRUE(dns->starts_with("resolvectl dns qorvd0 100.80.0.53")) << *dns;
  EXPECT_TRUE(eventually(routes_zones)) << read_file(tools_.log());
  EXPECT_TRUE(called("resolvectl default-route qorvd0 no"));
  EXPECT_TRUE(called("resolvectl llmnr qorvd0 no"));

  // What systemd-resolved then asks for a member's name is answered by the
  // mesh resolver on the tunnel.
  CommandResult dig;
  EXPECT_TRUE(eventually([&] {
    dig = h1.exec({"dig", "+short", "+time=1", "+tries=1", "@100.80.0.53", name2, "A"});
    return dig.out.find(other.value("mesh_addr", "?")) != std::string::npos;
  })) << dig.out << dig.err;

  // The mesh switched off gives qorvd0's DNS back to systemd-resolved.
  EXPECT_EQ(ask_daemon(d1.pid(), R"({"Mesh":{"k":"set_enabled","on":false}})"), "Ok");
  EXPECT_TRUE(eventually([&] { return called("resolvectl revert qorvd0"); })) << read_file(tools_.log());
  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

}  // namespace
