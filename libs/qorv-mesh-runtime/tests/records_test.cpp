/*
 * Tests the readers for mesh records: the mesh map, map patches, members and the smaller records
 * they nest. Inputs start from fixture JSON and are edited one key at a time with `with`. Each
 * check compares the reader's error text, or "ok" on success, so the exact wording of messages,
 * size limits, default values and the error path through nested records are all pinned down.
 */
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/messages/records.hpp"
#include "server_fixtures.hpp"
#include "test_util.hpp"

namespace qorv::mesh {
namespace {
using namespace test;

// Joins n copies with commas and adds no brackets, so it can fill an existing list body; n = 0
// gives an empty string.
std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

// `base` with `key` replaced (or added) by `value`, or removed when value is empty.
std::string with(const std::string& base, const std::string& key, const std::string& value) {
  // value is parsed as JSON, so a string must bring its own quotes (as in "\"fridge\"") and "null"
  // sets a JSON null instead of removing the key.
  Json j = J(base);
  if (value.empty())
    j.erase(key);
  else
    j[key] = J(value);
  return core::dump_compact(j);
}

// Returns the reader's error text, or "ok" when the record reads.
template <typename F>
std::string check_record(F read, const std::string& json) {
  return err_of(read(J(json)));
}

// An absent invites_out reads as empty but null is a type error. 16 members pass and 17 fail,
// while grants_in allows up to 64.
TEST(MeshRecords, MeshMapListsAndDefaults) {
  std::string map = "{" + map_body(member_json()) + "}";
  EXPECT_EQ(check_record(read::mesh_map, map), "ok");
  auto no_invites = read::mesh_map(J(with(map, "invites_out", "")));
  ASSERT_TRUE(no_invites);
  EXPECT_TRUE(no_invites->invites_out.empty());
  EXPECT_EQ(check_record(read::mesh_map, with(map, "invites_out", "null")).substr(0, 18), "invalid type: null");
  EXPECT_EQ(check_record(read::mesh_map, with(map, "order", "")), "missing field `order`");
  // The first missing key in table order is the one reported.
  EXPECT_EQ(check_record(read::mesh_map, R"({"direct":true})"), "missing field `generation`");
  EXPECT_EQ(check_record(read::mesh_map, "{" + map_body(repeat(member_json(), 16)) + "}"), "ok");
  EXPECT_EQ(check_record(read::mesh_map, "{" + map_body(repeat(member_json(), 17)) + "}"), "more than 16 entries");
  EXPECT_EQ(check_record(read::mesh_map, with(map, "grants_in", "[" + repeat(grant_in_json(), 65) + "]")), "more than 64 entries");
  EXPECT_EQ(check_record(read::mesh_map, with(map, "generation", "-1")), "invalid value: integer `-1`, expected u64");
}

// Absent list fields in a patch mean "unchanged": members lists read as empty and optional ones as
// none. A present [] is kept apart from absent, null pending counts as absent, and null members is
// rejected.
TEST(MeshRecords, MapPatchNoneVersusEmpty) {
  auto bare = read::map_patch(J(R"({"generation":2,"base":1})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->members.empty());
  EXPECT_TRUE(bare->members_removed.empty());
  EXPECT_FALSE(bare->pending || bare->grants_out || bare->grants_in || bare->order || bare->direct);
  auto null_pending = read::map_patch(J(R"({"generation":2,"base":1,"pending":null,"grants_in":[]})"));
  ASSERT_TRUE(null_pending);
  EXPECT_FALSE(null_pending->pending);
  ASSERT_TRUE(null_pending->grants_in);
  EXPECT_TRUE(null_pending->grants_in->empty());
  EXPECT_EQ(check_record(read::map_patch, R"({"generation":2,"base":1,"members":null})").substr(0, 18), "invalid type: null");
  EXPECT_EQ(check_record(read::map_patch, R"({"generation":2})"), "missing field `base`");
}

TEST(MeshRecords, MemberFields) {
  EXPECT_EQ(check_record(read::member, member_json("100.81.0.20")), "ok");
  EXPECT_EQ(check_record(read::member, member_json("100.80.0.20")), "not a mesh address");
  EXPECT_EQ(check_record(read::member, member_json("100.81.0.20", R"(,"colour":"teal")")), "ok");
  EXPECT_EQ(check_record(read::member, with(member_json(), "dns", "")), "missing field `dns`");
  EXPECT_EQ(check_record(read::member, with(member_json(), "kind", "\"fridge\"")),
            "unknown variant `fridge`, expected one of `phone`, `tablet`, `computer`, `tv`, `router`");
  EXPECT_EQ(check_record(read::member, with(member_json(), "kind", "2")), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(check_record(read::member, with(member_json(), "name", "\"\"")), "invalid Name");
  EXPECT_EQ(check_record(read::member, with(member_json(), "member_id", q(kMid9))), "expected 8 bytes, got 9");
  EXPECT_EQ(check_record(read::member, with(member_json(), "public_name", "null")), "invalid type: null, expected a boolean");
  // An 11-character id decoding to 8 bytes reads.
  EXPECT_EQ(kMid.size(), 11u);
}

TEST(MeshRecords, SmallerRecords) {
  EXPECT_EQ(check_record(read::you, R"({"member_id":)" + q(kMid) + R"(,"state":"refused"})"), "ok");
  auto you = read::you(J(R"({"member_id":)" + q(kMid) + R"(,"state":"refused","dns":null,"addr4":null})"));
  ASSERT_TRUE(you);
  EXPECT_FALSE(you->dns);
  EXPECT_FALSE(you->addr4);

  auto pr = read::presence(J(R"({"member":)" + q(kMid) + R"(,"online":false,"same_net":true})"));
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->exit);
  EXPECT_FALSE(pr->using_now);
  EXPECT_EQ(check_record(read::presence, R"({"member":)" + q(kMid) + R"(,"online":false})"), "missing field `same_net`");

  auto caps = read::welcome_caps(J("{}"));
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->sharing);
  EXPECT_TRUE(caps->exit_platforms.empty());
  EXPECT_EQ(check_record(read::welcome_caps, R"({"exit_platforms":[1]})"), "invalid type: integer `1`, expected a string");

  EXPECT_EQ(check_record(read::grant_in, grant_in_json("revoked")).substr(0, 26), "unknown variant `revoked`,");
  EXPECT_EQ(check_record(read::grant_out, with(grant_out_json(), "label", "")), "ok");
  EXPECT_EQ(check_record(read::grant_out, with(grant_out_json(), "devices", "")), "missing field `devices`");
  EXPECT_EQ(check_record(read::invite_out, with(invite_out_json(), "scope", "\"all\"")).substr(0, 22), "unknown variant `all`,");
  EXPECT_EQ(check_record(read::meet_host, meet_host_json("meet-1")), "ok");
  EXPECT_EQ(check_record(read::meet_host, with(meet_host_json("meet-1"), "echo_port", "0")), "invalid Port");
  EXPECT_EQ(check_record(read::meet_host, with(meet_host_json("meet-1"), "region", "\"EU\"")), "invalid Region");
  EXPECT_EQ(check_record(read::meet_host, with(meet_host_json("meet-1"), "direct_url", "\"ws://x\"")), "invalid WssUrl");
  EXPECT_EQ(check_record(read::member, "[1,2]"), "invalid type: sequence, expected struct Member");
}

// A failure inside a nested record keeps its own message and reports where it happened as a path:
// the second member's bad addr4 yields members[1].addr4.
TEST(MeshRecords, ErrorPathThroughNestedRecords) {
  std::string map = "{" + map_body(member_json() + "," + member_json("100.80.0.1")) + "}";
  auto r = read::mesh_map(J(map));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a mesh address");
  EXPECT_EQ(r.error().path, "members[1].addr4");
}

}  // namespace
}  // namespace qorv::mesh
