#include "qorv-access/dns/resolve_state.hpp"

#include <algorithm>

#include "qorv-access/dns/lanes.hpp"

namespace qorv::access::dns {

namespace {

bool acceptable(AddressVerdict v) { return v == AddressVerdict::plausible || v == AddressVerdict::doubtful; }

bool holds(const std::vector<core::IpAddress>& list, const core::IpAddress& a) {
  return std::any_of(list.begin(), list.end(), [&](const core::IpAddress& b) { return a == b; });
}

}  // namespace

ResolveState::ResolveState(ResolveInputs inputs, std::int64_t now, const VettingData& data)
    : in_(std::move(inputs)), data_(data), lanes_(in_.lanes, LaneStatus::idle), start_(now), next_lane_at_(now) {
  for (const auto* list : {&in_.known, &in_.cached}) {
    for (const auto& a : *list) {
      const auto v = verdict(a);
      if (acceptable(v))
        pending_.push_back(a);
      else if (v == AddressVerdict::unexpected)
        suspect_.push_back(a);
    }
  }
  if (in_.lanes == 0) in_.memo_first = false;
  if (in_.memo_first && !pending_.empty()) {
    in_.memo_first = false;
    release_now_ = true;
  }
}

AddressVerdict ResolveState::verdict(const core::IpAddress& address) const {
  return address_verdict(in_.host, in_.known, address, data_);
}

bool ResolveState::some_lane_idle() const {
  return std::find(lanes_.begin(), lanes_.end(), LaneStatus::idle) != lanes_.end();
}

bool ResolveState::was_handed(const core::IpAddress& a) const { return holds(handed_out_, a); }

HandOut ResolveState::take_new(std::vector<core::IpAddress>& from) {
  HandOut out;
  for (const auto& a : from) {
    if (was_handed(a) || holds(out.addresses, a)) continue;
    out.addresses.push_back(a);
    handed_out_.push_back(a);
  }
  from.clear();
  if (!out.addresses.empty()) handed_ = true;
  return out;
}

StartLane ResolveState::start_lane(std::size_t lane, std::int64_t now) {
  lanes_[lane] = LaneStatus::running;
  next_lane_at_ = now + kLaneGapMs;
  if (!lanes_deadline_) lanes_deadline_ = now + kLanesWindowMs;
  return StartLane{lane};
}

std::optional<StartLane> ResolveState::schedule_lane(std::int64_t now) {
  if (winner_ || !lanes_on_ || (lanes_deadline_ && now >= *lanes_deadline_) || now < next_lane_at_) return std::nullopt;
  const auto running = static_cast<std::size_t>(std::count(lanes_.begin(), lanes_.end(), LaneStatus::running));
  if (running >= (in_.restrained ? 1u : 2u)) return std::nullopt;
  auto idle = std::find(lanes_.begin(), lanes_.end(), LaneStatus::idle);
  if (idle == lanes_.end()) return std::nullopt;
  return start_lane(static_cast<std::size_t>(idle - lanes_.begin()), now);
}

bool ResolveState::lanes_finished(std::int64_t now) const {
  if (lanes_deadline_ && now >= *lanes_deadline_) return true;
  const bool running = std::find(lanes_.begin(), lanes_.end(), LaneStatus::running) != lanes_.end();
  return !running && (winner_ || !some_lane_idle());
}

bool ResolveState::spent(std::int64_t now) const {
  return finished_ || (system_done_ && pending_.empty() && accepted_.empty() && (!lanes_on_ || lanes_finished(now)));
}

ResolveStep ResolveState::poll(std::int64_t now) {
  if (finished_) return ResolveDone{};
  if (!system_done_ && now >= start_ + kSystemWaitMs) add_system_answer(std::nullopt);
  if (in_.memo_first && !winner_ && !lanes_.empty() && lanes_[0] == LaneStatus::idle) {
    if (!reason_) reason_ = LaneReason::memo;
    return start_lane(0, now);
  }
  if (!pending_.empty() && (release_now_ || (!system_good_ && now >= start_ + kHoldMs))) {
    accepted_.insert(accepted_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
  if (!in_.restrained && !lanes_on_ && now >= start_ + kHedgeMs && !handed_ && pending_.empty() &&
      accepted_.empty() && !system_done_) {
    if (!reason_) reason_ = LaneReason::hedge;
    lanes_on_ = true;
  }
  if (auto out = take_new(accepted_); !out.addresses.empty()) return out;
  if (auto lane = schedule_lane(now)) return *lane;

  if (!handed_ && pending_.empty() && accepted_.empty() && system_done_) {
    if (!lanes_on_ && !winner_ && some_lane_idle()) {
      if (!reason_) reason_ = verdict_.value_or(LaneReason::exhausted);
      lanes_on_ = true;
      if (auto lane = schedule_lane(now)) return *lane;
    }
    if (lanes_finished(now)) {
      if (auto out = take_new(suspect_); !out.addresses.empty()) return out;
      finished_ = true;
      return ResolveDone{};
    }
  }

  std::optional<std::int64_t> wake;
  auto consider = [&](std::int64_t t) {
    if (t > now && (!wake || t < *wake)) wake = t;
  };
  if (!system_done_) consider(start_ + kSystemWaitMs);
  if (!pending_.empty() && !system_good_) consider(start_ + kHoldMs);
  if (!lanes_on_ && !in_.restrained)
    consider(start_ + kHedgeMs);
  else if (lanes_on_ && !winner_ && some_lane_idle())
    consider(next_lane_at_);
  if (lanes_deadline_) consider(*lanes_deadline_);
  return WakeAt{wake};
}

void ResolveState::add_system_answer(const std::optional<std::vector<core::IpAddress>>& addresses) {
  if (system_done_) return;
  system_done_ = true;
  bool to_suspect = false;
  bool unusable = false;
  for (const auto& a : addresses.value_or(std::vector<core::IpAddress>{})) {
    const auto v = verdict(a);
    if (v == AddressVerdict::plausible || (v == AddressVerdict::doubtful && !in_.host_failed)) {
      accepted_.push_back(a);
      system_good_ = true;
    } else if (v == AddressVerdict::unexpected || v == AddressVerdict::doubtful) {
      suspect_.push_back(a);
      to_suspect = true;
    } else {
      unusable = true;
    }
  }
  if (!system_good_) {
    release_now_ = true;
    verdict_ = to_suspect ? LaneReason::unvouched : unusable ? LaneReason::poison : LaneReason::empty;
  }
}

LaneAnswerOutcome ResolveState::add_lane_answer(std::size_t lane, const std::optional<std::vector<core::IpAddress>>& addresses,
                                                std::int64_t now) {
  if (lane >= lanes_.size() || lanes_[lane] != LaneStatus::running || (lanes_deadline_ && now >= *lanes_deadline_))
    return LaneAnswerOutcome::ignored;
  lanes_[lane] = LaneStatus::done;
  bool accepted_any = false;
  for (const auto& a : addresses.value_or(std::vector<core::IpAddress>{})) {
    const auto v = verdict(a);
    if (acceptable(v)) {
      accepted_.push_back(a);
      accepted_any = true;
    } else if (v == AddressVerdict::unexpected) {
      suspect_.push_back(a);
    }
  }
  if (!accepted_any) {
    next_lane_at_ = now;
    return LaneAnswerOutcome::done;
  }
  if (winner_) return LaneAnswerOutcome::done;
  winner_ = lane;
  return LaneAnswerOutcome::winner;
}

void ResolveState::lane_failed(std::size_t lane, std::int64_t now) {
  if (lane < lanes_.size() && lanes_[lane] == LaneStatus::running) {
    lanes_[lane] = LaneStatus::idle;
    next_lane_at_ = now;
  }
}

void ResolveState::give_up_lanes() { std::fill(lanes_.begin(), lanes_.end(), LaneStatus::done); }

}  // namespace qorv::access::dns
