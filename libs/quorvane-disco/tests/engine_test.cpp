/*
 * Exercises the engine through pairs of engines sharing one random pair key, engine a looking for
 * b, and the hook under a manual clock. Pair::exchange drives a full ping, pong and reception so
 * tests can state the path, events and candidates a ends up with. Cases cover path choice and
 * switching thresholds, event rules, candidate sorting and cutting, ping-round conditions, relayed
 * endpoints, day tags and the hook's routing.
 */
#include <gtest/gtest.h>

#include "qorv-core/crypto.hpp"
#include "quorvane-disco/echo.hpp"
#include "quorvane-disco/engine.hpp"
#include "quorvane-disco/hook.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::disco {
namespace {

// One day shared by sender and receiver, so tags match unless a test shifts it.
constexpr std::uint32_t kDay = 20000;

SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

Key32 key_of(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// Two engines that share a pair key: a (at 10.0.0.1:1000) looks for b.
struct Pair {
  Pair() {
    EXPECT_TRUE(core::start_crypto());
    quantum::crypto::fill_random(key.span());
    a.add_peer(kb, key);
    b.add_peer(ka, key);
  }
  // a pings b at `to` at time `sent`; b answers; a reads the pong `rtt` ms
  // later from `from` (default: `to`).
  std::vector<Event> exchange(const SocketAddress& to, std::int64_t sent, std::int64_t rtt,
                              std::optional<SocketAddress> from = std::nullopt) {
    // b sees the ping arrive from a_addr, so its pong reports a_addr as seen and a emits SeenAs on
    // the first exchange.
    auto ping = a.build_ping(kb, to, sent, kDay);
    EXPECT_TRUE(ping);
    auto replies = b.handle_datagram(a_addr, ping->datagram, sent, kDay);
    EXPECT_EQ(replies.size(), 1u);
    auto& pong = std::get<event::Send>(replies.at(0));
    EXPECT_EQ(std::get<SocketAddress>(pong.to), a_addr);
    // Arrival at sent + rtt is exactly the round trip the engine measures.
    return a.handle_datagram(from.value_or(to), pong.datagram, sent + rtt, kDay);
  }
  const DiscoEngine::Peer& b_at_a() const { return *a.peer(kb); }

  quantum::crypto::Secret32 key;
  Key32 ka = key_of(0xA), kb = key_of(0xB);
  SocketAddress a_addr = addr("10.0.0.1:1000");
  DiscoEngine a, b;
};

std::optional<SocketAddress> path_of(const Pair& p) {
  if (!p.b_at_a().path) return std::nullopt;
  return p.b_at_a().path->addr;
}

TEST(DiscoEngine, PongsChooseThePath) {
  const auto x = addr("10.1.0.2:2000"), y = addr("10.2.0.2:2000"), z = addr("203.0.113.9:2000");
  struct Exchange {
    SocketAddress to;
    std::int64_t at;
    std::int64_t rtt;
  };
  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
    std::optional<SocketAddress> path;
  };
  // Kinds: x 1, y 2, z 3.
  const Case cases[] = {
      {"the first pong makes the path", {{y, 0, 50}}, y},
      {"a faster one by 20 % takes over", {{y, 0, 50}, {x, 100, 40}}, x},
      {"a faster one by less than 20 % and of a worse kind does not", {{x, 0, 50}, {y, 100, 41}}, x},
      // (the path's own pong has gone stale, so the slower one is the best)
      {"a preferred kind at most 10 % slower takes over", {{y, 0, 50}, {x, 7000, 55}}, x},
      {"a preferred kind more than 10 % slower does not", {{y, 0, 50}, {x, 7000, 56}}, y},
      {"the faster candidate stays best while fresh", {{y, 0, 50}, {x, 100, 55}}, y},
      {"an equal time goes to the lower kind", {{z, 0, 30}, {x, 100, 30}}, x},
      {"a pong older than 6.5 s does not count", {{x, 0, 10}, {y, 7000, 50}, {z, 7100, 45}}, x},
  };
  // Traces: y 50 then x 40 gives 400 <= 400, a switch. In the 7000 ms cases y's pong at 50 is
  // stale by 7055, so x alone is best: 55 passes the 10 % rule, 56 fails. Tie at 30: x's kind 1
  // wins, 300 <= 330. In the last case x's 10 ms pong is stale, yet y (50) and z (45) fail the 20
  // % rule against the path's 10 ms, so x stays.
  for (const auto& c : cases) {
    Pair p;
    p.a.merge_candidates(p.kb, {{1, x}, {2, y}, {3, z}});
    for (const auto& e : c.exchanges) p.exchange(e.to, e.at, e.rtt);
    EXPECT_EQ(path_of(p), c.path) << c.name;
  }
}

TEST(DiscoEngine, PathEventsAndWhatTheyIgnore) {
  Pair p;
  const auto x = addr("10.1.0.2:2000");
  p.a.merge_candidates(p.kb, {{1, x}});
  auto events = p.exchange(x, 0, 20);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::SeenAs>(events[0]).addr, p.a_addr);
  auto& changed = std::get<event::PathChanged>(events[1]);
  EXPECT_EQ(changed.path->rtt, 20);
  EXPECT_EQ(changed.path->day, kDay);
  // The path's own pong confirms it and measures it again.
  EXPECT_TRUE(p.exchange(x, 100, 500).empty());
  // Confirmed is the pong's arrival time, 100 + 500.
  EXPECT_EQ(p.b_at_a().path->confirmed, 600);
  EXPECT_EQ(p.b_at_a().path->rtt, 500);
  // A pong from another source than the ping's target, or after 60 s.
  const auto y = addr("10.2.0.2:2000");
  EXPECT_TRUE(p.exchange(y, 1000, 1, addr("10.3.0.3:2000")).empty());
  // Arriving at 62000, 60 s after its ping, the pong finds its entry already expired.
  EXPECT_TRUE(p.exchange(y, 2000, 60000).empty());
  EXPECT_EQ(p.b_at_a().candidates.size(), 1u);
  // An unknown source that answers becomes a candidate.
  EXPECT_FALSE(p.exchange(y, 70000, 1).empty());
  // y joins as kind 4; with x's last pong long stale it is best, and 1 ms against the path's 500
  // switches the path, hence the events.
  EXPECT_EQ(p.b_at_a().candidates.size(), 2u);
  // Switched off: the path goes, with an event.
  auto off = p.a.set_enabled(false);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_FALSE(std::get<event::PathChanged>(off[0]).path);
  EXPECT_FALSE(p.b_at_a().path);
}

