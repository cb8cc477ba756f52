// The mesh slot attached to a real tunnel engine on a TUN device in the
// test's namespace: a stop takes the mesh key out of the engine, and an
// engine that keeps it makes the stop fail, with its log line, while the
// slot is stopped all the same.
#include <gtest/gtest.h>

#include <string>

#include "mesh/slot.hpp"
#include "mesh/state.hpp"
#include "qorv-mesh-runtime/runtime/peer_config.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "../support/log_lines.hpp"
#include "../support/mesh_issuer.hpp"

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

}  // namespace
}  // namespace qorv::service::mesh
