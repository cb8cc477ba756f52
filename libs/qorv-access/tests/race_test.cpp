// The reachability race on a virtual clock: candidate order and stagger,
// the first "ok" winning, failures starting the next probe at once, the
// per-network memory, the race end and its verdict, retry limits.
#include <gtest/gtest.h>

#include "qorv-client/requests.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {
namespace {

using K = AccessRoute::Kind;
const std::string kRaceApi(build_config::backend_host_api);
const std::string kRacePin(43, 'A');

client::Catalog catalogue() {
  client::Catalog c;
  for (std::string id : {"f1", "f2", "f3"})
    c.fronts.push_back(client::Front{id, "a.front-a.invalid", "s.front-a.invalid", {}, {}, {}});
  for (std::string id : {"r1", "r2", "r3"}) {
    client::Relay r;
    r.id = id;
    r.hostname = id + ".relays.test";
    r.port = 8443;
    r.protocol = "https-connect";
    r.status = "live";
    r.tls_spki_pin = kRacePin + "=";
    c.relays.push_back(r);
  }
  return c;
}

std::vector<client::AccessEdge> edges() {
  return {{"e1.test", "/t", std::nullopt, std::string("in.test"), kRacePin + "="},
          {"e2.test", "/t", std::nullopt, std::string("in.test"), kRacePin + "="},
          {"e3.test", "/t", std::nullopt, std::string("in.test"), kRacePin + "="}};
}

struct Fixture {
  client::Catalog catalog = catalogue();
  Race race{Race::Settings{true, true, kRaceApi, std::nullopt}};
  std::vector<ProbeSend> sent;
  std::vector<std::uint64_t> cancelled;

  Fixture() {
    race.inputs().catalog = &catalog;
    race.inputs().edges = edges();
    race.network_changed(network_key_of_name("wifi.home"), false);
  }
  void drain() {
    while (auto o = race.outbox().next_output()) {
      if (auto* s = std::get_if<ProbeSend>(&*o)) sent.push_back(*s);
      if (auto* c = std::get_if<ProbeCancel>(&*o)) cancelled.push_back(c->id);
    }
  }
  void poll(std::int64_t now, bool waiting = true) {
    race.poll(now, RaceWork{waiting, false});
    drain();
  }
  void answer(std::uint64_t id, ExchangeResult r, std::int64_t now) {
    EXPECT_TRUE(race.on_answer(id, r, now));
    drain();
  }
  std::uint64_t id_of(K kind) const {
    for (const auto& p : race.round().probes)
      if (p.route.kind == kind && p.state == RaceProbe::State::in_flight) return p.request_id;
    ADD_FAILURE() << "no probe in flight of that kind";
    return 0;
  }
};

TEST(Race, CandidateOrderAndStagger) {
  struct Case {
    const char* what;
    bool use_relay;
    std::uint8_t t0;
    std::vector<K> order;
    std::vector<std::int64_t> starts;
  };
  const Case cases[] = {
      {"plain", false, 0, {K::direct, K::front, K::front, K::edge, K::edge, K::relay, K::relay},
       {0, 700, 1400, 2100, 2800, 3500, 4200}},
      {"relays start at once", false, 2, {K::direct, K::front, K::front, K::edge, K::edge, K::relay, K::relay},
       {0, 700, 1400, 2100, 2800, 0, 0}},
      // Indirect routes first; the direct probe starts at once all the same
      // (nothing was tried on this network yet) and keeps running.
      {"use_relay", true, 0, {K::edge, K::edge, K::relay, K::relay, K::front, K::front, K::direct},
       {0, 700, 1400, 2100, 2800, 3500, 0}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.race.inputs().set_hints(c.t0, false, c.use_relay);
    f.race.poll(1000, {true, false});
    std::vector<K> order;
    std::vector<std::int64_t> starts;
    for (const auto& p : f.race.round().probes) {
      order.push_back(p.route.kind);
      starts.push_back(p.start_at - 1000);
    }
    EXPECT_EQ(order, c.order) << c.what;
    EXPECT_EQ(starts, c.starts) << c.what;
  }
}

TEST(Race, FirstOkWinsAndIsRememberedForTheNetwork) {
  Fixture f;
  f.poll(0);
  ASSERT_EQ(f.sent.size(), 1u);  // direct
  const auto direct = f.id_of(K::direct);
  f.poll(700);
  const auto front = f.id_of(K::front);
  // A reset on the direct probe starts the next front at once.
  f.answer(direct, ExchangeError{ExchangeErrorKind::reset}, 900);
  f.poll(900);
  EXPECT_EQ(f.sent.size(), 3u);
  f.poll(1400);
  f.answer(front, HttpAnswer{200, {}, "ok cc=DE"}, 1500);
  auto winner = f.race.current_winner();
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->route, (AccessRoute{K::front, "f1"}));
  EXPECT_EQ(winner->country, "DE");
  EXPECT_EQ(f.race.round().phase, RacePhase::settled);
  // The other in-flight probe is cancelled; it ran 600 ms, too short to count as late.
  EXPECT_EQ(f.cancelled.size(), 1u);
  EXPECT_TRUE(f.race.round().probes.empty());
  auto events = f.race.memory().take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].outcome, ReachOutcome::reset);
  EXPECT_EQ(events[1].outcome, ReachOutcome::works);
  EXPECT_TRUE(events[1].changed);
  EXPECT_EQ(f.race.memory().verdict({K::direct, ""}).kind, RouteVerdict::Kind::held_back);

  // Back on the same network later: the winner sorts first, the held-back
  // direct route last.
  f.race.network_changed(network_key_of_name("cell"), false);
  EXPECT_FALSE(f.race.current_winner());
  f.race.network_changed(network_key_of_name("wifi.home"), false);
  const auto order = f.race.candidates(CandidateList::full);
  EXPECT_EQ(order.front(), (AccessRoute{K::front, "f1"}));
  EXPECT_EQ(order.back().kind, K::direct);
  // A retry race leaves the held-back route out.
  for (const auto& r : f.race.candidates(CandidateList::retry)) EXPECT_NE(r.kind, K::direct);
}

