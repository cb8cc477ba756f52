/*
 * Tests the JSON forms of mesh commands and views. Commands are tagged by k and can also be read
 * positionally as an array of the tag followed by the members. Round trips over
 * samples::mesh_commands() cover both forms, fixed cases pin the written text, and refusal cases
 * pin each error message whole. The owner gate is checked per tag over the same samples. MeshView,
 * MeshMemberView and MeshGrantView are checked for key order, null and omission rules and reader
 * defaults.
 */
#include <gtest/gtest.h>

#include "qorv-proto/mesh.hpp"
#include "samples.hpp"

using namespace qorv::proto;
namespace mc = mesh_command;

namespace {

std::expected<MeshCommand, JsonError> read_command(std::string_view text) { return from_text<MeshCommand>(text); }

// Already quoted as JSON strings, ready to splice into command texts.
const std::string M = "\"AAAAAAAAAAA\"";
const std::string G = "\"GGGGGGGGGGGGGGGGGGGGGG\"";

}  // namespace

TEST(MeshCommand, EveryVariantWritesAndReadsBackInBothForms) {
  // Tags seen. The 16 expected below equals the number of tags listed in the unknown-variant
  // message.
  std::set<std::size_t> seen;
  for (const auto& c : samples::mesh_commands()) {
    seen.insert(c.index());
    auto text = to_text(c);
    auto back = read_command(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_TRUE(*back == c) << text;
    EXPECT_EQ(mesh_command_tag(*back), mesh_command_tag(c));

    // Positional form: the tag, then the written members in order.
    auto obj = qorv::core::parse_strict(text).value();
    // The positional form is the tag taken from the parsed text, then every written member except
    // k, in the order to_json iterates them.
    Json arr = Json::array({obj["k"]});
    auto ordered = to_json(c);
    for (auto it = ordered.begin(); it != ordered.end(); ++it)
      if (it.key() != "k") arr.push_back(Json(it.value()));
    auto positional = from_json<MeshCommand>(arr);
    // label and re are left out when absent, so a positional form that skips
    // label but carries re would shift; the samples have both or neither.
    ASSERT_TRUE(positional) << arr.dump() << ": " << positional.error().message;
    EXPECT_TRUE(*positional == c) << arr.dump();
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(MeshCommand, WrittenFormPutsTagFirstAndNullsTheRightMembers) {
  // Absent label and re in InviteCreate are left out. Other absent optionals, such as ends_at and
  // SetSelf's members, are written as null.
  EXPECT_EQ(to_text(MeshCommand(mc::UseFleet{})), R"({"k":"use_fleet"})");
  EXPECT_EQ(to_text(MeshCommand(mc::SelectOwn{"M"})), R"({"k":"select_own","member":"M"})");
  EXPECT_EQ(to_text(MeshCommand(mc::InviteCreate{"M", GrantScope::exit, 7, 2, {}, {}})),
            R"({"k":"invite_create","exit_member":"M","scope":"exit","days":7,"max_devices":2})");
  EXPECT_EQ(to_text(MeshCommand(mc::InviteCreate{"M", GrantScope::device, 7, 2, "l", 5})),
            R"({"k":"invite_create","exit_member":"M","scope":"device","days":7,"max_devices":2,"label":"l","re":5})");
  EXPECT_EQ(to_text(MeshCommand(mc::GrantExtend{"G", {}, 3})),
            R"({"k":"grant_extend","grant_id":"G","ends_at":null,"max_devices":3})");
  EXPECT_EQ(to_text(MeshCommand(mc::SetSelf{})), R"({"k":"set_self","name":null,"public_name":null,"exit_on":null})");
  EXPECT_EQ(to_text(MeshCommand(mc::InviteAccept{})), R"({"k":"invite_accept","secret":null,"code":null})");
}

TEST(MeshCommand, ReadingAcceptsWhatThePartAllows) {
  struct Case {
    std::string text;
    MeshCommand expect;
  };
  // Accepted: extra keys, a tag-only array, null for an optional member, the top of each range
  // (65535, 255, 4294967295), scope as a bare name or as a single-key map with a null or
  // empty-object value, the smallest 64-bit ends_at, and invite_accept with both members missing.
  const Case cases[] = {
      {R"({"k":"use_fleet"})", mc::UseFleet{}},
      {R"({"k":"use_fleet","extra":1})", mc::UseFleet{}},
      {R"(["use_fleet"])", mc::UseFleet{}},
      {R"({"member":)" + M + R"(,"k":"select_own"})", mc::SelectOwn{"AAAAAAAAAAA"}},
      {R"({"k":"set_self"})", mc::SetSelf{}},
      {R"(["set_self"])", mc::SetSelf{}},
      {R"({"k":"set_self","name":null})", mc::SetSelf{}},
      {R"({"k":"invite_create","exit_member":"M","scope":"device","days":65535,"max_devices":255})",
       mc::InviteCreate{"M", GrantScope::device, 65535, 255, {}, {}}},
      {R"({"k":"invite_create","exit_member":"M","scope":{"device":null},"days":1,"max_devices":1,"re":4294967295})",
       mc::InviteCreate{"M", GrantScope::device, 1, 1, {}, 4294967295u}},
      {R"({"k":"invite_create","exit_member":"M","scope":{"exit":{}},"days":1,"max_devices":1})",
       mc::InviteCreate{"M", GrantScope::exit, 1, 1, {}, {}}},
      {R"(["invite_create","M","exit",1,1])", mc::InviteCreate{"M", GrantScope::exit, 1, 1, {}, {}}},
      {R"({"k":"order","order":[]})", mc::Order{}},
      {R"({"k":"grant_extend","grant_id":)" + G + "}", mc::GrantExtend{"GGGGGGGGGGGGGGGGGGGGGG", {}, {}}},
      {R"({"k":"grant_extend","grant_id":"G","ends_at":-9223372036854775808})",
       mc::GrantExtend{"G", std::numeric_limits<std::int64_t>::min(), {}}},
      {R"({"k":"invite_accept","secret":"s","code":"c"})", mc::InviteAccept{"s", "c", {}}},
      {R"({"k":"invite_accept"})", mc::InviteAccept{}},
  };
  for (const auto& c : cases) {
    auto r = read_command(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_TRUE(*r == c.expect) << c.text << " read as " << debug_text(*r);
  }
}

TEST(MeshCommand, RefusalsCarryThePartsExpectedTexts) {
  const std::string all_tags =
      "expected one of `set_enabled`, `select_own`, `select_shared`, `use_fleet`, `approve_member`, "
      "`refuse_member`, `set_self`, `order`, `invite_create`, `invite_accept`, `grant_approve`, "
      "`invite_cancel`, `grant_revoke`, `grant_leave`, `grant_extend`, `stop_sharing`";
  struct Case {
    std::string text;
    std::string message;  // the whole error text
  };
  // Positional lengths count the members after the tag, so ["use_fleet",1] has 1 where 0 are
  // expected. Too few elements give the struct-variant message, and too many give the sequence
  // message. Tags and scope names are case-sensitive, and scope must be a string or a map with
  // exactly one key.
  const Case cases[] = {
      {R"(["use_fleet",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"("use_fleet")", "invalid type: string, expected internally tagged enum MeshCommand"},
      {"5", "invalid type: integer `5`, expected internally tagged enum MeshCommand"},
      {"null", "invalid type: null, expected internally tagged enum MeshCommand"},
      {R"({"k":"select_own"})", "missing field `member`"},
      {R"({"k":"select_own","member":null})", "field `member`: invalid type: null, expected a string"},
      {R"({"k":"Select_Own","member":"M"})", "unknown variant `Select_Own`, " + all_tags},
      {R"({"k":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"member":"M"})", "missing field `k`"},
      {"[]", "missing field `k`"},
      {R"({"k":"invite_create","exit_member":"M","scope":"exit","days":65536,"max_devices":1})",
       "field `days`: invalid value: integer `65536`, expected u16"},
      {R"({"k":"invite_create","exit_member":"M","scope":"exit","days":1,"max_devices":256})",
       "field `max_devices`: invalid value: integer `256`, expected u8"},
      {R"({"k":"invite_create","exit_member":"M","scope":"exit","days":-1,"max_devices":1})",
       "field `days`: invalid value: integer `-1`, expected u16"},
      {R"({"k":"invite_create","exit_member":"M","scope":"exit","days":7.0,"max_devices":1})",
       "field `days`: invalid type: floating point `7`, expected u16"},
      {R"({"k":"invite_create","exit_member":"M","scope":"exit","days":1,"max_devices":1,"re":4294967296})",
       "field `re`: invalid value: integer `4294967296`, expected u32"},
      {R"({"k":"invite_create","exit_member":"M","scope":"Device","days":1,"max_devices":1})",
       "field `scope`: unknown variant `Device`, expected one of `exit`, `device`"},
      {R"({"k":"invite_create","exit_member":"M","scope":{},"days":1,"max_devices":1})",
       "field `scope`: invalid value: map, expected map with a single key"},
      {R"({"k":"invite_create","exit_member":"M","scope":{"exit":null,"device":null},"days":1,"max_devices":1})",
       "field `scope`: invalid value: map, expected map with a single key"},
      {R"({"k":"invite_create","exit_member":"M","scope":{"exit":1},"days":1,"max_devices":1})",
       "field `scope`: invalid type: integer `1`, expected unit"},
      {R"({"k":"invite_create","exit_member":"M","scope":["exit"],"days":1,"max_devices":1})",
       "field `scope`: invalid type: sequence, expected string or map"},
      {R"({"k":"invite_create","scope":"exit"})", "missing field `exit_member`"},
      {R"({"k":"order","order":"M"})", "field `order`: invalid type: string, expected a sequence"},
      {R"({"k":"order","order":[1]})", "field `order`: element 0: invalid type: integer `1`, expected a string"},
      {R"({"k":"set_enabled","on":"yes"})", "field `on`: invalid type: string, expected a boolean"},
      {R"(["approve_member"])", "invalid length 0, expected struct variant MeshCommand::ApproveMember with 1 element"},
      {R"(["approve_member","M","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["invite_create","M","exit",1])",
       "invalid length 3, expected struct variant MeshCommand::InviteCreate with 6 elements"},
      {R"(["grant_extend"])", "invalid length 0, expected struct variant MeshCommand::GrantExtend with 3 elements"},
      {R"(["set_self",null,null,null,null])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"k":"use_fleet","k":"order"})", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto r = read_command(c.text);
    // On an unexpected success the message shows the debug text of what was read.
    ASSERT_FALSE(r) << c.text << " read as " << debug_text(*r);
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(MeshCommand, OwnerGateByType) {
  std::set<std::string_view> gated;
  // Collects the tag of every sample the owner gate applies to. The set must be exactly the four
  // tags below.
  for (const auto& c : samples::mesh_commands())
    if (mesh_command_needs_owner(c)) gated.insert(mesh_command_tag(c));
  EXPECT_EQ(gated, (std::set<std::string_view>{"approve_member", "invite_create", "grant_approve", "grant_extend"}));
}

TEST(MeshView, WritesEveryKeyInOrderWithPresenceRules) {
  // A default view writes every key in this fixed order, with null for limits and active_exit and
  // false or empty for the rest.
  EXPECT_EQ(to_text(MeshView{}),
            R"({"phase":"off","limits":null,"members":[],"pending":[],"grants_out":[],"grants_in":[],"order":[],)"
            R"("active_exit":null,"mode":"location","enabled":false,"offered":false,"sharing":false,"invites_out":[]})");
  // exit_paused is written as its reason code text, and the absent dns_name and path as null.
  MeshMemberView m{"id", "n", "computer", true, false, std::nullopt, "100.80.0.1", true, std::nullopt,
                   false, ReasonCode::CpExitOffline, 2, 7};
  EXPECT_EQ(to_text(m),
            R"({"member_id":"id","name":"n","kind":"computer","online":true,"exit_on":false,"dns_name":null,)"
            R"("mesh_addr":"100.80.0.1","is_self":true,"path":null,"public_name":false,"exit_paused":"cp.exit_offline",)"
            R"("using_now":2,"joined_at":7})");
  // A grant view writes its absent optional members as null instead of leaving them out.
  MeshGrantView g{"g", "e", std::nullopt, GrantScope::device, "active", {}, {}, {}, {}, {}};
  EXPECT_EQ(to_text(g),
            R"({"grant_id":"g","exit_member":"e","name":null,"scope":"device","state":"active","ends_at":null,)"
            R"("created_at":null,"max_devices":null,"devices":null})");

  // The full sample must round-trip unchanged. Its text must also close one nested object with
  // relay_refused_until followed by exit_serve_failed.
  auto full = samples::full_mesh_view();
  auto back = from_text<MeshView>(to_text(full));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);
  auto text = to_text(full);
  EXPECT_NE(text.find(R"("relay_refused_until":1234,"exit_serve_failed":true})"), std::string::npos) << text;
}

TEST(MeshView, ReaderDefaultsAndRequirements) {
  // limits, enabled and invites_out may be missing and take empty defaults. mode is required, as
  // the next case shows.
  auto minimal = from_text<MeshView>(
      R"({"phase":"syncing","members":[],"pending":[],"grants_out":[],"grants_in":[],"order":[],"mode":"exit"})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(minimal->phase, MeshPhase::syncing);
  EXPECT_FALSE(minimal->limits);
  EXPECT_FALSE(minimal->enabled);
  EXPECT_TRUE(minimal->invites_out.empty());

  auto no_mode = from_text<MeshView>(R"({"phase":"off","members":[],"pending":[],"grants_out":[],"grants_in":[],"order":[]})");
  ASSERT_FALSE(no_mode);
  EXPECT_EQ(no_mode.error().message, "missing field `mode`");

  // A member without using_now reads it as 0, and without exit_paused reads it as absent. An
  // unknown reason code, or using_now of 65536, is refused.
  auto member = from_text<MeshMemberView>(
      R"({"member_id":"a","name":"b","kind":"c","online":true,"exit_on":false,"mesh_addr":"x","is_self":false})");
  ASSERT_TRUE(member) << member.error().message;
  EXPECT_EQ(member->using_now, 0);
  EXPECT_FALSE(member->exit_paused);
  EXPECT_FALSE(from_text<MeshMemberView>(
      R"({"member_id":"a","name":"b","kind":"c","online":true,"exit_on":false,"mesh_addr":"x","is_self":false,"exit_paused":"bogus"})"));
  EXPECT_FALSE(from_text<MeshMemberView>(
      R"({"member_id":"a","name":"b","kind":"c","online":true,"exit_on":false,"mesh_addr":"x","is_self":false,"using_now":65536})"));
}
