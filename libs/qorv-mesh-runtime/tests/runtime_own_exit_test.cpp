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
  admit(GrantScope::exit);
  EXPECT_TRUE(engine.saw("exit_serve=true\n"));
  admit(GrantScope::device);
  EXPECT_TRUE(engine.saw("exit_serve=false\n"));
}

}  // namespace
}  // namespace qorv::mesh::test
