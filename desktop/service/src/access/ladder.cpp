/*
 * Implements the access ladder's rung bookkeeping. recount turns a verified catalogue into a rung
 * count (direct, then usable fronts, then HTTPS CONNECT relays) and keeps a copy of it.
 * current_route maps the current rung back to a route from that copy, rotate records an attempt's
 * outcome, and finish_failed picks a failed request's reason code. Each method takes the one
 * mutex, and each change to what the current rung means bumps generation_, so outcomes of attempts
 * begun under an older generation cannot move the ladder.
 */
#include "access/ladder.hpp"

#include <algorithm>
#include <array>

#include "qorv-client/lookups.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {

constexpr std::string_view kAccessLadderTarget = "qorv_service::access::ladder";

// The walk stops at kMaxFrontRungs. recount and current_route both number front rungs through this
// function, so they agree as long as the copy is the catalogue that recount was given.
std::vector<const client::Front*> usable_fronts(const client::Catalog& catalog) {
  std::vector<const client::Front*> out;
  client::UsableFrontWalk walk(catalog.fronts, AccessLadder::kMaxFrontRungs);
  while (const client::Front* f = walk.next_usable_front()) out.push_back(f);
  return out;
}

// Rung counters are one byte, so larger counts are clipped: 300 relays count as 255.
std::uint8_t saturating_u8(std::size_t n) { return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255)); }

}  // namespace

std::string_view failure_kind_text(FailureKind kind) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "dns_resolution", "connect_timeout", "connection_refused", "tls_handshake", "proxy_handshake",
      "request_timeout", "http_status", "json_decode", "other"};
  const auto i = static_cast<std::size_t>(kind);
  // A value outside the nine-entry table reads as "other" instead of indexing past it.
  return i < kTexts.size() ? kTexts[i] : "other";
}

AccessLadder::RouteRead AccessLadder::current_route() {
  std::lock_guard lock(mu_);
  // Dropping the copy leaves a single direct rung and bumps the generation, so attempts still
  // running under the old numbering cannot rotate the new one.
  if (catalog_copy_ && clock_.unix_seconds() >= catalog_copy_->expires_at + kCopyGrace) {
    catalog_copy_.reset();
    current_rung_ = last_good_rung_ = 0;
    rung_count_ = 1;
    front_count_ = 0;
    ++generation_;
    blocked_ = false;
    rotations_ = 0;
  }
  if (left_direct_at_ && clock_.monotonic() - *left_direct_at_ >= kLease)
    back_to_direct_locked("lease", current_rung_ != 0);

  RouteRead out{DirectRoute{}, generation_};
  // Without a copy only rung 0 exists, whatever current_rung_ holds.
  if (!catalog_copy_ || current_rung_ == 0) return out;
  const auto fronts = usable_fronts(*catalog_copy_);
  // Rungs 1 to fronts.size() are fronts and higher rungs are relays: with 3 fronts, rung 5 asks
  // for relay index 2. When usable_relays_from finds none, the route stays direct.
  if (current_rung_ > fronts.size()) {
    const auto index = static_cast<std::uint8_t>(current_rung_ - fronts.size());
    if (auto relay = client::usable_relays_from(catalog_copy_->relays, index))
      out.route = RelayEndpoint{relay->hostname, relay->port, relay->pin, relay->ip4, relay->ip6};
    return out;
  }
  const client::Front& f = *fronts[current_rung_ - 1];
  out.route = FrontRoute{f.api, f.sess, client::front_host_for(f, 2), client::front_host_for(f, 3)};
  return out;
}

