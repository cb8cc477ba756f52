#include <gtest/gtest.h>

#include "qorv-mesh-runtime/messages/client.hpp"
#include "test_util.hpp"

namespace qorv::mesh {
namespace {
using namespace client;
using test::J;
using test::kBox;
using test::kCred;
using test::kGid;
using test::kKey;
using test::kMid;
using test::kSecret;

template <typename T>
T val(Decoded<T> r) {
  if (!r) ADD_FAILURE() << r.error().describe();
  return std::move(*r);
}
MemberId mid() { return val(read::member_id(Json(kMid))); }
GrantId gid() { return val(read::grant_id(Json(kGid))); }
Key key() { return val(read::key32(Json(kKey))); }
SealedBox box() { return val(read::sealed_box(Json(kBox))); }
LabelBox lbox() { return LabelBox{mid(), mid(), box()}; }

struct Golden {
  ClientMsg msg;
  std::optional<std::uint32_t> re;
  std::string frame;
};

std::vector<Golden> goldens() {
  const std::string m = "\"" + kMid + "\"", g = "\"" + kGid + "\"", k = "\"" + kKey + "\"", b = "\"" + kBox + "\"";
  const std::string lb = "{\"from\":" + m + ",\"to\":" + m + ",\"box\":" + b + "}";
  auto cred = val(read::credential(Json(kCred)));
  return {
      {Hello{1, cred, key(), std::nullopt}, {},
       "{\"t\":\"hello\",\"v\":1,\"credential\":\"" + kCred + "\",\"proof\":" + k + "}"},
      {Hello{1, cred, key(), MeetEph{20000, key()}}, {},
       "{\"t\":\"hello\",\"v\":1,\"credential\":\"" + kCred + "\",\"proof\":" + k +
           ",\"meet_eph\":{\"day\":20000,\"eph_pub\":" + k + "}}"},
      {ApproveMember{mid()}, {}, "{\"t\":\"approve_member\",\"member_id\":" + m + "}"},
      {RefuseMember{mid()}, {}, "{\"t\":\"refuse_member\",\"member_id\":" + m + "}"},
      {RemoveMember{mid()}, {}, "{\"t\":\"remove_member\",\"member_id\":" + m + "}"},
      {SetSelf{std::nullopt, std::nullopt, false, std::nullopt, false}, {}, "{\"t\":\"set_self\",\"exit_on\":false}"},
      {SetSelf{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}, {}, "{\"t\":\"set_self\",\"leave\":true}"},
      {SetSelf{*Name::make("Den PC"), true, true, Caps{MeshDeviceKind::router, true}, false}, {},
       "{\"t\":\"set_self\",\"name\":\"Den PC\",\"public_name\":true,\"exit_on\":true,"
       "\"caps\":{\"kind\":\"router\",\"exit_capable\":true}}"},
      {Notes{{NoteOut{mid(), box()}}}, {}, "{\"t\":\"notes\",\"notes\":[{\"to\":" + m + ",\"box\":" + b + "}]}"},
      {NotesLive{{}}, {}, "{\"t\":\"notes_live\",\"notes\":[]}"},
      {Live{2, ExitStatus{true, std::nullopt}}, {}, "{\"t\":\"live\",\"using_now\":2,\"exit\":{\"on\":true}}"},
      {Live{0, ExitStatus{true, *Code::make("ne.no_wired_or_wifi")}}, {},
       "{\"t\":\"live\",\"using_now\":0,\"exit\":{\"on\":true,\"paused\":\"ne.no_wired_or_wifi\"}}"},
      {Wake{mid(), *HostId::make("meet-3")}, {}, "{\"t\":\"wake\",\"member\":" + m + ",\"meet_host\":\"meet-3\"}"},
      {Order{{mid(), mid()}}, {}, "{\"t\":\"order\",\"order\":[" + m + "," + m + "]}"},
      {InviteCreate{mid(), GrantScope::device, 30, 2, {lbox()}}, 7,
       "{\"re\":7,\"t\":\"invite_create\",\"exit_member\":" + m +
           ",\"scope\":\"device\",\"days\":30,\"max_devices\":2,\"label_boxes\":[" + lb + "]}"},
      {InviteAccept{Redeem(val(read::id<InviteSecret>(Json(kSecret))))}, 4294967295u,
       "{\"re\":4294967295,\"t\":\"invite_accept\",\"redeem\":{\"secret\":\"" + kSecret + "\"}}"},
      {InviteAccept{Redeem(*InviteCode::make("7Z9Y8X0W"))}, {},
       "{\"t\":\"invite_accept\",\"redeem\":{\"code\":\"7Z9Y8X0W\"}}"},
      {InviteCancel{gid()}, {}, "{\"t\":\"invite_cancel\",\"grant_id\":" + g + "}"},
      {GrantApprove{gid()}, {}, "{\"t\":\"grant_approve\",\"grant_id\":" + g + "}"},
      {UseGrant{gid()}, {}, "{\"t\":\"use_grant\",\"grant_id\":" + g + "}"},
      {GrantRevoke{gid()}, {}, "{\"t\":\"grant_revoke\",\"grant_id\":" + g + "}"},
      {GrantLeave{gid()}, {}, "{\"t\":\"grant_leave\",\"grant_id\":" + g + "}"},
      {GrantExtend{gid(), std::nullopt, std::nullopt}, {},
       "{\"t\":\"grant_extend\",\"grant_id\":" + g + ",\"ends_at\":null}"},
      {GrantExtend{gid(), -5, 9}, {}, "{\"t\":\"grant_extend\",\"grant_id\":" + g + ",\"ends_at\":-5,\"max_devices\":9}"},
      {StopSharing{mid()}, {}, "{\"t\":\"stop_sharing\",\"exit_member\":" + m + "}"},
      {SetLabels{gid(), {lbox(), lbox()}}, {},
       "{\"t\":\"set_labels\",\"grant_id\":" + g + ",\"label_boxes\":[" + lb + "," + lb + "]}"},
      {MeetTicketRequest{std::nullopt}, {}, "{\"t\":\"meet_ticket\"}"},
      {MeetTicketRequest{MeetEph{0, key()}}, {}, "{\"t\":\"meet_ticket\",\"meet_eph\":{\"day\":0,\"eph_pub\":" + k + "}}"},
      {Beat{}, {}, "{\"t\":\"beat\"}"},
      {Beat{}, 0, "{\"re\":0,\"t\":\"beat\"}"},
  };
}

TEST(MeshClientFrames, GoldenFramesForEveryKind) {
  std::vector<bool> seen(std::variant_size_v<ClientMsg>, false);
  for (const auto& g : goldens()) {
    seen[g.msg.index()] = true;
    EXPECT_EQ(write_client_frame(g.re, g.msg), g.frame);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden frame for kind " << i;
}

TEST(MeshClientFrames, EveryFrameReadsBack) {
  for (const auto& g : goldens()) {
    auto r = read_client_msg(J(g.frame));
    ASSERT_TRUE(r) << g.frame << ": " << r.error().describe();
    EXPECT_EQ(*r, g.msg) << g.frame;
    EXPECT_EQ(write_client_frame(g.re, *r), g.frame);
  }
}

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

struct ReadCase {
  std::string json;
  std::string error;  // exact message, or a prefix ending in "*"
};

TEST(MeshClientReader, Errors) {
  const std::string m = "\"" + kMid + "\"", g = "\"" + kGid + "\"";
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
    if (c.error.ends_with("*"))
      EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.json;
    else
      EXPECT_EQ(got, c.error) << c.json;
  }
}

TEST(MeshClientReader, ErrorPathNamesTheField) {
  const std::string m = "\"" + kMid + "\"";
  auto r = read_client_msg(J("{\"t\":\"notes\",\"notes\":[{\"to\":" + m + ",\"box\":\"" + kBox + "\"},{\"to\":\"x\",\"box\":\"" +
                             kBox + "\"}]}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "notes[1].to");
  EXPECT_EQ(r.error().describe(), r.error().message + " at `notes[1].to`");
}

}  // namespace
}  // namespace qorv::mesh
