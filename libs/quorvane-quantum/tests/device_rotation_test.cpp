// Port rotation on a fake clock: a small model of the peer's flows carries
// out the actions of each 250 ms pass, so a scenario reads as the states the
// record walks through and the ports the dial memory ends up with.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "quorvane-quantum/device/rotation.hpp"

namespace qorv::quantum::device {
namespace {

using namespace std::chrono_literals;

// The port the record is built around and the sim's first flow uses; later tests expect a dead
// session or a first failure to fall back to it.
constexpr std::uint16_t kHome = 12000;
// The day number every dial-memory entry is stamped with; tests shift it (kToday + 1, + 7, - 31)
// to move entries in and out of their validity.
constexpr std::uint32_t kToday = 20000;

// A repeatable random source.
RotationRandom sequence(std::uint32_t seed) {
  // A 32-bit linear congruential step: n wraps modulo 2^32 and each call returns the new n, so one
  // seed always yields the same picks; seed 1 first gives 1 * 1664525 + 1013904223 = 1015568748.
  return [n = seed]() mutable { return n = n * 1664525u + 1013904223u; };
}

// Holds one rotation record with its dial memory and a model of the peer's flows; rotation_step
// and rotation_on_flow_datagram read the fields through inputs(), and apply() plays their actions
// back onto the flows and memory.
struct RotationSim {
  PortRotation r = make_rotation(kHome, false);
  DialMemory memory;
  PortSet bands = default_port_bands();
  RotationRandom random = sequence(7);
  // The boot and monotonic clocks start apart and run() advances both by the same step, so they
  // only drift when a test moves one alone, as the suspend test does.
  Instant now = 1000s, mono = 500s;

  // The peer's flows, by remote port.
  std::optional<std::uint16_t> current = kHome, candidate, retiring;
  std::vector<RotationAction> log;

  // Facts of the session the test changes between passes.
  std::optional<std::uint64_t> interval_ms = 60000;
  // The defaults describe a healthy session: valid, allowed, peer signalling, inner frames both
  // ways, answered and received a second ago, no unanswered send.
  bool session_valid = true, allowed = true, vetoed = false, relay = false, signals = true, inner = true;
  bool obfuscation_required = false;
  std::optional<Instant> rtt, initiation_age, data_sent_age, answer_age = 1s, receive_age = 1s;
  std::uint32_t initiations = 0;

  RotationInputs inputs() const {
    RotationInputs in;
    in.now = now;
    in.mono_now = mono;
    in.interval_ms = interval_ms;
    in.has_current_flow = current.has_value();
    in.port_in_use = current.value_or(0);
    in.current_answer_age = answer_age;
    in.initiation_age = initiation_age;
    in.receive_age = receive_age;
    in.data_sent_age = data_sent_age;
    in.rtt = rtt;
    in.initiations_since_handshake = initiations;
    in.allowed = allowed;
    in.vetoed = vetoed;
    in.relay_in_use = relay;
    in.session_valid = session_valid;
    in.peer_signals = signals;
    in.inner_frames_both = inner;
    in.obfuscation_required = obfuscation_required;
    // The in-use port is the current flow's port, or nullopt when no flow is open, so
    // port_acceptable can refuse the port already carrying traffic.
    in.ports = {&bands, &memory, kToday, kHome, current};
    // Recomputed on every call, so failures noted by apply() during one pass already count as a
    // hold on the next.
    in.hold_active = dial_hold_active(memory, kToday);
    return in;
  }

