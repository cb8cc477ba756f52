// The mesh view of a runtime: labels of shares and invitations are opened
// from the boxes sealed for this device and cleaned; a label that does not
// open shows the default text on a share and nothing on an invitation.
// Other devices' names are cleaned the same way, and what their presence
// says of their exits reaches the view.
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
                                  LabelBoxSealer::Context{from.id, qorv::quantum::crypto::Secret32(from.note_secret), from.note_public, issuer.mesh_id,
                                                          issuer.pk, kMeshViewNow / 1000},
                                  *Name::make(std::string(text)));
    EXPECT_EQ(boxes.size(), 1u);
    return boxes.at(0);
  }
  qorv::proto::MeshView view() {
    return qorv::service::mesh::write_mesh_view(rt.get(), std::nullopt, qorv::proto::MeshPhase::admitted,
                                                qorv::service::mesh::HostMode::fleet_session);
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

TEST_F(ViewOfOne, OtherDevicesShowCleanedNamesAndWhatTheirPresenceSays) {
  const std::int64_t secs = kMeshViewNow / 1000;
  TestDevice spoofed{issuer, 4, " Bob\u202e\x07  Phone\u200b "};
  TestDevice linked{issuer, 5, "see www.example.com"};
  step(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt}, {},
                             std::nullopt, secs, WelcomeCaps{true, {"linux"}}}));
  MeshMap map = map_of(6, {self.as_member(true), spoofed.as_member(true), linked.as_member(true)});
  map.pending.push_back(PendingMember{{}, peer.credential, *Name::make("https://evil.test"), MeshDeviceKind::phone, secs});
  map.pending.back().member_id.bytes.fill(9);
  GrantIn in{{}, GrantExit{spoofed.id, spoofed.mesh_public, spoofed.note_public, *Name::make("Gran\u2066's router"),
                           spoofed.addr4, MeshDeviceKind::router},
             GrantScope::exit, GrantState::active, std::nullopt};
  map.grants_in.push_back(in);
  step(frame(map));
  const auto paused = *Code::make("ne.no_wired_or_wifi");
  step(frame(Presence{spoofed.id, true, ExitStatus{true, paused}, 2, false}));
  step(frame(Presence{linked.id, true, ExitStatus{true, std::nullopt}, 3, false}));
  step(qorv::mesh::rtjson::ExitState{true, true});

  auto snapshots = outputs_of<out::ViewSnapshot>(*rt);
  ASSERT_FALSE(snapshots.empty());
  auto v = qorv::service::mesh::write_mesh_view(rt.get(), snapshots.back(), qorv::proto::MeshPhase::admitted,
                                                qorv::service::mesh::HostMode::fleet_session);
  EXPECT_TRUE(v.sharing);
  ASSERT_EQ(v.members.size(), 3u);
  const auto& own = v.members[0];
  const auto& bob = v.members[1];
  const auto& link = v.members[2];
  EXPECT_EQ(bob.name, "Bob Phone");
  EXPECT_EQ(link.name, "Device");
  ASSERT_EQ(v.pending.size(), 1u);
  EXPECT_EQ(v.pending[0].name, "New device");
  ASSERT_EQ(v.grants_in.size(), 1u);
  EXPECT_EQ(v.grants_in[0].name, "Gran's router");

  EXPECT_EQ(bob.exit_paused, qorv::proto::ReasonCode::NeNoWiredOrWifi);
  EXPECT_EQ(bob.using_now, 2);
  EXPECT_EQ(link.exit_paused, std::nullopt);
  EXPECT_EQ(link.using_now, 3);
  EXPECT_EQ(own.exit_paused, qorv::proto::ReasonCode::NeNoWiredOrWifi);

  // The next presence replaces what the view showed.
  step(frame(Presence{spoofed.id, true, ExitStatus{true, std::nullopt}, 0, false}));
  snapshots = outputs_of<out::ViewSnapshot>(*rt);
  ASSERT_FALSE(snapshots.empty());
  v = qorv::service::mesh::write_mesh_view(rt.get(), snapshots.back(), qorv::proto::MeshPhase::admitted,
                                                qorv::service::mesh::HostMode::fleet_session);
  EXPECT_EQ(v.members[1].exit_paused, std::nullopt);
  EXPECT_EQ(v.members[1].using_now, 0);
  EXPECT_EQ(v.members[2].using_now, 3);
}

// A member's path reads direct only while datagrams come in on its direct
// endpoint: quiet there for 30 s it shows relayed again while the relay
// carries its packets, and down once nothing came for 30 s. The runtime's
// clock is the time of its steps; each flip is news for the view.
TEST_F(ViewOfOne, ADirectPathThatGoesQuietShowsRelayedAgain) {
  const auto endpoint = SocketAddr::parse("192.0.2.3:41003");
  step(Input(input::DiscoEndpoint{peer.note_public, endpoint}));
  step(Input(input::MeetBound{peer.id, 40001}));
  auto path_at = [&](std::int64_t at, std::optional<std::int64_t> received_ago, std::optional<std::int64_t> direct_ago) {
    engine.listed = {MeshPeerSeen{peer.mesh_public, received_ago, direct_ago, endpoint}};
    (void)outputs_of<out::ViewSnapshot>(*rt);
    rt->handle_input(Input(input::Tick{}), at, &engine);
    const auto v = view();
    for (const auto& m : v.members)
      if (m.mesh_addr == peer.addr4.to_string()) return m.path;
    return std::optional<qorv::proto::MeshPath>{};
  };
  using qorv::proto::MeshPath;
  EXPECT_EQ(path_at(kMeshViewNow, std::nullopt, std::nullopt), MeshPath::down) << "nothing heard yet";
  EXPECT_EQ(path_at(kMeshViewNow + 1000, 0, 0), MeshPath::direct);
  EXPECT_FALSE(outputs_of<out::ViewSnapshot>(*rt).empty()) << "the path that came up is published";
  // The relay carries the packets from here on; the direct path stays
  // direct for its window.
  EXPECT_EQ(path_at(kMeshViewNow + 30'999, 0, 29'999), MeshPath::direct);
  EXPECT_EQ(path_at(kMeshViewNow + 31'000, 0, 30'000), MeshPath::relayed);
  EXPECT_FALSE(outputs_of<out::ViewSnapshot>(*rt).empty()) << "the change is published without any other news";
  EXPECT_EQ(rt->next_deadline(), kMeshViewNow + 61'000) << "the relay's packet ages out next";
  EXPECT_EQ(path_at(kMeshViewNow + 61'000, 30'000, 60'000), MeshPath::down);
}

}  // namespace
