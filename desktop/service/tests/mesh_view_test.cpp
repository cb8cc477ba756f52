// The mesh view of a runtime: labels of shares and invitations are opened
// from the boxes sealed for this device and cleaned; a label that does not
// open shows the default text on a share and nothing on an invitation.
#include <gtest/gtest.h>

#include "../../../libs/qorv-mesh-runtime/tests/runtime/runtime_fixtures.hpp"
#include "mesh/slot.hpp"

namespace {

using namespace qorv::mesh;
using namespace qorv::mesh::test;

constexpr std::int64_t kMeshViewNow = 1'760'000'000'000;

struct ViewOfOne : ::testing::Test {
  TestIssuer issuer;
  TestDevice self{issuer, 2, "Laptop"};
  TestDevice peer{issuer, 3, "Phone"};
  std::unique_ptr<MeshRuntime> rt = *MeshRuntime::create(self.config(issuer));
  RecordingDevice engine;

  void SetUp() override {
    step(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt}, {},
                               std::nullopt, kMeshViewNow / 1000, {}}));
    step(frame(map_of(5, {self.as_member(), peer.as_member()})));
  }
  void step(MeshInput in) { rt->handle_input(std::move(in), kMeshViewNow, &engine); }

  // `text` sealed by `from` for this device; only the box addressed to it.
  LabelBox sealed_by(const TestDevice& from, std::string_view text) {
    auto boxes = seal_label_boxes(std::vector<Member>{self.as_member()},
                                  LabelBoxSealer::Context{from.id, from.note_secret, from.note_public, issuer.mesh_id,
                                                          issuer.pk, kMeshViewNow / 1000},
                                  *Name::make(std::string(text)));
    EXPECT_EQ(boxes.size(), 1u);
    return boxes.at(0);
  }
  qorv::proto::MeshView view() {
    return qorv::service::mesh::write_mesh_view(rt.get(), std::nullopt, qorv::proto::MeshPhase::admitted, 0);
  }
};

TEST_F(ViewOfOne, SharesAndInvitationsShowTheLabelsSealedForThisDevice) {
  const std::int64_t secs = kMeshViewNow / 1000;
  auto grant_id = [](std::uint8_t b) {
    GrantId g;
    g.bytes.fill(b);
    return g;
  };
  // A box from a device that is no member, and one sealed for another key,
  // do not open.
  TestDevice stranger{issuer, 4, "Tablet"};
  LabelBox not_for_us = sealed_by(peer, "Attic");
  not_for_us.box = sealed_by(stranger, "Attic").box;
  const std::vector<std::pair<std::optional<LabelBox>, std::string>> shares = {
      {sealed_by(peer, "  Cabin\u200b  wifi "), "Cabin wifi"},
      {sealed_by(stranger, "Garage"), "Shared exit"},
      {not_for_us, "Shared exit"},
      {std::nullopt, "Shared exit"},
  };
  std::vector<GrantOut> grants;
  std::vector<InviteOut> invites;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    const auto id = grant_id(static_cast<std::uint8_t>(0x61 + i));
    grants.push_back(GrantOut{id, self.id, GrantScope::exit, GrantState::active, secs, std::nullopt, 3, 1, shares[i].first});
    invites.push_back(InviteOut{id, self.id, GrantScope::device, 2, secs, secs + 86400, shares[i].first});
  }
  MeshMap map = map_of(6, {self.as_member(), peer.as_member()});
  map.grants_out = grants;
  map.invites_out = invites;
  step(frame(map));

  const auto v = view();
  ASSERT_EQ(v.grants_out.size(), shares.size());
  ASSERT_EQ(v.invites_out.size(), shares.size());
  for (std::size_t i = 0; i < shares.size(); ++i) {
    EXPECT_EQ(v.grants_out[i].label, shares[i].second) << i;
    const std::optional<std::string> invite_label =
        shares[i].second == "Shared exit" ? std::nullopt : std::optional<std::string>(shares[i].second);
    EXPECT_EQ(v.invites_out[i].label, invite_label) << i;
  }
}

}  // namespace
