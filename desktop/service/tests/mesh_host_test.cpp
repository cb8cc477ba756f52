// What the mesh's worker thread reads and runs without the Runner's help:
// the host's own networks from `ip -j` output of any shape, and a batch
// that throws, which must not end the worker (nor the root daemon).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mesh/mesh_host.hpp"
#include "mesh/slot.hpp"
#include "mesh/transport.hpp"
#include "qorv-core/channel.hpp"
#include "qorv-core/json.hpp"

namespace qorv::service::mesh {
namespace {

std::vector<std::string> texts(const std::vector<hostnet::IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(hostnet::to_string(p));
  return out;
}

core::Json parsed(const std::string& text) {
  auto doc = core::parse_strict(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : core::Json();
}

TEST(MeshHostReading, LinkAddressesOfAnyShapeGiveOnlyTheNetworksTheySay) {
  struct Case {
    const char* name;
    std::string links;
    std::vector<std::string> want;
  };
  const std::string good =
      R"({"ifname":"eth0","addr_info":[{"family":"inet","local":"192.168.7.20","prefixlen":24,"scope":"global"}]})";
  const Case cases[] = {
      {"a global address, its network", "[" + good + "]", {"192.168.7.0/24"}},
      {"loopback and link scope left out",
       R"([{"ifname":"lo","addr_info":[{"local":"127.0.0.1","prefixlen":8,"scope":"global"}]},)"
       R"({"ifname":"eth1","addr_info":[{"local":"fe80::1","prefixlen":64,"scope":"link"},)"
       R"({"local":"2001:db8::5","prefixlen":64,"scope":"global"}]}])",
       {"2001:db8::5/64"}},
      {"a prefix length its family cannot have",
       R"([{"ifname":"eth0","addr_info":[{"local":"10.1.2.3","prefixlen":300,"scope":"global"},)"
       R"({"local":"10.1.2.3","prefixlen":33,"scope":"global"},{"local":"2001:db8::1","prefixlen":129,"scope":"global"},)"
       R"({"local":"10.1.2.3","prefixlen":-1,"scope":"global"}]},)" +
           good + "]",
       {"192.168.7.0/24"}},
      {"no prefix length is no network (not 0.0.0.0/0)",
       R"([{"ifname":"eth0","addr_info":[{"local":"10.1.2.3","scope":"global"}]}])",
       {}},
      {"members of the wrong type",
       R"([{"ifname":5,"addr_info":[{"local":"10.1.2.3","prefixlen":"24","scope":"global"}]},)"
       R"({"ifname":"eth0","addr_info":{"local":"10.9.9.9"}},{"ifname":"eth0","addr_info":[7,null,)"
       R"({"local":17,"prefixlen":24,"scope":"global"},{"local":"10.1.2.3","prefixlen":24,"scope":["global"]}]},)"
       R"("eth0",null,)" +
           good + "]",
       {"192.168.7.0/24"}},
      {"not a list", R"({"ifname":"eth0"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<hostnet::IpPrefix> got;
    EXPECT_NO_THROW(got = read_link_prefixes(parsed(c.links)));
    EXPECT_EQ(texts(got), c.want);
  }
}

TEST(MeshHostReading, RoutesOfAnyShapeGiveOnlyTheDestinationsTheySay) {
  const std::string routes =
      R"([{"dst":"10.20.0.0/16","dev":"eth1","protocol":"static"},)"
      R"({"dst":"10.30.0.0/16","dev":"eth0","protocol":"static"},)"   // the uplink
      R"({"dst":"10.40.0.0/16","dev":"qorvd0"},)"                    // the tunnel
      R"({"dst":"10.50.0.0/16","dev":"eth1","protocol":"kernel"},)"
      R"({"dst":"10.60.0.0/16","dev":"eth1","type":"blackhole"},)"
      R"({"dst":7,"dev":"eth1"},{"dst":"10.70.0.0/16","dev":["eth1"]},{"dst":"10.80.0.0/16","type":1},)"
      R"("a route",null,{"dst":"2001:db8:1::/48","dev":"eth1"}])";
  std::vector<hostnet::IpPrefix> got;
  EXPECT_NO_THROW(got = read_route_prefixes(parsed(routes), {"eth0", "qorvd0"}));
  EXPECT_EQ(texts(got), (std::vector<std::string>{"10.20.0.0/16", "2001:db8:1::/48"}));
}

// A batch that throws fails alone: the worker takes the next one, and a
// stop still ends it.
TEST(MeshWorker, ABatchThatThrowsFailsAloneAndTheWorkerGoesOn) {
  auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(8);
  core::Sender<MeshWorkerMsg> sender = tx;
  int batches = 0;
  const BatchHandler handler = [&](std::uint64_t, std::vector<MeshWorkerMsg>) -> std::optional<std::int64_t> {
    ++batches;
    if (batches == 2) {
      (void)sender.try_send(worker_msg::Wake{});
      throw std::out_of_range("a member of the wrong type");
    }
    (void)sender.try_send(batches == 1 ? MeshWorkerMsg(worker_msg::Wake{}) : MeshWorkerMsg(worker_msg::Stop{}));
    return std::nullopt;
  };
  EXPECT_NO_THROW(mesh_worker_loop(rx, handler, 1));
  // The first batch at start, the one that threw, the one after it; the
  // stop it sent ended the worker.
  EXPECT_EQ(batches, 3);
}

}  // namespace
}  // namespace qorv::service::mesh
