/*
 * Tests the text form of Status and its SessionPhase member in both directions. The golden tests
 * compare the writer's output byte for byte, so they fix key order, which absent members are
 * written as null and which are left out. The read tests check defaults, required keys, null
 * handling, number ranges, duplicate keys and the positional array form. idle() builds the
 * smallest valid status, which is used both as writer input and as the expected result of reads.
 */
#include <gtest/gtest.h>

#include "qorv-proto/status.hpp"
#include "samples.hpp"

using namespace qorv::proto;

namespace {

// Sets only the two members a read requires (state and verdict) and leaves the rest at their
// defaults, so a change to a Status default shows in both the golden and the read tests.
Status idle() {
  Status s;
  s.state = SessionPhase::of(SessionPhase::Kind::Idle);
  s.verdict = ReasonCode::NetIdle;
  return s;
}

}  // namespace

TEST(StatusGolden, MinimalStatusLeavesOutEverythingOptional) {
  // exit_city, uptime_secs and pq_state are written even here, the first two as null; every other
  // optional member is left out.
  EXPECT_EQ(to_text(idle()), R"({"state":"idle","exit_city":null,"uptime_secs":null,"verdict":"net.idle","pq_state":"off"})");
}

TEST(StatusGolden, FullStatusWritesEveryKeyInOrder) {
  EXPECT_EQ(to_text(samples::full_status()),
            R"({"state":{"degraded":"net.mtu_blackhole"},"exit_city":"Berlin","uptime_secs":3600,"verdict":"net.degraded",)"
            R"("service_commit":"abc1234","access":"relay","location":"de","switching_from":"fr","pq_state":"on",)"
            R"("mtu":1380,"mtu_applied":true,"route":"two","live_remote_port":51820,)"
            R"("truth":{"headline":"protected","caption":"checking_both_ways",)"
            R"("proof":{"phase":"proven","answered":3,"sent":3,"evidence_age_ms":250,"backup":true,"slow":true},)"
            R"("told":"net.working","moved":true,"offer_switch":true},)"
            R"("carrier_edge":"edge","retrying":true,"chosen_location":"de-ber","smart":true,)"
            R"("via":[{"cc":"de","city":"Berlin"},{"cc":"nl","city":"Amsterdam"}],"route_reason":"reach",)"
            R"("better":{"location":"nl","boxes":255}})");
}

TEST(StatusGolden, TruthIsCompleteWithNullsWhereAbsent) {
  Status s = idle();
  // A default Truth is written in full: its absent evidence_age_ms and told appear as null inside
  // truth instead of being left out.
  s.truth = Truth{};
  EXPECT_EQ(to_text(s),
            R"({"state":"idle","exit_city":null,"uptime_secs":null,"verdict":"net.idle","pq_state":"off",)"
            R"("truth":{"headline":"connecting","caption":"none","proof":{"phase":"unproven","answered":0,"sent":0,)"
            R"("evidence_age_ms":null,"backup":false,"slow":false},"told":null}})");
}

TEST(StatusGolden, EachPhaseHasItsForm) {
  const std::pair<SessionPhase, const char*> phases[] = {
      {SessionPhase::of(SessionPhase::Kind::Idle), R"("idle")"},
      {SessionPhase::of(SessionPhase::Kind::Preparing), R"("preparing")"},
      {SessionPhase::of(SessionPhase::Kind::Authorizing), R"("authorizing")"},
      {SessionPhase::of(SessionPhase::Kind::Handshaking), R"("handshaking")"},
      {SessionPhase::of(SessionPhase::Kind::Connected), R"("connected")"},
      {SessionPhase::of(SessionPhase::Kind::Reasserting), R"("reasserting")"},
      {SessionPhase::with_code(SessionPhase::Kind::Degraded, ReasonCode::NetDegraded), R"({"degraded":"net.degraded"})"},
      {SessionPhase::with_code(SessionPhase::Kind::Blocked, ReasonCode::CpAccessBlocked), R"({"blocked":"cp.access_blocked"})"},
      {SessionPhase::with_code(SessionPhase::Kind::Revoked, ReasonCode::SessionRevoked), R"({"revoked":"session.revoked"})"},
      {SessionPhase::with_code(SessionPhase::Kind::Failed, ReasonCode::CpUnreachable), R"({"failed":"cp.unreachable"})"},
      {SessionPhase::of(SessionPhase::Kind::Stopping), R"("stopping")"},
  };
  // Each phase must write its listed text and read back equal. A phase without a code writes a
  // bare string, and a coded phase writes a one-key object whose value is the reason code.
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(to_text(phase), text);
    auto back = from_text<SessionPhase>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, phase) << text;
  }
  // The reader also takes the object form of a code-less phase with a null value, and a reason
  // code written as a one-key object with a null value.
  EXPECT_EQ(from_text<SessionPhase>(R"({"idle":null})"), SessionPhase::of(SessionPhase::Kind::Idle));
  EXPECT_EQ(from_text<SessionPhase>(R"({"failed":{"cp.internal":null}})"),
            SessionPhase::with_code(SessionPhase::Kind::Failed, ReasonCode::CpInternal));
  // Each of these must fail: a coded phase without its code, a code on a code-less phase, wrong
  // case, an unknown phase, an unknown code, and a number.
  for (const char* bad : {R"("degraded")", R"({"degraded":null})", R"({"idle":"net.idle"})", R"("Idle")", R"("gone")",
                          R"({"failed":"cp.nope"})", "3"})
    EXPECT_FALSE(from_text<SessionPhase>(bad)) << bad;
}

