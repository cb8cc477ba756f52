/*
 * Checks client frame writing and reading against the goldens. Every message kind has a golden
 * frame, each frame reads back to its message and rewrites to the same bytes, the positional array
 * form is accepted, and malformed input yields exact error messages. Errors also carry the path of
 * the field that failed.
 */
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/messages/client.hpp"
#include "client_fixtures.hpp"
#include "test_util.hpp"

namespace qorv::mesh {
namespace {
using namespace client;
using namespace test;

TEST(MeshClientFrames, GoldenFramesForEveryKind) {
  // One flag per alternative of the ClientMsg variant, indexed like index(), so a new message kind
  // without a golden case fails here.
  std::vector<bool> seen(std::variant_size_v<ClientMsg>, false);
  for (const auto& g : goldens()) {
    seen[g.msg.index()] = true;
    EXPECT_EQ(write_client_frame(g.re, g.msg), g.frame);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden frame for kind " << i;
}

TEST(MeshClientFrames, EveryFrameReadsBack) {
  for (const auto& g : goldens()) {
    // "re" is not part of the message, so rewriting uses the golden's request number. Byte
    // equality after read-then-write shows the round trip is stable.
    auto r = read_client_msg(J(g.frame));
    ASSERT_TRUE(r) << g.frame << ": " << r.error().describe();
    EXPECT_EQ(*r, g.msg) << g.frame;
    EXPECT_EQ(write_client_frame(g.re, *r), g.frame);
  }
}

// In the positional form, element 0 is the tag and the rest fill the fields in order. A trailing
// optional may be left out. Too few required fields gives "missing field". An extra element makes
// wake fail with invalid_length, while beat accepts extras. An empty array reports the missing
// tag.
TEST(MeshClientFrames, PositionalForm) {
  auto r = read_client_msg(J("[\"wake\",\"" + kMid + "\",\"meet-1\"]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Wake>(*r).meet_host.str(), "meet-1");
  auto ext = read_client_msg(J("[\"grant_extend\",\"" + kGid + "\"]"));
  ASSERT_TRUE(ext);
  EXPECT_EQ(std::get<GrantExtend>(*ext), (GrantExtend{gid(), std::nullopt, std::nullopt}));
  EXPECT_EQ(test::err_of(read_client_msg(J("[\"wake\",\"" + kMid + "\"]"))), "missing field `meet_host`");
  EXPECT_EQ(read_client_msg(J("[\"wake\",\"" + kMid + "\",\"a\",\"b\"]")).error().kind, DecodeErrorKind::invalid_length);
  EXPECT_TRUE(read_client_msg(J("[\"beat\",1,2,3]")));
  EXPECT_EQ(test::err_of(read_client_msg(J("[]"))), "missing field `t`");
}

// The error text is exact, or a prefix ending in "*". Cases that expect "ok" mark input the reader
// must accept.
struct ReadCase {
  std::string json;
  std::string error;  // exact message, or a prefix ending in "*"
};

TEST(MeshClientReader, Errors) {
  const std::string m = "\"" + kMid + "\"", g = "\"" + kGid + "\"";
  // Each list is one past its limit: 81 notes for the cap of 80, and 17 label boxes or order
  // entries for the cap of 16.
  std::string notes81 = "[";
  for (int i = 0; i < 81; ++i) notes81 += std::string(i ? "," : "") + "{\"to\":" + m + ",\"box\":\"" + kBox + "\"}";
  notes81 += "]";
  std::string lb = "{\"from\":" + m + ",\"to\":" + m + ",\"box\":\"" + kBox + "\"}";
  std::string boxes17 = "[" + lb;
  for (int i = 1; i < 17; ++i) boxes17 += "," + lb;
  boxes17 += "]";
  std::string order17 = "[" + m;
  for (int i = 1; i < 17; ++i) order17 += "," + m;
  order17 += "]";
  // The cases pin down the reader's rules. Unknown fields, even a stray string "re", are ignored.
  // Tags are case-sensitive. Integers out of the u8 range and ids of the wrong length are
  // rejected. An optional object may be null, but a null boolean is an error.
  const ReadCase cases[] = {
      {"{\"member_id\":" + m + "}", "missing field `t`"},
      {"{\"t\":\"BEAT\"}", "unknown variant `BEAT`, expected one of*"},
      {"{\"t\":\"nope\"}", "unknown variant `nope`*"},
      {"{\"t\":5}", "invalid type: integer `5`, expected a string"},
      {"\"beat\"", "invalid type: string*"},
      {"{\"t\":\"beat\",\"x\":1,\"member_id\":5}", "ok"},
      {"{\"t\":\"approve_member\",\"member_id\":" + m + ",\"re\":\"stray\",\"colour\":[1]}", "ok"},
      {"{\"t\":\"notes\",\"notes\":" + notes81 + "}", "more than 80 entries"},
      {"{\"t\":\"notes\",\"notes\":null}", "invalid type: null, expected a sequence"},
      {"{\"t\":\"set_labels\",\"grant_id\":" + g + ",\"label_boxes\":" + boxes17 + "}", "more than 16 entries"},
      {"{\"t\":\"order\",\"order\":" + order17 + "}", "more than 16 entries"},
      {"{\"t\":\"invite_create\",\"exit_member\":" + m + ",\"scope\":\"exit\",\"max_devices\":1,\"label_boxes\":[]}",
       "missing field `days`"},
      {"{\"t\":\"invite_create\",\"exit_member\":" + m +
           ",\"scope\":\"guest\",\"days\":1,\"max_devices\":1,\"label_boxes\":[]}",
       "unknown variant `guest`, expected one of `exit`, `device`"},
      {"{\"t\":\"invite_create\",\"exit_member\":" + m +
           ",\"scope\":\"exit\",\"days\":1,\"max_devices\":256,\"label_boxes\":[]}",
       "invalid value: integer `256`, expected u8"},
      {"{\"t\":\"wake\",\"member\":" + m + ",\"meet_host\":\"Meet-1\"}", "invalid HostId"},
      {"{\"t\":\"invite_accept\",\"redeem\":{\"code\":\"7z9y8x0w\"}}", "invalid InviteCode"},
      {"{\"t\":\"invite_accept\",\"redeem\":{\"code\":\"7Z9Y8X0W\",\"secret\":\"" + kSecret + "\"}}",
       "invalid type: map, expected a map with a single key"},
      {"{\"t\":\"invite_accept\",\"redeem\":{\"pin\":\"1\"}}", "unknown variant `pin`, expected one of `secret`, `code`"},
      {"{\"t\":\"invite_accept\",\"redeem\":{\"secret\":" + m + "}}", "expected 16 bytes, got 8"},
      {"{\"t\":\"hello\",\"v\":1,\"credential\":\"" + kBox + "\",\"proof\":\"" + kKey + "\"}", "expected 172 bytes, got 41"},
      {"{\"t\":\"hello\",\"v\":1,\"credential\":\"" + kCred + "\",\"proof\":\"" + kKey + "\",\"meet_eph\":null}", "ok"},
      {"{\"t\":\"set_self\",\"name\":null,\"caps\":null}", "ok"},
      {"{\"t\":\"set_self\",\"leave\":null}", "invalid type: null, expected a boolean"},
      {"{\"t\":\"set_self\",\"caps\":{\"kind\":\"toaster\",\"exit_capable\":true}}", "unknown variant `toaster`*"},
      {"{\"t\":\"live\",\"using_now\":1,\"exit\":{\"on\":true,\"paused\":\"bad\"}}", "invalid Code"},
      {"{\"t\":\"grant_extend\",\"grant_id\":" + m + "}", "expected 16 bytes, got 8"},
      {"{\"t\":\"notes\",\"notes\":[{\"to\":" + m + ",\"box\":\"" + kKey + "\"}]}", "not a sealed box"},
  };
  for (const auto& c : cases) {
    auto got = test::err_of(read_client_msg(J(c.json)));
    // Drops the trailing "*" from both sides and compares only that many leading characters.
    if (c.error.ends_with("*"))
      EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.json;
    else
      EXPECT_EQ(got, c.error) << c.json;
  }
}

// The path gives the array index and field name of the failing value, and describe() appends it to
// the message.
TEST(MeshClientReader, ErrorPathNamesTheField) {
  const std::string m = "\"" + kMid + "\"";
  auto r = read_client_msg(J("{\"t\":\"notes\",\"notes\":[{\"to\":" + m + ",\"box\":\"" + kBox + "\"},{\"to\":\"x\",\"box\":\"" +
                             kBox + "\"}]}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "notes[1].to");
  EXPECT_EQ(r.error().describe(), r.error().message() + " at `notes[1].to`");
}

}  // namespace
}  // namespace qorv::mesh
