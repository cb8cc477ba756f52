// The rules that move a peer between its direct endpoint and its relay, and
// the MTU ladder's decisions, on a device without sockets and a clock the
// test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "device/test_util.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/ladder.hpp"
#include "quorvane-quantum/device/path.hpp"
#include "quorvane-quantum/device/port_flows.hpp"

namespace qorv::quantum::device {
namespace {

using namespace qorv::quantum::device::testing;
using namespace std::chrono_literals;

const SocketAddress kDirect = *SocketAddress::parse("192.0.2.1:51820");
const SocketAddress kRelay = *SocketAddress::parse("198.51.100.9:3478");
const SocketAddress kElsewhere = *SocketAddress::parse("203.0.113.5:40000");

struct PathRules : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Device> d = bare_device();
  std::shared_ptr<Peer> peer;

  void SetUp() override {
    d->clock = clock;
    ASSERT_EQ(apply_set_request(*d, "private_key=" + key_hex(random_key()) + "\npublic_key=" +
                                        key_hex(public_of(random_key())) + "\nendpoint=" + kDirect.to_string() +
                                        "\nrelay_endpoint=" + kRelay.to_string() + "\n"),
              0u);
    peer = d->peers.begin()->second;
  }
  Instant now() const { return peer->tunnel->now(); }
  std::optional<PathReason> reason() const {
    if (!peer->path) return std::nullopt;
    return peer->path->reason;
  }
};

TEST_F(PathRules, RefreshFollowsTheConfiguredEndpoints) {
  EXPECT_FALSE(peer->path) << "both endpoints: direct";
  peer->endpoint.reset();
  path_refresh(*peer);
  EXPECT_EQ(reason(), PathReason::NoDirectEndpoint);
  // An endpoint configured later returns the peer to direct.
  set_endpoint(*peer, kDirect);
  EXPECT_FALSE(peer->path);
  // A timeout move stays while the relay is set, and ends with the relay.
  ASSERT_TRUE(path_on_handshake_timeout(*peer, now()));
  path_refresh(*peer);
  EXPECT_EQ(reason(), PathReason::HandshakeTimeout);
  peer->relay_endpoint.reset();
  path_refresh(*peer);
  EXPECT_FALSE(peer->path);
  EXPECT_FALSE(path_on_handshake_timeout(*peer, now())) << "no relay to go to";
}

TEST_F(PathRules, TimeoutMovesOnceAndADirectPacketBringsThePeerBack) {
  ASSERT_TRUE(path_on_handshake_timeout(*peer, now()));
  EXPECT_EQ(peer_send_target(*peer), kRelay);
  EXPECT_FALSE(path_on_handshake_timeout(*peer, now())) << "not a second time while the reason holds";
  // What comes through the relay neither moves the endpoint nor the path.
  learn_endpoint(*peer, kRelay);
  EXPECT_EQ(peer->endpoint, kDirect);
  EXPECT_EQ(reason(), PathReason::HandshakeTimeout);
  // The same direct source while relayed brings the peer back.
  learn_endpoint(*peer, kDirect);
  EXPECT_FALSE(peer->path);
  EXPECT_EQ(peer_send_target(*peer), kDirect);
  // A new address becomes the endpoint.
  learn_endpoint(*peer, kElsewhere);
  EXPECT_EQ(peer->endpoint, kElsewhere);
}

// Who may leave the direct path on a handshake timeout: a multipath link
// fails over between its own paths, and a rotation dialing its first
// attempt has not yet tried its fallback port.
TEST_F(PathRules, HandshakeTimeoutSparesLinksAndAFirstDialAttempt) {
  struct Row {
    const char* name;
    bool link;
    std::optional<RotationState> rotation;
    bool moves;
  };
  const Row rows[] = {
      {"plain peer", false, std::nullopt, true},
      {"multipath link", true, std::nullopt, false},
      {"dialing, first attempt", false, RotationDialing{Instant{}, 10001, 1}, false},
      {"dialing, fallback attempt", false, RotationDialing{Instant{}, 10001, 2}, true},
      {"rotation settled", false, RotationSettled{}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer->path.reset();
    peer->link.reset();
    peer->rotation.reset();
    if (row.link) peer->link = std::make_unique<PeerLink>(std::vector<QlinkRoadSpec>{{}}, QlinkOptions{});
    if (row.rotation) {
      peer->rotation.emplace().core = make_rotation(51820, false);
      peer->rotation->core->state = *row.rotation;
    }
    EXPECT_EQ(path_on_handshake_timeout(*peer, now()), row.moves);
    EXPECT_EQ(reason(), row.moves ? std::optional(PathReason::HandshakeTimeout) : std::nullopt);
  }
}

TEST_F(PathRules, ADirectPacketLeavesALinkedPeersPathAlone) {
  ASSERT_TRUE(path_on_handshake_timeout(*peer, now()));
  peer->link = std::make_unique<PeerLink>(std::vector<QlinkRoadSpec>{{}}, QlinkOptions{});
  path_on_direct_packet(*peer, kDirect);
  EXPECT_EQ(reason(), PathReason::HandshakeTimeout);
  peer->link.reset();
  path_on_direct_packet(*peer, kDirect);
  EXPECT_FALSE(peer->path);
}

// A session peer that rotated away from its home port: a current flow on
// 10001 and a retiring one on 10002, the endpoint following the current.
struct RotatedPeer : PathRules {
  void SetUp() override {
    PathRules::SetUp();
    peer->rotation.emplace().core = make_rotation(kDirect.port, false);
    FlowSet& f = flow_set_of(*peer);
    f.current = Flow{nullptr, std::nullopt, now(), 1, 10001, 40001};
    f.retiring[0].emplace(Flow{nullptr, std::nullopt, now(), 2, 10002, 40002}, now() + 10s);
    f.history[0] = {PortHistoryEntry::State::Active, {}, 40001, 10001};
    f.history[1] = {PortHistoryEntry::State::Active, {}, 40002, 10002};
    peer->endpoint->port = 10001;
    peer->ladder.state = MtuLadder::State::Limited;
  }
  bool has_flows() const {
    const FlowSet& f = *peer->flows;
    return f.current || f.candidate || f.retiring[0] || f.retiring[1];
  }
  bool history_closed() const {
    return peer->flows->history[0].state == PortHistoryEntry::State::Closed &&
           peer->flows->history[1].state == PortHistoryEntry::State::Closed;
  }
};

TEST_F(RotatedPeer, AnEndpointOnAnotherAddressDropsTheFlows) {
  // The same address again (a configuration that repeats it) keeps them.
  set_endpoint(*peer, *peer->endpoint);
  EXPECT_TRUE(has_flows());
  EXPECT_FALSE(peer->rotation->core->rescue);

  learn_endpoint(*peer, kElsewhere);
  EXPECT_EQ(peer->endpoint, kElsewhere);
  EXPECT_FALSE(has_flows());
  EXPECT_TRUE(history_closed());
  EXPECT_FALSE(peer->send_flow.load());
  EXPECT_TRUE(peer->rotation->core->rescue) << "the next initiation dials from the new address";
}

TEST_F(RotatedPeer, DisconnectGoesBackToTheHomePort) {
  disconnect_endpoint(*peer);
  EXPECT_EQ(peer->endpoint, kDirect);
  EXPECT_FALSE(has_flows());
  EXPECT_TRUE(history_closed());
  EXPECT_EQ(peer->ladder.state, MtuLadder::State::NotStarted);
  EXPECT_TRUE(peer->rotation->core->rescue);

  // Without a rotation record the flows still close, and the endpoint is
  // left where it is.
  FlowSet& f = flow_set_of(*peer);
  f.current = Flow{nullptr, std::nullopt, now(), 3, 10003, 40003};
  peer->endpoint->port = 10003;
  peer->rotation.reset();
  disconnect_endpoint(*peer);
  EXPECT_FALSE(has_flows());
  EXPECT_EQ(peer->endpoint->port, 10003);
}

TEST_F(PathRules, DirectProbesAreSpacedAndOnlyForTimeoutMoves) {
  EXPECT_FALSE(direct_probe_due(*peer, now())) << "a direct peer needs no probe";
  ASSERT_TRUE(path_on_handshake_timeout(*peer, now()));
  // The move itself counts as a probe: the first comes 15 s later.
  EXPECT_FALSE(direct_probe_due(*peer, now()));
  clock->advance(14'999ms);
  EXPECT_FALSE(direct_probe_due(*peer, now()));
  clock->advance(1ms);
  EXPECT_TRUE(direct_probe_due(*peer, now()));
  EXPECT_FALSE(direct_probe_due(*peer, now()));
}

TEST_F(PathRules, RelayFollowNeedsADirectReceptionAWholeSecondOld) {
  // Never heard directly: the rule never fires.
  relay_follow(*peer, kRelay, now());
  clock->advance(5s);
  relay_follow(*peer, kRelay, now());
  EXPECT_FALSE(peer->path);

  relay_follow(*peer, kDirect, now());
  clock->advance(999ms);
  relay_follow(*peer, kRelay, now());
  EXPECT_FALSE(peer->path) << "within a second of the last direct datagram";
  clock->advance(1ms);
  relay_follow(*peer, kRelay, now());
  EXPECT_EQ(reason(), PathReason::FollowsPeer);
  // A timeout while following the peer becomes a timeout move.
  EXPECT_TRUE(path_on_handshake_timeout(*peer, now()));
  EXPECT_EQ(reason(), PathReason::HandshakeTimeout);
}

TEST_F(PathRules, ObservedSourcesKeepFourAndTheEndpointsFlagFor360Seconds) {
  auto at = [](int i) { return *SocketAddress::parse("203.0.113." + std::to_string(i) + ":1000"); };
  for (int i = 1; i <= 4; ++i) {
    record_source(*peer, at(i), 0, now());
    clock->advance(1s);
  }
  record_source(*peer, at(1), 0, now());  // refreshed: .2 is the oldest now
  clock->advance(1s);
  record_source(*peer, at(5), 0, now());
  std::vector<SocketAddress> kept;
  for (const auto& s : peer->observed_sources) kept.push_back(*s.address);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), at(2)), 0) << "the fifth replaced the oldest";
  EXPECT_EQ(std::count(kept.begin(), kept.end(), at(5)), 1);

