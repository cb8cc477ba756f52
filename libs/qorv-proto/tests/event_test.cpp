/*
 * Tests the JSON forms of service events and of the mesh events they can carry. Round trips run
 * over samples::events(), and the set of variant indices seen must cover every alternative of
 * ServiceEventVariant. Fixed cases pin the exact written text. Equality, the is_live_only and
 * is_mesh_invite predicates, and the mesh event reader's refusals are checked on hand-built
 * values.
 */
#include <gtest/gtest.h>

#include <set>

#include "qorv-proto/event.hpp"
#include "samples.hpp"

using namespace qorv::proto;
namespace se = service_event;
namespace me = mesh_event;

TEST(ServiceEvent, EveryVariantWritesAndReadsBack) {
  std::set<std::size_t> seen;
  for (const auto& e : samples::events()) {
    seen.insert(e.index());
    auto text = to_text(e);
    auto back = from_text<ServiceEvent>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_TRUE(*back == e) << text;
  }
  // Fails when a new alternative is added to the variant without a matching sample.
  EXPECT_EQ(seen.size(), std::variant_size_v<ServiceEventVariant>);
}

TEST(ServiceEvent, WrittenForms) {
  struct Case {
    ServiceEvent event;
    const char* text;
  };
  // A phase is written as its bare name, or as a single-key object from name to reason code when
  // it has a code. Mesh events are tagged by k. Absent optionals are written as null, except re in
  // Refused and the second member of Accepted, which are left out.
  const Case cases[] = {
      {se::State{SessionPhase::with_code(SessionPhase::Kind::Degraded, ReasonCode::NetDegraded)},
       R"({"State":{"degraded":"net.degraded"}})"},
      {se::State{SessionPhase::of(SessionPhase::Kind::Connected)}, R"({"State":"connected"})"},
      {se::State{SessionPhase::with_code(SessionPhase::Kind::Failed, ReasonCode::CpUnreachable)},
       R"({"State":{"failed":"cp.unreachable"}})"},
      {se::Verdict{ReasonCode::NetWorking}, R"({"Verdict":"net.working"})"},
      {se::Allowance{Allowance{}}, R"({"Allowance":{"bytes_remaining":null,"resets_at_unix":null}})"},
      {se::CatalogChanged{}, R"("CatalogChanged")"},
      {se::Mesh{MeshEvent(me::Refused{ReasonCode::CpShareRefused, std::nullopt, std::nullopt})},
       R"({"Mesh":{"k":"refused","code":"cp.share_refused","reason":null}})"},
      {se::Mesh{MeshEvent(me::Refused{ReasonCode::CpShareRefused, std::string("full"), 3})},
       R"({"Mesh":{"k":"refused","code":"cp.share_refused","reason":"full","re":3}})"},
      {se::Mesh{MeshEvent(me::Notice{})},
       R"({"Mesh":{"k":"notice","kind":"failed_over","exit_member":null,"exit":null,"backup":null,"person":null,)"
       R"("device":null,"member":null,"needs_approve":false}})"},
      {se::Mesh{MeshEvent(me::Invite{"g", "s", "c", 1, 2, 9})},
       R"({"Mesh":{"k":"invite","grant_id":"g","secret":"s","code":"c","secret_exp":1,"code_exp":2,"re":9}})"},
      {se::Mesh{MeshEvent(me::Accepted{"g", std::nullopt})}, R"({"Mesh":{"k":"accepted","grant_id":"g"}})"},
      {se::Mesh{MeshEvent(me::View{MeshView{}})},
       R"({"Mesh":{"k":"view","phase":"off","limits":null,"members":[],"pending":[],"grants_out":[],"grants_in":[],)"
       R"("order":[],"active_exit":null,"mode":"location","enabled":false,"offered":false,"sharing":false,"invites_out":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.event), c.text);
}

TEST(ServiceEvent, EqualityAndLiveOnlyEvents) {
  ServiceEvent a = se::Verdict{ReasonCode::NetWorking};
  // Events compare by alternative and then by contents. The same code under another alternative,
  // or another code under the same alternative, is unequal.
  EXPECT_EQ(a, ServiceEvent(se::Verdict{ReasonCode::NetWorking}));
  EXPECT_NE(a, ServiceEvent(se::Notice{ReasonCode::NetWorking}));
  EXPECT_NE(a, ServiceEvent(se::Verdict{ReasonCode::NetIdle}));
  EXPECT_EQ(ServiceEvent(se::CatalogChanged{}), ServiceEvent(se::CatalogChanged{}));
  // A phase without a code compares by kind alone.
  EXPECT_EQ(SessionPhase::with_code(SessionPhase::Kind::Idle, ReasonCode::CpInternal), SessionPhase::of(SessionPhase::Kind::Idle));

  // Mesh View and Invite events are live-only, while Accepted and non-mesh events are not. Only
  // Invite counts as a mesh invite.
  EXPECT_TRUE(is_live_only(se::Mesh{MeshEvent(me::View{})}));
  EXPECT_TRUE(is_live_only(se::Mesh{MeshEvent(me::Invite{})}));
  EXPECT_FALSE(is_live_only(se::Mesh{MeshEvent(me::Accepted{})}));
  EXPECT_FALSE(is_live_only(a));
  EXPECT_TRUE(is_mesh_invite(se::Mesh{MeshEvent(me::Invite{})}));
  EXPECT_FALSE(is_mesh_invite(se::Mesh{MeshEvent(me::View{})}));
}

TEST(MeshEvent, ReaderRules) {
  // Refused: missing required members, an unknown notice kind and an unknown tag.
  EXPECT_FALSE(from_text<MeshEvent>(R"({"k":"refused"})"));
  EXPECT_FALSE(from_text<MeshEvent>(R"({"k":"invite","grant_id":"g"})"));
  EXPECT_FALSE(from_text<MeshEvent>(R"({"k":"notice","kind":"weather"})"));
  EXPECT_FALSE(from_text<MeshEvent>(R"({"k":"party"})"));
  // Members may come in any order, and the code may also be given as a single-key object with a
  // null value.
  auto refused = from_text<MeshEvent>(R"({"reason":"x","code":{"cp.internal":null},"k":"refused"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, MeshEvent(me::Refused{ReasonCode::CpInternal, std::string("x"), std::nullopt}));
}
