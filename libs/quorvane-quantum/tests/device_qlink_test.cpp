// The multipath link driven by a deterministic simulator: every road is a
// model that answers after its round-trip time while it is up, the session
// sends a data batch every 10 ms, and the link's actions are carried out the
// way the device does (datagram roads confirm at once, stream roads after
// the road layer's delay). All on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ranges>

#include "quorvane-quantum/device/qlink.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"

namespace qorv::quantum::device {
namespace {

using namespace std::chrono_literals;

struct SimRoad {
  RoadKind kind = RoadKind::Udp;
  std::uint8_t last_octet = 1;  // server address 10.0.0.x
  LinkTime rtt = 20ms;
  bool up = true;
  bool opens = true;  // the road layer manages to open a stream road
  std::uint8_t family = 0;  // udp and tcp roads: 0 IPv4, 1 IPv6
};

struct LinkSim {
  struct Arrival {
    LinkTime at;
    std::uint8_t path;
    QlinkReceive kind;
    std::uint32_t challenge = 0;
    LinkWhen rtt;
  };
  std::vector<SimRoad> roads;
  Qlink link;
  LinkTime now{};
  bool session_valid = false;
  bool traffic = true;
  std::vector<Arrival> arrivals;
  std::vector<QlinkAction> log;
  std::uint32_t next_challenge = 1;
  std::uint64_t delivered = 0;
  LinkTime last_delivery{}, longest_gap{};
  std::size_t copies_without_current = 0;  // batches duplicated while no path was current

  static std::vector<QlinkRoadSpec> specs(const std::vector<SimRoad>& roads) {
    std::vector<QlinkRoadSpec> out;
    for (const auto& r : roads) {
      QlinkRoadSpec s{r.kind, 2, {}};
      if (r.kind == RoadKind::Udp || r.kind == RoadKind::Tcp) {
        s.family = r.family;
        s.address = {10, 0, 0, r.last_octet};
      }
      out.push_back(s);
    }
    return out;
  }

  explicit LinkSim(std::vector<SimRoad> r, QlinkOptions options = {})
      : roads(std::move(r)), link(specs(roads), with_seed(options)) {
    execute();
  }
  static QlinkOptions with_seed(QlinkOptions o) {
    o.seed = 42;
    return o;
  }

  void answer(std::uint8_t path, QlinkReceive kind, std::uint32_t challenge = 0, LinkWhen rtt = std::nullopt) {
    const SimRoad& r = roads[path];
    if (r.up) arrivals.push_back({now + r.rtt, path, kind, challenge, rtt});
  }

  void execute() {
    while (auto a = link.next_action()) {
      log.push_back(*a);
      if (std::getenv("QLINK_TRACE"))
        std::fprintf(stderr, "%8.3f action %d path %d args %d %d %d states", now.count() / 1e9, int(a->kind),
                     int(a->path), a->arg0, a->arg1, a->arg2);
      if (std::getenv("QLINK_TRACE")) {
        for (const auto& p : link.paths()) std::fprintf(stderr, " %s", std::string(path_state_name(p.state)).c_str());
        std::fprintf(stderr, "\n");
      }
      const SimRoad& r = roads[a->path];
      switch (a->kind) {
        case QlinkActionKind::Open:
          ++link.counters().opens;
          if (!stream_road(r.kind)) link.on_path_confirm(now, a->path);
          else if (r.opens) arrivals.push_back({now + 50ms, a->path, QlinkReceive::Transport, 0xFFFFFFFF, {}});
          break;
        case QlinkActionKind::Challenge: {
          std::uint32_t id = next_challenge++;
          link.note_challenge(id, a->path);
          ++(a->arg0 ? link.counters().data_challenges : link.counters().confirms);
          answer(a->path, QlinkReceive::ChallengeAnswer, id);
          break;
        }
        case QlinkActionKind::Resend:
          ++link.counters().resends;
          answer(a->path, QlinkReceive::HandshakeResponse, 0, 2 * r.rtt);
          break;
        case QlinkActionKind::Current: ++link.counters().promotions; break;
        case QlinkActionKind::Duplicate: ++link.counters().duplicates; break;
        case QlinkActionKind::Exhausted: ++link.counters().exhaustions; break;
        default: break;
      }
    }
  }

