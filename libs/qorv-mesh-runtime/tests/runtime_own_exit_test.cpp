// Serving own devices as an exit: a member of this account is served as an
// exit (its peer section says exit_serve=true) only once the sync server
// admits it with the exit scope; admitted with the device scope it is not.
#include <gtest/gtest.h>

#include "runtime/runtime_fixtures.hpp"

namespace qorv::mesh::test {
namespace {

constexpr std::int64_t kNow = 1'760'000'000'000;

TEST(OwnExit, AMemberIsServedAsExitOnlyWhenAdmittedWithTheExitScope) {
  TestIssuer issuer;
  TestDevice self{issuer, 2, "Desk"};
  TestDevice member{issuer, 3, "Laptop"};
  auto rt = *MeshRuntime::create(self.config(issuer));
  RecordingDevice engine;
  auto step = [&](ServerMsg msg) { rt->handle_input(frame(std::move(msg)), kNow, &engine); };
  step(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt}, {}, std::nullopt,
                       kNow / 1000, {}});
  step(map_of(5, {self.as_member(true), member.as_member()}));
  const std::string section = "public_key=" + core::hex_encode(member.mesh_public.view()) + "\nidentity=mesh\n";
  ASSERT_TRUE(engine.saw(section)) << "a plain member is a peer";
  EXPECT_FALSE(engine.saw("exit_serve=")) << "and no exit_serve line is written for it";

  auto admit = [&](GrantScope scope) {
    engine.texts.clear();
    step(server::Admit{{AdmitEntry{member.mesh_public, member.credential, MemberRole::own, scope, std::nullopt,
                                   kNow / 1000 + 3600, member.id, member.addr4, std::nullopt}},
                       {}});
  };
  // The engine's mode: a device share keeps the peer to this host; an own
  // device served as exit stays a member, so it still reaches this host.
  admit(GrantScope::exit);
  EXPECT_TRUE(engine.saw("exit_serve=true\n"));
  EXPECT_EQ(engine.modes.at(member.mesh_public), MeshScope::Member);
  admit(GrantScope::device);
  EXPECT_TRUE(engine.saw("exit_serve=false\n"));
  EXPECT_EQ(engine.modes.at(member.mesh_public), MeshScope::Device);
  // The admission taken back: the member is a member again to the engine.
  step(server::Admit{{}, {member.mesh_public}});
  EXPECT_EQ(engine.modes.at(member.mesh_public), MeshScope::Member);
  EXPECT_FALSE(engine.saw("exit_serve=true\n"));
}

// The live message counts the devices this exit serves that were heard from
// in the last 30 s; a device admitted only to this host is no user.
TEST(OwnExit, TheExitReportCountsServedDevicesHeardInTheLast30Seconds) {
  TestIssuer issuer;
  TestDevice self{issuer, 2, "Desk"};
  TestDevice user{issuer, 3, "Laptop"};
  TestDevice visitor{issuer, 4, "Phone"};
  auto rt = *MeshRuntime::create(self.config(issuer));
  RecordingDevice engine;
  std::int64_t now = kNow;
  auto step = [&](MeshInput in) { rt->handle_input(std::move(in), now, &engine); };
  auto admit = [&](const TestDevice& d, GrantScope scope) {
    return AdmitEntry{d.mesh_public, d.credential, MemberRole::own, scope, std::nullopt, now / 1000 + 3600, d.id,
                      d.addr4, std::nullopt};
  };
  auto reported = [&] {
    std::vector<std::uint16_t> users;
    for (auto& s : outputs_of<out::Send>(*rt))
      if (auto* live = std::get_if<client::Live>(&s.msg)) users.push_back(live->using_now);
    return users;
  };
  step(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt}, {},
                             std::nullopt, now / 1000, {}}));
  step(frame(map_of(5, {self.as_member(true), user.as_member(), visitor.as_member()})));
  step(rtjson::ExitState{true, false});
  step(frame(server::Admit{{admit(user, GrantScope::exit), admit(visitor, GrantScope::device)}, {}}));
  EXPECT_EQ(reported(), std::vector<std::uint16_t>{0});

  now += 10'000;
  rt->peer_sync().note_receive(user.mesh_public, now);
  rt->peer_sync().note_receive(visitor.mesh_public, now);
  step(Input(input::Tick{}));
  EXPECT_EQ(rt->state().peers.exit_users(rt->clock().ms), 1);
  EXPECT_EQ(reported(), std::vector<std::uint16_t>{1});

  // The runtime asks to be stepped when the user falls out of the count.
  ASSERT_TRUE(rt->next_deadline());
  EXPECT_LE(*rt->next_deadline(), now + 30'000);
  now += 30'000;
  step(Input(input::Tick{}));
  EXPECT_EQ(rt->state().peers.exit_users(rt->clock().ms), 0);
  EXPECT_EQ(reported(), std::vector<std::uint16_t>{0});
}

}  // namespace
}  // namespace qorv::mesh::test