  // Every action is logged before it acts, so count() also sees kinds that leave the flows alone,
  // such as ProbeAgain and ProbeCurrent.
  void apply(const std::vector<RotationAction>& acts) {
    for (const auto& a : acts) {
      log.push_back(a);
      switch (a.kind) {
        case RotationActionKind::OpenCandidate:
        case RotationActionKind::DialHome: candidate = a.port; break;
        case RotationActionKind::DropCandidate:
        case RotationActionKind::DropHomeDial: candidate.reset(); break;
        // The old current moves to retiring and the candidate takes its place; Demote swaps the
        // two back, while Rung moves current aside without touching the candidate.
        case RotationActionKind::Promote:
          retiring = current;
          current = a.port;
          candidate.reset();
          break;
        case RotationActionKind::Demote: std::swap(current, retiring); break;
        // Per the dial-memory test: a first failure avoids the port until tomorrow, a second for
        // seven days, and three failures of non-home ports set a three-day hold.
        case RotationActionKind::PortFailed: note_port_failed(memory, a.port, kHome, kToday); break;
        case RotationActionKind::PortWorked: note_port_used(memory, a.port, kToday); break;
        case RotationActionKind::Rung:
          retiring = current;
          current = a.port;
          break;
        // All flows close and the record is told through rotation_flows_dropped, as the engine
        // would after tearing the flows down.
        case RotationActionKind::BackHome:
          current.reset();
          candidate.reset();
          retiring.reset();
          rotation_flows_dropped(r);
          break;
        default: break;
      }
    }
  }

