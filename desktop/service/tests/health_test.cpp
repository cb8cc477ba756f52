// Health verdicts: the rule table, the notes, the liveness probe's
// bookkeeping and the hysteresis; then the session pass that acts on them,
// driven on a manual clock against a host network that answers a status
// the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "fake_host_network.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-core/state_file.hpp"
#include "session/connect.hpp"
#include "session/device_loss.hpp"
#include "session/health.hpp"
#include "session/timing.hpp"
#include "session/upkeep.hpp"

using namespace qorv::service::session;
using qorv::proto::ReasonCode;
using qorv::proto::ServiceEvent;

namespace {

// A healthy, busy session: data both ways, a recent handshake.
HealthInputs flowing() {
  HealthInputs in;
  in.rx_idle = 100;
  in.tx_idle = 100;
  in.hs_known = true;
  in.hs_age_ms = 30000;
  in.tx = 5000;
  in.rx_data = 4000;
  in.mean_rx = 900;
  in.expected = 1000;
  in.received = 1000;
  return in;
}

// Quiet both ways since the handshake 30 s ago.
HealthInputs quiet() {
  HealthInputs in = flowing();
  in.rx_idle = 30000;
  in.tx_idle = 30000;
  return in;
}

}  // namespace

TEST(HealthVerdict, TheFirstMatchingRuleDecides) {
  struct Case {
    const char* name;
    HealthInputs in;
    ReasonCode state;
    Locus locus;
    Confidence confidence;
    bool wants_probe;
  };
  using R = ReasonCode;
  using C = Confidence;
  auto with = [](HealthInputs in, const std::function<void(HealthInputs&)>& change) {
    change(in);
    return in;
  };
  const Case cases[] = {
      {"underlay down outranks everything", with(flowing(), [](auto& i) { i.underlay_up = false; i.inits = 20; }),
       R::NetUnderlayDown, 0, C::Local, false},
      {"far end saw no initiation", with(flowing(), [](auto& i) { i.inits = 1; i.peer_inits = 0u; }),
       R::NetBlockedAtHandshake, 1, C::Corroborated, false},
      {"16 initiations, handshake 180 001 ms old", with(flowing(), [](auto& i) { i.inits = 16; i.hs_age_ms = 180001; }),
       R::NetBlockedAtHandshake, 5, C::Local, false},
      {"16 initiations, handshake exactly 180 000 ms old",
       with(flowing(), [](auto& i) { i.inits = 16; i.hs_age_ms = 180000; }), R::NetWorking, 5, C::Local, false},
      {"two initiations and nothing back, no ledger",
       with(quiet(), [](auto& i) { i.hs_known = false; i.inits = 2; }), R::NetBlockedAtHandshake, 5, C::Local, false},
      {"small packets only while sending unanswered",
       with(flowing(), [](auto& i) {
         i.rx_idle = 10000; i.tx_idle = 1000; i.inits = 1; i.mean_rx = 120; i.rx_data = 50; i.peer_inits = 1u; }),
       R::NetMtuBlackhole, 5, C::Local, false},
      {"small packets on a small device without a ladder limit",
       with(flowing(), [](auto& i) {
         i.rx_idle = 10000; i.tx_idle = 1000; i.inits = 1; i.mean_rx = 120; i.rx_data = 50; i.peer_inits = 1u;
         i.device_mtu = 1280; }),
       R::NetBlockedAfterHandshake, 5, C::Local, false},
      {"small packets once, now nothing from a far end that sends ledgers",
       with(flowing(), [](auto& i) {
         i.rx_idle = 10000; i.tx_idle = 1000; i.inits = 1; i.mean_rx = 120; i.rx_data = 50; i.peer_inits = 1u;
         i.peer_rx = 4900u; }),
       R::NetBlockedAfterHandshake, 5, C::Local, false},
      {"small packets and loss, ladder passes full size",
       with(flowing(), [](auto& i) {
         i.mean_rx = 200; i.received = 900; i.ladder.kind = LadderReading::Kind::NoLimit; }),
       R::NetDegraded, 5, C::Confirmed, false},
      {"small packets and loss, no ladder", with(flowing(), [](auto& i) { i.mean_rx = 200; i.received = 900; }),
       R::NetDegraded, 5, C::Local, false},
      {"small packets and loss, ladder limited",
       with(flowing(), [](auto& i) {
         i.mean_rx = 200; i.received = 900; i.ladder = {LadderReading::Kind::Limited, 1300}; }),
       R::NetMtuBlackhole, 5, C::Confirmed, false},
      {"a mean of 500 is not small", with(flowing(), [](auto& i) { i.mean_rx = 500; i.received = 900; }),
       R::NetDegraded, 5, C::Local, false},
      {"exit cannot reach the internet", with(flowing(), [](auto& i) { i.exit_egress_ok = false; }),
       R::NetExitUnreachable, 4, C::Corroborated, false},
      {"first leg loss",
       with(flowing(), [](auto& i) {
         i.tx_at_ledger = 1000; i.peer_rx = 700u; i.exit_rx = 690u;
         i.sent_in_window = 1000; i.peer_rx_in_window = 700; }),
       R::NetDegraded, 2, C::Corroborated, false},
      {"loss between entry and exit",
       with(flowing(), [](auto& i) {
         i.tx_at_ledger = 1000; i.peer_rx = 1000u; i.exit_rx = 990u;
         i.tx_data_at_ledger = 1000; i.tx_data_at_exit = 700; }),
       R::NetDegraded, 3, C::Corroborated, false},
      {"entry received, exit did not",
       with(flowing(), [](auto& i) {
         i.tx_at_ledger = 1000; i.peer_rx = 1000u; i.exit_rx = 700u;
         i.tx_data_at_ledger = 1000; i.tx_data_at_exit = 1000;
         i.sent_in_window = 1000; i.peer_rx_in_window = 1000; i.exit_sent_in_window = 1000;
         i.exit_rx_in_window = 700; }),
       R::NetDegraded, 3, C::Corroborated, false},
      {"uplink loss without an exit ledger",
       with(flowing(), [](auto& i) {
         i.tx_at_ledger = 1000; i.peer_rx = 790u; i.sent_in_window = 1000; i.peer_rx_in_window = 790; }),
       R::NetDegraded, 5, C::Corroborated, false},
      {"uplink loss long past: in the totals, not in the window",
       with(flowing(), [](auto& i) {
         i.tx_at_ledger = 1000; i.peer_rx = 700u; i.sent_in_window = 500; i.peer_rx_in_window = 500; }),
       R::NetWorking, 5, C::Local, false},
      {"loss from counter gaps", with(flowing(), [](auto& i) { i.expected = 1000; i.received = 950; }),
       R::NetDegraded, 5, C::Local, false},
      {"a gap just under one in twenty", with(flowing(), [](auto& i) { i.expected = 1000; i.received = 951; }),
       R::NetWorking, 5, C::Local, false},
      {"far end received none of what we sent", with(quiet(), [](auto& i) { i.peer_rx = 0u; }),
       R::NetBlockedAfterHandshake, 1, C::Corroborated, false},
      {"far end reports its egress down", with(quiet(), [](auto& i) { i.peer_egress_ok = false; }),
       R::NetExitUnreachable, 4, C::Corroborated, false},
      {"sending, nothing back, initiating again",
       with(quiet(), [](auto& i) { i.tx_idle = 200; i.inits = 1; i.peer_inits = 1u; }),
       R::NetBlockedAfterHandshake, 5, C::Local, false},
      {"quiet application, probe answered", with(quiet(), [](auto& i) { i.probe = ProbeOutcome::Answered; }),
       R::NetIdle, 5, C::Confirmed, false},
      {"quiet application, probe unanswered", with(quiet(), [](auto& i) { i.probe = ProbeOutcome::NoAnswer; }),
       R::NetBlockedAfterHandshake, 5, C::Confirmed, true},
      {"sending with nothing back asks for a probe", with(quiet(), [](auto& i) { i.tx_idle = 200; }), R::NetIdle, 5,
       C::Local, true},
      {"both quiet: no probe while something arrived lately", quiet(), R::NetIdle, 5, C::Local, false},
      {"both quiet for long after the last receive asks for one",
       with(quiet(), [](auto& i) { i.rx_idle = 124000; i.tx_idle = 120000; }), R::NetIdle, 5, C::Local, true},
      {"received long ago and sent since: no probe",
       with(quiet(), [](auto& i) { i.rx_idle = 130000; i.tx_idle = 20000; }), R::NetIdle, 5, C::Local, false},
      {"nothing ever received nor sent", with(quiet(), [](auto& i) { i.rx_idle.reset(); i.tx_idle.reset(); }),
       R::NetIdle, 5, C::Local, false},
  };
  for (const auto& c : cases) {
    const Verdict v = health_verdict(c.in);
    EXPECT_EQ(v.state, c.state) << c.name;
    EXPECT_EQ(v.locus, c.locus) << c.name;
    EXPECT_EQ(v.confidence, c.confidence) << c.name;
    EXPECT_EQ(v.wants_probe, c.wants_probe) << c.name;
    EXPECT_EQ(v.reasons.size(), 1u) << c.name;
  }
}

