/*
 * Checks the library's reason-code table against its own copy of the published number-to-text
 * list. It also checks that every code converts without loss between its number, dotted text,
 * CamelCase name, fmt output and JSON form. Text lookup is exact, and JSON input is read either as
 * a bare string or as an object whose single member has a null value. The last test pins the
 * wording of the error messages. camel_of derives the expected names and parse_json turns literal
 * text into JSON values for the readers.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "qorv-proto/reason_code.hpp"

using namespace qorv::proto;
using qorv::core::Json;
using qorv::core::parse_strict;

namespace {

// index is the wire number, not the array position: kPublished skips 19, 20, 34 and 43, so the two
// part ways after entry 18.
struct Row {
  int index;
  const char* text;
};

// The published numbering; kept here on its own so a change of the library's
// table shows up as a failure.
const Row kPublished[] = {
    {0, "net.working"},
    {1, "net.idle"},
    {2, "net.degraded"},
    {3, "net.blocked_at_handshake"},
    {4, "net.blocked_after_handshake"},
    {5, "net.mtu_blackhole"},
    {6, "net.exit_unreachable"},
    {7, "net.underlay_down"},
    {8, "net.interference"},
    {9, "net.liveness_failed"},
    {10, "cp.unreachable"},
    {11, "cp.dns_blocked"},
    {12, "cp.bad_request"},
    {13, "cp.unauthorized"},
    {14, "cp.https_required"},
    {15, "cp.ticket_invalid"},
    {16, "cp.ticket_expired"},
    {17, "cp.ticket_in_use"},
    {18, "cp.epoch_unknown"},
    {21, "cp.no_candidate"},
    {22, "cp.node_unavailable"},
    {23, "cp.multihop_unavailable"},
    {24, "cp.quota_exceeded"},
    {25, "cp.data_cap_reached"},
    {26, "cp.client_too_old"},
    {27, "cp.rate_limited"},
    {28, "cp.suspended"},
    {29, "cp.device_exists"},
    {30, "cp.device_unknown"},
    {31, "cp.already_linked"},
    {32, "cp.account_unknown"},
    {33, "cp.rail_disabled"},
    {35, "cp.internal"},
    {36, "cp.install_not_acked"},
    {37, "cp.catalog_unsigned"},
    {38, "cp.payload_too_large"},
    {39, "cp.already_received"},
    {40, "cp.access_blocked"},
    {41, "session.revoked"},
    {42, "session.quota_exceeded"},
    {44, "session.budget_low"},
    {45, "ne.no_voucher"},
    {46, "ne.no_tun_fd"},
    {47, "ne.settings_rejected"},
    {48, "ne.settings_timeout"},
    {49, "ne.quantum_start"},
    {50, "ne.permission_denied"},
    {51, "ne.config_stale"},
    {52, "ne.session_ends_soon"},
    {53, "ne.renew_gap"},
    {54, "cp.ask_disabled"},
    {55, "cp.ask_limit_reached"},
    {56, "cp.ask_policy_denied"},
    {57, "cp.ask_proof_insufficient"},
    {58, "cp.seat_limit"},
    {59, "cp.link_cooldown"},
    {60, "cp.merge_refused"},
    {61, "cp.seat_changes_limited"},
    {62, "ne.pq_unsupported"},
    {63, "ne.pq_failed"},
    {64, "ne.machine_key_locked"},
    {65, "cp.exit_offline"},
    {66, "cp.exit_limit"},
    {67, "cp.share_limit"},
    {68, "cp.share_refused"},
    {69, "cp.invite_invalid"},
    {70, "cp.member_pending"},
    {71, "session.share_ended"},
    {72, "ne.no_wired_or_wifi"},
    {73, "ne.host_unsupported"},
    {74, "cp.router_limited"},
    {75, "cp.cdn_allowance_exhausted"},
    {76, "ne.wfp_init_failed"},
    {77, "ne.adapter_create_failed"},
    {78, "ne.service_unavailable"},
    {79, "ne.reauth_required"},
};

// Builds the expected CamelCase name from a dotted text. Each '.' or '_' is dropped and the
// character after it is upper-cased, as is the first character; for example "net.mtu_blackhole"
// gives "NetMtuBlackhole". Runs of separators just keep upper set. The cast to unsigned char keeps
// std::toupper defined for bytes above 127.
std::string camel_of(std::string_view text) {
  std::string out;
  bool upper = true;
  for (char c : text) {
    if (c == '.' || c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// Every input given here is meant to be valid JSON, so a parse failure surfaces through value()
// and not as a reader result.
Json parse_json(std::string_view text) { return parse_strict(text).value(); }

}  // namespace

TEST(ReasonCode, TableMatchesPublishedNumberingAndNames) {
  // Equal sizes plus the per-position checks below require all_reason_codes() to list the codes in
  // number order, one per published row.
  ASSERT_EQ(all_reason_codes().size(), std::size(kPublished));
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < std::size(kPublished); ++i) {
    const auto& row = kPublished[i];
    auto code = all_reason_codes()[i];
    EXPECT_EQ(reason_code_index(code), row.index);
    EXPECT_EQ(reason_code_text(code), row.text);
    // The plain name and the fmt formatter must both give the CamelCase form of the dotted text.
    EXPECT_EQ(reason_code_name(code), camel_of(row.text));
    EXPECT_EQ(fmt::format("{}", code), camel_of(row.text));
    // The cast to uint8_t is lossless because every published number is below 256.
    EXPECT_EQ(reason_code_from_index(static_cast<std::uint8_t>(row.index)), code);
    texts.insert(reason_code_text(code));
  }
  // The set has as many texts as the table has rows only if no two codes share a text.
  EXPECT_EQ(texts.size(), std::size(kPublished));
  // Gaps inside the table, the first number past the end, and 255 must all yield no code.
  for (int unused : {19, 20, 34, 43, 80, 255}) EXPECT_FALSE(reason_code_from_index(static_cast<std::uint8_t>(unused)));
}

TEST(ReasonCode, EveryCodeRoundTripsByText) {
  for (auto code : all_reason_codes()) {
    auto text = reason_code_text(code);
    EXPECT_EQ(reason_code_from_text(text), code) << text;
    Json written = reason_code_to_json(code);
    // The JSON writer uses the bare-string form, never the single-member object form.
    ASSERT_TRUE(written.is_string());
    EXPECT_EQ(reason_code_from_value(written), code) << text;
    // Through text, as a peer would receive it.
    EXPECT_EQ(reason_code_from_value(parse_json(written.dump())), code) << text;
  }
  // Spot checks pin the first entry, the last entry and 35, which comes right after the gap at 34.
  EXPECT_EQ(reason_code_from_text("net.working"), ReasonCode::NetWorking);
  EXPECT_EQ(reason_code_from_text("ne.reauth_required"), ReasonCode::NeReauthRequired);
  EXPECT_EQ(reason_code_index(ReasonCode::NeReauthRequired), 79);
  EXPECT_EQ(reason_code_index(ReasonCode::CpInternal), 35);
}

TEST(ReasonCode, TextLookupIsExact) {
  // Near misses cover case changes, leading or trailing space, a bare prefix, the CamelCase name
  // and a trailing newline; none may match.
  for (const char* text : {"NET.WORKING", "Net.working", "net.working ", " net.working", "net.", "net", "", "cp",
                           "NetWorking", "net.working\n"})
    EXPECT_FALSE(reason_code_from_text(text)) << '"' << text << '"';
  // The explicit length of 12 keeps the trailing NUL inside the view, so a lookup that stopped at
  // the NUL would wrongly find cp.internal.
  EXPECT_FALSE(reason_code_from_text(std::string_view("cp.internal\0", 12)));
}

TEST(ReasonCode, ReadsStringOrSingleMemberObjectWithNull) {
  EXPECT_EQ(reason_code_from_value(parse_json(R"("cp.internal")")), ReasonCode::CpInternal);
  EXPECT_EQ(reason_code_from_value(parse_json(R"({"cp.internal":null})")), ReasonCode::CpInternal);

  // Refused shapes include object members whose value is not null, an empty object, two members,
  // arrays, wrong case, unknown texts and every non-string scalar. 5 is refused even though it is
  // a valid code number, because numbers are never read as codes.
  const char* refused[] = {
      R"({"cp.internal":1})", R"({"cp.internal":"x"})", R"({"cp.internal":{}})", R"({})",
      R"({"net.idle":null,"net.working":null})", "5", "true", "null", R"(["net.idle"])", R"("NET.IDLE")",
      R"("net.")", R"("")", R"({"bogus":null})", "1.5", "-1"};
  for (const char* text : refused) EXPECT_FALSE(reason_code_from_value(parse_json(text))) << text;
}

TEST(ReasonCode, ErrorsNameWhatWasWrong) {
  auto unknown = reason_code_from_value(parse_json(R"("cp.nope")"));
  ASSERT_FALSE(unknown);
  // The message quotes the text it rejected in backticks.
  EXPECT_NE(unknown.error().message.find("`cp.nope`"), std::string::npos) << unknown.error().message;
  // The accepted texts are listed in number order.
  auto first = unknown.error().message.find("`net.working`");
  auto last = unknown.error().message.find("`ne.reauth_required`");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);

  auto number = reason_code_from_value(parse_json("5"));
  ASSERT_FALSE(number);
  // Input that is neither a string nor an object gets a message naming the two shapes that are
  // accepted.
  EXPECT_NE(number.error().message.find("a reason code string or an object with one member"), std::string::npos);
}
