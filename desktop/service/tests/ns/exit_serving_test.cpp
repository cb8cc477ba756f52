// Exit serving on a real uplink with real nft: a host whose IPv4
// forwarding cannot be turned on is not serving, and says so.
#include <gtest/gtest.h>

#include "../support/session_host.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-testkit/testkit.hpp"
#include "session/mesh_side.hpp"

namespace qorv::service::session {
namespace {

using testkit::sh_ok;

TEST(ExitServing, AForwardingFailureLeavesServingOff) {
  sh_ok("ip link add up0 type veth peer name up0p && ip addr add 192.0.2.2/24 dev up0 && "
        "ip link set up0p up && ip link set up0 up && "
        "ip route add default via 192.0.2.1 dev up0 && echo 0 > /proc/sys/net/ipv4/ip_forward");
  testing::SessionHost h(1'700'000'000);
  mesh::ExitServePlan plan;
  // An armed kill switch and installed routes: serving re-renders both.
  ASSERT_TRUE(set_kill_switch(h.host, KillSwitchIdle{true, false}));
  h.host.host_state->route_plan = hostnet::RoutePlan{{}, *core::IpAddress::parse("10.66.0.2"), std::nullopt, false};

  // This namespace's forwarding switch made read-only: turning it on fails.
  const std::string frozen = h.dir / "ip_forward";
  sh_ok("echo 0 > " + frozen + " && mount --bind " + frozen + " /proc/sys/net/ipv4/ip_forward && " +
        "mount -o remount,ro,bind /proc/sys/net/ipv4/ip_forward");
  auto refused = mesh_exit_serving(h.host, plan);
  sh_ok("umount /proc/sys/net/ipv4/ip_forward");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), proto::ReasonCode::NeSettingsRejected);
  EXPECT_FALSE(h.host.mesh_record.os.exit);
  EXPECT_FALSE(h.net->exit_writer);
  EXPECT_EQ(h.host.host_state->exit_serving, hostnet::ExitServing::Off);
  EXPECT_EQ(h.net->armed_exit, hostnet::ExitServing::Off);
  EXPECT_FALSE(h.net->route_marks_exit);
  EXPECT_EQ(sh_ok("nft list tables").find("qorv_exitnat"), std::string::npos) << "the NAT rules went again";

  // The same plan once forwarding can be switched: serving is on.
  ASSERT_TRUE(mesh_exit_serving(h.host, plan));
  EXPECT_TRUE(h.host.mesh_record.os.exit);
  EXPECT_TRUE(h.net->exit_writer);
  EXPECT_EQ(sh_ok("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
  EXPECT_NE(sh_ok("nft list tables").find("qorv_exitnat"), std::string::npos);
  EXPECT_EQ(h.host.host_state->exit_serving, hostnet::ExitServing::On);
  EXPECT_EQ(h.net->armed_exit, hostnet::ExitServing::On) << "the kill switch lets members through";
  EXPECT_EQ(h.net->route_marks_exit, hostnet::ExitServing::On) << "so does the route-mark table";
  ASSERT_TRUE(mesh_exit_serving(h.host, std::nullopt));
  EXPECT_EQ(h.host.host_state->exit_serving, hostnet::ExitServing::Off);
  EXPECT_EQ(h.net->armed_exit, hostnet::ExitServing::Off);
  EXPECT_EQ(h.net->route_marks_exit, hostnet::ExitServing::Off);
}

}  // namespace
}  // namespace qorv::service::session
