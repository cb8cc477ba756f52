/*
 * Tests how the client turns control-plane error bodies and short status replies into its own
 * reason codes, and how those client codes line up with the shared protocol codes by their text
 * names. api_error_reason reads a strict JSON object with a string error field. Unknown but
 * well-formed names fall to CpInternal, and anything not of that shape falls to CpUnreachable.
 * Each client code maps into the shared enumeration in the same relative order, and round-trips
 * through its name, its text and its shared code.
 */
#include <gtest/gtest.h>

#include "qorv-client/reason.hpp"
#include "qorv-client/reason_map.hpp"
#include "qorv-proto/reason_code.hpp"

using namespace qorv::client;
using qorv::proto::ReasonCode;

TEST(ApiErrors, BodyToReason) {
  struct Case {
    std::string body;
    ClientReasonCode want;
  };
  // Only the exact lowercase name counts: a differently cased known name falls to CpInternal.
  // Duplicate top-level keys, trailing text, an escaped underscore, a non-string value, a missing
  // error field or a non-object all fall to CpUnreachable. Duplicate keys inside a nested object
  // are accepted.
  const Case cases[] = {
      {R"({"error":"rate_limited"})", ClientReasonCode::CpRateLimited},
      {R"( {"error":"device_exists","linked":true} )", ClientReasonCode::CpDeviceExists},
      {R"({"error":"router_limited"})", ClientReasonCode::CpRouterLimited},
      {R"({"error":"seat_changes_limited","x":{"a":1,"a":2}})", ClientReasonCode::CpSeatChangesLimited},
      {R"({"error":"Rate_Limited"})", ClientReasonCode::CpInternal},
      {R"({"error":"internal"})", ClientReasonCode::CpInternal},
      {R"({"error":"catalog_unsigned"})", ClientReasonCode::CpInternal},
      {"", ClientReasonCode::CpUnreachable},
      {R"(["rate_limited"])", ClientReasonCode::CpUnreachable},
      {R"({"code":"rate_limited"})", ClientReasonCode::CpUnreachable},
      {R"({"error":"rate_limited"} x)", ClientReasonCode::CpUnreachable},
      {R"({"error":"rate_limited","error":"rate_limited"})", ClientReasonCode::CpUnreachable},
      {R"({"error":"rate\u005flimited"})", ClientReasonCode::CpUnreachable},
      {R"({"error":7})", ClientReasonCode::CpUnreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_reason(c.body), c.want) << c.body;
  // Every code of the table maps to the code of the same name.
  for (const char* code : {"bad_request", "ticket_invalid", "ticket_expired", "epoch_unknown", "node_unavailable",
                           "unauthorized", "account_unknown", "already_linked", "suspended", "quota_exceeded",
                           "data_cap_reached", "client_too_old", "ticket_in_use", "no_candidate",
                           "multihop_unavailable", "rail_disabled", "https_required", "payload_too_large",
                           "already_received", "ask_disabled", "ask_limit_reached", "ask_policy_denied",
                           "ask_proof_insufficient", "seat_limit", "link_cooldown", "merge_refused"}) {
    // Builds a minimal body for each name and expects the reason whose name is the same text with
    // a cp. prefix.
    std::string body = std::string(R"({"error":")") + code + "\"}";
    EXPECT_EQ(client_reason_name(api_error_reason(body)), std::string("cp.") + code);
  }
}

TEST(ApiErrors, ErrorBodyTestAndStatusReplies) {
  // A status below 400 never counts as an API error body, and the error field must be a string
  // inside a JSON object.
  EXPECT_FALSE(is_api_error_body(399, R"({"error":"x"})"));
  EXPECT_FALSE(is_api_error_body(502, R"({"error":5})"));
  EXPECT_FALSE(is_api_error_body(502, "<html>bad gateway</html>"));
  EXPECT_TRUE(is_api_error_body(403, R"({"error":"x","detail":{}})"));
  EXPECT_TRUE(is_api_error_body(400, R"({"error":"x"})"));

  // Only an uppercase two-letter code after exactly "ok cc=" is accepted. XX, lowercase letters, a
  // trailing newline, a single letter, a digit and an uppercase OK are all refused.
  EXPECT_EQ(parse_ok_cc_reply("ok cc=DE"), "DE");
  for (const char* bad : {"ok cc=XX", "ok cc=de", "ok cc=DE\n", "ok cc=D", "ok cc=D1", "OK cc=DE"})
    EXPECT_FALSE(parse_ok_cc_reply(bad)) << bad;

  EXPECT_TRUE(parse_ok_exhausted(false, "ok"));
  EXPECT_FALSE(parse_ok_exhausted(true, "exhausted"));
  EXPECT_TRUE(parse_ok_exhausted(true, "OK"));
  EXPECT_FALSE(parse_ok_exhausted(false, std::nullopt));

  // Extra fields are ignored. linked comes from the body, the second flag stays false, and the
  // last four digits come from account_id_last4.
  auto d = read_device_exists(R"({"error":"device_exists","linked":true,"account_id_last4":"1234","x":1})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (DeviceExists{true, false, "1234"}));
  // A body with only the error field gives a default DeviceExists. Duplicate linked keys or a
  // non-boolean linked value give no result.
  EXPECT_EQ(*read_device_exists(R"({"error":"device_exists"})"), DeviceExists{});
  EXPECT_FALSE(read_device_exists(R"({"linked":true,"linked":false})"));
  EXPECT_FALSE(read_device_exists(R"({"linked":"yes"})"));
}

TEST(ReasonCodes, ClientCodesMapOntoSharedCodesByText) {
  // 72 client codes are expected. The loop checks that each one maps to a shared code with the
  // same text, maps back, and parses from its own name.
  ASSERT_EQ(all_client_reasons().size(), 72u);
  EXPECT_EQ(client_reason_name(ClientReasonCode::NetWorking), "net.working");
  EXPECT_EQ(client_reason_name(ClientReasonCode::CpCdnAllowanceExhausted), "cp.cdn_allowance_exhausted");
  int previous = -1;
  for (ClientReasonCode c : all_client_reasons()) {
    ReasonCode shared = to_reason_code(c);
    EXPECT_EQ(qorv::proto::reason_code_text(shared), client_reason_name(c));
    EXPECT_EQ(client_reason_of(shared), c);
    EXPECT_EQ(client_reason_from_name(client_reason_name(c)), c);
    // Same relative order in both enumerations.
    EXPECT_GT(static_cast<int>(shared), previous) << client_reason_name(c);
    previous = static_cast<int>(shared);
  }
  // The shared numbering has gaps, so the positions differ.
  EXPECT_EQ(to_reason_code(ClientReasonCode::CpNoCandidate), ReasonCode::CpNoCandidate);
  EXPECT_NE(static_cast<int>(ClientReasonCode::CpNoCandidate), static_cast<int>(ReasonCode::CpNoCandidate));
  // Shared codes outside the client set, such as NeReauthRequired, have no client code. Names are
  // matched case-sensitively.
  EXPECT_FALSE(client_reason_of(ReasonCode::NeReauthRequired));
  EXPECT_FALSE(client_reason_from_name("cp.Internal"));
}

TEST(ReasonCodes, TextOfEverySharedCodeIsItsControlSocketName) {
  const auto all = qorv::proto::all_reason_codes();
  ASSERT_FALSE(all.empty());
  // The shared list runs from net.working to ne.reauth_required. Each text must begin with one of
  // four prefixes and round-trip through JSON and reason_code_from_text.
  EXPECT_EQ(qorv::proto::reason_code_text(all.front()), "net.working");
  EXPECT_EQ(qorv::proto::reason_code_text(all.back()), "ne.reauth_required");
  for (ReasonCode c : all) {
    std::string_view t = qorv::proto::reason_code_text(c);
    EXPECT_EQ(qorv::proto::reason_code_to_json(c).get<std::string>(), t);
    EXPECT_TRUE(t.starts_with("net.") || t.starts_with("cp.") || t.starts_with("session.") || t.starts_with("ne."))
        << t;
    EXPECT_EQ(qorv::proto::reason_code_from_text(t), c);
  }
}