  void pass() { apply(rotation_step(r, inputs(), random)); }
  void run(Instant span) {
    // Steps both clocks 250 ms before each pass, so run(1s) makes four passes, the last one
    // exactly at the end; a span that is not a multiple rounds up to the next pass.
    for (Instant end = now + span; now < end;) {
      now += 250ms;
      mono += 250ms;
      pass();
    }
  }
  // Passes until the record leaves settled (at most two intervals).
  void until_validating() {
    // Gives up after 960 passes, 240 s of both clocks, if the record never reaches validating.
    for (int i = 0; i < 8 * 60 * 2 && state() != "validating"; ++i) run(250ms);
  }
  std::string_view state() const { return rotation_state_name(r.state); }
  const RotationValidation& validation() const {
    // Provisional keeps the same validation data; in any other state std::get throws
    // bad_variant_access.
    if (auto* v = std::get_if<RotationValidating>(&r.state)) return v->v;
    return std::get<RotationProvisional>(r.state).v;
  }
  // Simulates a datagram from the peer on one flow slot, carrying the id the validation sent on
  // it.
  void answer(FlowSlot slot, std::uint32_t id, std::uint16_t retiring_port = 0) {
    apply(rotation_on_flow_datagram(r, inputs(), slot, retiring_port, id, random));
  }
  std::size_t count(RotationActionKind kind) const {
    return std::ranges::count_if(log, [&](const auto& a) { return a.kind == kind; });
  }
};

// In the second case only the candidate answers; the verdict then counts a rescue instead of an ok
// rotation and leaves the home port avoided.
TEST(RotationScenario, ScheduledRotationThroughProvisionalToSettled) {
  struct Case {
    const char* name;
    bool old_port_answers;
    std::uint64_t ok, rescues;
    bool old_port_failed;
  };
  for (const Case& c : {Case{"both ports work", true, 1, 0, false}, Case{"old port went silent", false, 0, 1, true}}) {
    SCOPED_TRACE(c.name);
    RotationSim s;
    s.pass();
    EXPECT_EQ(s.state(), "settled");
    s.until_validating();
    ASSERT_EQ(s.state(), "validating");
    RotationValidation v = s.validation();
    EXPECT_EQ(v.old_port, kHome);
    EXPECT_NE(v.candidate_id, v.current_id);
    ASSERT_TRUE(s.candidate);
    std::uint16_t new_port = *s.candidate;
    // The new port must be in the bands, not avoided, and differ from the in-use home port.
    EXPECT_TRUE(port_acceptable({&s.bands, &s.memory, kToday, kHome, kHome}, new_port));

    if (c.old_port_answers) s.answer(FlowSlot::Current, v.current_id);
    s.answer(FlowSlot::Candidate, v.candidate_id);
    EXPECT_EQ(s.state(), "provisional");
    EXPECT_EQ(s.current, new_port);
    EXPECT_TRUE(rotation_busy(s.r));
    // 41 passes, just past the ten seconds the verdict waits after the move.
    s.run(10250ms);

    EXPECT_EQ(s.state(), "settled");
    EXPECT_EQ(s.r.rotations_ok, c.ok);
    EXPECT_EQ(s.r.rotation_rescues, c.rescues);
    EXPECT_EQ(port_avoided(s.memory, kHome, kToday), c.old_port_failed);
    ASSERT_FALSE(s.memory.good.empty());
    // The newest good port comes first, as the dial-memory test shows for a port used twice.
    EXPECT_EQ(s.memory.good[0].port, new_port);
    EXPECT_FALSE(rotation_busy(s.r));
  }
}

TEST(RotationScenario, UnansweredValidationResendsThenEnds) {
  struct Case {
    const char* name;
    bool current_answers;
    std::uint64_t failed, inconclusive;
  };
  for (const Case& c : {Case{"current answered: the new port failed", true, 1, 0},
                        Case{"nothing answered", false, 0, 1}}) {
    SCOPED_TRACE(c.name);
    RotationSim s;
    // 3 x 100 ms is 300 ms, under the 800 ms floor, so the resend comes at the first pass at or
    // after 800 ms; the 1050 ms bound allows for the pass step.
    s.rtt = 100ms;
    s.until_validating();
    RotationValidation v = s.validation();
    if (c.current_answers) s.answer(FlowSlot::Current, v.current_id);
    while (s.count(RotationActionKind::ProbeAgain) == 0) s.run(250ms);
    // 3 x RTT is below the 800 ms floor.
    EXPECT_GE(s.now - v.started, 800ms);
    EXPECT_LT(s.now - v.started, 1050ms);
    // When the current flow stayed silent, the resend also goes out on it.
    EXPECT_EQ(s.log.back().also_current, !c.current_answers);
    // Ends one pass after 2 x 800 ms.
    while (s.state() == "validating") s.run(250ms);
    EXPECT_GE(s.now - v.started, 1600ms);
    EXPECT_LE(s.now - v.started, 2100ms);
    EXPECT_EQ(s.state(), "settled");
    EXPECT_EQ(s.r.rotations_failed, c.failed);
    EXPECT_EQ(s.r.rotations_inconclusive, c.inconclusive);
    // Only a silent candidate beside an answering current blames the new port; when nothing
    // answered, no port is blamed.
    EXPECT_EQ(port_avoided(s.memory, v.new_port, kToday), c.failed == 1);
    EXPECT_FALSE(s.candidate);
    // The next try comes after a quarter of a jittered interval.
    auto next = std::get<RotationSettled>(s.r.state).next;
    ASSERT_TRUE(next);
    // A quarter of 60 s is 15 s; the 22.5 s bound leaves room for jitter stretching the interval
    // up to 90 s.
    EXPECT_LE(*next - s.now, 22500ms);
  }
}

TEST(RotationScenario, SuspendKeepsPortsFromFailing) {
  RotationSim s;
  s.rtt = 100ms;
  s.until_validating();
  RotationValidation v = s.validation();
  s.answer(FlowSlot::Current, v.current_id);
  // Only the boot clock jumps; within two passes the validation ends as inconclusive, although
  // current answered, and the new port is not blamed as it was in the previous test.
  s.now += 2s;  // the boot clock ran on while the monotonic one stood still
  s.run(500ms);
  EXPECT_EQ(s.state(), "settled");
  EXPECT_EQ(s.r.rotations_failed, 0u);
  EXPECT_EQ(s.r.rotations_inconclusive, 1u);
  EXPECT_FALSE(port_avoided(s.memory, v.new_port, kToday));
}

TEST(RotationScenario, TwoRescueVerdictsExhaustTheBudget) {
  RotationSim s;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    s.until_validating();
    ASSERT_EQ(s.state(), "validating");
    s.answer(FlowSlot::Candidate, s.validation().candidate_id);
    // 41 passes past the candidate's answer reach the verdict with the old port still silent.
    s.run(10250ms);  // the old port never answers: counted as a rescue
  }
  // Three rounds yield two rescues, and the record is then off for at least 1790 s; the 1800 s run
  // (7200 passes) takes it past budget_off_until.
  EXPECT_EQ(s.r.rotation_rescues, 2u);
  EXPECT_EQ(s.state(), "off:budget");
  ASSERT_TRUE(s.r.budget_off_until);
  EXPECT_GE(*s.r.budget_off_until - s.now, 1790s);
  s.run(1800s);
  EXPECT_NE(s.state(), "off:budget");
}

TEST(RotationScenario, StateFromTheSessionFacts) {
  struct Case {
    const char* name;
    std::function<void(RotationSim&)> set;
    std::string_view state;
    std::size_t home_dials;
  };
  const std::vector<Case> cases = {
      {"peer without the rotation bit, inner frames both sides", [](RotationSim& s) { s.signals = false; },
       "off:exit_not_ready", 0},
      {"peer without inner frames", [](RotationSim& s) { s.inner = false; }, "off:plain", 0},
      {"not on home without the rotation bit: goes home",
       [](RotationSim& s) {
         s.signals = false;
         // Away from home without the peer's signal, the record still dials home once.
         s.current = 30001;
       },
       "off:exit_not_ready", 1},
      {"vetoed by the peer's interval", [](RotationSim& s) { s.vetoed = true; }, "off:veto", 0},
      {"relay in use", [](RotationSim& s) { s.relay = true; }, "off:relay", 0},
      {"no interval", [](RotationSim& s) { s.interval_ms.reset(); }, "off:policy", 0},
      {"no interval, obfuscation required",
       [](RotationSim& s) {
         s.interval_ms.reset();
         s.obfuscation_required = true;
       },
       "settled", 0},
      {"rotation not allowed, away from home: validates home",
       [](RotationSim& s) {
         s.allowed = false;
         s.current = 30001;
       },
       "validating", 0},
      {"hold of the dial memory on the home port",
       [](RotationSim& s) {
         // Three non-home failures today set the hold, which keeps the record on home only.
         for (std::uint16_t p : {30001, 30002, 30003}) note_port_failed(s.memory, p, kHome, kToday);
       },
       "off:home_only", 0},
  };
  // Each case changes the facts on a fresh sim, runs four passes, and checks the state name and
  // how many home dials went out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RotationSim s;
    c.set(s);
    s.run(1s);
    EXPECT_EQ(s.state(), c.state);
    EXPECT_EQ(s.count(RotationActionKind::DialHome), c.home_dials);
  }
}

