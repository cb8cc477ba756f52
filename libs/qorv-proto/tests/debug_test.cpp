// Debug text of the protocol records: the structural form used in messages,
// and secrets kept out of it.
#include <gtest/gtest.h>

#include "qorv-proto/wire.hpp"
#include "samples.hpp"

using namespace qorv::proto;

TEST(DebugText, StructuralForm) {
  // Unit variants print as the bare name, tuple variants as Name(value), and records as Name {
  // member: value, ... } with enum members shown by their debug names.
  EXPECT_EQ(debug_text(Response(response::Ok{})), "Ok");
  EXPECT_EQ(debug_text(error_response(ReasonCode::NetWorking)), "Error(NetWorking)");
  EXPECT_EQ(debug_text(Request(request::Connect{"de", HopChoice::single})), R"(Connect { location: "de", hops: Single })");
  // String members are quoted with inner quotes and newlines escaped, so the output shows
  // backslash sequences rather than raw characters.
  EXPECT_EQ(debug_text(Response(response::Catalog{"a\"b\n"})), R"(Catalog("a\"b\n"))");
  EXPECT_EQ(debug_text(RouteVia{"de", "Berlin"}), R"(RouteVia { cc: "de", city: "Berlin" })");
  EXPECT_EQ(debug_text(Proof{ProofPhase::proving, 1, 2, std::nullopt, false, true}),
            "Proof { phase: Proving, answered: 1, sent: 2, evidence_age_ms: None, backup: false, slow: true }");
  // An empty optional prints as None and a filled one as Some(value).
  EXPECT_EQ(debug_text(Truth{}.told), "None");
  EXPECT_EQ(debug_text(std::optional<ReasonCode>(ReasonCode::CpInternal)), "Some(CpInternal)");
  EXPECT_EQ(debug_text(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug_text(SessionPhase::with_code(SessionPhase::Kind::Degraded, ReasonCode::NetMtuBlackhole)),
            "Degraded(NetMtuBlackhole)");
  EXPECT_EQ(debug_text(Response(response::UpdateStatus{UpdateStatus(update_status::Available{"2"})})),
            R"(UpdateStatus(Available { version: "2" }))");
  // Mesh commands print with their enum name as a prefix, unlike requests and responses.
  EXPECT_EQ(debug_text(MeshCommand(mesh_command::UseFleet{})), "MeshCommand::UseFleet");
}

TEST(DebugText, SecretsNeverAppear) {
  const std::string secret = "S3CR3T-4242";
  namespace rq = request;
  namespace rs = response;
  namespace me = mesh_event;
  namespace mc = mesh_command;
  // Each case puts the secret in every slot its record offers. The cases span requests, responses,
  // events and the envelope, plus both the debug_text and fmt paths for the reauth buffer.
  std::vector<std::string> texts = {
      debug_text(Request(rq::Link{secret})),
      debug_text(Request(rq::PairClaim{secret})),
      debug_text(Request(rq::RemoveDevice{"d1", secret})),
      debug_text(Request(rq::CommitNumberChange{secret})),
      debug_text(Request(rq::SaveCurrentNumber{secret})),
      debug_text(Request(rq::Mesh{MeshCommand(mc::InviteAccept{secret, secret, 1})})),
      debug_text(Response(rs::AccountNumber{secret})),
      debug_text(Response(rs::PairCode{PairCode{secret, 1}})),
      debug_text(Response(rs::NumberChange{NumberChangeOutcome(number_change::Prepared{NumberPrepared{secret, "l4", 1, 2}})})),
      debug_text(ServiceEvent(service_event::Mesh{MeshEvent(me::Invite{"g", secret, secret, 1, 2, std::nullopt})})),
      debug_text(RequestEnvelope{0, Request(rq::Link{secret})}),
      debug_text(ReauthEvidence{ReauthEvidence::Kind::PasswordBuffer, "n", {'S', '3', 'C', 'R', '3', 'T'}}),
      fmt::format("{}", ReauthEvidence{ReauthEvidence::Kind::PasswordBuffer, "n", {'S', '3', 'C', 'R', '3', 'T'}}),
  };
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("S3CR3T"), std::string::npos) << t;
    EXPECT_EQ(t.find("83, 51"), std::string::npos) << t;  // the buffer's bytes as numbers
  }
  // Redaction has two forms: a string member shows as <redacted>, while NumberPrepared replaces
  // its whole body with REDACTED.
  EXPECT_EQ(texts[0], "Link { account_number: <redacted> }");
  EXPECT_EQ(texts[6], "AccountNumber(<redacted>)");
  EXPECT_EQ(texts[8], "NumberChange(Prepared(NumberPrepared(REDACTED)))");
  // The JSON still carries them: only debug text redacts.
  EXPECT_NE(to_text(Request(rq::Link{secret})).find(secret), std::string::npos);
}

TEST(DebugText, EverySampleHasDebugText) {
  // Every request, response and event sample must render some debug text, so a sample type whose
  // formatter prints nothing fails here.
  for (const auto& r : samples::requests()) EXPECT_FALSE(debug_text(r).empty());
  for (const auto& r : samples::responses()) EXPECT_FALSE(debug_text(r).empty());
  for (const auto& e : samples::events()) EXPECT_FALSE(debug_text(e).empty());
}
