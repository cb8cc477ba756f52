// Exit shares between two accounts, each with one daemon on the LAN: the
// sharing account's owner invites, the other account's device redeems the
// code, the owner approves, and the guest's traffic leaves through the
// shared exit, over the meet relay since no datagram crosses the LAN. A
// revocation cuts it at once, before any map tells either side.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "../support/polkit_bus.hpp"
#include "mesh_daemons.hpp"

using namespace qorv::testkit;
using namespace qorv::service::testing;

namespace {

class MeshShares : public MeshDaemonLan {
 protected:
  void SetUp() override {
    MeshDaemonLan::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_outside_host());
    // invite_create and grant_approve need the owner's confirmation.
    polkit_.start(files_, "root");
  }

  // The share of the view's grants_in or grants_out with id `id`.
  static qorv::core::Json grant_of(const qorv::core::Json& view, const char* list, const std::string& id) {
    if (view.contains(list) && view[list].is_array())
      for (const auto& g : view[list])
        if (g.value("grant_id", "") == id) return g;
    return qorv::core::Json::object();
  }

  PolkitBus polkit_;
};

// Told of the revocation: the guest's device, which takes the exit and its
// route out of its engine and so goes back to the LAN; or the sharing
// account's, whose exit drops the guest it served.
TEST_F(MeshShares, AGuestReachesASharedExitThroughTheMeetAndARevocationCutsItBeforeAnyMap) {
  if (HasFatalFailure() || IsSkipped()) return;
  MeshIssuer guests = issuer_;
  qorv::core::Random::system().fill(guests.mesh_id);
  const std::string no_udp =
      "nft add table inet qtest && nft add chain inet qtest out '{ type filter hook output priority 0; }' && "
      "nft add rule inet qtest out ip daddr 10.77.0.0/24 meta l4proto udp drop";
  for (const std::string told : {"guest", "owner"}) {
    SCOPED_TRACE("revocation told to the " + told);
    start_sync({"--approval", "--revoke-tells", told});
    if (HasFatalFailure()) return;
    // What the outside host took from each device since `count_from_now`.
    std::uint64_t base1 = 0, base2 = 0;
    auto count_from_now = [&] { base1 = outside_seen_from(1), base2 = outside_seen_from(2); };
    auto seen_from = [&](int n) { return outside_seen_from(n) - (n == 1 ? base1 : base2); };
    TestHost h1("qmshare1" + told.substr(0, 1)), h2("qmshare2" + told.substr(0, 1));
    Process d1 = start_daemon(h1, 1, issuer_, true);
    Process d2 = start_daemon(h2, 2, guests);
    ASSERT_TRUE(h1.sh(no_udp).ok());
    ASSERT_TRUE(h2.sh(no_udp).ok());
    auto v1 = wait_joined(d1.pid(), 1);
    auto v2 = wait_joined(d2.pid(), 1);
    ASSERT_EQ(v1.value("phase", ""), "admitted") << v1.dump() << "\n" << d1.output() << "\n" << sync_.output();
    ASSERT_EQ(v2.value("phase", ""), "admitted") << v2.dump() << "\n" << d2.output();
    const std::string exit_id = mesh_member(v1, true).value("member_id", "");
    ASSERT_NE(mesh_member(v1, true).value("mesh_addr", ""), mesh_member(v2, true).value("mesh_addr", ""));

    // The owner's device offers its exit and invites the other account.
    ASSERT_EQ(ask_daemon(d1.pid(), R"({"Mesh":{"k":"set_self","exit_on":true}})"), "Ok");
    const auto invited = ask_daemon(d1.pid(), R"({"Mesh":{"k":"invite_create","exit_member":")" + exit_id +
                                                  R"(","scope":"exit","days":7,"max_devices":1,"re":1}})");
    ASSERT_EQ(invited, "Ok") << invited.dump() << d1.output();
    std::string grant, code;
    ASSERT_TRUE(eventually([&] {
      const std::string out = sync_.output();
      const auto at = out.rfind("invite ");
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      std::istringstream line(out.substr(at + 7, out.find('\n', at) - at - 7));
      std::string word;
      line >> grant >> word >> code;
      return word == "code";
    })) << sync_.output();
    v1 = wait_mesh_view(d1.pid(), [&](const qorv::core::Json& v) {
      return !grant_of(v, "invites_out", grant).empty();
    });
    EXPECT_FALSE(grant_of(v1, "invites_out", grant).empty()) << v1.dump();

    // The guest redeems the code; the share waits for the owner's approval.
    const auto accepted =
        ask_daemon(d2.pid(), R"({"Mesh":{"k":"invite_accept","code":")" + code + R"(","re":2}})");
    ASSERT_EQ(accepted, "Ok") << accepted.dump();
    v2 = wait_mesh_view(d2.pid(), [&](const qorv::core::Json& v) {
      return grant_of(v, "grants_in", grant).value("state", "") == "pending";
    });
    ASSERT_EQ(grant_of(v2, "grants_in", grant).value("state", ""), "pending") << v2.dump() << sync_.output();
    v1 = wait_mesh_view(d1.pid(), [&](const qorv::core::Json& v) {
      return grant_of(v, "grants_out", grant).value("state", "") == "pending";
    });
    EXPECT_EQ(grant_of(v1, "grants_out", grant).value("state", ""), "pending") << v1.dump();
    const auto approved = ask_daemon(d1.pid(), R"({"Mesh":{"k":"grant_approve","grant_id":")" + grant + R"("}})");
    ASSERT_EQ(approved, "Ok") << approved.dump();
    v2 = wait_mesh_view(d2.pid(), [&](const qorv::core::Json& v) {
      return grant_of(v, "grants_in", grant).value("state", "") == "active";
    });
    ASSERT_EQ(grant_of(v2, "grants_in", grant).value("state", ""), "active") << v2.dump();

    // The guest takes the share: its traffic to the outside host leaves
    // through the exit (which the outside host sees), over the relay.
    ASSERT_EQ(ask_daemon(d2.pid(), R"({"Mesh":{"k":"select_shared","grant_id":")" + grant + R"("}})"), "Ok");
    v2 = wait_mesh_view(d2.pid(), [](const qorv::core::Json& v) { return v.value("mode", "") == "exit"; });
    ASSERT_EQ(v2.value("mode", ""), "exit") << v2.dump() << d2.output();
    ASSERT_TRUE(eventually([&] {
      return h2.sh("ip -4 route show table all").out.find("default dev qorvd0") != std::string::npos;
    })) << h2.sh("ip -4 route show table all; ip -4 rule").out << d2.output();
    count_from_now();
    EXPECT_TRUE(eventually([&] { return refused_from(h2, kOutside); }))
        << d2.output() << d1.output() << relay_.output() << sync_.output();
    EXPECT_GT(seen_from(1), 0u);
    EXPECT_EQ(seen_from(2), 0u) << "the guest went round its exit";
    if (HasFailure()) return;

    // The owner revokes the share. Both sides stay as they were but for
    // the revocation itself: the exit carries no more of the guest's
    // traffic, and no map has come.
    const std::size_t before_revoke = sync_.output().size();
    ASSERT_EQ(ask_daemon(d1.pid(), R"({"Mesh":{"k":"grant_revoke","grant_id":")" + grant + R"("}})"), "Ok");
    ASSERT_TRUE(eventually([&] { return sync_.output().find("revoked " + grant, before_revoke) != std::string::npos; }));
    auto exit_carries = [&] {
      const std::uint64_t seen = seen_from(1);
      (void)refused_from(h2, kOutside);
      return seen_from(1) != seen;
    };
    EXPECT_TRUE(eventually([&] { return !exit_carries(); })) << d1.output() << d2.output();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(exit_carries()) << "round " << i;
    if (told == "guest") {
      // The guest's own traffic goes straight out on its LAN again.
      EXPECT_TRUE(eventually([&] { return refused_from(h2, kOutside) && seen_from(2) > 0; }))
          << d2.output();
    }
    const std::string out = sync_.output();
    EXPECT_EQ(out.find("map for ", out.find("revoked " + grant)), std::string::npos) << out;

    EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
    EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
  }
}

}  // namespace