TEST(HealthVerdict, NotesFollowTheSentence) {
  HealthInputs in = flowing();
  in.rescues = 2;
  in.parked = true;
  EXPECT_EQ(health_verdict(in).reasons.size(), 3u);
  in.expected = 1000;
  in.received = 900;
  const Verdict degraded = health_verdict(in);
  EXPECT_EQ(degraded.state, ReasonCode::NetDegraded);
  ASSERT_EQ(degraded.reasons.size(), 2u);
  EXPECT_NE(degraded.reasons[1].find("parked"), std::string::npos);
  // Overflowing products count as loss, not as a wrap to nothing.
  HealthInputs huge = flowing();
  huge.expected = ~std::uint64_t{0};
  huge.received = 0;
  EXPECT_EQ(health_verdict(huge).state, ReasonCode::NetDegraded);
}

TEST(HealthVerdict, StatusLinesBecomeInputs) {
  qorv::quantum::device::PeerStatus p;
  p.last_handshake = {1'700'000'000 - 180, 5};
  p.rx_data_wire_bytes = 1000;
  p.rx_data_packets = 3;
  p.mtu_ladder = "limited:+1280";
  p.rotation_state = "off:home_only";
  auto in = health_inputs(p, 1416, true, std::nullopt, 1'700'000'000);
  EXPECT_TRUE(in.hs_known);
  EXPECT_EQ(in.hs_age_ms, 180000u);
  EXPECT_EQ(in.mean_rx, 333u);
  EXPECT_EQ(in.ladder.kind, LadderReading::Kind::Limited);
  EXPECT_EQ(in.ladder.mtu, 1280);
  EXPECT_TRUE(in.parked);
  // A handshake in the future is zero old; a zero time is no handshake.
  p.last_handshake = {1'700'000'100, 0};
  EXPECT_EQ(health_inputs(p, {}, true, {}, 1'700'000'000).hs_age_ms, 0u);
  p.last_handshake = {0, 7};
  EXPECT_FALSE(health_inputs(p, {}, true, {}, 1'700'000'000).hs_known);
  for (const char* text : {"limited:", "limited:+", "limited:-5", "limited:65536", "limited:12a", "running"})
    EXPECT_EQ(read_ladder(std::string(text)).kind, LadderReading::Kind::Unknown) << text;
  EXPECT_EQ(read_ladder(std::string("nolimit")).kind, LadderReading::Kind::NoLimit);
}

TEST(HealthHysteresis, BadAfterThreePassesGoodAfterFive) {
  using R = ReasonCode;
  struct Step {
    R state;
    R shown;
  };
  auto run = [](const std::vector<Step>& steps) {
    HealthTrack t;
    for (std::size_t i = 0; i < steps.size(); ++i)
      EXPECT_EQ(hysteresis_candidate(t, steps[i].state), steps[i].shown) << "pass " << i + 1;
  };
  const R B = R::NetBlockedAfterHandshake, W = R::NetWorking, I = R::NetIdle, D = R::NetDegraded;
  // Shown on the third bad pass in a row.
  run({{B, W}, {B, W}, {B, B}});
  // Two bad passes between good ones show nothing.
  run({{B, W}, {B, W}, {W, W}, {B, W}, {B, W}, {I, I}});
  // Once bad, four good passes still show the last bad state; the fifth
  // shows the good one.
  run({{B, W}, {B, W}, {B, B}, {W, B}, {I, B}, {W, B}, {W, B}, {W, W}});
  // A different bad state while bad is shown at once and becomes the last.
  run({{B, W}, {B, W}, {B, B}, {D, D}, {W, D}});
  // Underlay down is a bad state too.
  run({{R::NetUnderlayDown, W}, {R::NetUnderlayDown, W}, {R::NetUnderlayDown, R::NetUnderlayDown}});
}

namespace {

// A link to a far end that sends ledgers, on a clock of milliseconds. Each
// end sends `rate` packets a second, which arrive `delay_ms` later unless
// their way is cut at the moment they are sent; the far end makes a ledger
// every 2.5 to 5 s (a ledger is a packet of its own). The session reads the
// status once a second, `phase_ms` into each second, and sees the far end's
// latest ledger that has arrived by then: up to one pass late.
struct Link {
  std::uint64_t rate;
  std::int64_t delay_ms;
  std::int64_t phase_ms;
  std::vector<std::pair<std::int64_t, std::int64_t>> up_cut, down_cut;  // [from, to) of sending times

  static bool cut(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t t) {
    return std::any_of(spans.begin(), spans.end(), [t](auto s) { return t >= s.first && t < s.second; });
  }
  // Packets sent by `t` (from 0), and those of them sent while a span cut
  // their way.
  std::uint64_t sent_by(std::int64_t t) const { return t <= 0 ? 0 : rate * static_cast<std::uint64_t>(t) / 1000; }
  std::uint64_t lost_by(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t t) const {
    std::uint64_t lost = 0;
    for (auto [from, to] : spans)
      if (t > from) lost += sent_by(std::min(t, to)) - sent_by(from);
    return lost;
  }

  struct Ledger {
    std::int64_t made, arrives;
    LossWindow::Counts counts;  // what the engine keeps of it on arrival
  };
  // The far end's ledgers up to `end` that reach us.
  std::vector<Ledger> ledgers(std::int64_t end) const {
    std::vector<std::int64_t> made;
    std::uint32_t x = 12345;
    for (std::int64_t t = 1000; t < end; t += 2500 + static_cast<std::int64_t>(x % 2501)) {
      made.push_back(t);
      x = x * 1103515245u + 12345u;
    }
    auto ledgers_before = [&](std::int64_t t) {
      return static_cast<std::uint64_t>(std::lower_bound(made.begin(), made.end(), t) - made.begin());
    };
    auto ledgers_lost_before = [&](std::int64_t t) {
      return static_cast<std::uint64_t>(
          std::count_if(made.begin(), made.end(), [&](std::int64_t m) { return m < t && cut(down_cut, m); }));
    };
    std::vector<Ledger> out;
    for (std::int64_t m : made) {
      if (cut(down_cut, m)) continue;
      const std::int64_t at = m + delay_ms;
      Ledger l{m, at, {}};
      // Its own count, ours received by its arrival (itself included), ours
      // sent by then and its received from us when it was made.
      l.counts.expected = sent_by(m) + ledgers_before(m);
      const std::int64_t far_sent_at = at - delay_ms;
      l.counts.received = sent_by(far_sent_at) - lost_by(down_cut, far_sent_at) + ledgers_before(m) -
                          ledgers_lost_before(m) + 1;
      l.counts.sent = sent_by(at);
      l.counts.peer_received = sent_by(m - delay_ms) - lost_by(up_cut, m - delay_ms);
      out.push_back(l);
    }
    return out;
  }
};

// What a pass at `t` reads: a busy session's inputs with the far end's
// latest ledger that has arrived.
std::optional<HealthInputs> read_at(const Link& link, const std::vector<Link::Ledger>& ledgers, std::int64_t t) {
  const Link::Ledger* latest = nullptr;
  for (const auto& l : ledgers)
    if (l.arrives <= t) latest = &l;
  if (!latest) return std::nullopt;
  HealthInputs in = flowing();
  in.tx = link.sent_by(t);
  in.expected = latest->counts.expected;
  in.received = latest->counts.received;
  in.tx_at_ledger = latest->counts.sent;
  in.peer_rx = latest->counts.peer_received;
  // Silent since the downlink was cut, as long as nothing got through.
  std::int64_t last_heard = t - link.delay_ms;
  while (last_heard > 0 && Link::cut(link.down_cut, last_heard)) --last_heard;
  in.rx_idle = static_cast<std::uint64_t>(t - (last_heard + link.delay_ms));
  in.tx_idle = 10;
  return in;
}

}  // namespace

// A loss-free link of any rate, delay and ledger spacing, read a second at a
// time up to one pass after each ledger arrived: the loss rules see nothing,
// at no pass.
TEST(LossWindow, ALossFreeStreamReadUpToOnePassLateShowsNoLoss) {
  const Link links[] = {
      {14, 5, 0, {}, {}},      {14, 5, 999, {}, {}},  {40, 20, 500, {}, {}},  {200, 80, 250, {}, {}},
      {1000, 150, 900, {}, {}}, {5000, 1, 1, {}, {}}, {139, 30, 730, {}, {}},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(::testing::Message() << link.rate << "/s, " << link.delay_ms << " ms, read at +" << link.phase_ms);
    const auto ledgers = link.ledgers(600'000);
    HealthTrack track;
    int weighed = 0;
    for (std::int64_t t = link.phase_ms; t < 600'000; t += 1000) {
      auto in = read_at(link, ledgers, t);
      if (!in) continue;
      weigh_over_windows(track, *in);
      if (in->expected >= 100) ++weighed;
      const Verdict v = health_verdict(*in);
      ASSERT_EQ(v.state, ReasonCode::NetWorking)
          << "at " << t << " ms: expected " << in->expected << ", received " << in->received << ", sent "
          << in->sent_in_window << ", the far end received " << in->peer_rx_in_window;
    }
    EXPECT_GT(weighed, 400) << "the window held enough to weigh";
  }
}

// Loss on one way for a while, then a clean link: the loss is shown while it
// lasts (uplink loss is; a silence is for the rules of a path that carries
// nothing) and weighs on no verdict once the far end's ledgers that saw it
// have left the window: from the fourth ledger after it at the latest, and
// after a silence from the moment the far end is heard again.
TEST(LossWindow, LossAgesOutOfTheWindowOnceTheLinkIsClean) {
  struct Case {
    const char* name;
    Link link;
    ReasonCode during;  // shown for the last passes of the fault
    bool silence;       // nothing arrived here meanwhile
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> a_third;
  for (std::int64_t t = 30'000; t < 90'000; t += 1000) a_third.emplace_back(t, t + 333);
  const Case cases[] = {
      {"the far end hears nothing of ours for 40 s", {20, 10, 300, {{30'000, 70'000}}, {}},
       ReasonCode::NetDegraded, false},
      {"a third of ours lost for a minute", {50, 10, 300, a_third, {}}, ReasonCode::NetDegraded, false},
      {"nothing of the far end's reaches us for 40 s", {20, 10, 300, {}, {{30'000, 70'000}}},
       ReasonCode::NetBlockedAfterHandshake, true},
      {"both ways cut for 40 s", {20, 10, 300, {{30'000, 70'000}}, {{30'000, 70'000}}},
       ReasonCode::NetBlockedAfterHandshake, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ledgers = c.link.ledgers(400'000);
    std::int64_t fault_end = 0;
    for (const auto& s : c.link.up_cut) fault_end = std::max(fault_end, s.second);
    for (const auto& s : c.link.down_cut) fault_end = std::max(fault_end, s.second);
    // The far end is heard again; or the fourth ledger made after the fault
    // has arrived.
    std::int64_t clean_from = 0;
    int after = 0;
    if (c.silence) clean_from = fault_end + c.link.delay_ms;
    for (const auto& l : ledgers)
      if (!c.silence && l.made >= fault_end + c.link.delay_ms && ++after == 4) clean_from = l.arrives;
    ASSERT_GT(clean_from, 0);
    HealthTrack track;
    std::optional<ReasonCode> last_in_fault;
    for (std::int64_t t = c.link.phase_ms; t < 400'000; t += 1000) {
      auto in = read_at(c.link, ledgers, t);
      if (!in) continue;
      weigh_over_windows(track, *in);
      const ReasonCode state = health_verdict(*in).state;
      if (t < fault_end && t > fault_end - 5000) last_in_fault = state;
      if (t >= clean_from) {
        ASSERT_EQ(state, ReasonCode::NetWorking) << "at " << t << " ms, the fault ended at " << fault_end;
      }
    }
    EXPECT_EQ(last_in_fault, c.during);
  }
}

TEST(LivenessBookkeeping, AnsweredNextPassOrNoAnswerOnTheThird) {
  ProbeBook b;
  EXPECT_EQ(probe_outcome(b, 4, 2), std::nullopt);  // baseline
  EXPECT_EQ(probe_outcome(b, 4, 2), std::nullopt);  // nothing outstanding
  EXPECT_EQ(probe_outcome(b, 7, 2), std::nullopt);  // three probes went out
  EXPECT_EQ(probe_outcome(b, 7, 3), ProbeOutcome::Answered);
  ProbeBook n = b;
  EXPECT_EQ(probe_outcome(n, 10, 3), std::nullopt);
  EXPECT_EQ(probe_outcome(n, 10, 3), std::nullopt);
  EXPECT_EQ(probe_outcome(n, 10, 3), std::nullopt);
  EXPECT_EQ(probe_outcome(n, 10, 3), ProbeOutcome::NoAnswer);
  EXPECT_EQ(probe_outcome(n, 10, 3), ProbeOutcome::NoAnswer);
  // Counters that went back: the engine restarted, everything starts over.
  EXPECT_EQ(probe_outcome(n, 1, 0), std::nullopt);
  EXPECT_TRUE(n.baseline_set);
  EXPECT_FALSE(n.outstanding);
  EXPECT_EQ(n.tx_base, 1u);
}

namespace {

struct PassFixture {
  qorv::testkit::TempDir dir;
  std::shared_ptr<qorv::service::testing::FakeHostNetwork> net =
      std::make_shared<qorv::service::testing::FakeHostNetwork>();
  qorv::core::ManualClock clock;
  Session session;
  LinuxHost host;
  std::vector<ServiceEvent> events;

  PassFixture() {
    host.state_dir = dir.path();
    host.net = net;
    host.tunnel_engine = net;
    host.clock = &clock;
    clock.set_unix_seconds(1'700'000'000);
    host.event_sink = [this](ServiceEvent e) { events.push_back(std::move(e)); };
    host.device.held_by_session();
    net->tunnel_open = true;
    session.phase = SessionPhase::of(Phase::Connected);
    LiveSession live;
    live.probe_source = qorv::core::IpAddress::parse("10.64.0.2");
    live.probe_destination = qorv::core::IpAddress::parse("100.64.0.53");
    live.requested_location = "de-fra";
    session.live = std::move(live);
    status(quiet_peer());
  }
  // A peer that had a handshake and has been quiet since.
  qorv::quantum::device::PeerStatus quiet_peer() {
    qorv::quantum::device::PeerStatus p;
    p.last_handshake = {static_cast<std::uint64_t>(clock.unix_seconds() - 20), 0};
    p.rx_idle_ms = 20000;
    p.tx_idle_ms = 20000;
    p.tx_packets = 3;
    p.tx_probes = 0;
    p.rx_probes = 0;
    return p;
  }
  void status(qorv::quantum::device::PeerStatus p) {
    qorv::quantum::device::EngineStatus s;
    qorv::quantum::device::PeerStatus mesh;
    mesh.mesh = true;
    s.peers = {mesh, std::move(p)};
    net->status = std::move(s);
  }
  std::vector<ReasonCode> verdicts() const {
    std::vector<ReasonCode> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<qorv::proto::service_event::Verdict>(&e)) out.push_back(v->value);
    return out;
  }
  std::size_t probes_sent() const {
    return static_cast<std::size_t>(std::count_if(net->engine_texts.begin(), net->engine_texts.end(),
                                                  [](const auto& t) { return t.starts_with("liveness_probe="); }));
  }
  void pass() {
    clock.advance(std::chrono::seconds(1));
    session_pass(session, host);
  }
};

}  // namespace

// A path that stopped carrying: the probes the idle session asks for go
// unanswered, the verdict turns blocked three passes later and the phase
// follows; once data flows again five good passes bring Connected back.
TEST(SessionPass, AnUnansweredProbeBlocksTheSessionAndTrafficRestoresIt) {
  PassFixture f;
  auto p = f.quiet_peer();
  p.tx_idle_ms = 200;  // sending, nothing back: only a probe can tell
  f.status(p);
  f.pass();
  EXPECT_EQ(f.probes_sent(), 3u);
  p.tx_probes = 3;
  f.status(p);
  for (int i = 0; i < 3; ++i) f.pass();  // outstanding, then two waits
  // Idle (quiet, not broken) is shown from the first pass.
  EXPECT_EQ(f.verdicts(), std::vector<ReasonCode>{ReasonCode::NetIdle});
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
  for (int i = 0; i < 3; ++i) f.pass();  // NoAnswer: bad three times
  // While a bad state is not yet shown the candidate is Working.
  EXPECT_EQ(f.verdicts(), (std::vector<ReasonCode>{ReasonCode::NetIdle, ReasonCode::NetWorking,
                                                   ReasonCode::NetBlockedAfterHandshake}));
  EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Blocked, ReasonCode::NetBlockedAfterHandshake));
  // No new probes within 30 s of the last ones, three at 30 s.
  EXPECT_EQ(f.probes_sent(), 3u);
  for (int i = 0; i < 23; ++i) f.pass();
  EXPECT_EQ(f.probes_sent(), 3u);
  f.pass();
  EXPECT_EQ(f.probes_sent(), 6u);

  auto flowing_peer = f.quiet_peer();
  flowing_peer.rx_idle_ms = 50;
  flowing_peer.tx_idle_ms = 50;
  flowing_peer.tx_probes = 3;
  f.status(flowing_peer);
  for (int i = 0; i < 4; ++i) f.pass();
  EXPECT_EQ(f.session.phase.kind, Phase::Blocked);
  f.pass();
  EXPECT_EQ(f.verdicts().back(), ReasonCode::NetWorking);
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
}

// With the local network down the verdict says so but the phase stays.
TEST(SessionPass, UnderlayDownIsShownWithoutMovingThePhase) {
  PassFixture f;
  f.host.underlay_up = 0;
  for (int i = 0; i < 3; ++i) f.pass();
  EXPECT_EQ(f.verdicts(), std::vector<ReasonCode>{ReasonCode::NetUnderlayDown});
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
}

// The wait for the first handshake: its first probe starts it, a network
// that is down holds the wait for up to two minutes, and 15 s without a
// handshake afterwards fail the session.
TEST(SessionPass, TheHandshakeWaitProbesOnceAndHoldsWhileTheNetworkIsDown) {
  PassFixture f;
  f.session.phase = SessionPhase::of(Phase::Handshaking);
  f.session.connected_at = f.clock.monotonic();
  f.session.live->install_sent = true;
  f.pass();
  f.pass();
  EXPECT_EQ(f.probes_sent(), 1u);
  f.host.underlay_up = 0;
  for (int i = 0; i < 90; ++i) f.pass();
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Handshaking));
  f.host.underlay_up = 1;
  for (int i = 0; i < 14; ++i) f.pass();
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Handshaking));
  f.pass();
  EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Failed, ReasonCode::NetBlockedAtHandshake));
}

TEST(SessionPass, TheHandshakeConnectsAndTheTeardownForgetsTheVerdict) {
  PassFixture f;
  f.session.phase = SessionPhase::of(Phase::Handshaking);
  f.session.connected_at = f.clock.monotonic();
  f.session.retry.location = "de-fra";
  f.net->handshake_age = std::chrono::milliseconds(500);
  f.pass();
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
  EXPECT_FALSE(f.session.retry.location);
  f.session.health.bad = true;
  f.session.health.published = ReasonCode::NetBlockedAfterHandshake;
  teardown(f.session, f.host, qorv::proto::TunnelSettings{});
  EXPECT_FALSE(f.session.health.bad);
  EXPECT_EQ(f.session.health.published, ReasonCode::NetWorking);
}

TEST(SessionRetry, DelaysGrowToTwoMinutesAndTellMapsThroughItsTable) {
  struct Fixed : qorv::core::Random {
    std::uint64_t v;
    explicit Fixed(std::uint64_t v) : v(v) {}
    void fill(std::span<std::uint8_t> out) override {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
    }
  };
  Fixed top(~std::uint64_t{0} - 1);  // the largest remainder below each span
  Fixed zero(0);
  const std::pair<std::uint32_t, std::int64_t> spans[] = {{0, 10},  {1, 20},   {2, 40},
                                                          {3, 80},  {4, 120},  {4294967295u, 120}};
  for (auto [attempt, span] : spans) {
    EXPECT_EQ(retry_delay(attempt, zero), 1) << attempt;
    EXPECT_LE(retry_delay(attempt, top), span) << attempt;
    EXPECT_GE(retry_delay(attempt, top), 1) << attempt;
  }
  // Tell(n) tells the code two above n; an n with no such code tells nothing.
  const std::pair<std::uint8_t, std::optional<ReasonCode>> tells[] = {
      {1, ReasonCode::NetBlockedAtHandshake}, {2, ReasonCode::NetBlockedAfterHandshake},
      {4, ReasonCode::NetExitUnreachable},     {5, ReasonCode::NetUnderlayDown},
      {17, std::nullopt},                      {200, std::nullopt},
      {254, std::nullopt},                     {255, std::nullopt}};
  for (auto [n, code] : tells) EXPECT_EQ(tell_notice(n), code) << int(n);
  PassFixture f;
  f.session.retry.location = "de-fra";
  apply_tell(f.session, f.host, 200);
  EXPECT_TRUE(f.events.empty());
  EXPECT_TRUE(f.session.retry.location);
  apply_tell(f.session, f.host, 4);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0], ServiceEvent(qorv::proto::service_event::Notice{ReasonCode::NetExitUnreachable}));
  EXPECT_FALSE(f.session.retry.location);
}

// A retry that waits after a blocked name resolution asks the DNS probe
// every 2 s in the first minute after the first failure, every 30 s after,
// and goes early only when the probe says resolution works.
TEST(SessionRetry, TheEarlyCheckFollowsTheDnsProbe) {
  constexpr std::int64_t kFirst = 1'700'000'000;
  struct Case {
    const char* name;
    bool said_blocked;
    std::int64_t last_check, now;
    bool probe_clear;
    bool asked, go;
  };
  const Case cases[] = {
      {"not blocked at the failure", false, 0, kFirst + 5, true, false, false},
      {"first minute, spaced 2 s, clear", true, kFirst + 10, kFirst + 12, true, true, true},
      {"first minute, too soon", true, kFirst + 10, kFirst + 11, true, false, false},
      {"first minute, still blocked", true, kFirst + 10, kFirst + 12, false, true, false},
      {"after the minute, 2 s is too soon", true, kFirst + 70, kFirst + 72, true, false, false},
      {"after the minute, spaced 30 s", true, kFirst + 70, kFirst + 100, true, true, true},
  };
  for (const auto& c : cases) {
    Session s;
    s.retry.dns_blocked_at_failure = c.said_blocked;
    s.retry.first_failure_at = kFirst;
    s.retry.last_early_check = c.last_check;
    int asked = 0;
    const bool go = early_retry_clear(s.retry, c.now, [&] {
      ++asked;
      return c.probe_clear;
    });
    EXPECT_EQ(go, c.go) << c.name;
    EXPECT_EQ(asked, c.asked ? 1 : 0) << c.name;
    EXPECT_EQ(s.retry.last_early_check, c.asked ? c.now : c.last_check) << c.name;
  }
}

// One CDN notice in seven days for blocked verdicts, and only after a
// connect answer refused the carrier for its allowance.
TEST(SessionPass, RoadRotationNoticeOncePerWeek) {
  PassFixture f;
  const std::int64_t now = f.clock.unix_seconds();
  road_rotation_notice(f.session, f.host, ReasonCode::NetBlockedAtHandshake, now);
  EXPECT_TRUE(f.events.empty());
  f.session.carrier_choice.cdn_refused = true;
  road_rotation_notice(f.session, f.host, ReasonCode::NetDegraded, now);
  EXPECT_TRUE(f.events.empty());
  road_rotation_notice(f.session, f.host, ReasonCode::NetBlockedAtHandshake, now);
  road_rotation_notice(f.session, f.host, ReasonCode::NetBlockedAfterHandshake, now + 604799);
  EXPECT_EQ(f.events.size(), 1u);
  road_rotation_notice(f.session, f.host, ReasonCode::NetBlockedAfterHandshake, now + 604800);
  EXPECT_EQ(f.events.size(), 2u);
}

// The host's allowance decides too: an exhausted one tells without a
// refusal and not again before it resets; an "ok" one forgets the refusal.
TEST(SessionPass, RoadRotationNoticeFollowsTheHostsAllowance) {
  PassFixture f;
  const std::int64_t now = f.clock.unix_seconds();
  f.host.carrier_allowance->publish(qorv::proto::BackupRoute{"exhausted", 0, 0, now + 100, false});
  road_rotation_notice(f.session, f.host, ReasonCode::NetBlockedAtHandshake, now);
  EXPECT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.session.next_notice_at, now + 100);
  f.session.carrier_choice.cdn_refused = true;
  f.host.carrier_allowance->publish(qorv::proto::BackupRoute{"ok", 0, 0, 0, false});
  road_rotation_notice(f.session, f.host, ReasonCode::NetBlockedAtHandshake, now + 100);
  EXPECT_FALSE(f.session.carrier_choice.cdn_refused);
  EXPECT_EQ(f.events.size(), 1u);
}

