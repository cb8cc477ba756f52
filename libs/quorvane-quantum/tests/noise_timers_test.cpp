// The peer timers on two real tunnels joined by an in-memory wire, stepped
// in 250 ms ticks of a manual clock.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "noise_test_support.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/timers.hpp"

namespace qorv::quantum {
namespace {

using namespace testing;
namespace c = crypto;
using namespace std::chrono_literals;

Bytes plain_ipv4_packet(std::size_t total = 60) {
  Bytes p(total, 0x33);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[12] = 10, p[15] = 2;
  return p;
}

// Two tunnels (`a` always holds the lower public key) on a wire that can be
// cut each way. Every message is delivered at once, answers included.
struct Wire {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<PeerTunnel> a, b;
  bool a_to_b = true, b_to_a = true;
  bool tick_a = true, tick_b = true;
  TickOptions a_options, b_options;
  Instant start;

  struct Event {
    double at;
    char side;
    enum Kind { Initiation, Keepalive, Expired } kind;
  };
  std::vector<Event> events;

  Wire() {
    auto k1 = c::x25519_generate(), k2 = c::x25519_generate();
    if (!(c::x25519_public(k1) < c::x25519_public(k2))) std::swap(k1, k2);
    a = make(k1, k2, 0x00AAAA00);
    b = make(k2, k1, 0x00BBBB00);
    start = boot_now(*clock);
  }
  std::unique_ptr<PeerTunnel> make(const c::Secret32& own, const c::Secret32& peer, std::uint32_t index) {
    PeerTunnelConfig cfg;
    cfg.own_private = own;
    cfg.peer_public = c::x25519_public(peer);
    cfg.local_index = index;
    cfg.clock = clock;
    return std::make_unique<PeerTunnel>(cfg);
  }

  double now() const { return std::chrono::duration<double>(boot_now(*clock) - start).count(); }
  PeerTunnel& other(const PeerTunnel& t) { return &t == a.get() ? *b : *a; }
  bool up_from(const PeerTunnel& t) const { return &t == a.get() ? a_to_b : b_to_a; }

  // Carries `msg` from `from` to its peer, and any answer back, in turn.
  TunnResult carry(PeerTunnel& from, std::span<const std::uint8_t> msg) {
    if (!up_from(from)) return TunnResult::done();
    PeerTunnel& to = other(from);
    Bytes in(msg.begin(), msg.end()), out(2048);
    auto parsed = parse_message(in, Strictness::BaseOnly);
    if (!parsed) return TunnResult::err(parsed.error());
    TunnResult r = to.receiving().receive_message(*parsed, false, out);
    if (r.kind == TunnResult::Kind::WriteToNetwork) {
      Bytes answer(r.data.begin(), r.data.end());
      carry(to, answer);
    }
    return r;
  }

  void handshake(PeerTunnel& init) {
    Bytes buf(256);
    auto msg = init.handshake().write_initiation(buf, true);
    ASSERT_TRUE(msg && !msg->empty());
    Bytes copy(msg->begin(), msg->end());
    carry(init, copy);
    ASSERT_TRUE(init.sessions().can_send());
    ASSERT_TRUE(other(init).sessions().can_send());
  }

  void send_data(PeerTunnel& from) {
    Bytes out(256);
    auto msg = from.sending().encapsulate(plain_ipv4_packet(), out);
    ASSERT_TRUE(msg);
    Bytes copy(msg->begin(), msg->end());
    carry(from, copy);
  }

  void tick(PeerTunnel& t, const TickOptions& options) {
    Bytes out(2048);
    bool initiation = false;
    char side = &t == a.get() ? 'a' : 'b';
    bool was_expired = t.handshake().state() == HandshakeState::Expired;
    TunnResult r = tick_peer(t, out, options, &initiation);
    if (r.kind == TunnResult::Kind::WriteToNetwork) {
      events.push_back({now(), side, initiation ? Event::Initiation : Event::Keepalive});
      if (!initiation) {
        EXPECT_EQ(r.data.size(), kDataMinSize);
      }
      Bytes copy(r.data.begin(), r.data.end());
      carry(t, copy);
    } else if (r.is_err()) {
      ASSERT_EQ(r.error, TunnelError::ConnectionExpired);
      if (!was_expired) events.push_back({now(), side, Event::Expired});
    }
  }

