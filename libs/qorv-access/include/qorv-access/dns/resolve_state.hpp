// The decisions of one host-name resolution that runs several sources at
// once (known and cached addresses, the system resolver, DNS-over-HTTPS
// lanes): which addresses may be dialled now, when the next lane starts,
// and when nothing more will come. No I/O and no thread: the resolve race
// polls it with the monotonic time in milliseconds and feeds it what
// arrives. Every address is judged by address_verdict first; no address is
// handed out twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-access/vetting.hpp"

namespace qorv::access::dns {

// Why lanes were turned on: the system answer's verdict (empty, poison,
// unvouched), the system was slow (hedge), done without a verdict
// (exhausted), or the remembered lane leads (memo).
enum class LaneReason : std::uint8_t { empty = 0, poison = 1, unvouched = 2, hedge = 3, exhausted = 4, memo = 5 };
enum class LaneStatus : std::uint8_t { idle = 0, running = 1, done = 2 };

struct HandOut {
  std::vector<core::IpAddress> addresses;
};
struct StartLane {
  std::size_t lane = 0;
};
struct WakeAt {
  std::optional<std::int64_t> at;  // none: nothing is timed
};
struct ResolveDone {};
using ResolveStep = std::variant<HandOut, StartLane, WakeAt, ResolveDone>;

enum class LaneAnswerOutcome : std::uint8_t {
  ignored,  // not a running lane, or after the lanes' deadline
  done,     // the lane is done; it gave nothing acceptable or another lane won first
  winner,   // the first lane with an acceptable address
};

struct ResolveInputs {
  std::string host;  // normalised
  std::vector<core::IpAddress> known;
  std::vector<core::IpAddress> cached;
  std::size_t lanes = 0;
  bool memo_first = false;   // the remembered lane of this network leads the list
  bool host_failed = false;  // the system's answers for this host failed on this network before
  bool restrained = false;   // one lane at a time and no hedge timer
};

// The addresses of one resolution on their way out: those that wait for
// the system's answer, those that may go, those held back as suspect, and
// those handed out already (never handed out twice).
class AddressQueue {
 public:
  std::vector<core::IpAddress>& pending() { return pending_; }
  const std::vector<core::IpAddress>& pending() const { return pending_; }
  std::vector<core::IpAddress>& accepted() { return accepted_; }
  const std::vector<core::IpAddress>& accepted() const { return accepted_; }
  std::vector<core::IpAddress>& suspect() { return suspect_; }
  // The pending addresses may go.
  void release();
  // The addresses of `from` not handed out yet, now handed out; `from` ends empty.
  HandOut take_new(std::vector<core::IpAddress>& from);
  bool handed() const { return handed_; }

 private:
  std::vector<core::IpAddress> pending_, accepted_, suspect_, handed_out_;
  bool handed_ = false;
};

// The DNS-over-HTTPS lanes of one resolution: which run, when the next may
// start, the window they have, and the first that gave an acceptable address.
class LaneSchedule {
 public:
  LaneSchedule(std::size_t lanes, bool restrained, std::int64_t now)
      : lanes_(lanes, LaneStatus::idle), restrained_(restrained), next_lane_at_(now) {}

  bool on() const { return on_; }
  void turn_on() { on_ = true; }
  StartLane start(std::size_t lane, std::int64_t now);
  // The next lane to start now, when one may.
  std::optional<StartLane> next(std::int64_t now);
  bool finished(std::int64_t now) const;
  bool some_idle() const;
  bool first_idle() const { return !lanes_.empty() && lanes_[0] == LaneStatus::idle; }
  bool past_deadline(std::int64_t now) const { return deadline_ && now >= *deadline_; }
  // The time the next lane may start, and the lanes' deadline, for a wake-up.
  std::int64_t next_lane_at() const { return next_lane_at_; }
  std::optional<std::int64_t> deadline() const { return deadline_; }
  // A running lane answered: done, or free again (`failed`) to start at once.
  bool end_running(std::size_t lane, std::int64_t now, bool failed);
  // A lane that gave nothing acceptable: the next may start at once.
  void hurry(std::int64_t now) { next_lane_at_ = now; }
  // The first lane with an acceptable answer; false when one won before.
  bool win(std::size_t lane);
  void give_up();
  std::optional<std::size_t> winner() const { return winner_; }
  LaneStatus status(std::size_t lane) const { return lanes_.at(lane); }

 private:
  std::vector<LaneStatus> lanes_;
  bool restrained_;
  std::int64_t next_lane_at_;
  std::optional<std::int64_t> deadline_;
  std::optional<std::size_t> winner_;
  bool on_ = false;
};

class ResolveState {
 public:
  static constexpr std::int64_t kHoldMs = 50;          // known and cached addresses wait for the system this long
  static constexpr std::int64_t kHedgeMs = 400;        // lanes start when the system is this slow
  static constexpr std::int64_t kLaneGapMs = 250;
  static constexpr std::int64_t kLanesWindowMs = 3000;
  static constexpr std::int64_t kSystemWaitMs = 2000;

  ResolveState(ResolveInputs inputs, std::int64_t now, const VettingData& data = VettingData::build());

  // One step; call again until it gives WakeAt or ResolveDone.
  ResolveStep poll(std::int64_t now);
  // The system's addresses, or none when it gave none or was given up.
  void add_system_answer(const std::optional<std::vector<core::IpAddress>>& addresses);
  // A lane's answer (none: it gave nothing).
  LaneAnswerOutcome add_lane_answer(std::size_t lane, const std::optional<std::vector<core::IpAddress>>& addresses,
                                    std::int64_t now);
  // A lane that could not run after all may start again at once.
  void lane_failed(std::size_t lane, std::int64_t now) { lanes_.end_running(lane, now, true); }
  // Every lane done: another resolution ran them and found nothing.
  void give_up_lanes() { lanes_.give_up(); }
  // Known or cached addresses may go at once (every attempt so far failed).
  void release_now() { release_now_ = true; }

  bool lanes_finished(std::int64_t now) const { return lanes_.finished(now); }
  // Whether everything this resolution will give has been given: the
  // system has answered, no known or cached address waits and no lane
  // runs. A state that handed addresses out never reports Done, so once
  // they have all failed this is what ends the race.
  bool spent(std::int64_t now) const;
  AddressVerdict verdict(const core::IpAddress& address) const;
  std::optional<LaneReason> reason() const { return reason_; }
  std::optional<std::size_t> winner() const { return lanes_.winner(); }
  bool lanes_on() const { return lanes_.on(); }
  LaneStatus lane_status(std::size_t lane) const { return lanes_.status(lane); }

 private:
  // Turns the lanes on for `reason` (the first reason given stays).
  void lanes_for(LaneReason reason);
  std::optional<std::int64_t> wake_at(std::int64_t now) const;

  ResolveInputs in_;
  const VettingData& data_;
  AddressQueue addresses_;
  LaneSchedule lanes_;
  std::int64_t start_;
  bool system_done_ = false;
  bool system_good_ = false;
  bool release_now_ = false;
  bool finished_ = false;
  std::optional<LaneReason> verdict_;  // of the system answer: empty, poison or unvouched
  std::optional<LaneReason> reason_;
};

}  // namespace qorv::access::dns