  void deliver() {
    std::ranges::stable_sort(arrivals, {}, &Arrival::at);
    while (!arrivals.empty() && arrivals.front().at <= now) {
      Arrival a = arrivals.front();
      arrivals.erase(arrivals.begin());
      link.update_link_flags(session_valid, !session_valid);
      if (a.challenge == 0xFFFFFFFF) {
        link.on_path_confirm(now, a.path);  // the road layer reports the stream road up
      } else if (a.kind == QlinkReceive::ChallengeAnswer) {
        if (auto path = link.take_challenge(a.challenge)) link.on_receive(now, *path, a.kind);
      } else {
        if (a.kind == QlinkReceive::HandshakeResponse) session_valid = true;
        if (a.kind == QlinkReceive::Data) {
          ++delivered;
          longest_gap = std::max(longest_gap, now - last_delivery);
          last_delivery = now;
        }
        link.update_link_flags(session_valid, !session_valid);
        link.on_receive(now, a.path, a.kind, a.rtt);
      }
      execute();
    }
  }

  void step() {
    now += 10ms;
    deliver();
    link.update_link_flags(session_valid, !session_valid);
    if (traffic && session_valid) {
      QlinkSendChoice c = link.choose_send_paths(now, 3);
      link.record_sent(now, c, 1);
      if (c.duplicate && !link.current()) ++copies_without_current;
      // The server answers data (a reply or an acknowledgement) on the path it came in on.
      for (auto p : {c.primary, c.duplicate})
        if (p) answer(*p, QlinkReceive::Data);
    } else if (traffic) {
      // Packets wait for the handshake: the initiation goes out as traffic of the session.
      link.choose_send_paths(now, 2, true);
    }
    link.tick(now);
    execute();
  }
  void run(LinkTime span) {
    for (LinkTime end = now + span; now < end;) step();
  }
  bool run_until(LinkTime limit, const std::function<bool()>& done) {
    for (LinkTime end = now + limit; now < end;) {
      if (done()) return true;
      step();
    }
    return done();
  }
  RoadKind current_kind() const { return link.current() ? link.paths()[*link.current()].kind : RoadKind::None; }
  std::size_t count(QlinkActionKind kind) const {
    return std::ranges::count_if(log, [&](const auto& a) { return a.kind == kind; });
  }
  std::string_view state(std::size_t path) const { return path_state_name(link.paths()[path].state); }
};

TEST(QlinkScenario, UdpDropMovesToTcpAndBack) {
  LinkSim s({{RoadKind::Udp, 1, 20ms}, {RoadKind::Udp, 2, 30ms}, {RoadKind::Tcp, 3, 40ms}});
  ASSERT_TRUE(s.run_until(2s, [&] { return s.current_kind() == RoadKind::Udp; }));
  EXPECT_EQ(*s.link.current(), 0);  // the first udp road was opened first and answered
  s.run(5s);

  // Drop every udp road.
  s.roads[0].up = s.roads[1].up = false;
  LinkTime dropped = s.now;
  ASSERT_TRUE(s.run_until(30s, [&] { return s.current_kind() == RoadKind::Tcp; }));
  EXPECT_LT(s.now - dropped, 15s);
  EXPECT_EQ(s.link.snapshot(s.now).current, RoadKind::Tcp);
  s.run(30s);
  EXPECT_EQ(s.current_kind(), RoadKind::Tcp);
  EXPECT_EQ(s.count(QlinkActionKind::Exhausted), 0u);

  // Losing udp started a policed hold of an hour; once it ends, the next
  // upgrade re-probe (every 720 s to 1080 s) moves back to the restored udp.
  EXPECT_TRUE(s.link.udp_policed(s.now));
  s.roads[0].up = s.roads[1].up = true;
  std::uint64_t before = s.delivered;
  ASSERT_TRUE(s.run_until(3600s + 1100s, [&] { return s.current_kind() == RoadKind::Udp; }));
  EXPECT_GE(s.now, dropped + 3600s);
  EXPECT_GT(s.delivered, before);
  s.run(20s);
  EXPECT_EQ(s.current_kind(), RoadKind::Udp);
  // Data kept arriving across both moves, with no long gap.
  EXPECT_LT(s.longest_gap, 10s);
  EXPECT_GE(s.link.counters().promotions, 3u);
}

TEST(QlinkScenario, SearchPrefersUdpAndOpensStreamRoadsLast) {
  struct Case {
    const char* name;
    bool udp_up;
    RoadKind expect;
  };
  for (const Case& c : {Case{"udp answers", true, RoadKind::Udp}, Case{"udp silent", false, RoadKind::Cdn}}) {
    SCOPED_TRACE(c.name);
    LinkSim s({{RoadKind::Cdn, 0, 60ms}, {RoadKind::Udp, 1, 20ms, c.udp_up}, {RoadKind::Udp, 2, 20ms, c.udp_up}});
    ASSERT_FALSE(s.log.empty());
    EXPECT_EQ(s.log.front().kind, QlinkActionKind::Open);
    EXPECT_EQ(s.log.front().path, 1);
    // The handshake has no session yet: it only ever reaches the cdn road once udp gave up.
    s.session_valid = false;
    ASSERT_TRUE(s.run_until(30s, [&] { return s.current_kind() != RoadKind::None; }));
    EXPECT_EQ(s.current_kind(), c.expect);
    auto first_cdn_open = std::ranges::find_if(s.log, [](const auto& a) {
      return a.kind == QlinkActionKind::Open && a.path == 0;
    });
    EXPECT_EQ(first_cdn_open != s.log.end(), !c.udp_up);
  }
}

TEST(QlinkScenario, SilentBestSearchPathSharesTrafficWithTheNextCandidate) {
  // The IPv4 udp road is silent; while it still may answer, data also goes
  // to the IPv6 candidate opened beside it, which answers and is promoted
  // before the silent one has given up (it drains as the twin instead).
  LinkSim s({{RoadKind::Udp, 1, 20ms, false}, {RoadKind::Udp, 2, 20ms, true, true, 1}});
  s.session_valid = true;  // a rekey is under way: data still goes out
  ASSERT_TRUE(s.run_until(5s, [&] { return s.current_kind() == RoadKind::Udp; }));
  EXPECT_EQ(*s.link.current(), 1);
  EXPECT_GT(s.copies_without_current, 0u);
  EXPECT_EQ(s.state(0), "draining");
  // With a current path, no copies go anywhere.
  s.copies_without_current = 0;
  s.run(5s);
  EXPECT_EQ(s.copies_without_current, 0u);
}

TEST(QlinkScenario, UdpFamilyResultsAreReportedAndOrderTheFamilies) {
  // The IPv6 road answers first and becomes current beside its IPv4 twin;
  // the twin answers while it drains, so both families are reported carried.
  LinkSim s({{RoadKind::Udp, 1, 400ms}, {RoadKind::Udp, 2, 20ms, true, true, 1}});
  ASSERT_TRUE(s.run_until(2s, [&] { return s.current_kind() == RoadKind::Udp; }));
  EXPECT_EQ(*s.link.current(), 1);
  s.run(12s);
  std::vector<std::pair<int, int>> families;
  for (const auto& a : s.log)
    if (a.kind == QlinkActionKind::UdpFamily) families.emplace_back(a.arg0, a.arg1);
  EXPECT_EQ(families, (std::vector<std::pair<int, int>>{{1, 1}, {0, 1}}));
  EXPECT_EQ(s.state(0), "idle");

  // The link keeps the IPv6 result: after a restart the search, with no
  // round-trip times left to compare, opens the IPv6 road first.
  s.log.clear();
  s.link.restart(s.now, {});
  s.execute();
  auto first_open = std::ranges::find_if(s.log, [](const auto& a) { return a.kind == QlinkActionKind::Open; });
  ASSERT_NE(first_open, s.log.end());
  EXPECT_EQ(first_open->path, 1);
}

TEST(QlinkScenario, UnconfirmedStreamRoadFailsThenRetriesWhileExhausted) {
  LinkSim s({{RoadKind::Tcp, 3, 40ms, true, false}});
  ASSERT_EQ(s.state(0), "opening");
  s.run(2990ms);
  EXPECT_EQ(s.state(0), "opening");
  s.run(20ms);
  EXPECT_EQ(s.state(0), "failed");
  // Nothing else to open: the link is exhausted, and then a failed road is
  // eligible again after a second instead of a minute.
  EXPECT_TRUE(s.link.exhausted());
  s.roads[0].opens = true;
  LinkTime failed = s.now;
  ASSERT_TRUE(s.run_until(10s, [&] { return s.current_kind() == RoadKind::Tcp; }));
  EXPECT_GE(s.now - failed, 1s);
}

TEST(QlinkScenario, NothingAnsweringExhaustsOnce) {
  LinkSim s({{RoadKind::Udp, 1, 20ms, false}, {RoadKind::Udp, 2, 20ms, false}});
  s.session_valid = true;  // a rekey is under way: data still goes out
  s.run(12s);
  EXPECT_EQ(s.count(QlinkActionKind::Exhausted), 1u);
  EXPECT_TRUE(s.link.exhausted());
  s.run(30s);
  EXPECT_EQ(s.count(QlinkActionKind::Exhausted), 1u);
  // Data getting through clears the exhaustion; the next one counts again.
  s.roads[0].up = true;
  ASSERT_TRUE(s.run_until(20s, [&] { return !s.link.exhausted(); }));
  s.roads[0].up = false;
  s.run(60s);
  EXPECT_EQ(s.count(QlinkActionKind::Exhausted), 2u);
}

// The host's network goes down for two minutes under a udp link with a
// stream road beside it. Held still, the link judges no road by the outage
// (none fails, nothing is exhausted, no deadline is asked for), and once the
// network is back it starts over and is on udp again at once. Left to run,
// the same outage exhausts the link.
TEST(QlinkScenario, ANetworkOutageHeldStillJudgesNoRoad) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    LinkSim s({{RoadKind::Udp, 1, 20ms}, {RoadKind::Tcp, 3, 40ms}});
    ASSERT_TRUE(s.run_until(3s, [&] { return s.current_kind() == RoadKind::Udp; }));
    s.run(15s);
    for (auto& r : s.roads) r.up = r.opens = false;
    if (held) s.link.link_down(s.now);
    s.run(120s);
    EXPECT_EQ(s.count(QlinkActionKind::Exhausted) > 0, !held);
    if (!held) continue;
    EXPECT_TRUE(s.link.down());
    EXPECT_TRUE(s.link.snapshot(s.now).down);
    EXPECT_EQ(s.state(0), "current");
    EXPECT_EQ(s.state(1), "idle");
    EXPECT_EQ(s.count(QlinkActionKind::UdpPoliced), 0u);
    EXPECT_FALSE(s.link.next_deadline(s.now));
    // A roam while the network is down (the engine's sends failing) restarts
    // the link but opens nothing until it is back.
    s.log.clear();
    s.link.restart(s.now, {});
    s.execute();
    EXPECT_EQ(s.count(QlinkActionKind::Open), 0u);
    EXPECT_TRUE(s.link.down());