TEST(RotationScenario, VetoAndRelayEndARunningValidation) {
  RotationSim s;
  s.until_validating();
  RotationValidation v = s.validation();
  s.vetoed = true;
  s.pass();
  EXPECT_EQ(s.state(), "off:veto");
  s.vetoed = false;
  // Puts the same validation back directly, to check that a relay also ends a validation in
  // progress and drops its candidate flow.
  s.r.state = RotationValidating{v};
  s.relay = true;
  s.pass();
  EXPECT_EQ(s.state(), "off:relay");
  EXPECT_FALSE(s.candidate);
}

TEST(RotationScenario, StallStartsARescueToAKnownPort) {
  RotationSim s;
  s.interval_ms.reset();
  s.obfuscation_required = true;
  note_port_used(s.memory, 30005, kToday);
  s.pass();
  s.data_sent_age = 200ms;
  // Data sent 200 ms ago with no answer for 13 s counts as a stall; 30005, noted as good today, is
  // the known port the rescue picks.
  s.answer_age = 13s;
  s.pass();
  ASSERT_EQ(s.state(), "validating");
  EXPECT_EQ(s.validation().mode, RotationMode::Rescue);
  EXPECT_EQ(s.validation().new_port, 30005);
  s.answer(FlowSlot::Candidate, s.validation().candidate_id);
  s.data_sent_age.reset();
  s.answer_age = 1s;
  s.run(10250ms);
  EXPECT_EQ(s.r.rotation_rescues, 1u);
  EXPECT_TRUE(port_avoided(s.memory, kHome, kToday));
  EXPECT_EQ(s.state(), "settled");
}

