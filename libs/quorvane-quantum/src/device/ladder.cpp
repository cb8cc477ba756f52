/*
 * Probes each peer's path MTU over its tunnel. start_ladder builds a list of probe sizes, each to
 * be sent three times. ladder_tick sends one probe per tick, and once every probe is either
 * acknowledged through ladder_ack or timed out, it judges the sizes. A limited result goes to
 * AppliedMtu, which adopts a size only after the same size has been reported again at least 600 s
 * later; its state is mutex-guarded, while the ladder lives in the peer.
 */
#include "quorvane-quantum/device/ladder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "qorv-core/random.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/path.hpp"
#include "quorvane-quantum/noise/extensions.hpp"

namespace qorv::quantum::device {

namespace {

constexpr const char* kLadderTarget = "qorv::net::noise";
using State = MtuLadder::State;
constexpr std::uint16_t kFloor = 1280;
constexpr std::size_t kMaxSizes = 10;
constexpr std::size_t kRounds = 3;
constexpr Instant kProbeSpacing = std::chrono::milliseconds(250);
constexpr Instant kLateAfter = std::chrono::milliseconds(375);
constexpr Instant kApplyAfter = std::chrono::seconds(600);
// A data message carries 32 bytes around its plaintext.
constexpr std::size_t kDataOverhead = 32;

std::uint32_t random_id() { return core::Random::system().next_u32(); }

// Sizes step down by 20 from n, never below 1280. Then 1280, 1180 and 572 are added while fewer
// than ten sizes are listed. For n=1420 this gives 1420 down to 1280, plus 1180 and 572: ten sizes
// and 30 slots. For n=1500, the sizes 1500 to 1320 already fill all ten places, so no extras are
// added.
void build(MtuLadder& l, std::uint16_t n) {
  l = MtuLadder{};
  if (n < kFloor) {
    l.state = State::Inconclusive;
    return;
  }
  for (int size = n; size >= kFloor && l.sizes.size() < kMaxSizes; size -= 20)
    l.sizes.push_back(static_cast<std::uint16_t>(size));
  for (std::uint16_t extra : {kFloor, std::uint16_t{1180}, std::uint16_t{572}}) {
    if (l.sizes.size() >= kMaxSizes) break;
    if (std::find(l.sizes.begin(), l.sizes.end(), extra) == l.sizes.end()) l.sizes.push_back(extra);
  }
  for (std::size_t round = 0; round < kRounds; ++round)
    for (std::uint16_t size : l.sizes) l.slots.push_back({false, false, {}, random_id(), size});
  l.state = State::Running;
}

// A probe larger than the way to the peer must be lost, not broken into
// fragments the other side puts together again: it leaves with the
// don't-fragment bit and without the kernel's cached path MTU. The socket's
// setting is put back right after.
int send_unfragmented(const Device& device, Peer& peer, std::span<const std::uint8_t> msg, const TimerSend& send) {
  auto target = peer_send_target(peer);
  const int fd = target ? send_socket(device, peer, *target) : -1;
  if (fd < 0) return send(device, peer, msg, SendKind::Data);
  const int level = target->ip.v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = target->ip.v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  const int probe = target->ip.v6 ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
  int old = 0;
  socklen_t len = sizeof old;
  const bool saved = ::getsockopt(fd, level, name, &old, &len) == 0;
  if (saved) ::setsockopt(fd, level, name, &probe, sizeof probe);
  const int err = send(device, peer, msg, SendKind::Data);
  if (saved) ::setsockopt(fd, level, name, &old, sizeof old);
  return err;
}

// Sizes are judged from the smallest up. If the smallest size missed any acknowledgement, the
// result is inconclusive. Any acknowledgement at the largest size means no limit. Otherwise the
// limit is the top of the fully acknowledged run from the bottom, unless a larger size still got
// an acknowledgement. With 572, 1180 and 1280 always acknowledged and 1300 never, the limit is
// 1280.
void decide(const Device& device, Peer& peer, AppliedMtu& applied) {
  MtuLadder& l = peer.ladder;
  std::map<std::uint16_t, std::pair<unsigned, unsigned>> tally;  // size: sent, acknowledged
  for (const auto& s : l.slots) {
    auto& [sent, acked] = tally[s.size];
    ++sent;
    if (s.acked) ++acked;
  }
  auto all = [&](const auto& e) { return e.second.second == e.second.first; };
  const auto& smallest = *tally.begin();
  const auto& largest = *tally.rbegin();
  const std::uint16_t before = l.state == State::Limited ? l.settled : 0;
  if (!all(smallest)) {
    l.state = State::Inconclusive;
  } else if (largest.second.second > 0) {
    l.state = State::NoLimit;
  } else {
    auto it = tally.begin();
    std::uint16_t r = it->first;
    while (it != tally.end() && all(*it)) r = (it++)->first;
    const bool larger_acked = std::any_of(it, tally.end(), [](const auto& e) { return e.second.second > 0; });
    if (larger_acked) {
      l.state = State::Inconclusive;
    } else {
      l.state = State::Limited;
      l.settled = r;
    }
  }
  QORV_INFO(kLadderTarget, peer.name + " - MTU ladder done", {"result", ladder_state_name(l)});
  if (l.state == State::Limited && l.settled != before) applied.settled(l.settled, peer.public_key, peer_now(peer));
  (void)device;
}

}  // namespace

// A size outside 1280 to 1416 clears any candidate, and a new or different size restarts the wait.
// For example, 1380 reported at 0 s and again at 700 s is applied, but a report of 1360 in between
// would start the wait over.
void AppliedMtu::settled(std::uint16_t size, const Key32& peer, Instant now) {
  std::lock_guard lock(mutex_);
  if (size < 1280 || size > 1416) {
    candidate_.reset();
    return;
  }
  if (!candidate_ || candidate_->first != size) {
    candidate_ = {size, now};
  } else if (now - candidate_->second >= kApplyAfter) {
    applied_ = Applied{size, peer};
    candidate_.reset();
  }
}

std::optional<AppliedMtu::Applied> AppliedMtu::applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

std::optional<std::uint16_t> AppliedMtu::candidate() const {
  std::lock_guard lock(mutex_);
  if (!candidate_) return std::nullopt;
  return candidate_->first;
}

void reset_ladder(Peer& peer) { peer.ladder = MtuLadder{}; }

void start_ladder(Peer& peer, std::uint16_t size) {
  // A running ladder is kept as it is, while any other state is rebuilt. If the peer lacks either
  // capability bit, the ladder is marked Unavailable instead.
  if (peer.ladder.state == State::Running) return;
  const std::uint32_t bits = peer.tunnel ? peer.tunnel->extensions().peer_capability_bits : 0;
  if (!(bits & capability::kInnerFrames) || !(bits & capability::kRotationSignal)) {
    reset_ladder(peer);
    peer.ladder.state = State::Unavailable;
    return;
  }
  build(peer.ladder, size);
}

void ladder_tick(const Device& device, Peer& peer, const TimerSend& send, AppliedMtu& applied) {
  MtuLadder& l = peer.ladder;
  // Probing waits while a key rotation is busy.
  if (l.state != State::Running || !peer.tunnel || rotation_busy(peer)) return;
  PeerTunnel& t = *peer.tunnel;
  const Instant now = t.now();
  auto unsent = std::find_if(l.slots.begin(), l.slots.end(), [](const auto& s) { return !s.sent; });
  if (unsent != l.slots.end()) {
    if (l.next_probe && now < *l.next_probe) return;
    // The slot counts as sent even when send_probe yields no message, so that slot later times out
    // as lost.
    unsent->sent = true;
    unsent->sent_at = now;
    std::array<std::uint8_t, 2048> buf;
    if (auto msg = t.sending().send_probe(FrameType::Probe, unsent->id, 0, unsent->size, buf)) {
      (void)send_unfragmented(device, peer, *msg, send);
    }
    // Keeps the 250 ms cadence unless the tick is 375 ms or more late. With next_probe at 1000 ms,
    // a tick at 1100 schedules 1250, while a tick at 1500 schedules 1750.
    const Instant base = l.next_probe && now - *l.next_probe < kLateAfter ? *l.next_probe : now;
    l.next_probe = base + kProbeSpacing;
    return;
  }
  const auto last_rtt = t.handshake().last_rtt();
  const Instant rtt = last_rtt ? std::chrono::duration_cast<Instant>(*last_rtt) : std::chrono::seconds(1);
  // A probe is lost after three round trips but no sooner than 1 s, or after 3 s when there is no
  // round-trip sample. A 200 ms round trip gives 1 s, and 500 ms gives 1.5 s.
  const Instant timeout = std::max<Instant>(last_rtt ? 3 * rtt : std::chrono::seconds(3), std::chrono::seconds(1));
  const bool all_settled =
      std::all_of(l.slots.begin(), l.slots.end(), [&](const auto& s) { return s.acked || now - s.sent_at >= timeout; });
  // decide moves the state off Running, so it runs once per ladder.
  if (all_settled) decide(device, peer, applied);
}

bool ladder_ack(Peer& peer, std::uint32_t id) {
  for (auto& s : peer.ladder.slots) {
    // Only a sent, still unacknowledged slot matches, so a repeated acknowledgement returns false.
    if (s.sent && !s.acked && s.id == id) {
      s.acked = true;
      return true;
    }
  }
  return false;
}

std::string ladder_state_name(const MtuLadder& l) {
  // NotStarted yields an empty name, and Limited carries its size, as in limited:1280.
  switch (l.state) {
    case State::NotStarted: return {};
    case State::Waiting: return "waiting";
    case State::Running: return "running";
    case State::Unavailable: return "unavailable";
    case State::Inconclusive: return "inconclusive";
    case State::NoLimit: return "nolimit";
    case State::Limited: return "limited:" + std::to_string(l.settled);
  }
  return {};
}

}  // namespace qorv::quantum::device