  EXPECT_FALSE(own_mapping_flag(*peer, now())) << "the endpoint was never observed";
  record_source(*peer, kDirect, 1, now());
  EXPECT_EQ(own_mapping_flag(*peer, now()), 1);
  clock->advance(359s);
  EXPECT_EQ(own_mapping_flag(*peer, now()), 1);
  clock->advance(1s);
  EXPECT_FALSE(own_mapping_flag(*peer, now()));
  // A slot unseen for 360 s is taken before the oldest one.
  record_source(*peer, at(6), 0, now());
  EXPECT_EQ(peer->observed_sources[0].address, at(6));
}

// The ladder driven by the timer step: every probe slot is sent in turn,
// the test answers the sizes it wants, and the decision comes once the
// unanswered ones are older than the timeout.
struct Ladder : PathRules {
  TimerSend send = [](const Device&, Peer&, std::span<const std::uint8_t>, SendKind) { return 0; };

  std::string run(std::uint16_t start, const std::function<bool(std::uint16_t, int)>& answered) {
    start_ladder_for_test(start);
    std::map<std::uint16_t, int> seen;
    for (int i = 0; i < 40 && peer->ladder.state == MtuLadder::State::Running; ++i) {
      ladder_tick(*d, *peer, send, d->applied_mtu);
      for (auto& s : peer->ladder.slots)
        if (s.sent && !s.acked && s.sent_at == now() && answered(s.size, seen[s.size]++)) ladder_ack(*peer, s.id);
      clock->advance(250ms);
    }
    clock->advance(3s);
    ladder_tick(*d, *peer, send, d->applied_mtu);
    return ladder_state_name(peer->ladder);
  }
  void start_ladder_for_test(std::uint16_t size) {
    peer->tunnel->extensions().peer_capability_bits = capability::kInnerFrames | capability::kRotationSignal;
    start_ladder(*peer, size);
  }
};