TEST(DiscoEngine, CandidatesAreSortedByKindAndCutToEight) {
  Pair p;
  std::vector<Endpoint> eps;
  for (int i = 0; i < 8; ++i) eps.push_back({2, addr(("10.0.1." + std::to_string(i + 1) + ":1").c_str())});
  p.a.merge_candidates(p.kb, eps);
  p.a.merge_candidates(p.kb, {{3, addr("10.0.2.1:1")}, {2, addr("10.0.1.1:1")}});  // worse kind; a repeat
  EXPECT_EQ(p.b_at_a().candidates.size(), 8u);
  EXPECT_EQ(p.b_at_a().candidates.back().addr, addr("10.0.1.8:1"));
  p.a.merge_candidates(p.kb, {{1, addr("10.0.3.1:1")}, {1, addr("127.0.0.1:1")}, {1, addr("10.0.3.2:0")}});
  EXPECT_EQ(p.b_at_a().candidates.front().addr, addr("10.0.3.1:1"));
  EXPECT_EQ(p.b_at_a().candidates.back().addr, addr("10.0.1.7:1"));
}

TEST(DiscoEngine, EndpointsStartAPingRoundOnlyForAnActiveStalePeerOnceIn5s) {
  Pair p;
  // b sends its endpoints and a may answer with a round, counted by Send events; with no own
  // endpoints set, every Send is a ping.
  auto endpoints = [&](std::int64_t now) {
    auto d = p.b.build_message(p.ka, kDay, Endpoints{{{1, addr("10.1.0.2:2000")}, {2, addr("10.2.0.2:2000")}}});
    std::size_t pings = 0;
    for (auto& e : p.a.handle_datagram(addr("10.1.0.2:2000"), *d, now, kDay)) {
      pings += std::holds_alternative<event::Send>(e);
    }
    return pings;
  };
  EXPECT_EQ(endpoints(0), 0u);  // no tunnel traffic yet
  EXPECT_EQ(p.b_at_a().candidates.size(), 2u);
  p.a.note_traffic(p.kb, 1000);
  EXPECT_EQ(endpoints(1000), 2u);
  // 4999 ms after the round at 1000 falls inside the gap; at 6000 the gap is met; at 1000 +
  // kTrafficRecentMs the traffic is no longer recent.
  EXPECT_EQ(endpoints(5999), 0u);
  EXPECT_EQ(endpoints(6000), 2u);
  EXPECT_EQ(endpoints(1000 + kTrafficRecentMs), 0u);
}

