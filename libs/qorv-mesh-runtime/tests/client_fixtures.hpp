// Golden client frames of every kind: the byte-exact writer output and the
// seeds of the mutation loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv-mesh-runtime/messages/client.hpp"
#include "test_util.hpp"

namespace qorv::mesh::test {
using namespace client;

// Unwraps a decoded value. On a decode error it records a non-fatal test failure with the error's
// description, so a broken fixture constant shows up in whichever test builds it.
template <typename T>
inline T val(Decoded<T> r) {
  if (!r) ADD_FAILURE() << r.error().describe();
  return std::move(*r);
}
// The ids, key and box are decoded from the shared constants, so every golden frame reuses the
// same few values.
inline MemberId mid() { return val(read::member_id(Json(kMid))); }
inline GrantId gid() { return val(read::grant_id(Json(kGid))); }
inline Key key() { return val(read::key32(Json(kKey))); }
inline SealedBox box() { return val(read::sealed_box(Json(kBox))); }
// Both ends of the label box are the same member.
inline LabelBox lbox() { return LabelBox{mid(), mid(), box()}; }

// One golden case: the message, the optional request number written as a leading "re" field, and
// the exact frame the writer must produce.
struct Golden {
  ClientMsg msg;
  std::optional<std::uint32_t> re;
  std::string frame;
};

inline std::vector<Golden> goldens() {
  // The constants as quoted JSON strings, ready to splice into expected frames.
  const std::string m = "\"" + kMid + "\"", g = "\"" + kGid + "\"", k = "\"" + kKey + "\"", b = "\"" + kBox + "\"";
  const std::string lb = "{\"from\":" + m + ",\"to\":" + m + ",\"box\":" + b + "}";
  auto cred = val(read::credential(Json(kCred)));
  // The expected frames fix the writer's rules. Absent optional fields are left out, except
  // GrantExtend's ends_at, which is written as null. "re" is written even when it is 0, and the
  // full u32 range is allowed. Negative ends_at values pass through. A Redeem is an object with a
  // single key, either secret or code.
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

}  // namespace qorv::mesh::test
