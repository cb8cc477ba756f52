/*
 * Estimates packet loss on the one path that carried traffic since the previous reading.
 * record_sent groups sends into 250 ms time buckets and notes whether every send used a single
 * primary path with no duplicate. read compares the ledger counters with the baseline saved by the
 * last changed reading. It sets that path's loss ratio and lossy flag only when at least 20 more
 * data packets went out on one unmixed path. Each reading with changed counters becomes the new
 * baseline and clears the path tracking, so readings cover separate intervals.
 */
#include <algorithm>

#include "qlink_timing.hpp"
#include "quorvane-quantum/device/qlink_parts.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;

namespace {
// Sends are grouped by their 250 ms slice of link time; 13 slices span 3.25 s, just over the 3 s
// upper clamp of inflight().
constexpr LinkTime kBucket = 250ms;
// Enough buckets to cover the longest time in flight.
constexpr std::size_t kBuckets = 13;
}  // namespace

void QlinkLossMeter::record_sent(LinkTime now, const QlinkSendChoice& choice, std::uint32_t packets) {
  // A send in the same slice as the last one adds to it. A new slice is appended and the oldest is
  // dropped past 13, so slices stay in time order only while now does not decrease.
  std::uint64_t bucket = static_cast<std::uint64_t>(now / kBucket);
  if (!buckets_.empty() && buckets_.back().first == bucket) {
    buckets_.back().second += packets;
  } else {
    buckets_.emplace_back(bucket, packets);
    while (buckets_.size() > kBuckets) buckets_.pop_front();
  }
  // A send with no primary, a duplicated send, or a primary that differs from the first one seen
  // marks the interval mixed, and a mixed interval blocks judgement.
  if (!choice.primary || choice.duplicate) mixed_ = true;
  else if (!primary_) primary_ = choice.primary;
  else if (primary_ != choice.primary) mixed_ = true;
}

QlinkLossMeter::Reading QlinkLossMeter::read(LinkTime now, const QlinkLedger& l, std::vector<QlinkPath>& paths) {
  Reading r;
  // Unchanged counters leave nothing to judge: the reading is not fresh, and the baseline and path
  // tracking stay as they are.
  if (baseline_ && baseline_->sent_packets == l.sent_packets && baseline_->peer_received == l.peer_received &&
      baseline_->peer_sent == l.peer_sent)
    return r;
  r.fresh = true;
  // Counters below the baseline skip judgement, as do fewer than 20 new data packets or sends
  // spread over more than one path.
  if (baseline_ && l.sent_packets >= baseline_->sent_packets && l.peer_received >= baseline_->peer_received &&
      l.peer_sent >= baseline_->peer_sent && l.sent_data_packets >= baseline_->sent_data_packets + 20 && primary_ &&
      !mixed_) {
    QlinkPath& p = paths[*primary_];
    std::uint64_t sent = l.sent_packets - baseline_->sent_packets;
    std::uint64_t received = l.peer_received - baseline_->peer_received;
    std::uint64_t lost = sent > received ? sent - received : 0;
    // Packets still in flight are not lost yet.
    std::uint64_t recent = 0;
    // Slices younger than the in-flight window are treated as unanswered yet. With sent 100,
    // received 70 and recent 10: lost is 30, judged is 90 and judged_lost is 20. Since 20 > 27 is
    // false, the path is not lossy, while loss still reads 0.30.
    std::uint64_t from = static_cast<std::uint64_t>((now - inflight(p)) / kBucket);
    for (auto [b, n] : buckets_)
      if (b >= from) recent += n;
    std::uint64_t judged = sent > recent ? sent - recent : 0;
    std::uint64_t judged_lost = lost > recent ? lost - recent : 0;
    p.loss = static_cast<double>(lost) / static_cast<double>(std::max<std::uint64_t>(sent, 1));
    p.lossy = judged > 0 && static_cast<double>(judged_lost) > 0.3 * static_cast<double>(judged);
    r.judged = primary_;
  }
  baseline_ = l;
  primary_.reset();
  mixed_ = false;
  return r;
}

}  // namespace qorv::quantum::device