// Network news makes the engine roam; an engine that cannot ends the
// session with ne.quantum_start, one that can restarts the handshake wait.
TEST(SessionPass, ALinkChangeRoamsAndAFailedRoamEndsTheSession) {
  for (bool roam_fails : {false, true}) {
    SCOPED_TRACE(roam_fails);
    PassFixture f;
    auto [tx, rx] = qorv::core::channel<NetworkNews>();
    f.host.watch.tx = std::move(tx);
    f.host.watch.rx = std::move(rx);
    if (roam_fails) f.net->engine_errno = 98;
    f.host.watch.tx.send({qorv::hostnet::UnderlayRoute{"eth0", 1u, 2, true}});
    runner_pass(f.session, f.host);
    ASSERT_FALSE(f.net->engine_texts.empty());
    EXPECT_EQ(f.net->engine_texts.front(), "roam=\n");
    if (roam_fails) {
      EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Failed, ReasonCode::NeQuantumStart));
      EXPECT_FALSE(f.session.connected_at);
    } else {
      EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Reasserting));
      EXPECT_EQ(f.session.connected_at, f.clock.monotonic());
    }
  }
}

// The roam's handshake may be answered before the engine is done with the
// roam (a near server, a busy machine): it ends the wait the roam started,
// and a re-chain in flight is seen through rather than connected again.
TEST(SessionPass, AHandshakeAnsweredWhileTheEngineRoamsEndsTheWait) {
  for (bool rechain_in_flight : {false, true}) {
    SCOPED_TRACE(rechain_in_flight);
    PassFixture f;
    auto [tx, rx] = qorv::core::channel<NetworkNews>();
    f.host.watch.tx = std::move(tx);
    f.host.watch.rx = std::move(rx);
    if (rechain_in_flight) {
      f.session.connected_at = f.clock.monotonic();
      f.session.chain_switch.in_flight = true;
      f.session.chain_switch.roads_before = "udp";
      f.session.chain_switch.started_at = f.clock.monotonic();
    }
    f.net->handshake_clock = &f.clock;
    f.net->on_engine_text = [&](std::string_view text) {
      if (text != "roam=\n") return;
      f.net->handshake_at = f.clock.monotonic();
      f.clock.advance(std::chrono::milliseconds(50));
    };
    f.host.watch.tx.send({qorv::hostnet::UnderlayRoute{"eth0", 1u, 2, true}});
    runner_pass(f.session, f.host);
    ASSERT_EQ(f.session.phase, SessionPhase::of(Phase::Reasserting));
    f.pass();
    EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
    EXPECT_FALSE(f.session.connected_at);
    EXPECT_FALSE(f.session.chain_switch.in_flight);
    for (int i = 0; i < 15; ++i) f.pass();
    EXPECT_TRUE(f.session.live);
    EXPECT_FALSE(f.session.retry.location);
  }
}