TEST(Race, HoldsBackForADayThenAWeek) {
  Fixture f;
  const AccessRoute front{K::front, "f1"};
  const std::int64_t day = 86400000;
  f.race.memory().mark_held_back(front, ExchangeErrorKind::handshake, 0);
  f.race.memory().mark_held_back(front, ExchangeErrorKind::handshake, 2 * day);   // within a week of the hold's end
  f.race.memory().mark_held_back(front, ExchangeErrorKind::handshake, 15 * day);  // the week's hold ended at 9 days
  const auto& held = f.race.memory().networks().begin()->second.held_back;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].until, 15 * day + 7 * day);
  EXPECT_EQ(held[0].count, 3u);
  f.race.memory().mark_held_back(front, ExchangeErrorKind::handshake, 40 * day);  // more than a week after the hold's end
  EXPECT_EQ(held[0].until, 41 * day);
  EXPECT_EQ(held[0].count, 1u);
  f.race.memory().mark_won(front, 41 * day);
  EXPECT_TRUE(f.race.memory().networks().begin()->second.held_back.empty());
}

TEST(Race, EndsWithoutWinnerAndWaitsBeforeTheNext) {
  Fixture f;
  f.race.inputs().set_hints(7, false, false);  // everything indirect at once
  f.poll(0);
  const auto first_batch = f.sent.size();
  EXPECT_EQ(first_batch, 7u);  // the direct probe too: nothing was tried here yet
  for (const auto& s : f.sent) f.race.on_answer(s.id, ExchangeError{ExchangeErrorKind::unresolved}, 100);
  f.drain();
  f.poll(100);
  EXPECT_EQ(f.race.round().phase, RacePhase::settled);
  EXPECT_EQ(f.race.round().verdict, client::ClientReasonCode::CpDnsBlocked);
  EXPECT_EQ(f.race.round().ended_at, 100);
  EXPECT_EQ(f.race.next_deadline(100, true), 3100);
  f.poll(3099);
  EXPECT_EQ(f.sent.size(), first_batch);
  f.poll(3100);
  EXPECT_EQ(f.race.round().phase, RacePhase::racing);

  // A silent race ends 12 s after its start; interference on two kinds is access_blocked.
  Fixture g;
  g.poll(0);
  g.answer(g.id_of(K::direct), ExchangeError{ExchangeErrorKind::reset}, 10);
  g.poll(10);
  g.answer(g.id_of(K::front), ExchangeError{ExchangeErrorKind::handshake}, 20);
  g.poll(11999);
  EXPECT_EQ(g.race.round().phase, RacePhase::racing);
  g.poll(12000);
  EXPECT_EQ(g.race.round().phase, RacePhase::settled);
  EXPECT_EQ(g.race.round().verdict, client::ClientReasonCode::CpAccessBlocked);
}