bool AccessLadder::rotate(const ExchangeOutcome& outcome, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  switch (outcome.outcome) {
    case AttemptOutcome::succeeded:
      // A success pins the rung, clears the blocked flag and restarts the count toward
      // finish_failed.
      last_good_rung_ = current_rung_;
      blocked_ = false;
      rotations_ = 0;
      break;
    case AttemptOutcome::inconclusive: break;
    case AttemptOutcome::failed: {
      // The flag stays set until a success or a reset, so one attempt past TCP anywhere in the
      // cycle decides finish_failed.
      blocked_ = blocked_ || outcome.got_past_tcp;
      // A route that answered, even badly, is no route failure, and neither is a stale generation.
      // Such failures move no rung and add no rotation, though got_past_tcp was recorded above.
      const bool counted = outcome.kind != FailureKind::http_status && outcome.kind != FailureKind::json_decode &&
                           outcome.kind != FailureKind::other;
      if (!counted || generation != generation_) break;
      // With a single rung there is nowhere to go, so the ladder stays direct and the generation
      // does not change.
      if (rung_count_ <= 1) {
        current_rung_ = 0;
        break;
      }
      const std::uint8_t old = current_rung_;
      // The rung wraps: with 4 rungs, rung 3 moves to 0. Here generation equals generation_, so
      // the next line is a plain increment.
      current_rung_ = static_cast<std::uint8_t>((current_rung_ + 1) % rung_count_);
      generation_ = generation + 1;
      if (rotations_ < 255) ++rotations_;
      if (old == 0) {
        left_direct_at_ = clock_.monotonic();
        QORV_INFO(kAccessLadderTarget, "access: left direct", {"kind", failure_kind_text(outcome.kind)});
      } else if (current_rung_ == 0) {
        left_direct_at_.reset();
        QORV_INFO(kAccessLadderTarget, "access: back to direct", {"cause", "rotated"});
      }
      break;
    }
  }
  // The result is true both after this attempt moved the ladder and when the attempt was already
  // stale.
  return generation_ != generation;
}

proto::ReasonCode AccessLadder::finish_failed() {
  std::lock_guard lock(mu_);
  // Every rung counts as tried once counted rotations reach the rung count: 4 rungs need 4
  // rotations. With one rung the answer is always cp.unreachable and nothing resets.
  if (rung_count_ < 2 || rotations_ < rung_count_) return proto::ReasonCode::CpUnreachable;
  if (blocked_) return proto::ReasonCode::CpAccessBlocked;
  back_to_direct_locked("unanswered", current_rung_ != 0);
  return proto::ReasonCode::CpUnreachable;
}

void AccessLadder::back_to_direct(std::string_view cause) {
  std::lock_guard lock(mu_);
  back_to_direct_locked(cause, current_rung_ != 0);
}

void AccessLadder::back_to_direct_locked(std::string_view cause, bool log) {
  current_rung_ = last_good_rung_ = 0;
  ++generation_;
  blocked_ = false;
  rotations_ = 0;
  left_direct_at_.reset();
  if (log) QORV_INFO(kAccessLadderTarget, "access: back to direct", {"cause", cause});
}

void AccessLadder::recount(const client::Catalog& catalog) {
  const auto fronts = saturating_u8(usable_fronts(catalog).size());
  std::size_t relays = 0;
  for (const auto& r : catalog.relays)
    if (client::relay_is_https_connect(r)) ++relays;
  const auto count = saturating_u8(1 + fronts + std::min<std::size_t>(relays, 255));
  const client::Market* market = client::market_for_country(catalog.markets, "");

  std::lock_guard lock(mu_);
  std::uint8_t last_good = 0;
  std::uint8_t current = 0;
  // The fronts are unchanged, so positions are kept while they still exist. If the current rung is
  // 0 or out of range, the ladder falls back to the last good rung: shrinking from 6 to 4 rungs
  // sends rung 5 to last_good, or to 0.
  if (fronts == front_count_) {
    last_good = last_good_rung_ < count ? last_good_rung_ : 0;
    current = current_rung_ != 0 && current_rung_ < count ? current_rung_ : last_good;
  } else if (market && market->use_relay && count > fronts + 1) {
    current = static_cast<std::uint8_t>(fronts + 1);
  }
  // An unchanged result leaves the generation alone, so a recount with the same catalogue does not
  // invalidate attempts in flight.
  if (current != current_rung_ || count != rung_count_) {
    blocked_ = false;
    rotations_ = 0;
    ++generation_;
    if (current_rung_ != 0 && current == 0) {
      left_direct_at_.reset();
      QORV_INFO(kAccessLadderTarget, "access: back to direct", {"cause", "catalog"});
    }
  }
  current_rung_ = current;
  last_good_rung_ = last_good;
  rung_count_ = count;
  front_count_ = fronts;
  catalog_copy_ = catalog;
}

bool AccessLadder::on_relay_rung() {
  std::lock_guard lock(mu_);
  // Rungs above front_count_ are relay rungs; without a copy there are none.
  return catalog_copy_ && current_rung_ > front_count_;
}

AccessLadder::Standing AccessLadder::standing() {
  std::lock_guard lock(mu_);
  return {current_rung_, last_good_rung_, rung_count_, front_count_, rotations_, blocked_, generation_,
          catalog_copy_.has_value()};
}

}  // namespace qorv::service::access
