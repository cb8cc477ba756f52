// The mesh slot attached to a real tunnel engine on a TUN device in the
// test's namespace: a stop takes the mesh key out of the engine, and an
// engine that keeps it makes the stop fail, with its log line, while the
// slot is stopped all the same. A public-address probe that throws when
// exit serving starts is logged, and the next start probes again.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <ctime>
#include <stdexcept>
#include <string>

#include "mesh/slot.hpp"
#include "mesh/state.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-mesh-runtime/messages/fields.hpp"
#include "qorv-mesh-runtime/runtime/peer_config.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "../support/log_lines.hpp"
#include "../support/mesh_issuer.hpp"
#include "../support/patience.hpp"

namespace qorv::service::mesh {
namespace {

namespace qd = quantum::device;

// The session's side as far as a stop needs it: the engine, and nothing
// of the host's network.
struct EngineOnlyHost final : MeshHost {
  std::shared_ptr<qd::DeviceHandle> device;
  std::shared_ptr<qd::DeviceHandle> mesh_device(bool) override { return device; }
  std::expected<void, ReasonCode> os_apply(const HostSettings&) override { return {}; }
  std::expected<void, ReasonCode> exit_serving(const std::optional<ExitServePlan>&) override { return {}; }
  std::vector<IpAddr> local_addrs() override { return {}; }
};

bool engine_holds_mesh_key(qd::DeviceHandle& device) {
  return qd::engine_write_status(device).view().find("mesh_public_key=") != std::string_view::npos;
}

TEST(MeshSlotEngine, AStopClearsTheMeshKeyAndAnEngineThatKeepsItFailsTheStop) {
  for (const bool engine_refuses : {false, true}) {
    SCOPED_TRACE(engine_refuses ? "the engine refuses the clear" : "the engine clears");
    testing::LogLines log;
    testkit::TempDir dir;
    testing::MeshIssuer issuer;
    ASSERT_TRUE(save_mesh_state(dir.path(), MeshState{true, std::nullopt, false}));
    issuer.enrol(dir.path());
    auto device = qd::DeviceHandle::create("qorvd0", qd::DeviceConfig{});
    ASSERT_TRUE(device) << device.error().debug();
    EngineOnlyHost host;
    host.device = *device;

    SlotOptions options;
    options.state_dir = dir.path();
    options.issuer_key = issuer.public_key();
    options.sync_host = "127.0.0.1:9";  // nothing answers: the sync socket stays down
    options.dial.dial_map.emplace();
    options.engine_config = [engine_refuses](qd::DeviceHandle& engine, std::string_view text) -> std::uint32_t {
      if (engine_refuses && text == *qorv::mesh::write_mesh_private_key_clear_line()) return 5;
      return qd::engine_set_config(engine, text);
    };
    MeshSlot slot(options);
    slot.run();
    ASSERT_TRUE(slot.running());
    (void)slot.handle_batch(slot.generation(), {}, host);  // attaches the mesh to the engine
    ASSERT_TRUE(engine_holds_mesh_key(**device));

    auto stopped = slot.stop(&host);
    EXPECT_FALSE(slot.running());
    EXPECT_EQ(engine_holds_mesh_key(**device), engine_refuses);
    EXPECT_EQ(log.count("mesh: clearing the mesh key from the tunnel engine failed"), engine_refuses ? 1 : 0);
    if (engine_refuses) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), ReasonCode::NeSettingsRejected);
    } else {
      EXPECT_TRUE(stopped);
    }
    (*device)->close();
  }
}

// The sync server's frames that make this device an admitted member whose
// exit is switched on or off.
struct ExitFrames {
  std::string id;          // the member id, in the id encoding
  std::string credential;  // in the key encoding
  std::string secs = std::to_string(std::time(nullptr));

  std::string welcome() const {
    std::array<std::uint8_t, 32> box{};
    box.fill(7);
    const std::string box_pub = core::base64_encode(box);
    return R"({"t":"welcome","you":{"member_id":")" + id + R"(","state":"admitted","addr4":"100.81.0.2"},)" +
           R"("meet_candidates":[{"host_id":"meet1","region":"eu","direct_url":"wss://meet1.test/meet",)" +
           R"("meet_cdn_url":"wss://cdn.test/meet","server_box_pub":")" + box_pub + R"(","echo_port":3478}],)" +
           R"("server_time":)" + secs + "}";
  }
  std::string map(std::uint64_t generation, bool exit_on) const {
    return R"({"t":"map","generation":)" + std::to_string(generation) + R"(,"members":[{"member_id":")" + id +
           R"(","credential":")" + credential + R"(","name":"desk","dns":"desk","addr4":"100.81.0.2",)" +
           R"("kind":"computer","joined_at":)" + secs + R"(,"public_name":false,"exit_on":)" +
           (exit_on ? "true" : "false") + R"(}],"pending":[],"grants_out":[],"grants_in":[],"order":[],"direct":true})";
  }
};

TEST(MeshSlotEngine, AProbeThatThrowsIsLoggedAndTheNextExitStartProbesAgain) {
  testing::LogLines log;
  testkit::TempDir dir;
  testing::MeshIssuer issuer;
  ASSERT_TRUE(save_mesh_state(dir.path(), MeshState{true, std::nullopt, false}));
  issuer.enrol(dir.path());
  auto keys = load_mesh_keys(dir.path());
  ASSERT_TRUE(keys);
  const auto credential = issuer.issue(keys->mesh_public(), keys->note_public());
  auto device = qd::DeviceHandle::create("qorvd0", qd::DeviceConfig{});
  ASSERT_TRUE(device) << device.error().debug();
  EngineOnlyHost host;
  host.device = *device;

  std::atomic<int> probes{0};
  SlotOptions options;
  options.state_dir = dir.path();
  options.issuer_key = issuer.public_key();
  options.sync_host = "127.0.0.1:9";
  options.dial.dial_map.emplace();
  options.exit_capable = true;
  options.public_addr_prober = [&probes](const std::vector<qorv::mesh::MeetHost>&, int) -> PublicAddrs {
    ++probes;
    throw std::runtime_error("the probe broke");
  };
  MeshSlot slot(options);
  slot.run();
  ASSERT_TRUE(slot.running());

  qorv::mesh::MemberId me;
  me.bytes.fill(0x31);
  const ExitFrames frames{qorv::mesh::write::id(me), core::base64_encode(credential.view())};
  std::uint64_t generation = 1;
  (void)slot.handle_batch(slot.generation(),
                          {worker_msg::SocketFrame{frames.welcome()}, worker_msg::SocketFrame{frames.map(generation, true)}},
                          host);
  ASSERT_TRUE(testing::wait_until([&] { return probes.load() == 1; })) << log.all();

  // Exit serving ends and starts again until a second probe runs: the first
  // one's failure must not hold the probe back for good.
  const bool probed_again = testing::wait_until([&] {
    (void)slot.handle_batch(slot.generation(), {worker_msg::SocketFrame{frames.map(++generation, false)}}, host);
    (void)slot.handle_batch(slot.generation(), {worker_msg::SocketFrame{frames.map(++generation, true)}}, host);
    return probes.load() >= 2;
  });
  EXPECT_TRUE(probed_again) << log.all();
  EXPECT_GE(log.count("mesh: the public address probe failed"), 1) << log.all();
  EXPECT_TRUE(slot.stop(&host));
  (*device)->close();
}

}  // namespace
}  // namespace qorv::service::mesh
