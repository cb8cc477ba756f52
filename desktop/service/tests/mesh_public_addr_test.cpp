// The mesh's public-address probe worker: what it stores, and that a probe
// overtaken by a newer one stores nothing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "session/mesh_public_addr.hpp"

namespace {

using namespace qorv::service::session;
using qorv::hostnet::IpAddress;

// Dereferences the parse result without a check, so it is only given literal addresses that parse.
IpAddress ip(const char* text) { return *qorv::hostnet::parse_ip_address(text); }

qorv::mesh::MeetHost meet_host() {
  // The probe functions in these tests are only asked to take a list of hosts, so one host read
  // from fixed JSON serves every case; the result is dereferenced, so this JSON must keep reading
  // as a meet host.
  return *qorv::mesh::read::meet_host(qorv::core::Json::parse(
      R"({"host_id":"m1","region":"eu","direct_url":"wss://meet-1.example","meet_cdn_url":"wss://cdn.example/m",)"
      R"("server_box_pub":"ERERERERERERERERERERERERERERERERERERERERERE=","echo_port":3478})"));
}

// Each case seeds the cell, runs one probe synchronously and checks what the cell holds
// afterwards. `current` picks the probe's generation: 4 matches the cell's generation, and 3 is an
// older probe.
TEST(MeshPublicAddr, StoresOnlyAChangedAnswerOfTheCurrentProbe) {
  const auto a4 = ip("198.51.100.7"), b4 = ip("203.0.113.9"), a6 = ip("2001:db8::7");
  struct Case {
    const char* what;
    PublicAddrs stored, found;
    bool current;
    PublicAddrs after;
    bool woken;
  };
  // A family the probe returns as nullopt keeps its stored value. With stored {a4, a6} and found
  // {b4, none}, the result is {b4, a6}; that is a change, so recompute and wake fire once. An
  // answer equal to what is stored changes nothing and wakes no one.
  const Case cases[] = {
      {"a first answer", {}, {a4, a6}, true, {a4, a6}, true},
      {"a family found nothing keeps its value", {a4, a6}, {b4, std::nullopt}, true, {b4, a6}, true},
      {"nothing found", {a4, std::nullopt}, {}, true, {a4, std::nullopt}, false},
      {"the same answer", {a4, a6}, {a4, a6}, true, {a4, a6}, false},
      {"overtaken by a newer probe", {a4, std::nullopt}, {b4, a6}, false, {a4, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    PublicAddrCell cell;
    cell.addrs = c.stored;
    cell.generation = 4;
    int wakes = 0;
    std::vector<qorv::mesh::MeetHost> asked;
    // The prober is asked in every case, even a stale one (generation 3). Only the store step
    // looks at the generation, which is why `asked` holds one host each time.
    run_public_addr_probe({meet_host()}, [&](const auto& hosts) { asked = hosts; return c.found; },
                          c.current ? 4 : 3, cell, [&] { ++wakes; });
    EXPECT_EQ(asked.size(), 1u) << c.what;
    EXPECT_EQ(cell.addrs, c.after) << c.what;
    // `recompute` goes to 1 only when the stored addresses changed, matching the one call to the
    // wake callback.
    EXPECT_EQ(cell.recompute.load(), c.woken ? 1 : 0) << c.what;
    EXPECT_EQ(wakes, c.woken ? 1 : 0) << c.what;
  }
}

// The first probe blocks inside the prober until released, and a second probe answers meanwhile.
// When the first one finally answers with the old network's address, that answer must be dropped
// because the cell's generation has moved on.
TEST(MeshPublicAddr, ALateAnswerOfAnOlderProbeIsDropped) {
  auto cell = std::make_shared<PublicAddrCell>();
  std::promise<void> release_first;
  auto first_may_answer = release_first.get_future().share();
  std::atomic<int> calls{0};
  std::promise<void> second_done;
  auto prober = std::make_shared<const PublicAddrProber>([&](const std::vector<qorv::mesh::MeetHost>&) {
    if (calls++ == 0) {
      first_may_answer.wait();
      return PublicAddrs{ip("192.0.2.1"), std::nullopt};  // the old network's
    }
    return PublicAddrs{ip("198.51.100.2"), std::nullopt};
  });
  std::atomic<int> wakes{0};
  auto wake = [&] {
    if (++wakes == 1) second_done.set_value();
  };
  // An empty host list spawns nothing and leaves the generation at 0, so the later generation
  // count covers only the two real spawns.
  spawn_public_addr_probe({}, prober, cell, wake);
  EXPECT_EQ(cell->generation, 0u) << "no meet hosts: no probe";
  spawn_public_addr_probe({meet_host()}, prober, cell, wake);
  while (calls.load() == 0) std::this_thread::yield();
  spawn_public_addr_probe({meet_host()}, prober, cell, wake);
  // The first wake can only come from the second probe, because the first is still blocked; the
  // first probe is released only after that.
  second_done.get_future().wait();
  release_first.set_value();
  // Both threads have ended once the test holds the only reference.
  while (cell.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard lock(cell->mu);
  // Two spawns with hosts gave generation 2. The stored address is the second probe's, and the
  // late first answer caused no second wake.
  EXPECT_EQ(cell->generation, 2u);
  EXPECT_EQ(cell->addrs.v4, ip("198.51.100.2"));
  EXPECT_EQ(wakes.load(), 1);
}

}  // namespace