// A handshake wait that runs out after a link change of a session that
// was up reconnects in place (a new connect that the retry rules repeat),
// where the same wait after a connect fails the session.
TEST(SessionPass, NoHandshakeAfterALinkChangeReconnectsInPlace) {
  for (bool after_link_change : {false, true}) {
    SCOPED_TRACE(after_link_change);
    PassFixture f;
    auto [tx, rx] = qorv::core::channel<NetworkNews>();
    f.host.watch.tx = std::move(tx);
    f.host.watch.rx = std::move(rx);
    if (after_link_change) {
      f.host.watch.tx.send({qorv::hostnet::UnderlayRoute{"eth0", 1u, 2, true}});
      runner_pass(f.session, f.host);
      ASSERT_EQ(f.session.phase, SessionPhase::of(Phase::Reasserting));
    } else {
      f.session.phase = SessionPhase::of(Phase::Handshaking);
      f.session.connected_at = f.clock.monotonic();
    }
    for (int i = 0; i < 15; ++i) f.pass();
    if (after_link_change) {
      EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Idle));
      EXPECT_EQ(f.session.retry.location, "de-fra");
      EXPECT_EQ(f.session.retry.at, f.clock.unix_seconds());
    } else {
      EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Failed, ReasonCode::CpInstallNotAcked));
    }
  }
}

