// The status report: what GetStatus shows for an idle, a retrying and a live
// session.
#include <gtest/gtest.h>

#include <algorithm>

#include "qorv-client/connect.hpp"
#include "qorv-core/clock.hpp"
#include "session/status_report.hpp"

using namespace qorv::service::session;

TEST(StatusReport, IdleLeavesTheLiveFieldsOutAndNamesTheBuild) {
  Session s;
  qorv::core::ManualClock clock;
  // build_status reads the session and the clock; the access kind is passed through unchanged into
  // st.access.
  auto st = build_status(s, clock, qorv::proto::AccessKind::direct);
  EXPECT_EQ(st.state, SessionPhase::of(Phase::Idle));
  // In Idle, no field that only a live tunnel could give is set.
  EXPECT_FALSE(st.exit_city || st.uptime_secs || st.location || st.mtu || st.live_remote_port || st.route);
  EXPECT_EQ(st.pq_state, qorv::proto::PqState::off);
  EXPECT_TRUE(st.via.empty());
  // service_commit is filled even when idle, as exactly seven lower-case hex digits.
  ASSERT_TRUE(st.service_commit);
  const std::string& commit = *st.service_commit;
  EXPECT_TRUE(commit.size() == 7 && std::all_of(commit.begin(), commit.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
              }))
      << commit;
  EXPECT_FALSE(st.retrying);
  EXPECT_FALSE(st.truth);
}

TEST(StatusReport, RetryingTowardsAnotherLocationAndTerminalFailures) {
  qorv::core::ManualClock clock;
  Session s;
  s.phase = SessionPhase::of(Phase::Connected);
  s.live.emplace();
  s.live->location_id = "se-sto";
  // Uptime runs from the live connection; the handshake wait's stopwatch
  // is long cleared.
  s.live->connected_at = clock.monotonic();
  // Uptime is the clock's monotonic time minus connected_at: 95 seconds after the stamp it reports
  // 95.
  clock.advance(std::chrono::seconds(95));
  s.target_location = "smart";
  // The smart pick de-fra differs from the served se-sto, so the retry counts as a move and yields
  // a truth record with moved set.
  s.smart_choice = "de-fra";
  s.retry.location = "de-fra";
  auto st = build_status(s, clock, qorv::proto::AccessKind::direct);
  EXPECT_EQ(st.location, "se-sto");
  EXPECT_EQ(st.uptime_secs, 95u);
  // A live record with no hops still reports a single route.
  EXPECT_EQ(st.route, qorv::proto::RouteKind::single);
  EXPECT_TRUE(st.smart);
  EXPECT_EQ(st.chosen_location, "de-fra");
  EXPECT_TRUE(st.retrying);
  ASSERT_TRUE(st.truth);
  EXPECT_EQ(st.truth->headline, qorv::proto::TruthHeadline::reconnecting);
  EXPECT_EQ(st.truth->caption, qorv::proto::TruthCaption::reaching);
  EXPECT_TRUE(st.truth->moved);

  // Retrying to the location already served: no fixed record.
  s.smart_choice = "se-sto";
  st = build_status(s, clock, qorv::proto::AccessKind::direct);
  EXPECT_TRUE(st.retrying);
  EXPECT_FALSE(st.truth);

  // A terminal failure ends the retries, whatever target is kept.
  s.live.reset();
  // CpSuspended is terminal, so retrying is false although retry.location is still set.
  s.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpSuspended);
  st = build_status(s, clock, qorv::proto::AccessKind::direct);
  EXPECT_FALSE(st.retrying);
  EXPECT_FALSE(st.uptime_secs);
  EXPECT_FALSE(st.location) << "no tunnel served a location yet";
  // With no live record, served_location supplies the location.
  s.served_location = "se-sto";
  EXPECT_EQ(build_status(s, clock, qorv::proto::AccessKind::direct).location, "se-sto")
      << "the last tunnel's location, in every phase but Idle";
  // CpUnreachable is a failure that keeps retrying.
  s.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpUnreachable);
  EXPECT_TRUE(build_status(s, clock, qorv::proto::AccessKind::direct).retrying);
}

namespace {

// Builds a Hop with only its role and the places it goes through set.
qorv::client::Hop hop(std::string role, std::vector<qorv::client::Via> via = {}) {
  qorv::client::Hop h;
  h.role = std::move(role);
  h.via = std::move(via);
  return h;
}

}  // namespace

