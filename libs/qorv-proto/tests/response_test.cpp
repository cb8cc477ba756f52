/*
 * Tests the response wire format the same way the request tests do. Every sample in
 * samples::responses() is wrapped in a ResponseEnvelope, written with to_text and read back with
 * from_text. Further tables pin the exact written text and the reading rules: data-free variants
 * as a bare name or {"Name":null}, data variants as {"Name":value}, nested enums following their
 * own tag spelling, unknown members skipped and required members enforced. The last test sends a
 * reply and an event over a connected socket pair and reads them back as separate frames.
 */
#include <gtest/gtest.h>

#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "qorv-proto/wire.hpp"
#include "samples.hpp"

using namespace qorv::proto;
namespace rs = response;
namespace nc = number_change;

TEST(Response, EveryVariantWritesAndReadsBack) {
  std::set<std::size_t> seen;
  for (const auto& r : samples::responses()) {
    seen.insert(r.index());
    auto text = to_text(ResponseEnvelope{9, r});
    auto back = from_text<ResponseEnvelope>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(back->id, 9u);
    EXPECT_TRUE(back->body == r) << text;
    EXPECT_EQ(to_text(back->body), to_text(r));
  }
  // Matching the number of distinct indexes to variant_size_v proves every ResponseVariant
  // alternative was exercised.
  EXPECT_EQ(seen.size(), std::variant_size_v<ResponseVariant>);
}