// A tunnel device that went away: the first loss reconnects in place; a
// loss of the new device within two minutes ends the session with
// ne.no_tun_fd and nothing left to retry; a loss later than that
// reconnects again.
TEST(SessionPass, ALostTunnelDeviceReconnectsInPlaceOnceThenFails) {
  PassFixture f;
  auto reconnected = [&] {
    // What the retry's connect leaves: a live session on a new device.
    f.session.phase = SessionPhase::of(Phase::Connected);
    f.session.retry.location.reset();
    f.session.retry.at.reset();
    LiveSession live;
    live.requested_location = "de-fra";
    f.session.live = std::move(live);
    f.host.device.held_by_session();
    f.net->tunnel_open = true;
  };
  f.pass();
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
  f.net->lost = "qorvd0 is gone";
  f.pass();
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Idle)) << "never shown connected without a device";
  EXPECT_FALSE(f.host.device.open());
  EXPECT_EQ(f.session.retry.location, "de-fra");
  EXPECT_EQ(f.session.retry.at, f.clock.unix_seconds());

  reconnected();
  f.clock.advance(std::chrono::seconds(kDeviceLostAgainSecs - 2));
  f.pass();
  EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Failed, ReasonCode::NeNoTunFd));
  EXPECT_FALSE(f.session.retry.location);
  EXPECT_FALSE(f.host.device.open());

  reconnected();
  f.clock.advance(std::chrono::seconds(kDeviceLostAgainSecs));
  f.pass();
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Idle));
  EXPECT_EQ(f.session.retry.location, "de-fra");
}

