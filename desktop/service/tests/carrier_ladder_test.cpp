// The carrier ladder on a manual clock against the fake host network: the
// no-road stopwatch, the two-minute trigger, and what each step the
// strategy picks does to the session.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accounts/accounts.hpp"
#include "session/carrier_ladder.hpp"
#include "session/carrier_memory.hpp"
#include "session/upkeep.hpp"
#include "support/session_host.hpp"

using namespace qorv::service::session;
using qorv::proto::ReasonCode;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kCarrierLadderNow = 1'700'000'000;

// The engine side of carrier roads: a link that has a current road only
// while `carrying` says so.
struct RoadLink final : qorv::qlink::EngineLink {
  std::shared_ptr<std::atomic<bool>> carrying;
  explicit RoadLink(std::shared_ptr<std::atomic<bool>> c) : carrying(std::move(c)) {}
  void report_roads(const std::vector<qorv::quantum::device::RoadReport>&) override {}
  void road_event(std::uint64_t, bool) override {}
  std::optional<std::chrono::nanoseconds> tick() override { return std::nullopt; }
  void detach() override {}
  qorv::core::SocketAddress engine_address() override {
    return *qorv::core::SocketAddress::from_ip("127.0.0.1", 9);
  }
  std::optional<qorv::quantum::device::QlinkSnapshot> snapshot() override {
    qorv::quantum::device::QlinkSnapshot s;
    s.idle = false;
    s.current = carrying->load() ? qorv::quantum::device::RoadKind::Cdn : qorv::quantum::device::RoadKind::None;
    return s;
  }
};

struct LadderFixture : qorv::service::testing::SessionHost {
  LadderFixture() : SessionHost(kCarrierLadderNow) {
    session.target_location = "de-fra";
    LiveSession live;
    live.requested_location = "de-fra";
    live.hops = HopChoice::single;
    live.voucher = 77;
    session.live = std::move(live);
  }
  ~LadderFixture() {
    if (host.carrier) host.carrier->shutdown();
  }
  // Carrier roads on the host, with no road carrying until the flag is set.
  std::shared_ptr<std::atomic<bool>> run_roads() {
    auto carrying = std::make_shared<std::atomic<bool>>(false);
    host.carrier = qorv::qlink::RoadDriver::make();
    if (!host.carrier->run(std::make_unique<RoadLink>(carrying), {})) ADD_FAILURE() << "the road driver did not start";
    return carrying;
  }
  // The driver reads its link on its own thread.
  bool wait_for(RoadState want) {
    for (int i = 0; i < 500 && carrier_road_state(host) != want; ++i) std::this_thread::sleep_for(10ms);
    return carrier_road_state(host) == want;
  }
  // Session passes one second apart.
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      session_pass(session, host);
      clock.advance(1s);
    }
  }
};

}  // namespace

TEST(CarrierLadder, TheStopwatchCountsOnlyWhileNoRoadCarries) {
  struct Step {
    std::chrono::seconds advance;
    bool paused, counting;
    std::optional<std::chrono::seconds> total;
  };
  const Step steps[] = {
      {0s, false, true, 0s},  {30s, false, true, 30s}, {30s, true, true, 30s},  // a pause holds the total
      {10s, false, true, 40s}, {5s, false, false, std::nullopt}, {5s, false, true, 0s},
  };
  LadderFixture f;
  for (const auto& s : steps) {
    f.clock.advance(s.advance);
    auto total = no_road_stopwatch(*f.session.live, s.paused, s.counting, f.clock.monotonic());
    EXPECT_EQ(total, s.total ? std::optional<std::chrono::nanoseconds>(*s.total) : std::nullopt);
  }
}