    for (auto& r : s.roads) r.up = r.opens = true;
    s.link.link_up(s.now);
    s.execute();
    EXPECT_FALSE(s.link.down());
    ASSERT_TRUE(s.run_until(3s, [&] { return s.current_kind() == RoadKind::Udp; }));
    EXPECT_FALSE(s.link.udp_policed(s.now));
    EXPECT_EQ(s.count(QlinkActionKind::Exhausted), 0u);
  }
}

TEST(QlinkScenario, PolicedHoldFirstAnHourThenADay) {
  LinkSim s({{RoadKind::Udp, 1, 20ms}, {RoadKind::Tcp, 3, 40ms}});
  ASSERT_TRUE(s.run_until(3s, [&] { return s.current_kind() == RoadKind::Udp; }));
  auto police = [&](LinkTime expected) {
    s.run(15s);  // past the revert window of the last switch
    s.roads[0].up = false;
    ASSERT_TRUE(s.run_until(30s, [&] { return s.current_kind() == RoadKind::Tcp; }));
    auto it = std::ranges::find_if(s.log | std::views::reverse,
                                   [](const auto& a) { return a.kind == QlinkActionKind::UdpPoliced; });
    ASSERT_NE(it, (s.log | std::views::reverse).end());
    EXPECT_EQ(it->time, expected);
    EXPECT_TRUE(s.link.udp_policed(s.now));
  };
  police(3600s);
  // While held, udp is a last resort only; after the hour it comes back.
  s.roads[0].up = true;
  ASSERT_TRUE(s.run_until(4800s, [&] { return s.current_kind() == RoadKind::Udp; }));
  EXPECT_GE(s.now, 3600s);
  police(86400s);
}