// A far end that sends ledgers falls silent for 40 s while we keep
// sending, then answers again. Small packets that arrived before say
// nothing of the silence: it is shown as blocked after the handshake, not
// as an MTU blackhole; and what went missing during it weighs on no
// later verdict, so the session is Connected again within ten passes.
TEST(SessionPass, ASilentServerIsBlockedAndConnectedAgainOnceItAnswers) {
  PassFixture f;
  auto p = f.quiet_peer();
  p.handshake_inits_sent = 1;
  p.peer_handshake_inits_received = 1;
  p.rx_data_packets = 500;
  p.rx_data_wire_bytes = 500 * 120;  // pings: small packets only
  p.tx_packets = 600;
  p.packets_received = 600;
  p.packets_expected = 600;
  p.tx_packets_at_last_ledger = 600;
  p.peer_packets_received_from_us = 600;
  std::uint64_t received = 600;  // what arrived so far
  // A busy far end sends a ledger every 5 s; each pass moves 5 packets
  // each way.
  int pass_no = 0;
  auto flowing = [&] {
    ++pass_no;
    *p.tx_packets += 5;
    received += 5;
    *p.rx_data_packets += 5;
    *p.rx_data_wire_bytes += 5 * 120;
    p.rx_idle_ms = 100;
    p.tx_idle_ms = 100;
    if (pass_no % 5 == 0) {
      p.packets_expected = received;
      p.packets_received = received;
      p.tx_packets_at_last_ledger = *p.tx_packets;
      p.peer_packets_received_from_us = *p.tx_packets;
    }
    f.status(p);
    f.pass();
  };
  for (int i = 0; i < 12; ++i) flowing();
  ASSERT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));

  for (int i = 1; i <= 40; ++i) {
    *p.tx_packets += 5;
    p.rx_idle_ms = 100 + 1000 * i;
    p.tx_idle_ms = 100;
    f.status(p);
    f.pass();
  }
  EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Blocked, ReasonCode::NetBlockedAfterHandshake));
  // The far end sent its 200 answers all along; none of them arrived.
  const std::uint64_t lost_meanwhile = 200;
  pass_no = 0;
  for (int i = 0; i < 10 && f.session.phase.kind != Phase::Connected; ++i) {
    ++pass_no;
    *p.tx_packets += 5;
    received += 5;
    *p.rx_data_packets += 5;
    *p.rx_data_wire_bytes += 5 * 120;
    p.rx_idle_ms = 100;
    p.tx_idle_ms = 100;
    // The first two passes still show the far end's last ledger from
    // before the silence.
    if (pass_no % 5 == 3) {
      p.packets_expected = received + lost_meanwhile;
      p.packets_received = received;
      p.tx_packets_at_last_ledger = *p.tx_packets;
      p.peer_packets_received_from_us = *p.tx_packets;
    }
    f.status(p);
    f.pass();
  }
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
  for (auto v : f.verdicts()) {
    EXPECT_NE(v, ReasonCode::NetMtuBlackhole);
    EXPECT_NE(v, ReasonCode::NetDegraded);
  }
}