// Two minutes without a road run the ladder once (a fresh record gives up:
// Tell(2)); the next run needs a road to carry first and two more minutes.
// A paused road, a network that is down and Reasserting never get there.
TEST(CarrierLadder, TwoMinutesWithoutARoadRunTheLadderOnce) {
  LadderFixture f;
  const RoadState none{true, false, false}, carrying{false, false, true};
  auto passes = [&](int n, RoadState road) {
    for (int i = 0; i < n; ++i) {
      f.clock.advance(1s);
      ladder_trigger(f.session, f.host, road);
    }
  };
  ladder_trigger(f.session, f.host, std::nullopt);  // no carrier roads run
  EXPECT_FALSE(f.session.live->no_road_last);
  passes(1, none);
  passes(119, none);
  EXPECT_TRUE(f.notices().empty());
  passes(1, none);
  EXPECT_EQ(f.notices(), (std::vector<ReasonCode>{ReasonCode::NetBlockedAfterHandshake}));
  EXPECT_TRUE(f.session.live->ladder_waiting);
  EXPECT_EQ(f.session.carrier_choice.told_step, (LadderToldState{0, 4, true, 2}));
  passes(300, none);
  EXPECT_EQ(f.notices().size(), 1u);
  passes(1, carrying);
  EXPECT_FALSE(f.session.live->ladder_waiting);
  EXPECT_FALSE(f.session.carrier_choice.told_step);
  passes(60, none);
  passes(200, RoadState{true, true, false});  // paused: the total holds
  f.host.underlay_up = 0;
  passes(200, none);  // the network is down: the stopwatch stops
  f.host.underlay_up = 1;
  f.session.phase = SessionPhase::of(Phase::Reasserting);
  passes(200, none);
  EXPECT_EQ(f.notices().size(), 1u);
  f.session.phase = SessionPhase::of(Phase::Connected);
  passes(121, none);
  EXPECT_EQ(f.notices().size(), 2u);
}

// The session pass reads the road driver the carrier attach left on the
// host: a link without a current road runs the ladder after two minutes of
// passes on the session's clock, and a road carrying again clears the wait.
TEST(CarrierLadder, TheRoadDriversLinkStartsTheTwoMinuteRun) {
  LadderFixture f;
  EXPECT_FALSE(carrier_road_state(f.host)) << "no carrier roads run";
  auto carrying = f.run_roads();
  ASSERT_TRUE(f.wait_for(RoadState{true, false, false}));
  auto passes = [&](int n) { f.passes(n); };
  passes(120);
  EXPECT_TRUE(f.notices().empty());
  passes(1);
  EXPECT_EQ(f.notices(), (std::vector<ReasonCode>{ReasonCode::NetBlockedAfterHandshake}));
  EXPECT_TRUE(f.session.live->ladder_waiting);
  carrying->store(true);
  ASSERT_TRUE(f.wait_for(RoadState{false, false, true}));
  passes(1);
  EXPECT_FALSE(f.session.live->ladder_waiting);
  f.host.carrier->shutdown();
  EXPECT_FALSE(carrier_road_state(f.host));
}

// Reasserting over carrier roads, the session waits two minutes of no road
// rather than the 15 s handshake wait before it gives up.
TEST(CarrierLadder, AReassertingSessionOverCarrierRoadsWaitsForARoad) {
  LadderFixture f;
  f.session.phase = SessionPhase::of(Phase::Reasserting);
  f.session.connected_at = f.clock.monotonic();
  f.run_roads();
  ASSERT_TRUE(f.wait_for(RoadState{true, false, false}));
  f.passes(135);
  EXPECT_TRUE(f.session.live);
  EXPECT_EQ(f.session.phase.kind, Phase::Reasserting);
  f.passes(1);
  EXPECT_FALSE(f.session.live);
  EXPECT_EQ(f.session.phase.kind, Phase::Failed);
}