TEST(Race, RetryRacesKeepTheirLimits) {
  Fixture f;
  f.race.inputs().catalog = nullptr;  // only the direct route: each retry race is one probe
  f.race.inputs().edges = {};
  std::int64_t now = 0;
  std::vector<std::int64_t> starts;
  for (int i = 0; i < 40 && now < 3600000; ++i) {
    f.poll(now, false);
    if (f.race.round().phase == RacePhase::retrying) {
      starts.push_back(now);
      f.race.on_answer(f.sent.back().id, ExchangeError{ExchangeErrorKind::stalled}, now + 10);
      f.drain();
      f.poll(now + 10, false);
    }
    now = f.race.next_deadline(now + 10, false).value_or(now + 3600000);
  }
  // Failed retry races back off 30 s, 2 min, then 10 min.
  ASSERT_GE(starts.size(), 4u);
  EXPECT_EQ(starts[1] - starts[0], 30000 + 10);
  EXPECT_EQ(starts[2] - starts[1], 120000 + 10);
  EXPECT_EQ(starts[3] - starts[2], 600000 + 10);
}

// Which winners carry requests. Without the memory only a direct winner
// does, except in front-fallback mode a front that still awaits its verify
// probe, and then not to the report host.
TEST(Race, WhichWinnersCarryRequests) {
  const std::string report(client::backend_hosts()[3].host);
  const AccessRoute f1{K::front, "f1"}, f2{K::front, "f2"};
  struct Case {
    const char* what;
    AccessRoute winner;
    bool memory_on, front_fallback;
    std::optional<AccessRoute> awaiting;
    bool api, report;
  };
  const Case cases[] = {
      {"front, memory on", f1, true, true, std::nullopt, true, true},
      {"front, memory off", f1, false, false, std::nullopt, true, true},
      {"front, fallback", f1, false, true, std::nullopt, false, false},
      {"front, fallback, awaiting verification", f1, false, true, f1, true, false},
      {"front, fallback, another front awaits", f1, false, true, f2, false, false},
      {"direct, fallback", {K::direct, ""}, false, true, std::nullopt, true, true},
      {"relay, memory off", {K::relay, "r1"}, false, false, std::nullopt, false, false},
      {"edge, memory on", {K::edge, "e1"}, true, false, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.race.adopt_winner(c.winner, 0, std::nullopt, 0);
    f.race.set_modes(c.memory_on, c.front_fallback);
    f.race.set_pending_verify(c.awaiting);
    EXPECT_EQ(f.race.winner_serves(kRaceApi), c.api);
    EXPECT_EQ(f.race.winner_serves(report), c.report);
  }
  Fixture none;
  EXPECT_FALSE(none.race.winner_serves(kRaceApi)) << "no winner";
}

}  // namespace
}  // namespace qorv::access