TEST(RotationScenario, RescueDialClimbsToTheFallbackRung) {
  RotationSim s;
  // Built with true and with no flow, an invalid session and an initiation just sent, the record
  // is due to dial and starts at rung 1 on a random acceptable port.
  s.r = make_rotation(kHome, true);
  s.current.reset();
  s.session_valid = false;
  s.initiation_age = 0s;
  ASSERT_TRUE(rotation_dial_due(s.r, s.inputs()));
  DialChoice dial = rotation_start_dial(s.r, s.inputs(), s.random);
  EXPECT_EQ(dial.rung, 1);
  EXPECT_TRUE(port_acceptable({&s.bands, &s.memory, kToday, kHome, std::nullopt}, dial.port));
  EXPECT_EQ(s.state(), "dialing");
  EXPECT_FALSE(s.r.rescue);
  s.current = dial.port;
  s.run(500ms);
  EXPECT_EQ(s.count(RotationActionKind::Rung), 0u);
  // The third pass, 750 ms after the dial, climbs to rung 2; with an empty memory the remembered
  // port is home.
  s.run(250ms);
  ASSERT_EQ(s.count(RotationActionKind::Rung), 1u);
  EXPECT_EQ(s.log.back().port, kHome);  // remembered port: home
  EXPECT_EQ(s.r.rung, 2);
  // The session comes up on home: the first choice failed, home worked.
  s.session_valid = true;
  s.initiation_age.reset();
  s.pass();
  EXPECT_EQ(s.state(), "settled");
  EXPECT_TRUE(port_avoided(s.memory, dial.port, kToday));
  EXPECT_EQ(s.count(RotationActionKind::ProbeCurrent), 1u);
}

TEST(RotationScenario, DeadSessionGoesBackHomeOnceARescueIsDue) {
  RotationSim s;
  s.current = 30001;
  s.session_valid = false;
  s.initiations = 2;
  // With two initiations, 4 s without an answer is not enough to go back home, while 5 s is; going
  // home also marks the record for a rescue dial.
  s.initiation_age = 4s;
  s.pass();
  EXPECT_EQ(s.count(RotationActionKind::BackHome), 0u);
  s.initiation_age = 5s;
  s.pass();
  EXPECT_EQ(s.count(RotationActionKind::BackHome), 1u);
  EXPECT_TRUE(s.r.rescue);
  EXPECT_TRUE(rotation_dial_due(s.r, s.inputs()));
}

TEST(RotationFlags, BitsFollowFlowsAndRescue) {
  PortRotation r = make_rotation(kHome, true);
  // With no record only 0x04 is set; a record adds 0x08 in some of these inputs and not in others,
  // as the cases show.
  EXPECT_EQ(rotation_flags(nullptr, {true, false, false, std::nullopt, kHome}), 0x04);
  EXPECT_EQ(rotation_flags(&r, {true, false, false, std::nullopt, kHome}), 0x0C);
  EXPECT_EQ(rotation_flags(&r, {false, false, false, std::nullopt, 30001}), 0x08);
  EXPECT_EQ(rotation_flags(&r, {true, false, true, kHome, kHome}), 0x04);
  EXPECT_EQ(rotation_flags(&r, {true, false, true, 30001, kHome}), 0x0C);
  EXPECT_EQ(rotation_flags(&r, {false, true, true, std::nullopt, 30001}), 0x04);
}