  // Ticks until `until` seconds; `each` runs after every tick with the time.
  void run(double until, const std::function<void(double)>& each = {}) {
    while (now() + 1e-9 < until) {
      clock->advance(timer::kTick);
      if (tick_a) tick(*a, a_options);
      if (tick_b) tick(*b, b_options);
      if (each) each(now());
    }
  }

  std::vector<double> times(char side, Event::Kind kind) const {
    std::vector<double> out;
    for (const auto& e : events)
      if (e.side == side && e.kind == kind) out.push_back(e.at);
    return out;
  }
};

bool whole(double t) { return std::abs(t - std::round(t)) < 1e-6; }
bool at(double t, double when) { return std::abs(t - when) < 1e-6; }

// A peer that never answers: retries about every 5 s, gives up at 90 s, and
// once nothing was heard across two give-ups, later attempts wait 180, 360,
// then 450 s. An answer ends dormancy.
TEST(PeerTimers, SilentPeerRetriesGivesUpAndBacksOff) {
  Wire w;
  w.a_to_b = false;
  w.tick_b = false;
  std::vector<double> attempts;
  Bytes buf(256);
  // The outbound path asks for a handshake whenever it has a packet, without force.
  auto want_handshake = [&](double t) {
    auto msg = w.a->handshake().write_initiation(buf, false);
    ASSERT_TRUE(msg);
    if (!msg->empty()) attempts.push_back(t);
  };
  want_handshake(0);
  w.run(1900, want_handshake);

  EXPECT_EQ(attempts, (std::vector<double>{0, 90, 360, 810, 1350, 1890}));
  EXPECT_EQ(w.times('a', Wire::Event::Expired), (std::vector<double>{90, 180, 450, 900, 1440}));
  EXPECT_EQ(w.a->timers().tally.dormant_transitions, 1u);

  // Retries of the first attempt: 5 s plus up to 333 ms of jitter apart,
  // rounded up to the tick, until the give-up.
  auto retries = w.times('a', Wire::Event::Initiation);
  double last = 0;
  int in_first = 0;
  for (double t : retries) {
    if (t >= 90) break;
    EXPECT_GE(t - last, 5.0 - 1e-9) << t;
    EXPECT_LE(t - last, 5.5) << t;
    last = t;
    ++in_first;
  }
  EXPECT_GE(in_first, 16);
  EXPECT_LE(in_first, 17);

  // The peer comes back: the next retry completes and dormancy ends.
  w.a_to_b = true;
  w.tick_b = true;
  w.run(1900 + 6);
  EXPECT_TRUE(w.a->sessions().can_send());
  EXPECT_EQ(w.a->timers().dormancy_count, 0u);
  EXPECT_FALSE(w.a->timers().not_before);
}

// When a rekey starts, by role and traffic; `a` is the initiator of the
// session made at 0. The horizon stays below the 180 s session expiry.
TEST(PeerTimers, RekeyByRoleAndTraffic) {
  struct Case {
    const char* name;
    char observe;
    bool tick_a, tick_b;
    std::function<void(Wire&, double)> traffic;
    bool b_to_a = true;
    std::optional<double> first;  // the observed side's first initiation
  };
  auto every_second = [](char from) {
    return [from](Wire& w, double t) {
      if (whole(t)) w.send_data(from == 'a' ? *w.a : *w.b);
    };
  };
  const std::vector<Case> cases = {
      {"initiator sending", 'a', true, true, every_second('a'), true, 120},
      {"initiator only receiving", 'a', true, false, every_second('b'), true, 165},
      {"idle initiator", 'a', true, true, [](Wire&, double) {}, true, std::nullopt},
      {"idle responder", 'b', true, true, [](Wire&, double) {}, true, std::nullopt},
      {"responder receiving", 'b', false, true, every_second('a'), true, 120},
      {"responder with stale inbound data", 'b', false, true,
       [](Wire& w, double t) {
         if (at(t, 10)) w.send_data(*w.a);
       },
       true, std::nullopt},
      {"responder with stale inbound data and a queued packet", 'b', false, true,
       [](Wire& w, double t) {
         if (at(t, 10)) {
           w.send_data(*w.a);
           w.b->queue().queue_packet(plain_ipv4_packet());
         }
       },
       true, 120},
      {"sending into silence", 'a', true, true, every_second('a'), false, 15},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Wire w;
    w.handshake(*w.a);
    w.tick_a = tc.tick_a;
    w.tick_b = tc.tick_b;
    w.b_to_a = tc.b_to_a;
    std::optional<double> first;
    w.run(179, [&](double t) {
      if (!first) {
        auto seen = w.times(tc.observe, Wire::Event::Initiation);
        if (!seen.empty()) first = seen.front();
      }
      if (!first) tc.traffic(w, t);
    });
    EXPECT_EQ(first, tc.first);
    std::uint64_t responder_rekeys = (tc.observe == 'a' ? w.a : w.b)->timers().tally.responder_rekeys;
    EXPECT_EQ(responder_rekeys, tc.observe == 'b' && tc.first ? 1u : 0u);
  }
}

// A responder rekey less than 120 s after the previous one is suppressed.
TEST(PeerTimers, ResponderRekeySpacingFloor) {
  Wire w;
  w.handshake(*w.a);
  w.tick_a = false;
  std::optional<double> first;
  w.run(179, [&](double t) {
    if (whole(t)) w.send_data(*w.a);
    if (at(t, 60)) w.b->timers().last_responder_rekey = w.b->now();  // an earlier responder rekey
    auto seen = w.times('b', Wire::Event::Initiation);
    if (!first && !seen.empty()) first = seen.front();
  });
  EXPECT_FALSE(first);
  EXPECT_GT(w.b->timers().tally.responder_rekeys_suppressed, 0u);
  w.run(181, [&](double t) {
    if (whole(t)) w.send_data(*w.a);
  });
  auto seen = w.times('b', Wire::Event::Initiation);
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.front(), 180);  // 120 s after the earlier one
  EXPECT_EQ(w.b->timers().tally.responder_rekeys, 1u);
}

// Crossed recovery: with an initiation from the peer less than 5 s old, the
// side with the higher key leaves the rekey to the other; the lower key
// goes ahead.
TEST(PeerTimers, CrossedRekeyIsLeftToTheLowerKey) {
  for (char initiator : {'a', 'b'}) {
    SCOPED_TRACE(initiator);
    Wire w;
    PeerTunnel& me = initiator == 'a' ? *w.a : *w.b;
    w.handshake(me);
    (initiator == 'a' ? w.tick_b : w.tick_a) = false;
    w.run(125, [&](double t) {
      if (whole(t)) {
        w.send_data(me);
        w.send_data(w.other(me));
      }
      if (at(t, 118)) me.timers().last_initiation_received = me.now();  // the peer's initiation arrives
    });
    auto seen = w.times(initiator, Wire::Event::Initiation);
    ASSERT_FALSE(seen.empty());
    // `b` holds the higher key: it waits until the peer's initiation is 5 s old.
    EXPECT_DOUBLE_EQ(seen.front(), initiator == 'a' ? 120 : 123);
    EXPECT_EQ(me.timers().tally.crossed_init_deferrals, initiator == 'a' ? 0u : 12u);
  }
}

// Sessions live 180 s (kept at exactly 180 s); an unused connection expires
// once both the session and the silence are 540 s old.
TEST(PeerTimers, SessionAndConnectionExpiry) {
  Wire w;
  w.handshake(*w.a);
  w.run(180);
  EXPECT_TRUE(w.a->sessions().current_session());
  EXPECT_TRUE(w.b->sessions().current_session());
  w.run(180.25);
  EXPECT_FALSE(w.a->sessions().current_session());
  EXPECT_FALSE(w.b->sessions().current_session());
  w.run(600);
  EXPECT_EQ(w.times('a', Wire::Event::Expired), (std::vector<double>{540}));
  EXPECT_EQ(w.times('b', Wire::Event::Expired), (std::vector<double>{540}));
  EXPECT_EQ(w.a->handshake().state(), HandshakeState::Expired);
  EXPECT_EQ(w.events.size(), 2u);
}

// Keepalives: the persistent one every 25 s even while data flows; the
// passive one 10 s after data arrived when nothing went back.
TEST(PeerTimers, Keepalives) {
  Wire w;
  w.handshake(*w.a);
  w.a_options.persistent_keepalive = 25;
  w.run(110, [&](double t) {
    if (whole(t)) w.send_data(*w.a);
  });
  EXPECT_EQ(w.times('a', Wire::Event::Keepalive), (std::vector<double>{25, 50, 75, 100}));
  // `b` only receives: it answers with a keepalive every 10 s.
  auto passive = w.times('b', Wire::Event::Keepalive);
  ASSERT_GE(passive.size(), 10u);
  EXPECT_DOUBLE_EQ(passive.front(), 10);  // 10 s after the response it sent at 0
  for (std::size_t i = 1; i < passive.size(); ++i) EXPECT_DOUBLE_EQ(passive[i] - passive[i - 1], 10);
  EXPECT_TRUE(w.times('b', Wire::Event::Initiation).empty());
}

// Own-mapping keepalives: 25 s after the last packet sent, while the
// session is younger than 180 s.
TEST(PeerTimers, OwnMappingKeepalive) {
  Wire w;
  w.handshake(*w.a);
  w.a_options.own_mapping_keepalive = true;
  w.run(179);
  EXPECT_EQ(w.times('a', Wire::Event::Keepalive), (std::vector<double>{25, 50, 75, 100, 125, 150, 175}));
}

std::vector<double> ledger_times(Wire& w, PeerTunnel& t, double until, const LedgerPeer& peer,
                                 const std::function<void(double)>& traffic) {
  std::vector<double> due;
  w.run(until, [&](double now) {
    traffic(now);
    if (ledger_due(t, peer)) due.push_back(now);
  });
  return due;
}

// Ledger pacing: every 2.5 to 5 s while data flows, 55.7 to 60 s once the
// traffic has been quiet for 30 s, and pulled in when traffic returns.
TEST(LedgerPacing, SpacingFollowsTraffic) {
  Wire w;
  w.handshake(*w.a);
  w.tick_a = w.tick_b = false;
  double quiet_from = 60, resume_at = 400;
  auto due = ledger_times(w, *w.a, 420, {}, [&](double t) {
    if (whole(t) && (t <= quiet_from || t >= resume_at)) {
      w.send_data(*w.a);
      w.send_data(*w.b);
    }
  });
  ASSERT_FALSE(due.empty());
  EXPECT_DOUBLE_EQ(due.front(), 0.25);
  bool saw_idle = false;
  for (std::size_t i = 1; i < due.size(); ++i) {
    double gap = due[i] - due[i - 1];
    if (due[i] <= quiet_from + 30) {
      EXPECT_GT(gap, 2.5) << due[i];
      EXPECT_LE(gap, 5.0) << due[i];
    } else if (due[i] < resume_at) {
      if (due[i - 1] > quiet_from + 30) {
        saw_idle = true;
        EXPECT_GT(gap, 55.7) << due[i];
        EXPECT_LE(gap, 60.0) << due[i];
      }
    }
  }
  EXPECT_TRUE(saw_idle);
  // Traffic at 400 s pulls the next ledger in to within 5 s.
  auto after = std::find_if(due.begin(), due.end(), [&](double t) { return t >= resume_at; });
  ASSERT_NE(after, due.end());
  EXPECT_LE(*after - resume_at, 5.0);
}

// A responder that never got a ledger sends its first one 65 s after its
// session could first send; a mesh peer and a peer that sent a ledger are not
// held back.
TEST(LedgerPacing, ResponderHoldOff) {
  struct Case {
    const char* name;
    LedgerPeer peer;
    double first;
  };
  for (const auto& tc : std::vector<Case>{{"session peer without a ledger", {false, false}, 65.25},
                                          {"mesh peer", {true, false}, 0.25},
                                          {"a ledger arrived", {false, true}, 0.25}}) {
    SCOPED_TRACE(tc.name);
    Wire w;
    w.handshake(*w.a);
    w.tick_a = w.tick_b = false;
    auto due = ledger_times(w, *w.b, 80, tc.peer, [&](double t) {
      if (whole(t)) w.send_data(*w.a);
    });
    ASSERT_FALSE(due.empty());
    EXPECT_DOUBLE_EQ(due.front(), tc.first);
  }
}

}  // namespace
}  // namespace qorv::quantum
