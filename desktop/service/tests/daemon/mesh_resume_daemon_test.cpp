// A resumed session whose connect keeps being retried while the host's
// traffic goes through a mesh exit: the retry takes the traffic back from
// the exit before it connects, as a Connect request does.
#include <gtest/gtest.h>

#include <csignal>

#include "../support/catalog_signer.hpp"
#include "mesh_daemons.hpp"

using namespace qorv::testkit;
using namespace qorv::service::testing;

namespace {

// How many times the daemon's log says it retried its connect.
std::size_t retries(const Process& daemon) {
  const std::string out = daemon.output();
  std::size_t n = 0;
  for (auto at = out.find("retrying the connect"); at != std::string::npos; at = out.find("retrying the connect", at + 1))
    ++n;
  return n;
}

class MeshResume : public MeshDaemonLan {};

// The first device starts with a resume record and a catalogue that lists
// the location; no backend answers, so its resumed connect fails and is
// retried with growing delays. Meanwhile it picks the second device as its
// exit: the next retry hands the traffic back to the VPN first.
TEST_F(MeshResume, ARetriedResumeTakesTheTrafficBackFromAMeshExit) {
  const CatalogSigner signer;
  const std::string catalog =
      R"({"generated_at":1790000000,"expires_at":4102444800,"locations":[{"id":"de-fra","status":"live"}]})";
  TestHost h1("qmres1"), h2("qmres2");
  Process d1 = start_daemon(h1, 1,
                            {{"catalog.json", catalog},
                             {"catalog.json.sig", signer.sig_doc(catalog)},
                             {"boot-resume.json", R"({"location":"de-fra","hops":"automatic","kill_switch":false})"}},
                            {"QORV_TEST_CATALOG_KEYS=" + signer.spki});
  Process d2 = start_daemon(h2, 2);
  ASSERT_EQ(mesh_member_count(wait_joined(d1.pid(), 2)), 2u) << d1.output() << "\n" << sync_.output();
  ASSERT_EQ(mesh_member_count(wait_joined(d2.pid(), 2)), 2u) << d2.output();
  ASSERT_TRUE(eventually([&] { return retries(d1) > 0; })) << d1.output();

  const qorv::core::Json other = mesh_member(wait_joined(d1.pid(), 2), false);
  const std::string exit_id = other.value("member_id", "");
  EXPECT_EQ(ask_daemon(d2.pid(), R"({"Mesh":{"k":"set_self","exit_on":true}})"), "Ok");
  auto exit_offered = [&](const qorv::core::Json& v) { return mesh_member(v, false).value("exit_on", false); };
  ASSERT_TRUE(exit_offered(wait_mesh_view(d1.pid(), exit_offered))) << d1.output();
  const auto picked = ask_daemon(d1.pid(), R"({"Mesh":{"k":"select_own","member":")" + exit_id + R"("}})");
  ASSERT_EQ(picked, "Ok") << picked.dump();
  ASSERT_TRUE(eventually([&] {
    return h1.sh("ip -4 route show table all").out.find("default dev qorvd0") != std::string::npos;
  })) << h1.sh("ip -4 route show table all; ip -4 rule").out << d1.output();
  const std::size_t before = retries(d1);

  // The retry delay doubles up to two minutes: wait for one more try.
  ASSERT_TRUE(wait_until([&] { return retries(d1) > before; }, 3 * kPatience)) << d1.output();
  EXPECT_TRUE(eventually([&] {
    return h1.sh("ip -4 route show table all").out.find("default dev qorvd0") == std::string::npos;
  })) << h1.sh("ip -4 route show table all").out;
  EXPECT_EQ(in_daemon(d1, {"cat", "/var/lib/qorv/mesh.json"}).out.find("\"selection\":{"), std::string::npos)
      << in_daemon(d1, {"cat", "/var/lib/qorv/mesh.json"}).out;
  const auto view = wait_mesh_view(d1.pid(), [](const qorv::core::Json& v) { return v.value("mode", "") != "exit"; });
  EXPECT_NE(view.value("mode", ""), "exit") << view.dump();
  EXPECT_TRUE(view["active_exit"].is_null()) << view.dump();

  EXPECT_EQ(d1.stop(SIGINT), 0) << d1.output();
  EXPECT_EQ(d2.stop(SIGINT), 0) << d2.output();
}

}  // namespace