TEST_F(Ladder, SizesFollowTheStart) {
  start_ladder_for_test(1420);
  EXPECT_EQ(peer->ladder.sizes,
            (std::vector<std::uint16_t>{1420, 1400, 1380, 1360, 1340, 1320, 1300, 1280, 1180, 572}));
  EXPECT_EQ(peer->ladder.slots.size(), 30u);
  reset_ladder(*peer);
  start_ladder_for_test(1500);
  EXPECT_EQ(peer->ladder.sizes.front(), 1500);
  EXPECT_EQ(peer->ladder.sizes.back(), 1320);
  reset_ladder(*peer);
  start_ladder_for_test(1279);
  EXPECT_EQ(ladder_state_name(peer->ladder), "inconclusive");
  EXPECT_TRUE(peer->ladder.slots.empty());
  peer->tunnel->extensions().peer_capability_bits = capability::kInnerFrames;
  start_ladder(*peer, 1420);
  EXPECT_EQ(ladder_state_name(peer->ladder), "unavailable") << "the peer does not echo probes";
}

TEST_F(Ladder, Decisions) {
  struct Row {
    const char* name;
    std::function<bool(std::uint16_t, int)> answered;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"all answered", [](std::uint16_t, int) { return true; }, "nolimit"},
      {"up to 1360", [](std::uint16_t s, int) { return s <= 1360; }, "limited:1360"},
      {"1400 once, 1380 never", [](std::uint16_t s, int n) { return s < 1380 || (s == 1400 && n == 0); },
       "inconclusive"},
      {"the smallest lost once", [](std::uint16_t s, int n) { return !(s == 572 && n == 1); }, "inconclusive"},
  };
  for (const auto& row : rows) {
    reset_ladder(*peer);
    EXPECT_EQ(run(1420, row.answered), row.want) << row.name;
  }
  // An answer for a slot of an abandoned ladder matches nothing.
  start_ladder_for_test(1420);
  ladder_tick(*d, *peer, send, d->applied_mtu);
  const std::uint32_t old_id = peer->ladder.slots[0].id;
  reset_ladder(*peer);
  EXPECT_FALSE(ladder_ack(*peer, old_id));
}

TEST(AppliedMtu, ASizeFoundAgainTenMinutesLaterIsApplied) {
  const Key32 key = random_key();
  AppliedMtu m;
  m.settled(1360, key, Instant(0));
  m.settled(1360, key, Instant(599s));
  EXPECT_FALSE(m.applied()) << "599 s after the first";
  m.settled(1360, key, Instant(600s));
  ASSERT_TRUE(m.applied());
  EXPECT_EQ(m.applied()->size, 1360);
  EXPECT_FALSE(m.candidate());

  AppliedMtu wide;
  wide.settled(1420, key, Instant(0));
  wide.settled(1420, key, Instant(3600s));
  EXPECT_FALSE(wide.applied()) << "outside 1280..1416";
  EXPECT_FALSE(wide.candidate());
}

}  // namespace
}  // namespace qorv::quantum::device
