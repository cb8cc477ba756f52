/*
 * Tests the two JSON readers for runtime inputs, read_mesh_input and read_runtime_json, plus the
 * helpers that turn runtime JSON into mesh inputs. The table tests push every row through `run`,
 * which compares the reader's error text, or "ok", and on success the variant index. Values are
 * mostly checked through the errors they cause rather than through their fields. The mapping test
 * then turns runtime JSON kinds into mesh input indices and checks the exit verdict, exit state,
 * fleet session and DNS answer helpers on small examples.
 */
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/messages/inputs.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "server_fixtures.hpp"
#include "test_util.hpp"

namespace qorv::mesh {
namespace {
using namespace test;

// One table row: the JSON text, the expected outcome and, for "ok" rows only, the variant index
// the reader must pick.
struct InputsCase {
  std::string json;
  std::string error;  // "ok", exact message, or prefix ending in "*"
  std::size_t index = 0;  // variant index when ok
};

// A trailing "*" turns the expectation into a prefix match. "invalid type: string*" has 22
// characters, so the first 21 of the error and of the expectation are compared, which accepts any
// message that continues past "invalid type: string". A shorter error cannot match, because substr
// then returns it whole.
template <typename F>
void run(F read, const std::vector<InputsCase>& cases) {
  for (const auto& c : cases) {
    auto r = read(J(c.json));
    auto got = err_of(r);
    if (c.error.ends_with("*"))
      EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.json;
    else
      EXPECT_EQ(got, c.error) << c.json;
    // index() is read only when the reader produced a value and the row expected one; a reader
    // that succeeds where an error was expected has already failed the comparison above.
    if (r && c.error == "ok") {
      EXPECT_EQ(r->index(), c.index) << c.json;
    }
  }
}

// Together the rows show that unknown extra keys are ignored ("anything", "extra"), that an absent
// or null optional member reads as none, that port 0 passes while 65536 overflows u16, and that
// the positional array form of meet_bound gives the same index 6 as the object form.
TEST(MeshInputs, InputTable) {
  // Used for each member field that must hold a well-formed 8-byte id.
  const std::string m = q(kMid);
  run(read_mesh_input, {
      {R"({"k":"socket_frame","frame":{"t":"ok"}})", "ok", 0},
      {R"({"k":"socket_frame","frame":{"t":"error","code":"zz.x"}})", "invalid Code"},
      {R"({"k":"socket_frame","frame":"{\"t\":\"ok\"}"})", "invalid type: string*"},
      {R"({"k":"socket_frame"})", "missing field `frame`"},
      {R"({"k":"socket_closed"})", "ok", 1},
      {R"({"k":"tick","anything":[1,2]})", "ok", 2},
      {R"({"k":"network_change"})", "ok", 3},
      {R"({"k":"set_active_exit"})", "ok", 4},
      {R"({"k":"set_active_exit","member":null})", "ok", 4},
      {R"({"k":"set_active_exit","member":)" + m + "}", "ok", 4},
      {R"({"k":"set_active_exit","member":)" + q(kMid7) + "}", "expected 8 bytes, got 7"},
      {R"({"k":"disco_endpoint","note_pk":)" + q(kKey) + R"(,"addr":"10.1.2.3:9"})", "ok", 5},
      {R"({"k":"disco_endpoint","note_pk":)" + q(kKey) + "}", "ok", 5},
      {R"({"k":"disco_endpoint","addr":"10.1.2.3:9"})", "missing field `note_pk`"},
      {R"({"k":"meet_bound","member":)" + m + R"(,"port":0})", "ok", 6},
      {R"({"k":"meet_bound","member":)" + m + R"(,"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"k":"meet_bound","port":1})", "missing field `member`"},
      {R"({"k":"approve_member","member":)" + m + "}", "ok", 7},
      {R"({"k":"refuse_member","member":)" + m + "}", "ok", 8},
      {R"({"k":"remove_member","member":)" + m + "}", "ok", 9},
      {R"({"k":"select_own","member":)" + m + "}", "unknown variant `select_own`*"},
      {R"({"t":"tick"})", "missing field `k`"},
      {R"(["meet_bound",)" + m + ",5]", "ok", 6},
  });
  // A field beyond "t" inside the frame survives decoding: re arrives as 5.
  auto frame = read_mesh_input(J(R"({"k":"socket_frame","frame":{"re":5,"t":"ok"}})"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<input::SocketFrame>(*frame).frame.re, 5u);
  // A bracketed IPv6 address with a port reads and prints back unchanged.
  auto disco = read_mesh_input(J(R"({"k":"disco_endpoint","note_pk":)" + q(kKey) + R"(,"addr":"[2001:db8::2]:7"})"));
  EXPECT_EQ(std::get<input::DiscoEndpoint>(*disco).addr->to_string(), "[2001:db8::2]:7");
}

// Wrapping any valid server frame in socket_frame must decode to exactly what decode_server_frame
// gives for the bare text, so the wrapper changes nothing in the frame.
TEST(MeshInputs, EveryServerFrameThroughSocketFrame) {
  for (const auto& [tag, text] : valid_server_frames()) {
    auto r = read_mesh_input(J(R"({"k":"socket_frame","frame":)" + text + "}"));
    ASSERT_TRUE(r) << tag << ": " << r.error().describe();
    EXPECT_EQ(std::get<input::SocketFrame>(*r).frame, *decode_server_frame(text));
  }
}

// Bounds shown here: 4294967295, the u32 maximum, is a valid conn, while -1 is not. host_id must
// be lowercase, addrs entries must be bare IPs without a port, each inner address must match its
// family, and dns may be absent but not null. "tick" is a mesh input kind, yet it is unknown to
// runtime JSON.
TEST(MeshInputs, RuntimeJsonTable) {
  run(read_runtime_json, {
      {R"({"k":"socket_opened"})", "ok", 0},
      {R"({"k":"meet_opened","conn":4294967295})", "ok", 1},
      {R"({"k":"meet_closed","conn":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"k":"resolved","host_id":"meet-1","addrs":["1.2.3.4","2001:db8::1"]})", "ok", 3},
      {R"({"k":"resolved","host_id":"Meet-1","addrs":[]})", "invalid HostId"},
      {R"({"k":"resolved","host_id":"meet-1","addrs":["1.2.3.4:80"]})", "invalid value: expected IP address"},
      {R"({"k":"local_addrs","addrs":[]})", "ok", 4},
      {R"({"k":"local_addrs"})", "missing field `addrs`"},
      {R"({"k":"fleet_session"})", "ok", 5},
      {R"({"k":"fleet_session","inner_v4":"2001:db8::1"})", "invalid value: expected IPv4 address"},
      {R"({"k":"fleet_session","inner_v6":"10.0.0.1"})", "invalid value: expected IPv6 address"},
      {R"({"k":"fleet_session","dns":null})", "invalid type: null*"},
      {R"({"k":"fleet_session_none"})", "ok", 6},
      {R"({"k":"select_own","member":)" + q(kMid) + "}", "ok", 7},
      {R"({"k":"select_shared","grant_id":)" + q(kGid) + "}", "ok", 8},
      {R"({"k":"select_shared","grant_id":)" + q(kMid) + "}", "expected 16 bytes, got 8"},
      {R"({"k":"use_fleet"})", "ok", 9},
      {R"({"k":"mesh_off","extra":1})", "ok", 10},
      {R"({"k":"exit_verdict"})", "ok", 11},
      {R"({"k":"exit_verdict","code":"anything at all"})", "ok", 11},
      {R"({"k":"exit_state","paused":true})", "missing field `on`"},
      {R"({"k":"exit_state","on":true})", "ok", 12},
      {R"({"k":"dns_host_answer","id":7,"answer":"AAAA"})", "ok", 13},
      {R"({"k":"dns_host_answer","id":7})", "missing field `answer`"},
      {R"({"k":"tick"})", "unknown variant `tick`*"},
  });
}

TEST(MeshInputs, RuntimeJsonMapping) {
  // Dereferences without a check, so every JSON text given to it must read successfully.
  auto read = [](const std::string& s) { return *read_runtime_json(J(s)); };
  // Each runtime JSON kind paired with the index mesh_input_of must return for it.
  const std::pair<std::string, std::size_t> kinds[] = {
      {R"({"k":"socket_opened"})", 1},
      {R"({"k":"meet_opened","conn":1})", 4},
      {R"({"k":"meet_closed","conn":1})", 5},
      {R"({"k":"resolved","host_id":"a","addrs":[]})", 6},
      {R"({"k":"local_addrs","addrs":[]})", 7},
      {R"({"k":"fleet_session"})", 13},
      {R"({"k":"fleet_session_none"})", 14},
      {R"({"k":"select_own","member":)" + q(kMid) + "}", 0},
      {R"({"k":"select_shared","grant_id":)" + q(kGid) + "}", 8},
      {R"({"k":"use_fleet"})", 9},
      {R"({"k":"mesh_off"})", 10},
      {R"({"k":"exit_verdict"})", 11},
      {R"({"k":"exit_state","on":false})", 12},
      {R"({"k":"dns_host_answer","id":1,"answer":"AA=="})", 15},
  };
  for (const auto& [json, kind] : kinds) {
    auto input = mesh_input_of(read(json));
    ASSERT_TRUE(input) << json;
    EXPECT_EQ(input->index(), kind) << json;
  }

  // Choosing an own exit becomes a SetActiveExit for the very same member.
  auto own = std::get<rtjson::SelectOwn>(read(R"({"k":"select_own","member":)" + q(kMid) + "}"));
  auto as_input = select_own_as_input(own);
  EXPECT_EQ(std::get<input::SetActiveExit>(as_input).member, own.member);

  // The flag is set only when no code is given: absent and null both count as none, while any code
  // string clears it.
  EXPECT_TRUE(exit_verdict_flag(std::get<rtjson::ExitVerdict>(read(R"({"k":"exit_verdict"})"))));
  EXPECT_TRUE(exit_verdict_flag(std::get<rtjson::ExitVerdict>(read(R"({"k":"exit_verdict","code":null})"))));
  EXPECT_FALSE(exit_verdict_flag(std::get<rtjson::ExitVerdict>(read(R"({"k":"exit_verdict","code":"x"})"))));

  // With on true, paused reads false.
  auto state = std::get<rtjson::ExitState>(read(R"({"k":"exit_state","on":true})"));
  EXPECT_FALSE(state.paused);

  // An empty fleet_session leaves both inner addresses unset and dns as an empty list, not as an
  // error.
  auto fleet = std::get<rtjson::FleetSession>(read(R"({"k":"fleet_session"})"));
  EXPECT_FALSE(fleet.inner_v4 || fleet.inner_v6);
  EXPECT_TRUE(fleet.dns.empty());

  auto answer = [&](const std::string& text) {
    return dns_host_answer_bytes(std::get<rtjson::DnsHostAnswer>(read(R"({"k":"dns_host_answer","id":1,"answer":)" + q(text) + "}")));
  };
  // Strict standard base64: the four characters decode to the three bytes 0, 1, 2.
  EXPECT_EQ(answer("AAEC"), core::Bytes({0, 1, 2}));
  EXPECT_FALSE(answer("AAE"));    // padding missing
  EXPECT_FALSE(answer("AA-_"));   // URL-safe alphabet
  EXPECT_FALSE(answer("AB=="));   // non-zero unused bits
}

}  // namespace
}  // namespace qorv::mesh