// An untrusted Wi-Fi network while idle leaves an automatic connect of the
// kept target due, for after the pass; a trusted one, or the setting off,
// does not.
TEST(SessionPass, AnUntrustedNetworkLeavesAnAutomaticConnectDue) {
  struct Case {
    qorv::proto::OnDemand mode;
    bool trusted;
    bool due;
  };
  const Case cases[] = {{qorv::proto::OnDemand::untrusted_wifi, false, true},
                        {qorv::proto::OnDemand::untrusted_wifi, true, false},
                        {qorv::proto::OnDemand::always, true, true},
                        {qorv::proto::OnDemand::never, false, false}};
  for (const auto& c : cases) {
    PassFixture f;
    f.session.phase = SessionPhase::of(Phase::Idle);
    f.session.target_location = "de-fra";
    f.host.settings.on_demand = c.mode;
    auto [tx, rx] = qorv::core::channel<NetworkNews>();
    f.host.watch.tx = std::move(tx);
    f.host.watch.rx = std::move(rx);
    f.host.watch.tx.send({qorv::hostnet::WifiChange{"cafe", c.trusted}});
    runner_pass(f.session, f.host);
    EXPECT_EQ(f.session.on_demand_due, c.due) << static_cast<int>(c.mode) << " " << c.trusted;
  }
}

// What the pass does about the push frames: a revocation for the quota ends
// retries and clears the engine's peers, and moves only a session that is not
// already resting in Revoked or Failed; without a live session it only drops
// the retry target. A budget notice changes nothing else.
TEST(SessionPass, PushFramesActOnTheSession) {
  struct Case {
    std::string_view name;
    SessionPhase phase;
    bool live;
    SessionPhase after;
    bool peers_cleared;
  };
  const SessionPhase failed = SessionPhase::with_code(Phase::Failed, ReasonCode::CpNodeUnavailable);
  const SessionPhase revoked = SessionPhase::with_code(Phase::Revoked, ReasonCode::SessionQuotaExceeded);
  const Case cases[] = {
      {"connected", SessionPhase::of(Phase::Connected), true, revoked, true},
      {"failed stays failed", failed, true, failed, true},
      {"no live session", SessionPhase::of(Phase::Connected), false, SessionPhase::of(Phase::Connected), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassFixture f;
    f.session.phase = c.phase;
    f.session.retry.location = "de-fra";
    if (!c.live) f.session.live.reset();
    f.net->engine_texts.clear();
    session_push_actions(f.session, f.host).quota_exceeded();
    EXPECT_FALSE(f.session.retry.location);
    EXPECT_EQ(f.session.phase, c.after);
    EXPECT_EQ(std::count(f.net->engine_texts.begin(), f.net->engine_texts.end(), "replace_peers=true\n\n"),
              c.peers_cleared ? 1 : 0);
  }

  PassFixture f;
  session_push_actions(f.session, f.host).budget_low();
  ASSERT_EQ(f.events.size(), 1u);
  const auto* notice = std::get_if<qorv::proto::service_event::Notice>(&f.events[0]);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->value, ReasonCode::SessionBudgetLow);
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
}