TEST(PortBands, AcceptanceAndRandomPick) {
  DialMemory m;
  // No port of this set is accepted, so the pick is empty for any seed.
  PortSet none = *parse_port_set("51820, 1000-1023");
  EXPECT_FALSE(pick_random_port({&none, &m, kToday, kHome, std::nullopt}, sequence(1)));

  PortSet one = *parse_port_set("30000-30002");
  // Home 30000 and in-use 30001 leave 30002 as the only acceptable port, so the pick lands on it
  // whatever the seed.
  PortChoice c{&one, &m, kToday, 30000, 30001};
  EXPECT_EQ(pick_random_port(c, sequence(3)), 30002);
  // Avoided until today: still refused today, fine tomorrow.
  m.bad.push_back({30002, kToday});
  EXPECT_FALSE(port_acceptable(c, 30002));
  c.today = kToday + 1;
  EXPECT_TRUE(port_acceptable(c, 30002));
}

TEST(PortBands, ChoiceByMode) {
  DialMemory m;
  PortSet bands = default_port_bands();
  PortChoice c{&bands, &m, kToday, kHome, kHome};
  EXPECT_EQ(pick_port(c, PortPickMode::Remembered, sequence(1)), kHome);
  // The only known port is home, which is in use, so KnownPort finds nothing; KnownOrRandom falls
  // back to a random band port.
  EXPECT_EQ(pick_port(c, PortPickMode::KnownPort, sequence(1)), std::nullopt);  // home is in use
  EXPECT_TRUE(pick_port(c, PortPickMode::KnownOrRandom, sequence(1)));
  // 31 days back is too old to count as known; 30020, used today, is.
  note_port_used(m, 30010, kToday - 31);  // too old to count
  note_port_used(m, 30020, kToday);
  EXPECT_EQ(pick_port(c, PortPickMode::KnownPort, sequence(1)), 30020);
  note_port_failed(m, kHome, kHome, kToday);
  // Once home is avoided, the remembered choice moves to the newest good port.
  EXPECT_EQ(pick_remembered_port(c), 30020);
}

TEST(DialMemoryUpdates, FailuresAvoidAndHold) {
  DialMemory m;
  note_port_used(m, 30001, kToday);
  // A failure removes the port from the good list.
  note_port_failed(m, 30001, kHome, kToday);
  EXPECT_TRUE(m.good.empty());
  EXPECT_EQ(m.bad.at(0).day, kToday + 1);
  note_port_failed(m, 30001, kHome, kToday);
  EXPECT_EQ(m.bad.at(0).day, kToday + 7);

  note_port_failed(m, kHome, kHome, kToday);
  note_port_failed(m, 30002, kHome, kToday);
  // Home's failure is not counted; only the third non-home failure sets the hold, which stays
  // active through kToday + 3.
  EXPECT_FALSE(dial_hold_active(m, kToday));  // home does not count
  note_port_failed(m, 30003, kHome, kToday);
  EXPECT_EQ(m.hold_day, kToday + 3);
  EXPECT_TRUE(dial_hold_active(m, kToday + 3));
  EXPECT_FALSE(dial_hold_active(m, kToday + 4));

  // A full avoid list replaces the entry that ends first.
  for (std::uint16_t p = 30100; p < 30104; ++p) note_port_failed(m, p, kHome, kToday + 1);
  // The avoid list is capped at six: the entries ending first give way, so home is no longer
  // avoided on a day its own entry would still have covered.
  EXPECT_EQ(m.bad.size(), 6u);
  EXPECT_FALSE(port_avoided(m, kHome, kToday + 1));

  DialMemory g;
  note_port_used(g, 30001, kToday);
  note_port_used(g, 30002, kToday);
  note_port_used(g, 30002, kToday);
  ASSERT_EQ(g.good.size(), 2u);
  // A second use of the same port moves it to the front without adding a duplicate.
  EXPECT_EQ(g.good[0].port, 30002);
  EXPECT_EQ(g.good[1].port, 30001);
}

}  // namespace
}  // namespace qorv::quantum::device
