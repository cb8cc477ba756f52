/*
 * Drives the resolution of one host as a polled state machine that merges a system resolver answer
 * with resolver lanes run in parallel. Each address is vetted and sorted into pending (from the
 * known or cached lists), accepted (ready to hand out) or suspect (a last resort), and
 * AddressQueue hands out each address at most once. LaneSchedule decides when lanes may start,
 * caps how many run at once, and tracks a winner and a deadline. The caller feeds answers through
 * add_system_answer and add_lane_answer and calls poll after each event or at the time WakeAt
 * names, until poll returns ResolveDone.
 */
#include "qorv-access/dns/resolve_state.hpp"

#include <algorithm>

#include "qorv-access/dns/lanes.hpp"

namespace qorv::access::dns {

namespace {

// Only plausible and doubtful count as usable here. Callers send unexpected addresses to suspect
// and drop the rest.
bool acceptable(AddressVerdict v) { return v == AddressVerdict::plausible || v == AddressVerdict::doubtful; }

bool holds(const std::vector<core::IpAddress>& list, const core::IpAddress& a) {
  return std::any_of(list.begin(), list.end(), [&](const core::IpAddress& b) { return a == b; });
}

}  // namespace

void AddressQueue::release() {
  accepted_.insert(accepted_.end(), pending_.begin(), pending_.end());
  pending_.clear();
}

HandOut AddressQueue::take_new(std::vector<core::IpAddress>& from) {
  HandOut out;
  for (const auto& a : from) {
    // Skips duplicates, both against earlier hand-outs and within this batch.
    if (holds(handed_out_, a) || holds(out.addresses, a)) continue;
    out.addresses.push_back(a);
    handed_out_.push_back(a);
  }
  // The source list is emptied even when none of its addresses were new.
  from.clear();
  if (!out.addresses.empty()) handed_ = true;
  return out;
}

StartLane LaneSchedule::start(std::size_t lane, std::int64_t now) {
  lanes_[lane] = LaneStatus::running;
  // Each start pushes the next allowed start out by kLaneGapMs.
  next_lane_at_ = now + ResolveState::kLaneGapMs;
  // The lanes window is fixed by the first start and is never extended.
  if (!deadline_) deadline_ = now + ResolveState::kLanesWindowMs;
  return StartLane{lane};
}

std::optional<StartLane> LaneSchedule::next(std::int64_t now) {
  // No new lane starts once a lane has won, while lanes are off, after the window has passed, or
  // before the gap since the last start has elapsed.
  if (winner_ || !on_ || past_deadline(now) || now < next_lane_at_) return std::nullopt;
  const auto running = static_cast<std::size_t>(std::count(lanes_.begin(), lanes_.end(), LaneStatus::running));
  // Restrained mode runs one lane at a time; otherwise two may run.
  if (running >= (restrained_ ? 1u : 2u)) return std::nullopt;
  auto idle = std::find(lanes_.begin(), lanes_.end(), LaneStatus::idle);
  if (idle == lanes_.end()) return std::nullopt;
  return start(static_cast<std::size_t>(idle - lanes_.begin()), now);
}

bool LaneSchedule::some_idle() const {
  return std::find(lanes_.begin(), lanes_.end(), LaneStatus::idle) != lanes_.end();
}

bool LaneSchedule::finished(std::int64_t now) const {
  if (past_deadline(now)) return true;
  const bool running = std::find(lanes_.begin(), lanes_.end(), LaneStatus::running) != lanes_.end();
  // Finished when no lane is running and either a lane has won or no idle lane is left. A passed
  // deadline ends the schedule regardless.
  return !running && (winner_ || !some_idle());
}

bool LaneSchedule::end_running(std::size_t lane, std::int64_t now, bool failed) {
  // Refuses an unknown index, or a lane that is not running, such as a duplicate or late result.
  if (lane >= lanes_.size() || lanes_[lane] != LaneStatus::running) return false;
  // A failed lane returns to idle so it can run again, and the gap is cleared so that a start may
  // follow at once.
  lanes_[lane] = failed ? LaneStatus::idle : LaneStatus::done;
  if (failed) next_lane_at_ = now;
  return true;
}

bool LaneSchedule::win(std::size_t lane) {
  if (winner_) return false;
  winner_ = lane;
  return true;
}

void LaneSchedule::give_up() { std::fill(lanes_.begin(), lanes_.end(), LaneStatus::done); }

ResolveState::ResolveState(ResolveInputs inputs, std::int64_t now, const VettingData& data)
    : in_(std::move(inputs)), data_(data), lanes_(in_.lanes, in_.restrained, now), start_(now) {
  // Known addresses are vetted before cached ones, so pending keeps that order.
  for (const auto* list : {&in_.known, &in_.cached}) {
    for (const auto& a : *list) {
      const auto v = verdict(a);
      if (acceptable(v))
        addresses_.pending().push_back(a);
      else if (v == AddressVerdict::unexpected)
        addresses_.suspect().push_back(a);
    }
  }
  // With no lanes there is nothing to start first, so the flag is cleared.
  if (in_.lanes == 0) in_.memo_first = false;
  // Vetted addresses that are already at hand win over memo_first: the flag is dropped and the
  // addresses are released on the next poll.
  if (in_.memo_first && !addresses_.pending().empty()) {
    in_.memo_first = false;
    release_now_ = true;
  }
}

AddressVerdict ResolveState::verdict(const core::IpAddress& address) const {
  return address_verdict(in_.host, in_.known, address, data_);
}

bool ResolveState::spent(std::int64_t now) const {
  // Spent once finished, or once the system answer is in, nothing waits to be handed out, and
  // lanes are either off or finished.
  return finished_ || (system_done_ && addresses_.pending().empty() && addresses_.accepted().empty() &&
                       (!lanes_.on() || lanes_.finished(now)));
}

void ResolveState::lanes_for(LaneReason reason) {
  if (!reason_) reason_ = reason;
  lanes_.turn_on();
}

ResolveStep ResolveState::poll(std::int64_t now) {
  if (finished_) return ResolveDone{};
  // After kSystemWaitMs with no system answer, it is treated as an empty answer. A real answer
  // arriving later is then ignored by add_system_answer.
  if (!system_done_ && now >= start_ + kSystemWaitMs) add_system_answer(std::nullopt);
  // With memo_first, lane 0 is started directly through start(), bypassing the gap and concurrency
  // checks in next(), and before pending addresses are released.
  if (in_.memo_first && !lanes_.winner() && lanes_.first_idle()) {
    if (!reason_) reason_ = LaneReason::memo;
    return lanes_.start(0, now);
  }
  // Pending addresses go out at once when release_now_ is set. Otherwise they go out after
  // kHoldMs, but only if the system answer has not produced a good address.
  if (!addresses_.pending().empty() && (release_now_ || (!system_good_ && now >= start_ + kHoldMs)))
    addresses_.release();
  // Hedge: after kHedgeMs, with nothing handed out or waiting and still no system answer, lanes
  // are switched on unless restrained.
  if (!in_.restrained && !lanes_.on() && now >= start_ + kHedgeMs && !addresses_.handed() &&
      addresses_.pending().empty() && addresses_.accepted().empty() && !system_done_)
    lanes_for(LaneReason::hedge);
  // New accepted addresses take priority over starting a lane.
  if (auto out = addresses_.take_new(addresses_.accepted()); !out.addresses.empty()) return out;
  if (auto lane = lanes_.next(now)) return *lane;

  // Reached only when the system answer is in, nothing has ever been handed out, and nothing is
  // waiting.
  if (!addresses_.handed() && addresses_.pending().empty() && addresses_.accepted().empty() && system_done_) {
    if (!lanes_.on() && !lanes_.winner() && lanes_.some_idle()) {
      // The lane reason is the system verdict (unvouched, poison or empty), or exhausted if no
      // verdict was recorded.
      lanes_for(verdict_.value_or(LaneReason::exhausted));
      if (auto lane = lanes_.next(now)) return *lane;
    }
    if (lanes_.finished(now)) {
      // Suspect addresses are handed out only after the lanes finish. The resolve ends only when
      // none of them are new.
      if (auto out = addresses_.take_new(addresses_.suspect()); !out.addresses.empty()) return out;
      finished_ = true;
      return ResolveDone{};
    }
  }
  // The WakeAt time may be empty when nothing is scheduled.
  return WakeAt{wake_at(now)};
}

std::optional<std::int64_t> ResolveState::wake_at(std::int64_t now) const {
  std::optional<std::int64_t> wake;
  auto consider = [&](std::int64_t t) {
    // Only times strictly after now count, and the earliest wins.
    if (t > now && (!wake || t < *wake)) wake = t;
  };
  if (!system_done_) consider(start_ + kSystemWaitMs);
  if (!addresses_.pending().empty() && !system_good_) consider(start_ + kHoldMs);
  if (!lanes_.on() && !in_.restrained)
    consider(start_ + kHedgeMs);
  else if (lanes_.on() && !lanes_.winner() && lanes_.some_idle())
    consider(lanes_.next_lane_at());
  if (const auto deadline = lanes_.deadline()) consider(*deadline);
  return wake;
}

void ResolveState::add_system_answer(const std::optional<std::vector<core::IpAddress>>& addresses) {
  if (system_done_) return;
  system_done_ = true;
  bool to_suspect = false;
  bool unusable = false;
  for (const auto& a : addresses.value_or(std::vector<core::IpAddress>{})) {
    const auto v = verdict(a);
    // The system answer's doubtful addresses are accepted only if the host has not failed before.
    // Otherwise they join the unexpected ones in suspect.
    if (v == AddressVerdict::plausible || (v == AddressVerdict::doubtful && !in_.host_failed)) {
      addresses_.accepted().push_back(a);
      system_good_ = true;
    } else if (v == AddressVerdict::unexpected || v == AddressVerdict::doubtful) {
      addresses_.suspect().push_back(a);
      to_suspect = true;
    } else {
      unusable = true;
    }
  }
  // Without a good system address, pending addresses are released at once and a reason is
  // recorded. Suspect addresses give unvouched, otherwise unusable ones give poison, otherwise the
  // reason is empty, which also covers a timed-out answer.
  if (!system_good_) {
    release_now_ = true;
    verdict_ = to_suspect ? LaneReason::unvouched : unusable ? LaneReason::poison : LaneReason::empty;
  }
}

LaneAnswerOutcome ResolveState::add_lane_answer(std::size_t lane, const std::optional<std::vector<core::IpAddress>>& addresses,
                                                std::int64_t now) {
  // Results for lanes that are past the deadline or not running are ignored and leave the schedule
  // as it was.
  if (lanes_.past_deadline(now) || !lanes_.end_running(lane, now, false)) return LaneAnswerOutcome::ignored;
  bool accepted_any = false;
  for (const auto& a : addresses.value_or(std::vector<core::IpAddress>{})) {
    const auto v = verdict(a);
    if (acceptable(v)) {
      addresses_.accepted().push_back(a);
      accepted_any = true;
    } else if (v == AddressVerdict::unexpected) {
      addresses_.suspect().push_back(a);
    }
  }
  if (!accepted_any) {
    // The lane ends as done rather than idle even though it brought nothing usable. hurry is
    // called so the schedule can move on sooner.
    lanes_.hurry(now);
    return LaneAnswerOutcome::done;
  }
  // Only the first lane that brings a usable address wins. Later lanes still add their addresses
  // but return done.
  return lanes_.win(lane) ? LaneAnswerOutcome::winner : LaneAnswerOutcome::done;
}

}  // namespace qorv::access::dns