// What a live session shows comes from its own record: the connect answer's
// exit hop, the catalogue's city, the MTU in force and the engine's port.
TEST(StatusReport, LiveFieldsComeFromTheLiveSession) {
  using qorv::proto::RouteKind;
  qorv::core::ManualClock clock;
  Session s;
  s.phase = SessionPhase::of(Phase::Connected);
  s.requested_location = "smart";
  s.target_location = "de-fra";
  s.live.emplace();
  s.live->location_id = "de-fra";
  s.live->exit_city = "Frankfurt";
  s.live->mtu = 1380;
  // Two hops give RouteKind::two; the exit hop's via places become st.via in order.
  s.live->answer.hops = {hop("entry"), hop("exit", {{"SE", "Stockholm"}, {"DE", "Berlin"}})};
  s.live->answer.hops[1].route_reason = "reach";
  // The live remote port comes from the session's roads, not from its live record.
  s.roads.remote_port = 51830;
  auto st = build_status(s, clock, qorv::proto::AccessKind::relay);
  EXPECT_EQ(st.exit_city, "Frankfurt");
  EXPECT_EQ(st.mtu, 1380);
  EXPECT_EQ(st.live_remote_port, 51830);
  EXPECT_EQ(st.route, RouteKind::two);
  EXPECT_EQ(st.route_reason, "reach");
  EXPECT_EQ(st.via, (std::vector<qorv::proto::RouteVia>{{"SE", "Stockholm"}, {"DE", "Berlin"}}));
  EXPECT_EQ(st.access, qorv::proto::AccessKind::relay);
  // smart holds because requested_location is "smart"; chosen_location is the target it resolved
  // to.
  EXPECT_TRUE(st.smart) << "a smart request connects to the location it picked";
  EXPECT_EQ(st.chosen_location, "de-fra");

  // hop_count is what live_hop_count gives: two hops with two named places count 3, one exit
  // naming four places also counts 3, and Connected with no live record counts 1.
  struct RouteCase {
    const char* name;
    Phase phase;
    std::vector<qorv::client::Hop> hops;
    bool live;
    std::optional<RouteKind> route;
    unsigned hop_count;
  };
  const RouteCase cases[] = {
      {"one exit", Phase::Connected, {hop("exit")}, true, RouteKind::single, 1},
      {"entry and exit", Phase::Blocked, {hop("entry"), hop("exit")}, true, RouteKind::two, 2},
      {"exit names two places", Phase::Degraded, {hop("entry"), hop("exit", {{"SE", "a"}, {"NL", "b"}})}, true,
       RouteKind::two, 3},
      {"more places than hops", Phase::Connected, {hop("exit", {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}})}, true,
       RouteKind::single, 3},
      {"reasserting", Phase::Reasserting, {hop("entry"), hop("exit")}, true, std::nullopt, 2},
      {"connected without a live record", Phase::Connected, {}, false, RouteKind::single, 1},
  };
  for (const auto& c : cases) {
    Session t;
    t.phase = SessionPhase::of(c.phase);
    if (c.live) {
      t.live.emplace();
      t.live->answer.hops = c.hops;
    }
    st = build_status(t, clock, qorv::proto::AccessKind::direct);
    EXPECT_EQ(st.route, c.route) << c.name;
    EXPECT_EQ(live_hop_count(t), c.hop_count) << c.name;
    // These sessions never set requested_location, so none reports smart.
    EXPECT_FALSE(st.smart) << c.name;
  }
}

// The truth the session keeps is reported with the verdict last told by
// its name; a told step of the carrier ladder stands in for it while kept.
// The backend's suggestion and the MTU flag are the session's as they are.
TEST(StatusReport, TruthToldBetterAndTheMtuFlagComeFromTheSession) {
  using qorv::proto::TruthHeadline;
  qorv::core::ManualClock clock;
  Session s;
  s.phase = SessionPhase::of(Phase::Connected);
  s.live.emplace();
  s.live->location_id = "de-fra";
  s.live->mtu_applied = true;
  s.better = qorv::proto::RouteBetter{"nl-ams", 3};
  TruthRecord kept;
  kept.headline = TruthHeadline::protected_;
  kept.proof.phase = qorv::proto::ProofPhase::proven;
  kept.proof.answered = 3;
  kept.proof.sent = 3;
  // told is an index into the network verdicts: 0 gives NetDegraded, 7 gives NetLivenessFailed,
  // and 8 lies beyond them, so the report's told is empty.
  kept.told = 0;
  s.truth = kept;
  auto st = build_status(s, clock, qorv::proto::AccessKind::direct);
  ASSERT_TRUE(st.truth);
  EXPECT_EQ(st.truth->headline, TruthHeadline::protected_);
  EXPECT_EQ(st.truth->proof, kept.proof);
  EXPECT_EQ(st.truth->told, ReasonCode::NetDegraded);
  EXPECT_EQ(st.better, (qorv::proto::RouteBetter{"nl-ams", 3}));
  EXPECT_TRUE(st.mtu_applied);

  // Places beyond the network verdicts name none.
  s.truth->told = 7;
  EXPECT_EQ(build_status(s, clock, qorv::proto::AccessKind::direct).truth->told, ReasonCode::NetLivenessFailed);
  s.truth->told = 8;
  EXPECT_FALSE(build_status(s, clock, qorv::proto::AccessKind::direct).truth->told);

  // While a told ladder step is kept, it replaces the kept record's headline and verdict with
  // needs_you and NetExitUnreachable and offers a switch.
  s.carrier_choice.told_step = LadderToldState{0, 4, true, 4};
  st = build_status(s, clock, qorv::proto::AccessKind::direct);
  ASSERT_TRUE(st.truth);
  EXPECT_EQ(st.truth->headline, TruthHeadline::needs_you);
  EXPECT_EQ(st.truth->told, ReasonCode::NetExitUnreachable);
  EXPECT_TRUE(st.truth->offer_switch);

  // mtu_applied is read from the live record, so it is false once that record is gone.
  s.live->mtu_applied = false;
  EXPECT_FALSE(build_status(s, clock, qorv::proto::AccessKind::direct).mtu_applied);
  s.live.reset();
  s.carrier_choice.told_step.reset();
  s.truth.reset();
  s.better.reset();
  st = build_status(s, clock, qorv::proto::AccessKind::direct);
  // Once the truth, the told step, the suggestion and the live record are cleared, none of them is
  // reported.
  EXPECT_FALSE(st.truth || st.better || st.mtu_applied);
}