TEST(QlinkScenario, LedgerShowingUplinkLossRepairsOntoTheOtherRoad) {
  struct Case {
    const char* name;
    std::uint64_t received_of_200;
    bool moves;
  };
  for (const Case& c : {Case{"peer got a tenth", 20, true}, Case{"peer got nearly all", 190, false}}) {
    SCOPED_TRACE(c.name);
    LinkSim s({{RoadKind::Udp, 1, 20ms}, {RoadKind::Udp, 2, 20ms}});
    ASSERT_TRUE(s.run_until(2s, [&] { return s.current_kind() == RoadKind::Udp; }));
    s.run(1s);
    s.link.on_ledger(s.now, {1000, 1000, 1000, 0});
    s.run(2s);  // 200 batches on the current path
    s.link.on_ledger(s.now, {1200, 1200, 1000 + c.received_of_200, 0});
    s.execute();
    EXPECT_EQ(s.link.paths()[0].upgrade_tried, c.moves);
    s.run(5s);
    EXPECT_EQ(*s.link.current(), c.moves ? 1 : 0);
  }
}

TEST(QlinkRecords, ChallengeRingAndBudget) {
  Qlink link({{RoadKind::Udp, 0, {10, 0, 0, 1}}}, {});
  for (std::uint32_t id = 1; id <= 17; ++id) link.note_challenge(id, 0);
  EXPECT_FALSE(link.take_challenge(1));
  EXPECT_EQ(link.take_challenge(2), 0);
  EXPECT_FALSE(link.take_challenge(2));
  EXPECT_TRUE(link.take_challenge(17));

  // A search path that never answers gets challenged, at most six times a minute.
  LinkSim s({{RoadKind::Udp, 1, 20ms, false}, {RoadKind::Udp, 2, 20ms, false}, {RoadKind::Udp, 3, 20ms, false},
             {RoadKind::Udp, 4, 20ms, false}, {RoadKind::Udp, 5, 20ms, false}, {RoadKind::Udp, 6, 20ms, false},
             {RoadKind::Udp, 7, 20ms, false}, {RoadKind::Udp, 8, 20ms, false}});
  s.session_valid = true;
  s.run(50s);
  EXPECT_LE(s.count(QlinkActionKind::Challenge), 6u);
}