// The pass reads which road carries the session from the engine, and saves
// the engine's dial memory once each time it changes.
TEST(SessionPass, RoadFlagsAndDialMemoryFollowTheEngine) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Lines qlink;
    std::optional<std::string> path_type;
    bool transit, cdn;
  };
  const Case cases[] = {
      {{}, "relay", true, false},
      {{}, "direct", false, false},
      {{{"qlink_idle", "0"}}, "relay", false, false},  // qlink lines decide
      {{{"qlink_current", "transit"}}, std::nullopt, true, false},
      {{{"qlink_repairing", "1"}, {"qlink_current", "cdn"}}, "relay", false, true},
  };
  for (const auto& c : cases) {
    PassFixture f;
    auto p = f.quiet_peer();
    p.qlink = c.qlink;
    p.path_type = c.path_type;
    p.live_remote_port = 51820;
    f.status(p);
    f.pass();
    EXPECT_EQ(f.session.roads.on_transit, c.transit);
    EXPECT_EQ(f.session.roads.on_cdn, c.cdn);
    EXPECT_EQ(f.session.roads.remote_port, 51820);
  }
  {
    // What the engine's status reply carries: the port it sends to now.
    PassFixture f;
    auto p = f.quiet_peer();
    p.active_remote_port = 11909;
    f.status(p);
    f.pass();
    EXPECT_EQ(f.session.roads.remote_port, 11909);
  }

  PassFixture f;
  const std::string file = qorv::core::join_path(f.dir.path(), kDialMemoryFile);
  f.net->status->dial_memory = "v1;a:1@2";
  f.pass();
  EXPECT_EQ(read_dial_memory(f.dir.path()), "v1;a:1@2");
  std::filesystem::remove(file);
  f.pass();
  EXPECT_FALSE(std::filesystem::exists(file)) << "unchanged: not saved again";
  f.net->status->dial_memory = "v1;b:2@3";
  f.pass();
  EXPECT_EQ(read_dial_memory(f.dir.path()), "v1;b:2@3");
  f.host.device.closed();
  f.pass();
  EXPECT_FALSE(f.session.roads.remote_port);
}

// The pass reads the engine through its get reply: the session peer is the
// first block that is not a mesh peer's, and a reply that does not parse
// leaves the pass without a reading.
TEST(SessionPass, TheEnginesGetReplyIsWhatThePassReads) {
  const std::string mesh_block = "public_key=" + std::string(64, '1') + "\nidentity=mesh\nlive_remote_port=4000\n";
  const std::string session_block = "public_key=" + std::string(64, '2') + "\nlive_remote_port=51820\n";
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"mesh peer first", "mtu=1420\n" + mesh_block + session_block, 51820},
      {"only a mesh peer", "mtu=1420\n" + mesh_block, std::nullopt},
      {"a line without a value", "mtu=1420\n" + session_block + "rx_bytes\n", std::nullopt},
      {"an errno", "errno=22\n" + session_block, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassFixture f;
    f.net->reply = c.reply;
    f.pass();
    EXPECT_EQ(f.session.roads.remote_port, c.port);
    if (!c.port) {
      EXPECT_TRUE(f.verdicts().empty());
    }
  }
}

// The pass keeps the account the status reports: a bad verdict shown is
// told, and stays told once traffic flows and the session is well again;
// the teardown forgets it.
TEST(SessionPass, TheTruthFollowsTheShownVerdictAndKeepsWhatWasTold) {
  PassFixture f;
  auto p = f.quiet_peer();
  p.tx_idle_ms = 200;
  f.status(p);
  f.pass();
  ASSERT_TRUE(f.session.truth);
  EXPECT_EQ(f.session.truth->headline, qorv::proto::TruthHeadline::protected_);
  EXPECT_FALSE(f.session.truth->told);
  p.tx_probes = 3;
  f.status(p);
  for (int i = 0; i < 6; ++i) f.pass();
  ASSERT_EQ(f.session.health.published, ReasonCode::NetBlockedAfterHandshake);
  EXPECT_EQ(f.session.truth->headline, qorv::proto::TruthHeadline::needs_you);
  EXPECT_EQ(f.session.truth->proof.phase, qorv::proto::ProofPhase::failed);
  EXPECT_EQ(f.session.truth->proof.sent, 3);
  EXPECT_EQ(f.session.truth->told, 2);

  auto flowing = f.quiet_peer();
  flowing.rx_idle_ms = 50;
  flowing.tx_idle_ms = 50;
  flowing.tx_probes = 3;
  flowing.rx_probes = 1;
  f.status(flowing);
  for (int i = 0; i < 5; ++i) f.pass();
  ASSERT_EQ(f.session.health.published, ReasonCode::NetWorking);
  EXPECT_EQ(f.session.truth->headline, qorv::proto::TruthHeadline::protected_);
  EXPECT_EQ(f.session.truth->proof.phase, qorv::proto::ProofPhase::proven);
  EXPECT_EQ(f.session.truth->proof.evidence_age_ms, 50u);
  EXPECT_EQ(f.session.truth->proof.answered, 1);
  EXPECT_EQ(f.session.truth->told, 2) << "what the user was told stays told";

  stop_session(f.session, f.host, std::nullopt);
  EXPECT_FALSE(f.session.truth);
}

// The flag follows the MTU the tunnel interface carries.
TEST(SessionPass, TheMtuFlagFollowsTheInterface) {
  PassFixture f;
  f.session.live->mtu = 1416;
  f.net->interface_mtu = 1416;
  f.pass();
  EXPECT_TRUE(f.session.live->mtu_applied);
  f.net->interface_mtu = 1300;
  f.pass();
  EXPECT_FALSE(f.session.live->mtu_applied);
  f.net->interface_mtu = 1416;
  f.pass();
  EXPECT_TRUE(f.session.live->mtu_applied);
  f.host.device.closed();
  f.pass();
  EXPECT_FALSE(f.session.live->mtu_applied);
}
