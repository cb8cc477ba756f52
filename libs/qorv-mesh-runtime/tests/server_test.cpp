/*
 * Checks the server frame decoder against the fixtures: every fixture decodes to the kind named by
 * its tag, decoded fields hold the fixture values, and malformed frames fail with exact error
 * messages. The as helper records a failure when a frame did not decode or holds another kind,
 * then returns that alternative. run_cases feeds a table of texts to the decoder and compares the
 * text from err_of with the expected one, or only a prefix of it when the expected text ends in
 * "*". FrameRules covers the envelope shared by all frames, and KindErrors covers the field rules
 * of single kinds.
 */
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/messages/server.hpp"
#include "server_fixtures.hpp"
#include "test_util.hpp"

namespace qorv::mesh {
namespace {
using namespace test;

template <typename T>
const T& as(const Decoded<ServerFrame>& f) {
  // The error is read only when the decode failed, because the streamed message is built even when
  // the check passes.
  EXPECT_TRUE(f) << (f ? "" : f.error().describe());
  EXPECT_TRUE(std::holds_alternative<T>(f->msg));
  return std::get<T>(f->msg);
}

// seen is indexed by the decoded variant's position, so after the loop any kind index that no
// fixture produced fails. A fixture whose key differs from server_tag of its decoded message also
// fails.
TEST(MeshServerFrames, EveryKindDecodes) {
  std::vector<bool> seen(kServerKinds, false);
  for (const auto& [tag, text] : valid_server_frames()) {
    auto f = decode_server_frame(text);
    ASSERT_TRUE(f) << tag << ": " << f.error().describe();
    EXPECT_EQ(server_tag(f->msg), tag);
    seen[f->msg.index()] = true;
  }
  for (std::size_t i = 0; i < kServerKinds; ++i) EXPECT_TRUE(seen[i]) << "kind " << i;
}

TEST(MeshServerFrames, DecodedValues) {
  auto frames = valid_server_frames();
  // Decodes afresh on each call; frames.at throws if a tag has no fixture.
  auto get = [&](std::string_view tag) { return decode_server_frame(frames.at(std::string(tag))); };

  auto ch = get("challenge");
  // Checks that the base64 text reached the key bytes, not just that it decoded.
  EXPECT_EQ(as<server::Challenge>(ch).worker_pk.bytes[0], 0x11);

  auto w = get("welcome");
  const auto& welcome = as<server::Welcome>(w);
  EXPECT_EQ(welcome.you.state, AdmitState::admitted);
  EXPECT_EQ(welcome.you.addr4->to_string(), "100.81.0.20");
  EXPECT_EQ(welcome.you.meshid->str(), "ab12cd");
  ASSERT_EQ(welcome.meet_candidates.size(), 1u);
  EXPECT_EQ(welcome.meet_candidates[0].echo_port.value(), 3478);
  EXPECT_EQ(welcome.meet_candidates[0].region.str(), "eu");
  EXPECT_TRUE(welcome.meet_ticket);
  EXPECT_EQ(welcome.server_time, 1700000000);
  EXPECT_TRUE(welcome.caps.sharing);
  EXPECT_EQ(welcome.caps.exit_platforms, std::vector<std::string>({"linux", "router"}));

  auto m = get("map");
  const auto& map = as<MeshMap>(m);
  EXPECT_EQ(map.generation, 9u);
  ASSERT_EQ(map.members.size(), 1u);
  EXPECT_EQ(map.members[0].name.str(), "Den PC");
  EXPECT_EQ(map.members[0].kind, MeshDeviceKind::computer);
  // The fixture's joined_at of -1 shows that negative timestamps are kept as they are.
  EXPECT_EQ(map.members[0].joined_at, -1);
  EXPECT_TRUE(map.members[0].exit_on);
  ASSERT_EQ(map.pending.size(), 1u);
  EXPECT_EQ(map.pending[0].kind, MeshDeviceKind::phone);
  ASSERT_EQ(map.grants_out.size(), 1u);
  EXPECT_EQ(map.grants_out[0].state, GrantState::paused);
  // ends_at was null in the fixture, so the optional is empty.
  EXPECT_FALSE(map.grants_out[0].ends_at);
  EXPECT_TRUE(map.grants_out[0].label);
  ASSERT_EQ(map.grants_in.size(), 1u);
  EXPECT_EQ(map.grants_in[0].exit.kind, MeshDeviceKind::router);
  EXPECT_EQ(map.grants_in[0].ends_at, 1800000000);
  ASSERT_EQ(map.invites_out.size(), 1u);
  EXPECT_EQ(map.invites_out[0].max_devices, 3);
  // order held the same member id twice, and both entries are kept.
  EXPECT_EQ(map.order.size(), 2u);
  EXPECT_TRUE(map.direct);

  auto p = get("patch");
  const auto& patch = as<MapPatch>(p);
  EXPECT_EQ(patch.base, 9u);
  EXPECT_EQ(patch.generation, 10u);
  // The patch text has no members field, so the list decodes empty.
  EXPECT_TRUE(patch.members.empty());
  EXPECT_EQ(patch.members_removed.size(), 1u);
  EXPECT_FALSE(patch.pending);  // null: unchanged
  // Unlike pending, order was an empty list rather than null, so the optional is engaged and holds
  // no entries.
  ASSERT_TRUE(patch.order);
  EXPECT_TRUE(patch.order->empty());
  EXPECT_EQ(patch.direct, false);

  auto pr = get("presence");
  EXPECT_EQ(as<Presence>(pr).using_now, 3);
  EXPECT_TRUE(as<Presence>(pr).exit->on);

  auto n = get("notes_for_you");
  EXPECT_TRUE(as<server::NotesForYou>(n).live);
  EXPECT_EQ(as<server::Wake>(get("wake")).meet_host.str(), "meet-2");

  auto a = get("admit");
  const auto& admit = as<server::Admit>(a);
  ASSERT_EQ(admit.add.size(), 1u);
  EXPECT_EQ(admit.add[0].role, MemberRole::guest);
  EXPECT_EQ(admit.add[0].scope, GrantScope::exit);
  EXPECT_TRUE(admit.add[0].grant_id);
  EXPECT_EQ(admit.remove.size(), 1u);

  EXPECT_EQ(as<server::Lease>(get("lease")).lease_until, 1700003600);
  // Index 15 is the last of the sixteen grant id bytes listed in kGid's comment.
  EXPECT_EQ(as<server::Revoked>(get("revoked")).grant_id.bytes[15], 15);
  EXPECT_EQ(as<server::Joined>(get("joined")).kind, JoinOutcome::approval_needed);
  // Index 133 is the last byte of the 134-byte kTicket.
  EXPECT_EQ(as<server::Ticket>(get("ticket")).ticket.bytes[133], 0x22);
  auto inv = get("invite");
  // re belongs to the frame envelope, not to the message alternative.
  EXPECT_EQ(inv->re, 12u);
  EXPECT_EQ(as<server::Invite>(inv).code.str(), "7Z9Y8X0W");
  EXPECT_EQ(as<server::Invite>(inv).secret.bytes[0], 100);
  EXPECT_EQ(as<server::Invite>(inv).code_exp, 1700086400);
  EXPECT_TRUE(as<server::Ok>(get("ok")).grant_id);
  auto e = get("error");
  EXPECT_EQ(as<server::Error>(e).code.str(), "cp.exit_limit");
  EXPECT_EQ(as<server::Error>(e).reason, RefusalReason::seniority);
}

// One table row: a frame text and the outcome its decode must give.
struct FrameCase {
  std::string text;
  std::string error;  // "ok", an exact message, or a prefix ending in "*"
};

// In prefix mode both sides are cut to the expected length minus the star. For example, "invalid
// JSON*" compares the first 12 characters, and an error shorter than that cannot match.
void run_cases(const std::vector<FrameCase>& cases) {
  for (const auto& c : cases) {
    auto got = err_of(decode_server_frame(c.text));
    if (c.error.ends_with("*"))
      EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.text;
    else
      EXPECT_EQ(got, c.error) << c.text;
  }
}

TEST(MeshServerFrames, FrameRules) {
  // A bare ok decodes with no re and no grant_id.
  auto ok = decode_server_frame(R"({"t":"ok"})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->re);
  EXPECT_FALSE(std::get<server::Ok>(ok->msg).grant_id);
  EXPECT_EQ(decode_server_frame(R"({"re":7,"t":"ok"})")->re, 7u);
  EXPECT_EQ(decode_server_frame(R"({"t":"ok","re":null})")->re, std::nullopt);
  // 4294967295 is the u32 maximum and is accepted; the table below refuses one more than that.
  EXPECT_EQ(decode_server_frame(R"({"t":"ok","re":4294967295})")->re, 4294967295u);
  // An unknown tag still decodes and keeps its tag, and its other members are not checked,
  // whatever their types.
  auto unknown = decode_server_frame(R"({"t":"future","nonce":5,"members":"x"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<server::Unknown>(unknown->msg).tag, "future");
  // Tags are case-sensitive, so "OK" is an unknown kind and decodes. Trailing text after the
  // object and a missing closing brace both fail as invalid JSON.
  run_cases({
      {R"({"re":-1,"t":"ok"})", "invalid value: integer `-1`, expected u32"},
      {R"({"re":4294967296,"t":"ok"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"re":"7","t":"ok"})", "invalid type: string, expected u32"},
      {R"({"re":1.5,"t":"ok"})", "invalid type: floating point*"},
      {R"({"re":1,"t":"ok","re":2})", "duplicate field `re`"},
      {R"({"t":"ok","t":"ok"})", "duplicate field `t`"},
      {R"({"grant_id":")" + kGid + R"("})", "missing field `t`"},
      {R"({"t":"OK"})", "ok"},  // unknown, ignored
      {R"({"t":7})", "invalid type: integer `7`, expected a string"},
      {R"([{"t":"ok"}])", "invalid type: sequence*"},
      {R"({"t":"ok"} {})", "invalid JSON*"},
      {R"({"t":"ok")", "invalid JSON*"},
  });
}

TEST(MeshServerFrames, KindErrors) {
  // The same candidate is repeated four times below to exceed the limit of three entries.
  std::string meet = meet_host_json("meet-1");
  // kBox as the nonce fails on length, 41 bytes for a 32-byte field. reason may be missing but not
  // unknown. caps may not be null, while meet_ticket may. admit may omit add but not set it to
  // null. lease_until takes the i64 minimum but refuses 2^63.
  run_cases({
      {R"({"t":"challenge","nonce":")" + kKey + R"("})", "missing field `worker_pk`"},
      {R"({"t":"challenge","nonce":")" + kBox + R"(","worker_pk":")" + kKey + R"("})", "expected 32 bytes, got 41"},
      {R"({"t":"error","code":"cp.exit_limit"})", "ok"},
      {R"({"t":"error","code":"xx.exit_limit"})", "invalid Code"},
      {R"({"t":"error","code":"cp.exit_limit","reason":"age"})", "unknown variant `age`, expected one of `seniority`"},
      {R"({"t":"welcome","you":{"member_id":")" + kMid + R"(","state":"pending"},"meet_candidates":[]})",
       "missing field `server_time`"},
      {R"({"t":"welcome","you":{"member_id":")" + kMid + R"(","state":"pending"},"meet_candidates":[)" + meet + "," +
           meet + "," + meet + "," + meet + R"(],"server_time":1})",
       "more than 3 entries"},
      {R"({"t":"welcome","you":{"member_id":")" + kMid + R"(","state":"pending"},"meet_candidates":[],"server_time":1,"caps":null})",
       "invalid type: null*"},
      {R"({"t":"welcome","you":{"member_id":")" + kMid + R"(","state":"gone"},"meet_candidates":[],"server_time":1})",
       "unknown variant `gone`*"},
      {R"({"t":"welcome","you":{"member_id":")" + kMid +
           R"(","state":"pending","dns":"-x"},"meet_candidates":[],"server_time":1})",
       "invalid DnsLabel"},
      {R"({"t":"welcome","you":{"member_id":")" + kMid +
           R"(","state":"pending","meshid":"ABCDEF"},"meet_candidates":[],"server_time":1})",
       "invalid MeshLabel"},
      {R"({"t":"admit"})", "ok"},
      {R"({"t":"admit","add":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"notes_for_you","from":")" + kMid + R"(","box":")" + kKey + R"("})", "not a sealed box"},
      {R"({"t":"notes_for_you","from":")" + kMid + R"(","box":")" + kBox + R"(","live":null})", "invalid type: null*"},
      {R"({"t":"invite","grant_id":")" + kGid + R"(","secret":")" + kSecret +
           R"(","code":"7z9y8x0w","secret_exp":1,"code_exp":2})",
       "invalid InviteCode"},
      {R"({"t":"ticket","ticket":")" + core::base64_encode(core::Bytes(133, 1)) + R"("})", "expected 134 bytes, got 133"},
      {R"({"t":"welcome","you":{"member_id":")" + kMid + R"(","state":"pending"},"meet_candidates":[],"server_time":1,"meet_ticket":null})",
       "ok"},
      {R"({"t":"lease","lease_until":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"lease","lease_until":-9223372036854775808})", "ok"},
      {R"({"t":"joined","grant_id":")" + kGid + R"(","kind":"rejected"})", "unknown variant `rejected`*"},
      {R"({"t":"wake","from":")" + kMid + R"(","meet_host":"M"})", "invalid HostId"},
  });
}

}  // namespace
}  // namespace qorv::mesh