// What the session does with each step the strategy can pick after a
// failed connect.
TEST(CarrierLadder, EachStepActsOnTheSession) {
  struct Case {
    const char* name;
    void (*setup)(CarrierLadderRecord&);
    void (*check)(const LadderFixture&);
  };
  const Case cases[] = {
      {"give up", [](CarrierLadderRecord&) {},
       [](const LadderFixture& f) {
         EXPECT_EQ(f.notices(), (std::vector<ReasonCode>{ReasonCode::NetBlockedAtHandshake}));
         EXPECT_FALSE(f.session.retry.location);
         EXPECT_FALSE(f.session.carrier_choice.carried_ladder);
         EXPECT_TRUE(f.session.live);
       }},
      {"require a carrier", [](CarrierLadderRecord& r) { r.steps.gate_one = true; },
       [](const LadderFixture& f) {
         EXPECT_EQ(f.session.require, (std::vector<std::string>{"carrier-ready"}));
         EXPECT_EQ(f.session.spent_vouchers, (std::vector<std::uint64_t>{77}));
         EXPECT_EQ(f.session.retry.location, "de-fra");
         EXPECT_EQ(f.session.retry.at, kCarrierLadderNow);
         EXPECT_EQ(f.session.retry.origin, 1);
         EXPECT_EQ(f.session.retry.hops, HopChoice::single);
         EXPECT_FALSE(f.session.live);
         ASSERT_TRUE(f.session.carrier_choice.carried_ladder);
         EXPECT_EQ(f.session.carrier_choice.carried_ladder->steps.steps, 1u);
       }},
      {"through transit", [](CarrierLadderRecord& r) { r.steps.alt_ready = true; },
       [](const LadderFixture& f) {
         EXPECT_EQ(f.session.retry.location, "de-fra");
         EXPECT_EQ(f.session.retry.hops, HopChoice::always);
         EXPECT_TRUE(f.session.require.empty());
       }},
      {"home", [](CarrierLadderRecord& r) { r.steps.repeat_mode = true; r.steps.budget = 2; r.carrier_allowed = true; },
       [](const LadderFixture& f) {
         EXPECT_EQ(f.session.retry.location, "de-fra");
         EXPECT_EQ(f.session.retry.at, kCarrierLadderNow + 2);
         EXPECT_EQ(f.session.retry.attempt.load(), 1u);
         ASSERT_TRUE(f.session.carrier_choice.carried_ladder);
         EXPECT_EQ(f.session.carrier_choice.carried_ladder->steps.steps, 0u);
         EXPECT_EQ(f.session.carrier_choice.carried_ladder->steps.budget, 2u);
         EXPECT_TRUE(f.session.carrier_choice.carried_ladder->carrier_allowed);
         EXPECT_TRUE(f.session.live) << "home keeps the session until the retry";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LadderFixture f;
    CarrierLadderRecord record;
    c.setup(record);
    run_ladder(f.session, f.host, record, LadderReason::ConnectFailed, kCarrierLadderNow);
    c.check(f);
  }
}

// Following the alternative carrier keeps the live answer's one, else the
// one followed before, for the next connect; a retry that does not follow
// forgets it. Either way the location is retried with a carrier required.
TEST(CarrierLadder, FollowingTheAlternativeCarrierKeepsItForTheNextConnect) {
  struct Case {
    bool follow;
    std::optional<std::string> alt, kept, want;
  };
  const Case cases[] = {
      {true, "se-sto", "nl-ams", "se-sto"},
      {true, std::nullopt, "nl-ams", "nl-ams"},
      {true, std::nullopt, std::nullopt, std::nullopt},
      {false, "se-sto", "nl-ams", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.follow << " " << c.alt.value_or("-") << " " << c.kept.value_or("-"));
    LadderFixture f;
    f.session.live->answer.carrier_alt = c.alt;
    f.session.carrier_choice.follow_carrier = c.kept;
    retry_requiring_carrier(f.session, f.host, c.follow, kCarrierLadderNow);
    EXPECT_EQ(f.session.carrier_choice.follow_carrier, c.want);
    EXPECT_EQ(f.session.require, (std::vector<std::string>{"carrier-ready"}));
    EXPECT_EQ(f.session.retry.location, "de-fra");
    EXPECT_EQ(f.session.retry.at, kCarrierLadderNow);
  }
}

// Home with a retry already kept: attempt 3 waits 1-8 s, attempt 0 exactly 2.
TEST(CarrierLadder, HomeWithAKeptRetryWaitsByItsAttempt) {
  struct Fixed : qorv::core::Random {
    std::uint64_t v;
    explicit Fixed(std::uint64_t v) : v(v) {}
    void fill(std::span<std::uint8_t> out) override {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
    }
  };
  const std::tuple<std::uint32_t, std::uint64_t, std::int64_t> cases[] = {
      {0, 12345, 2}, {3, 0, 1}, {3, 7, 8}, {3, 15, 8}, {5, 0, 1}};
  for (auto [attempt, random, delay] : cases) {
    SCOPED_TRACE(attempt);
    LadderFixture f;
    f.session.retry.location = "se-sto";
    f.session.retry.attempt = attempt;
    CarrierLadderRecord record;
    record.steps.repeat_mode = true;
    Fixed fixed(random);
    run_ladder(f.session, f.host, record, LadderReason::ConnectFailed, kCarrierLadderNow, fixed);
    EXPECT_EQ(f.session.retry.location, "de-fra");
    EXPECT_EQ(f.session.retry.attempt.load(), attempt);
    EXPECT_EQ(f.session.retry.at, kCarrierLadderNow + delay);
  }
}

// After a retry that required a carrier found no candidate, the ladder's
// step for a failed connect decides what comes next: another location, the
// transit road, or telling the user. A step of another kind leaves the
// retry step to its own schedule.
TEST(CarrierLadder, NoCandidateForARequiredCarrierAsksTheLadder) {
  struct Case {
    const char* name;
    void (*setup)(CarrierLadderRecord&);
    bool others_live;  // the catalogue has locations besides the failed one
    bool applied;
    std::optional<std::string> location;
    HopChoice hops;
    std::vector<ReasonCode> notices;
  };
  auto another = [](CarrierLadderRecord& r) {
    r.steps.repeat_mode = true;
    r.steps.budget = 1;
  };
  const Case cases[] = {
      {"another location", another, true, true, "se-sto", HopChoice::single, {}},
      {"through transit", [](CarrierLadderRecord& r) { r.steps.alt_ready = true; }, true, true, "de-fra",
       HopChoice::always, {}},
      {"tell", [](CarrierLadderRecord&) {}, true, true, std::nullopt, HopChoice::automatic,
       {ReasonCode::NetBlockedAtHandshake}},
      {"no other location to go to", another, false, false, "de-fra", HopChoice::automatic, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LadderFixture f;
    f.session.live.reset();
    f.session.phase = qorv::proto::SessionPhase::with_code(qorv::proto::SessionPhase::Kind::Failed,
                                                           ReasonCode::CpNoCandidate);
    f.session.retry.location = "de-fra";
    f.session.retry.at = kCarrierLadderNow + 30;
    f.session.retry.origin = 0;
    f.session.carrier_choice.told_step = LadderToldState{};
    qorv::client::Catalog catalogue;
    for (auto [id, status] : {std::pair{"de-fra", "live"}, {"nl-ams", "drained"}, {"se-sto", "live"}}) {
      if (!c.others_live && std::string_view(id) != "de-fra") continue;
      qorv::client::Location l;
      l.id = id;
      l.status = status;
      catalogue.locations.push_back(l);
    }
    f.host.catalogue_in_use = catalogue;
    CarrierLadderRecord record;
    record.carrier_allowed = true;
    c.setup(record);
    EXPECT_EQ(ladder_after_no_candidate(f.session, f.host, record, "de-fra", HopChoice::single, kCarrierLadderNow), c.applied);
    EXPECT_EQ(f.session.retry.location, c.location);
    EXPECT_EQ(f.notices(), c.notices);
    if (!c.applied || !c.location) continue;
    EXPECT_EQ(f.session.retry.hops, c.hops);
    EXPECT_EQ(f.session.retry.at, kCarrierLadderNow) << "due at once";
    EXPECT_EQ(f.session.retry.origin, 1);
    ASSERT_TRUE(f.session.carrier_choice.carried_ladder);
    EXPECT_EQ(f.session.carrier_choice.carried_ladder->steps.steps, 1u) << "the next try goes on from the strategy's count";
    EXPECT_TRUE(f.session.carrier_choice.carried_ladder->carrier_allowed);
  }
}

// One rule for whether the carrier road may be used: the connect's choice
// and a fresh ladder record agree, and only a used-up allowance refuses it.
TEST(CarrierLadder, TheAllowanceRuleOfTheConnectAndTheLadderRecord) {
  struct Case {
    std::optional<std::string> state;
    std::int64_t resets_at;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, 0, true},          {"ok", 0, true},           {"over", kCarrierLadderNow - 10, true},
      {"exhausted", kCarrierLadderNow + 60, false},  {"exhausted", kCarrierLadderNow, true},  {"none", 0, false},
      {"unheard-of", kCarrierLadderNow + 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.value_or("(no allowance)"));
    std::optional<qorv::proto::BackupRoute> route;
    if (c.state) route = qorv::proto::BackupRoute{*c.state, 0, 0, c.resets_at, false};
    qorv::service::accounts::CarrierAllowanceCell cell;
    cell.publish(route);
    const auto allowance = cell.get();
    const bool allowed = carrier_road_allowed(allowance, kCarrierLadderNow);
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(fresh_ladder_record({.allowance = allowance}, kCarrierLadderNow).carrier_allowed, c.allowed);
    EXPECT_EQ(carrier_ask(HopChoice::single, allowed, {}, kCarrierLadderNow).asked, c.allowed);
  }
}

// What a fresh record makes of the first failed connect: the carrier first
// where this network's memory says one carries, the transit road first
// elsewhere; neither once the allowance is used up or the backend refused
// the carrier and no transit road is open, so the user is told.
TEST(CarrierLadder, AFreshRecordsFirstStepFollowsWhatTheSessionKnew) {
  enum class First { carrier, transit, tell };
  const qorv::service::accounts::CarrierAllowance none{"none", 0};
  struct Case {
    const char* name;
    LadderGrounds grounds;
    First first;
  };
  const Case cases[] = {
      {"nothing known", {}, First::carrier},
      {"remembered, transit open", {false, true, false, true, std::nullopt}, First::carrier},
      {"transit open", {false, false, false, true, std::nullopt}, First::transit},
      {"refused, transit open", {false, true, true, true, std::nullopt}, First::transit},
      {"refused", {false, true, true, false, std::nullopt}, First::tell},
      {"allowance used up", {false, true, false, false, none}, First::tell},
      {"allowance used up, transit open", {false, true, false, true, none}, First::transit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LadderFixture f;
    run_ladder(f.session, f.host, fresh_ladder_record(c.grounds, kCarrierLadderNow), LadderReason::ConnectFailed,
               kCarrierLadderNow);
    switch (c.first) {
      case First::carrier:
        EXPECT_EQ(f.session.require, (std::vector<std::string>{"carrier-ready"}));
        EXPECT_EQ(f.session.retry.hops, HopChoice::single);
        break;
      case First::transit:
        EXPECT_TRUE(f.session.require.empty());
        EXPECT_EQ(f.session.retry.hops, HopChoice::always);
        break;
      case First::tell:
        EXPECT_EQ(f.notices(), (std::vector<ReasonCode>{ReasonCode::NetBlockedAtHandshake}));
        EXPECT_FALSE(f.session.retry.location);
        continue;
    }
    EXPECT_TRUE(f.notices().empty());
    EXPECT_EQ(f.session.retry.location, "de-fra");
    EXPECT_EQ(f.session.retry.at, kCarrierLadderNow);
  }
}

// A ladder that runs through its steps ends by telling the user: the
// carrier is required, no location offers one, the transit road is tried,
// and when that fails too the session does not start over.
TEST(CarrierLadder, ALadderWhoseStepsAllFailTellsTheUser) {
  LadderFixture f;
  run_ladder(f.session, f.host, fresh_ladder_record({false, true, false, true, std::nullopt}, kCarrierLadderNow),
             LadderReason::ConnectFailed, kCarrierLadderNow);
  ASSERT_EQ(f.session.require, (std::vector<std::string>{"carrier-ready"}));
  ASSERT_TRUE(f.session.carrier_choice.carried_ladder);

  // The retry that required the carrier found no candidate.
  f.session.require.clear();
  f.session.phase = qorv::proto::SessionPhase::with_code(qorv::proto::SessionPhase::Kind::Failed,
                                                         ReasonCode::CpNoCandidate);
  auto record = *std::exchange(f.session.carrier_choice.carried_ladder, std::nullopt);
  ASSERT_TRUE(ladder_after_no_candidate(f.session, f.host, record, "de-fra", HopChoice::single, kCarrierLadderNow));
  EXPECT_EQ(f.session.retry.hops, HopChoice::always);
  EXPECT_TRUE(f.notices().empty());
  ASSERT_TRUE(f.session.carrier_choice.carried_ladder);

  // The try through transit never got its handshake either.
  run_ladder(f.session, f.host, *f.session.carrier_choice.carried_ladder, LadderReason::ConnectFailed, kCarrierLadderNow + 20);
  EXPECT_EQ(f.notices(), (std::vector<ReasonCode>{ReasonCode::NetBlockedAtHandshake}));
  EXPECT_FALSE(f.session.retry.location);
  EXPECT_TRUE(f.session.require.empty());
}

// A wait that ends without a handshake and without a live session hands
// the ladder a fresh record; a smart request does not mark it smart.
TEST(CarrierLadder, AWaitWithoutALiveSessionLaddersWithoutTheSmartFlag) {
  LadderFixture f;
  f.session.live.reset();
  f.session.requested_location = "smart";
  f.session.target_location = "smart";
  f.session.smart_choice = "de-fra";
  f.session.retry.plan("de-fra", std::nullopt, 0, 0, 1, HopChoice::single);
  f.session.phase = qorv::proto::SessionPhase::of(qorv::proto::SessionPhase::Kind::Handshaking);
  f.session.connected_at = f.clock.monotonic();
  f.clock.advance(15s);
  EXPECT_FALSE(watch_handshake(f.session, f.host));
  ASSERT_TRUE(f.session.carrier_choice.carried_ladder) << "the ladder's first step retries and keeps the record";
  EXPECT_EQ(f.session.require, (std::vector<std::string>{"carrier-ready"}));
  EXPECT_FALSE(f.session.carrier_choice.carried_ladder->smart);
}