TEST(QlinkRecords, SnapshotLines) {
  Qlink link({{RoadKind::Udp, 0, {10, 0, 0, 1}}, {RoadKind::Cdn, 2, {}}}, {});
  auto lines = link.snapshot(0s).lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"qlink_current", "none"}));
  EXPECT_EQ(lines[3], (std::pair<std::string, std::string>{"qlink_idle", "true"}));
  EXPECT_EQ(lines[4].second, "udp:opening");
  EXPECT_EQ(lines[5].second, "cdn:idle");
  EXPECT_EQ(lines.back().first, "qlink_exhaustions");

  LinkSim s({{RoadKind::Udp, 1, 20ms}});
  ASSERT_TRUE(s.run_until(2s, [&] { return s.current_kind() == RoadKind::Udp; }));
  auto after = s.link.snapshot(s.now).lines();
  EXPECT_EQ(after[0].second, "udp");
  EXPECT_EQ(after[4].second, "udp:current");
}

TEST(QlinkRecords, TimingRulesFollowTheRoundTrip) {
  struct Case {
    LinkTime rtt;
    LinkTime keepalive_due;  // the answer timeout of the current path
  };
  for (const Case& c : {Case{100ms, 350ms}, Case{2s, 3s}}) {
    SCOPED_TRACE(c.rtt.count());
    LinkSim s({{RoadKind::Udp, 1, c.rtt / 2}});
    s.link.paths()[0].timing.min_rtt = c.rtt;
    ASSERT_TRUE(s.run_until(10s, [&] { return s.current_kind() == RoadKind::Udp; }));
    s.link.paths()[0].timing.min_rtt = c.rtt;
    s.traffic = false;
    s.roads[0].up = false;
    s.arrivals.clear();
    QlinkSendChoice sent = s.link.choose_send_paths(s.now, 3);
    LinkTime at = s.now;
    std::size_t before = s.count(QlinkActionKind::Challenge);
    ASSERT_TRUE(s.run_until(5s, [&] { return s.count(QlinkActionKind::Challenge) > before; }));
    EXPECT_EQ(sent.primary, 0);
    EXPECT_GE(s.now - at, c.keepalive_due);
    EXPECT_LT(s.now - at, c.keepalive_due + 20ms);
  }
}

TEST(QlinkRecords, ChallengeProbeSizeFollowsTheTraffic) {
  // 60 small packets and 4 full ones: the 90th percentile is small; 58 and
  // 6 full ones put it at full size.
  auto traffic = [](std::size_t full) {
    std::vector<std::uint16_t> sizes(64, 120);
    std::fill(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(full), std::uint16_t{1380});
    return sizes;
  };
  struct Case {
    const char* name;
    bool data;
    std::vector<std::uint16_t> sent;
    std::size_t max, expect;
  };
  for (const Case& c : {Case{"confirm stays small", false, traffic(20), 1420, 4},
                        Case{"data, nothing sent yet", true, {}, 1420, 4},
                        Case{"data, mostly small traffic", true, traffic(4), 1420, 120},
                        Case{"data, a tenth full-sized", true, traffic(7), 1420, 1380},
                        Case{"data, capped by the bound", true, traffic(64), 1280, 1280},
                        Case{"data, few packets", true, {300, 90}, 1420, 300}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qlink_probe_size(c.data, c.sent, 4, c.max), c.expect);
  }
}

}  // namespace
}  // namespace qorv::quantum::device
