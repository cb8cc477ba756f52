/*
 * Tests the request wire format. A Request travels in an envelope {"id":…,"body":…}, where a body
 * without data is written as a bare variant name and any other body as a one-member object keyed
 * by that name. The tests cover round trips of every sample in samples::requests(), the exact
 * written text of selected requests, and the shape rules the reader applies to strings, objects
 * and positional arrays. They also check that failures at the envelope or text level become
 * invalid_data frame errors, and how the nesting cap counts levels. The last tests pin which
 * requests need the owner, which sessionless group each belongs to, and the exact HopChoice texts.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "qorv-proto/wire.hpp"
#include "samples.hpp"

using namespace qorv::proto;

namespace {

// Splices a bare body into an envelope with id 0 so the body rules can be tested on their own. The
// frame error's message is kept, but its kind is always reported as syntax, since callers only
// test success and read the message.
std::expected<Request, JsonError> decode(std::string_view body_json) {
  auto env = decode_request_envelope(std::string(R"({"id":0,"body":)") + std::string(body_json) + "}");
  if (!env) return std::unexpected(JsonError{qorv::core::JsonErrorKind::syntax, env.error().message});
  return env->body;
}

}  // namespace

TEST(Request, EveryVariantWritesAndReadsBack) {
  // Collecting variant indexes and comparing the count with variant_size_v proves the samples
  // reach every alternative of RequestVariant.
  std::set<std::size_t> seen;
  for (const auto& r : samples::requests()) {
    seen.insert(r.index());
    auto text = encode_request_envelope(3, r);
    auto back = decode_request_envelope(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(back->id, 3u);
    // Both == and the re-encoded text must match, so a member that survives comparison but is
    // written differently still fails.
    EXPECT_TRUE(back->body == r) << text;
    EXPECT_EQ(to_text(back->body), to_text(r));
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<RequestVariant>);
}

TEST(Request, WrittenForms) {
  namespace rq = request;
  struct Case {
    Request request;
    const char* text;
  };
  // Members are written in declaration order, absent optionals as null rather than left out, and
  // empty lists as []. The default SetSettings line pins every default value, including the nested
  // routing member, whose key is camelCase. Mesh commands carry their tag in a "k" member.
  const Case cases[] = {
      {rq::GetStatus{}, R"("GetStatus")"},
      {rq::Connect{"de", HopChoice::single}, R"({"Connect":{"location":"de","hops":"single"}})"},
      {rq::GetCatalog{false}, R"({"GetCatalog":{"refresh":false}})"},
      {rq::GetDevicesPage{DevicesQuery{20, std::nullopt, std::nullopt, {}}},
       R"({"GetDevicesPage":{"limit":20,"cursor":null,"q":null,"platforms":[]}})"},
      {rq::RemoveDevice{"d1", std::nullopt}, R"({"RemoveDevice":{"id":"d1","account_number":null}})"},
      {rq::GetAskDiag{"1", "2"}, R"({"GetAskDiag":{"app_version":"1","os_version":"2"}})"},
      {rq::RenameDevice{"d1", "n"}, R"({"RenameDevice":{"id":"d1","name":"n"}})"},
      {rq::SetSettings{TunnelSettings{}},
       R"({"SetSettings":{"kill_switch":false,"on_demand":"never","trusted_networks":[],"dns":"automatic",)"
       R"("custom_dns":[],"route_all_apps":false,"allow_local_network":true,"block_ipv6":false,)"
       R"("start_with_os":false,"split_tunnel_exclude":[],"port_rotation":true,"region":null,)"
       R"("routing":{"networkAware":true}}})"},
      {rq::Mesh{mesh_command::UseFleet{}}, R"({"Mesh":{"k":"use_fleet"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.request), c.text);
  // The envelope writes id before body, with no spaces.
  EXPECT_EQ(encode_request_envelope(0, rq::GetStatus{}), R"({"id":0,"body":"GetStatus"})");
}

TEST(Request, DecodingFollowsTheShapeRules) {
  namespace rq = request;
  struct Case {
    const char* body;
    std::optional<Request> expect;  // nullopt: does not decode
  };
  // A data-free variant reads from a bare string or from {"Name":null}, but not from {"Name":{}}.
  // Required members must be present and typed exactly, while optional members may be missing and
  // unknown members are skipped whatever their depth. Positional arrays are read as well, though
  // the accepted lengths differ: [20] is read for GetDevicesPage and ["d1",null] for RemoveDevice,
  // but ["d1"] is refused. Duplicate keys, values outside the u32 range, fractional numbers and a
  // data-free spelling of Mesh all fail.
  const Case cases[] = {
      {R"("GetStatus")", Request(rq::GetStatus{})},
      {R"({"GetStatus":null})", Request(rq::GetStatus{})},
      {R"({"GetStatus":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"GetStatus":null,"Disconnect":null})", std::nullopt},
      {R"("getstatus")", std::nullopt},
      {R"("Connect")", std::nullopt},
      {R"(5)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["GetStatus"])", std::nullopt},
      {R"({"Connect":{"location":"de"}})", std::nullopt},
      {R"({"Connect":{"location":"de","hops":"two"}})", std::nullopt},
      {R"({"Connect":{"location":"de","hops":"1"}})", std::nullopt},
      {R"({"Connect":{"location":"de","hops":"Single"}})", std::nullopt},
      {R"({"Connect":{"hops":"three","location":"de","x":[1,{"y":2}]}})", Request(rq::Connect{"de", HopChoice::three})},
      {R"({"Connect":["de","single"]})", Request(rq::Connect{"de", HopChoice::single})},
      {R"({"Connect":["de",{"always":null}]})", Request(rq::Connect{"de", HopChoice::always})},
      {R"({"Connect":["de","single",1]})", std::nullopt},
      {R"({"Connect":{"location":null,"hops":"single"}})", std::nullopt},
      {R"({"GetCatalog":{}})", std::nullopt},
      {R"({"GetCatalog":{"refresh":1}})", std::nullopt},
      {R"({"GetDevicesPage":{"limit":20}})", Request(rq::GetDevicesPage{DevicesQuery{20, {}, {}, {}}})},
      {R"({"GetDevicesPage":[20]})", Request(rq::GetDevicesPage{DevicesQuery{20, {}, {}, {}}})},
      {R"({"GetDevicesPage":[20,"c",null,["a"]]})", Request(rq::GetDevicesPage{DevicesQuery{20, "c", {}, {"a"}}})},
      {R"({"GetDevicesPage":{"limit":-1}})", std::nullopt},
      {R"({"GetDevicesPage":{"limit":4294967296}})", std::nullopt},
      {R"({"GetDevicesPage":{"limit":20.5}})", std::nullopt},
      {R"({"GetDevicesPage":{"limit":20,"platforms":[1]}})", std::nullopt},
      {R"({"RemoveDevice":{"id":"d1"}})", Request(rq::RemoveDevice{"d1", std::nullopt})},
      {R"({"RemoveDevice":{"id":"d1","account_number":null}})", Request(rq::RemoveDevice{"d1", std::nullopt})},
      {R"({"RemoveDevice":["d1"]})", std::nullopt},
      {R"({"RemoveDevice":["d1",null]})", Request(rq::RemoveDevice{"d1", std::nullopt})},
      {R"({"RemoveDevice":{"account_number":"x"}})", std::nullopt},
      {R"({"Link":{"account_number":"1","account_number":"2"}})", std::nullopt},
      {R"({"Link":{"account_number":"1"}} )", Request(rq::Link{"1"})},
      {R"({"SetSettings":{"dns":"Quad9"}})", std::nullopt},
      {R"({"SetSettings":5})", std::nullopt},
      {R"({"Mesh":"use_fleet"})", std::nullopt},
      {R"({"SubmitReport":{"body":""}})", Request(rq::SubmitReport{""})},
  };
  for (const auto& c : cases) {
    auto r = decode(c.body);
    if (c.expect) {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r really holds an error.
      ASSERT_TRUE(r) << c.body << ": " << r.error().message;
      EXPECT_TRUE(*r == *c.expect) << c.body;
    } else {
      // Likewise, *r is dereferenced only when r unexpectedly holds a value.
      EXPECT_FALSE(r) << c.body << " decoded as " << debug_text(*r);
    }
  }
}

TEST(Request, EnvelopeAndTextLevelFailuresAreProtocolErrors) {
  // Empty text, a missing id or body, trailing text, a duplicate id, an unknown variant and a lone
  // 0xff byte must all fail the same way.
  const char* bodies[] = {
      "",
      R"({"id":0})",
      R"({"body":"GetStatus"})",
      R"({"id":0,"body":"GetStatus"} x)",
      R"({"id":0,"body":"GetStatus","id":1})",
      R"({"id":0,"body":"Nope"})",
      "\xff",
  };
  for (const char* b : bodies) {
    auto r = decode_request_envelope(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().kind, FrameErrorKind::invalid_data);
    EXPECT_FALSE(r.error().message.empty());
  }
  // Unknown members of the envelope itself are ignored, whatever their content.
  auto extra = decode_request_envelope(R"({"id":7,"body":"GetStatus","extra":{"a":[1]}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->id, 7u);
}

TEST(Request, NestingCapCountsTheEnvelopeAsFirstLevel) {
  // A settings member skipped as unknown still counts: 127 levels in all are
  // allowed, a 128th is not.
  auto nested = [](int depth_inside) {
    // Nests depth_inside empty arrays as the value of the unknown settings member "x". The closing
    // "}}}" closes the settings object, the request object and the envelope.
    std::string v(static_cast<std::size_t>(depth_inside), '[');
    v += std::string(static_cast<std::size_t>(depth_inside), ']');
    return std::string(R"({"id":0,"body":{"SetSettings":{"x":)") + v + "}}}";
  };
  // Envelope, request object and settings object are three levels.
  EXPECT_TRUE(decode_request_envelope(nested(124)));
  EXPECT_FALSE(decode_request_envelope(nested(125)));
}

TEST(Request, OwnerGatedSetIsTheAccountChangesAndTheGrantingMeshCommands) {
  std::set<std::string> gated;
  for (const auto& r : samples::requests()) {
    // Only owner-gated samples are kept. Mesh samples add their command tag, so each gated mesh
    // command is named on its own.
    if (!request_needs_owner(r)) continue;
    std::string name(request_name(r));
    if (const auto* m = std::get_if<request::Mesh>(&r.as_variant()))
      name += "/" + std::string(mesh_command_tag(m->value));
    gated.insert(name);
  }
  // Because samples::requests() holds every mesh command, every other command tag is shown here
  // not to be gated. Data-only requests such as GetMe and GetDevices are left out as well.
  EXPECT_EQ(gated, (std::set<std::string>{"AskConfirm", "CreateAccount", "Link", "PairMint", "PairClaim",
                                          "RevealAccountNumber", "Unlink", "DeleteAccount", "RemoveDevice",
                                          "PrepareNumberChange", "CommitNumberChange", "SaveCurrentNumber",
                                          "RenameDevice", "Mesh/approve_member", "Mesh/invite_create",
                                          "Mesh/grant_approve", "Mesh/grant_extend"}));
}

// Every request is either the session's (none) or in exactly one group.
TEST(Request, SessionlessGroups) {
  std::map<std::string, std::string> groups;
  for (const auto& r : samples::requests())
    groups[std::string(request_name(r))] = sessionless_arm(r) ? sessionless_arm_name(*sessionless_arm(r)) : "-";
  const std::map<std::string, std::string> expect = {
      {"GetStatus", "-"}, {"Subscribe", "-"}, {"Connect", "-"}, {"Disconnect", "-"}, {"GetCatalog", "-"},
      {"GetSettings", "-"}, {"SetSettings", "-"}, {"GetDiagnostics", "-"}, {"DumpLog", "-"},
      {"CheckForUpdate", "-"}, {"GetAddresses", "-"}, {"GetAskDiag", "-"}, {"RequestRecheck", "-"},
      {"GetMesh", "-"}, {"Mesh", "-"},
      {"GetMe", "device"}, {"GetDevices", "device"}, {"GetDevicesPage", "device"}, {"RemoveDevice", "device"},
      {"RenameDevice", "device"},
      {"CreateAccount", "account"}, {"Link", "account"}, {"PairMint", "account"}, {"PairClaim", "account"},
      {"RevealAccountNumber", "account"}, {"Unlink", "account"}, {"DeleteAccount", "account"},
      {"PrepareNumberChange", "number change"}, {"CommitNumberChange", "number change"},
      {"SaveCurrentNumber", "number change"},
      {"SubmitReport", "support"}, {"MintSupportCode", "support"}, {"AskTurn", "support"}, {"AskConfirm", "support"},
  };
  EXPECT_EQ(groups, expect);
}

TEST(HopChoice, ExactTexts) {
  // Each of the four texts maps to exactly one choice. The loop below checks that hop_choice_text
  // is the exact inverse of parse_hop_choice.
  EXPECT_EQ(parse_hop_choice("single"), HopChoice::single);
  EXPECT_EQ(parse_hop_choice("automatic"), HopChoice::automatic);
  EXPECT_EQ(parse_hop_choice("always"), HopChoice::always);
  EXPECT_EQ(parse_hop_choice("three"), HopChoice::three);
  // Texts are matched exactly: other words, digits, capitals, empty text and trailing space are
  // all refused.
  for (const char* bad : {"two", "1", "Single", "", "single "}) EXPECT_FALSE(parse_hop_choice(bad)) << bad;
  for (auto h : {HopChoice::single, HopChoice::automatic, HopChoice::always, HopChoice::three})
    EXPECT_EQ(parse_hop_choice(hop_choice_text(h)), h);
}