TEST(StatusRead, MinimalObjectGetsEveryDefault) {
  auto s = from_text<Status>(R"({"state":"idle","verdict":"net.idle"})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, idle());
  EXPECT_FALSE(s->exit_city);
  EXPECT_FALSE(s->uptime_secs);
  EXPECT_EQ(s->access, AccessKind::direct);
  EXPECT_EQ(s->pq_state, PqState::off);
  EXPECT_FALSE(s->mtu);
  EXPECT_FALSE(s->route);
  EXPECT_FALSE(s->truth);
  EXPECT_FALSE(s->retrying);
  EXPECT_FALSE(s->smart);
  EXPECT_TRUE(s->via.empty());
}

TEST(StatusRead, FullStatusReadsBack) {
  auto full = samples::full_status();
  auto back = from_text<Status>(to_text(full));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);
}

TEST(StatusRead, RequiredKeysAreNamed) {
  auto no_verdict = from_text<Status>(R"({"state":"idle"})");
  ASSERT_FALSE(no_verdict);
  // The error names the missing key in backticks. The match is exact, so changing the message
  // wording breaks this test.
  EXPECT_EQ(no_verdict.error().message, "missing field `verdict`");
  auto no_state = from_text<Status>(R"({"verdict":"net.idle"})");
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().message, "missing field `state`");

  // Each text drops one of Proof's five members in turn. The complete object read right after the
  // loop shows that each failure comes from the missing key alone.
  const char* proof_without[] = {
      R"({"answered":0,"sent":0,"backup":false,"slow":false})",
      R"({"phase":"proving","sent":0,"backup":false,"slow":false})",
      R"({"phase":"proving","answered":0,"backup":false,"slow":false})",
      R"({"phase":"proving","answered":0,"sent":0,"slow":false})",
      R"({"phase":"proving","answered":0,"sent":0,"backup":false})",
  };
  for (const char* p : proof_without) EXPECT_FALSE(from_text<Proof>(p)) << p;
  EXPECT_TRUE(from_text<Proof>(R"({"phase":"proving","answered":0,"sent":0,"backup":false,"slow":false})"));
  // Truth without a headline fails, as do RouteVia without a city and RouteBetter without boxes.
  EXPECT_FALSE(from_text<Truth>(R"({"caption":"none","proof":{"phase":"proving","answered":0,"sent":0,"backup":false,"slow":false}})"));
  EXPECT_FALSE(from_text<RouteVia>(R"({"cc":"de"})"));
  EXPECT_FALSE(from_text<RouteBetter>(R"({"location":"de"})"));
}

TEST(StatusRead, ExplicitDefaultsNullsAndRanges) {
  const std::string head = R"({"state":"connected","verdict":"net.working",)";
  struct Case {
    std::string members;
    bool ok;
  };
  // Each case is spliced after head. Explicit defaults, nulls for optional members and an unknown
  // key all read. A null for a member that has a default fails. mtu must fit its range (70000 and
  // -1 fail), a port must fit in 16 bits, boxes may be 255 but not 256, and uptime must be whole.
  // A repeated key fails.
  const Case cases[] = {
      {R"("access":"direct","mtu_applied":false,"retrying":false,"smart":false,"via":[])", true},
      {R"("truth":null,"better":null,"mtu":null,"exit_city":null,"uptime_secs":null,"route":null)", true},
      {R"("carrier_edge":"x","newer_key":{"a":[1,2,3]})", true},
      {R"("via":null)", false},
      {R"("mtu_applied":null)", false},
      {R"("retrying":null)", false},
      {R"("pq_state":null)", false},
      {R"("access":null)", false},
      {R"("mtu":70000)", false},
      {R"("mtu":-1)", false},
      {R"("live_remote_port":65536)", false},
      {R"("uptime_secs":1.5)", false},
      {R"("better":{"location":"nl","boxes":256})", false},
      {R"("pq_state":"On")", false},
      {R"("route":"three")", false},
      {R"("verdict":"net.working")", false},  // given twice
  };
  for (const auto& c : cases) {
    auto text = head + c.members + "}";
    auto r = from_text<Status>(text);
    EXPECT_EQ(r.has_value(), c.ok) << text << (r ? "" : ": " + r.error().message);
  }
  // access "relay" is read as relay, and its one via entry is kept.
  auto relay = from_text<Status>(head + R"("access":"relay","via":[{"cc":"x","city":"y"}]})");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->access, AccessKind::relay);
  ASSERT_EQ(relay->via.size(), 1u);
}

TEST(StatusRead, ArrayFormReadsMembersInOrder) {
  // The array form is positional, in the writer's key order: state, exit_city, uptime_secs,
  // verdict. A one-element array lacks the required verdict and fails.
  auto s = from_text<Status>(R"(["idle",null,null,"net.idle"])");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, idle());
  EXPECT_FALSE(from_text<Status>(R"(["idle"])"));
}