// A round of pings also tells the peer, through its relay, where this
// device can be reached, so that the peer pings those addresses in turn.
TEST(DiscoEngine, ARoundTellsThePeerThisDevicesOwnEndpointsThroughTheRelay) {
  Pair p;
  p.a.merge_candidates(p.kb, {{1, addr("10.1.0.2:2000")}});
  auto relayed = [&](const std::vector<Event>& events) {
    std::vector<Endpoint> told;
    for (const auto& e : events) {
      const auto* send = std::get_if<event::Send>(&e);
      if (send == nullptr || !std::holds_alternative<Key32>(send->to)) continue;
      EXPECT_EQ(std::get<Key32>(send->to), p.kb);
      auto plain = open_datagram(p.key, send->datagram);
      EXPECT_TRUE(plain);
      auto m = plain ? decode_message(*plain) : std::nullopt;
      if (m && std::holds_alternative<Endpoints>(*m)) told = std::get<Endpoints>(*m).entries;
    }
    return told;
  };
  // Without own endpoints the round only pings the candidate's socket address.
  EXPECT_TRUE(relayed(p.a.ping_round(p.kb, 0, kDay)).empty()) << "nothing to tell yet";
  const std::vector<Endpoint> own{{1, addr("192.168.7.20:41000")}, {3, addr("203.0.113.5:41000")}};
  p.a.set_own_endpoints(own);
  EXPECT_EQ(relayed(p.a.ping_round(p.kb, 10'000, kDay)), own);
  // The peer takes them as its candidates for this device.
  auto told = p.a.build_message(p.kb, kDay, Endpoints{own});
  (void)p.b.handle_datagram(p.ka, *told, 10'000, kDay);
  // b got them from a key source and merged them; sorted by kind, the kind-3 public address is
  // second.
  ASSERT_EQ(p.b.peer(p.ka)->candidates.size(), 2u);
  EXPECT_EQ(p.b.peer(p.ka)->candidates[1].addr, addr("203.0.113.5:41000"));
}

TEST(DiscoEngine, DatagramsOfOtherDaysAndShortOnesAreNotOpened) {
  Pair p;
  // b seals a ping for a under the tag of the given day.
  auto ping = [&](std::uint32_t day) { return *p.b.build_message(p.ka, day, Ping{{7}}); };
  for (std::uint32_t day : {kDay - 1, kDay, kDay + 1}) {
    EXPECT_EQ(p.a.handle_datagram(addr("10.1.0.2:1"), ping(day), 0, kDay).size(), 1u) << day;
  }
  // Two days ahead lies outside a's tags for the day before, the day and the day after.
  EXPECT_TRUE(p.a.handle_datagram(addr("10.1.0.2:1"), ping(kDay + 2), 0, kDay).empty());
  auto d = ping(kDay);
  // The cut datagram still starts with a valid tag but is refused.
  EXPECT_TRUE(p.a.handle_datagram(addr("10.1.0.2:1"), std::span(d).first(47), 0, kDay).empty());
  // Through a relay: the pong goes back to the relay peer.
  auto relayed = p.a.handle_datagram(key_of(0xB), d, 0, kDay);
  // The source is a key, so the pong carries no seen address and goes back to that key.
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(std::get<Key32>(std::get<event::Send>(relayed[0]).to), key_of(0xB));
}

TEST(DiscoHook, EchoAnswersWaitInTheInboxOtherDatagramsGoThroughTheEngine) {
  ASSERT_TRUE(core::start_crypto());
  int wakes = 0;
  // The hook takes time and day from this clock; the later ping sealed for kDay is expected to
  // open there.
  core::ManualClock clock(std::int64_t{kDay} * 86'400);
  DiscoHook hook(clock, [&] { ++wakes; });
  quantum::crypto::Secret32 key;
  quantum::crypto::fill_random(key.span());
  hook.with_engine([&](DiscoEngine& e) { e.add_peer(key_of(1), key); });
  hook.set_echo_servers({addr("198.51.100.1:3478")});
  for (int i = 0; i < 20; ++i) hook.on_datagram(addr("198.51.100.1:3478"), Bytes(50, static_cast<std::uint8_t>(i)));
  auto inbox = hook.take_echo();
  // Twenty echo answers leave the newest kMaxEchoInbox, the oldest kept being the fifth (byte 4);
  // each one woke the owner.
  ASSERT_EQ(inbox.size(), kMaxEchoInbox);
  EXPECT_EQ(inbox.front().second[0], 4);
  EXPECT_EQ(wakes, 20);

  DiscoEngine peer;
  peer.add_peer(key_of(2), key);
  auto ping = peer.build_message(key_of(2), kDay, Ping{{1}});
  hook.on_datagram(addr("10.0.0.9:7"), *ping);
  hook.on_datagram(addr("10.0.0.9:7"), Bytes(60, 1));  // opens for no peer: no wake
  // One wake for the ping, none for the 60 bytes that match no tag.
  EXPECT_EQ(wakes, 21);
  auto events = hook.take_events();
  ASSERT_EQ(events.size(), 1u);
  // The only queued event is the pong, sent back to the ping's source.
  EXPECT_EQ(std::get<SocketAddress>(std::get<event::Send>(events[0]).to), addr("10.0.0.9:7"));
}

}  // namespace
}  // namespace qorv::disco