TEST(Response, WrittenForms) {
  struct Case {
    Response response;
    const char* text;
  };
  // Error holds its reason code in bare-string form. UpdateStatus tags are lower snake case while
  // NumberChange tags are capitalised, and each uses a bare string for its data-free cases. The
  // absent retry_at is written as null.
  const Case cases[] = {
      {rs::Ok{}, R"("Ok")"},
      {rs::AskRefusedConnected{}, R"("AskRefusedConnected")"},
      {rs::Error{ReasonCode::CpUnreachable}, R"({"Error":"cp.unreachable"})"},
      {rs::Catalog{"x"}, R"({"Catalog":"x"})"},
      {rs::UpdateStatus{UpdateStatus(update_status::UpToDate{})}, R"({"UpdateStatus":"up_to_date"})"},
      {rs::UpdateStatus{UpdateStatus(update_status::Available{"2.0"})},
       R"({"UpdateStatus":{"available":{"version":"2.0"}}})"},
      {rs::SupportCode{"c", 5}, R"({"SupportCode":{"code":"c","expires_at":5}})"},
      {rs::SupportCodePending{"c", 5, false}, R"({"SupportCodePending":{"code":"c","expires_at":5,"retrying":false}})"},
      {rs::Ask{200, "b"}, R"({"Ask":{"status":200,"body":"b"}})"},
      {rs::AskDiag{"{}"}, R"({"AskDiag":{"json":"{}"}})"},
      {rs::NumberChange{NumberChangeOutcome(nc::Saved{})}, R"({"NumberChange":"Saved"})"},
      {rs::NumberChange{NumberChangeOutcome(nc::Changed{"ab12", 3})},
       R"({"NumberChange":{"Changed":{"account_id_last4":"ab12","devices":3}}})"},
      {rs::NumberChange{NumberChangeOutcome(nc::Refused{NumberChangeRefusal::expired, std::nullopt})},
       R"({"NumberChange":{"Refused":{"reason":"expired","retry_at":null}}})"},
      {rs::NumberChange{NumberChangeOutcome(nc::Prepared{NumberPrepared{"n", "l4", 1, 2}})},
       R"({"NumberChange":{"Prepared":{"account_number":"n","account_id_last4":"l4","expires_at":1,"devices":2}}})"},
      {rs::Devices{{}}, R"({"Devices":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.response), c.text);
}

TEST(Response, ReadingFollowsTheEnumRules) {
  struct Case {
    const char* text;
    std::optional<Response> expect;
  };
  // Tags are case-sensitive, a data variant cannot be written as a bare name, and required members
  // such as retrying must be present. Ask's status reads 65535 in the samples but refuses 70000
  // and -1. A missing optional retry_at reads as nullopt, and Devices needs an array.
  const Case cases[] = {
      {R"("Ok")", Response(rs::Ok{})},
      {R"({"Ok":null})", Response(rs::Ok{})},
      {R"({"Ok":{}})", std::nullopt},
      {R"({"Ok":1})", std::nullopt},
      {R"("ok")", std::nullopt},
      {R"({"error":"cp.internal"})", std::nullopt},
      {R"({"Error":"ne.permission_denied"})", Response(rs::Error{ReasonCode::NePermissionDenied})},
      {R"({"Error":{"ne.permission_denied":null}})", Response(rs::Error{ReasonCode::NePermissionDenied})},
      {R"({"Error":null})", std::nullopt},
      {R"("Error")", std::nullopt},
      {R"("Catalog")", std::nullopt},
      {R"({"UpdateStatus":{"up_to_date":null}})", Response(rs::UpdateStatus{UpdateStatus(update_status::UpToDate{})})},
      {R"({"UpdateStatus":"available"})", std::nullopt},
      {R"({"UpdateStatus":{"available":{}}})", std::nullopt},
      {R"({"SupportCodePending":{"code":"c","expires_at":5}})", std::nullopt},
      {R"({"SupportCodePending":{"code":"c","expires_at":5,"retrying":true,"more":[1]}})",
       Response(rs::SupportCodePending{"c", 5, true})},
      {R"({"Ask":{"status":70000,"body":""}})", std::nullopt},
      {R"({"Ask":{"status":-1,"body":""}})", std::nullopt},
      {R"({"NumberChange":{"Refused":{"reason":"expired"}}})",
       Response(rs::NumberChange{NumberChangeOutcome(nc::Refused{NumberChangeRefusal::expired, std::nullopt})})},
      {R"({"NumberChange":{"Refused":{"reason":"bored"}}})", std::nullopt},
      {R"({"NumberChange":"Saved"})", Response(rs::NumberChange{NumberChangeOutcome(nc::Saved{})})},
      {R"({"NumberChange":{"Saved":null}})", Response(rs::NumberChange{NumberChangeOutcome(nc::Saved{})})},
      {R"({"NumberChange":"Prepared"})", std::nullopt},
      {R"({"Devices":{}})", std::nullopt},
      {R"({"Status":{"state":"idle"}})", std::nullopt},
      {"[]", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = from_text<Response>(c.text);
    if (c.expect) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_TRUE(*r == *c.expect) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text << " read as " << debug_text(*r);
    }
  }
  auto unknown = from_text<Response>(R"("Nope")");
  ASSERT_FALSE(unknown);
  // The message for an unknown variant names it and lists the accepted tags in declaration order,
  // which starts with Ok then Status.
  EXPECT_NE(unknown.error().message.find("unknown variant `Nope`, expected one of `Ok`, `Status`"), std::string::npos)
      << unknown.error().message;
}

TEST(Response, WriteReplyFramesTheEnvelope) {
  int fds[2];
  // A stream socket pair carries both frames in one buffer, so both writes complete before either
  // read.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_TRUE(write_reply(fds[0], 7, error_response(ReasonCode::CpUnreachable)));
  // Events are framed bare, without an id envelope, unlike replies.
  ASSERT_TRUE(write_event(fds[0], ServiceEvent(service_event::CatalogChanged{})));
  // Frames must come back in the order written, each delimited on its own.
  auto reply = read_frame(fds[1]);
  auto event = read_frame(fds[1]);
  ::close(fds[0]);
  ::close(fds[1]);
  // Both descriptors are closed before the first ASSERT, so a failing check cannot leak them.
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"id":7,"body":{"Error":"cp.unreachable"}})");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, R"("CatalogChanged")");
}
