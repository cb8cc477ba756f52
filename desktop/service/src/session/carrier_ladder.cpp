/*
 * Carries out the carrier strategy's ladder steps on a Session. ladder_trigger times how long no
 * road has carried a connected session; after two minutes, run_ladder asks the strategy for steps
 * and applies each to the retry plan, required features, spent vouchers and carried ladder record.
 * ladder_after_no_candidate is the narrower path for a carrier-required retry that found no
 * location: it takes the first usable step and keeps the record's counters. The record carried in
 * session.carrier_choice is what the next try resumes with.
 */
#include "session/carrier_ladder.hpp"

#include <algorithm>

#include "qorv-client/tickets.hpp"
#include "qorv-strategy/ladder.hpp"
#include "quorvane-log/log.hpp"
#include "session/carrier_memory.hpp"
#include "session/smart_location.hpp"
#include "session/upkeep.hpp"
#include "vouchers/ring.hpp"

namespace qorv::service::session {

namespace {

constexpr std::string_view kChainTarget = "qorv_service::session::chain";

using namespace std::chrono_literals;
using strategy::LadderStep;
using strategy::LadderStepKind;

// Log text only: each kind prints under a fixed name, so a listed switch to "a" and "b" prints
// SwitchLocation(["a", "b"]), and a kind outside the switch prints "Stay".
std::string step_debug(const LadderStep& step) {
  switch (step.kind) {
    case LadderStepKind::first:
      return std::string("RetrySameLocationRequireCarrier { follow_alt: ") + (step.code ? "true" : "false") + " }";
    case LadderStepKind::alternative: return "RetrySameLocationViaTransit";
    case LadderStepKind::repeat: return "RetryHome";
    case LadderStepKind::repeat_listed: {
      std::string out = "SwitchLocation([";
      for (std::size_t i = 0; i < step.list.size(); ++i) out += (i ? ", \"" : "\"") + step.list[i] + "\"";
      return out + "])";
    }
    case LadderStepKind::give_up: return "Tell(" + std::to_string(step.code) + ")";
  }
  return "Stay";
}

// The live session's location and hops, else the kept target's.
std::optional<std::pair<std::string, HopChoice>> ladder_location(const Session& session) {
  if (session.live) return std::pair{session.live->requested_location, session.live->hops};
  if (session.target_location) return std::pair{*session.target_location, session.target_hops};
  return std::nullopt;
}

// Attempts 0 and 1 wait 2 s. The span is 2 shifted left by attempt−1 and capped at 30, so attempt
// 2 waits 1 to 4 s and attempt 3 waits 1 to 8 s. Later attempts use retry_delay of the previous
// attempt number.
std::int64_t home_delay(std::uint32_t attempt, core::Random& random) {
  if (attempt <= 1) return 2;
  if (attempt <= 3) {
    const std::uint64_t span = std::min<std::uint64_t>(2ull << (attempt - 1), 30);
    return 1 + static_cast<std::int64_t>(random.next_u64() % span);
  }
  return retry_delay(attempt - 1, random);
}

// Going home drops the carrier requirement and the spent-voucher list. It resets the counters of
// the carried record, else the live session's record, so the home try starts a new ladder with the
// same settings. With no retry location planned, it plans one due at now + 2 with the override,
// live or automatic hops. An existing plan keeps its attempt and gets a new due time from
// home_delay.
void retry_home(Session& session, std::int64_t now, core::Random& random) {
  std::optional<std::string> location;
  if (session.live) location = session.live->requested_location;
  else if (session.target_location) location = session.target_location;
  session.require.clear();
  session.spent_vouchers.clear();
  std::optional<CarrierLadderRecord> restarted;
  // std::exchange empties carried_ladder, so the restarted copy set at the end is the only one
  // left.
  if (session.carrier_choice.carried_ladder) restarted = std::exchange(session.carrier_choice.carried_ladder, std::nullopt);
  else if (session.live) restarted = session.live->ladder;
  if (restarted) restarted = restarted_ladder_record(*restarted);
  if (!session.retry.location) {
    if (location) {
      session.retry.plan(*location, core::saturating_add(now, 2), 1, 0, 1,
                         session.hop_override ? *session.hop_override
                         : session.live       ? session.live->hops
                                              : HopChoice::automatic);
    }
  } else {
    if (location) session.retry.location = location;
    session.retry.at = core::saturating_add(now, home_delay(session.retry.attempt, random));
    if (session.hop_override) session.retry.hops = *session.hop_override;
  }
  session.carrier_choice.carried_ladder = restarted;
}

// Only a live session can switch. An empty step list is filled by the strategy from the catalogue,
// preferring the live answer's alternative carrier, else its next one. With no catalogue or no
// candidate nothing is scheduled; otherwise only the first candidate is tried.
void switch_location(Session& session, LinuxHost& host, const LadderStep& step,
                     const strategy::CarrierDescriptor& memory, std::uint32_t today, std::int64_t now) {
  if (!session.live) return;
  std::vector<std::string> candidates = step.list;
  if (candidates.empty() && host.catalogue_in_use) {
    const auto& answer = session.live->answer;
    const std::string preferred = answer.carrier_alt.value_or(answer.carrier_next.value_or(""));
    candidates = strategy::strategy_pick_candidates(location_summaries(host.catalogue_in_use->locations),
                                                    session.live->location_id, preferred, memory.links, today);
  }
  if (candidates.empty()) return;
  schedule_retry(session, host, candidates.front(), session.hop_override.value_or(session.live->hops), now, 1);
}

}  // namespace

// With neither a live nor a target location there is no retry. The spent list gathers every
// target-bound voucher for that location that has not expired, plus the live voucher, so the retry
// shows none of them again.
void retry_requiring_carrier(Session& session, LinuxHost& host, bool follow_alt, std::int64_t now) {
  auto where = ladder_location(session);
  if (!where) return;
  if (!follow_alt) session.carrier_choice.follow_carrier.reset();
  else if (session.live && session.live->answer.carrier_alt) session.carrier_choice.follow_carrier = session.live->answer.carrier_alt;
  session.require = {"carrier-ready"};
  std::vector<std::uint64_t> spent;
  for (const auto& v : host.vouchers.ring.vouchers)
    if (v.binding == vouchers::Stamp::Target && v.target == where->first && client::ticket_expires_at(v) > now)
      spent.push_back(vouchers::voucher_id(v));
  // The check keeps the live voucher from being listed twice when the ring already held it.
  if (session.live && std::find(spent.begin(), spent.end(), session.live->voucher) == spent.end())
    spent.push_back(session.live->voucher);
  session.spent_vouchers = std::move(spent);
  schedule_retry(session, host, where->first, session.hop_override.value_or(where->second), now, 1);
}

// Counters keep their defaults. gate_two needs a remembered carrier that was not refused, and a
// refusal also sets no_first: remembered and refused gives gate_two false and no_first true.
CarrierLadderRecord fresh_ladder_record(const LadderGrounds& grounds, std::int64_t now_unix) {
  CarrierLadderRecord record;
  record.carrier_allowed = carrier_road_allowed(grounds.allowance, now_unix);
  record.smart = grounds.smart;
  strategy::CarrierLadder& s = record.steps;
  s.budget = kLadderBudget;
  s.gate_one = record.carrier_allowed;
  s.gate_two = grounds.carrier_remembered && !grounds.carrier_refused;
  s.no_first = grounds.carrier_refused;
  s.alt_ready = grounds.transit_open;
  return record;
}

// Only the settings fields are copied; every other field of the steps keeps its default.
CarrierLadderRecord restarted_ladder_record(const CarrierLadderRecord& from) {
  CarrierLadderRecord out;
  out.carrier_allowed = from.carrier_allowed;
  out.smart = from.smart;
  out.steps.budget = from.steps.budget;
  out.steps.gate_one = from.steps.gate_one;
  out.steps.gate_two = from.steps.gate_two;
  out.steps.repeat_mode = from.steps.repeat_mode;
  out.steps.alt_ready = from.steps.alt_ready;
  out.steps.no_first = from.steps.no_first;
  return out;
}

// The last reading is replaced on every call, paused or not, so a paused stretch is never added
// later. For example, counting starts at 0 s with 0, unpaused at 1 s adds 1 s, paused at 2 s adds
// nothing, and unpaused at 3 s adds 1 s, for a total of 2 s.
std::optional<std::chrono::nanoseconds> no_road_stopwatch(LiveSession& live, bool paused, bool counting,
                                                          core::MonoTime now) {
  const auto last = std::exchange(live.no_road_last, now);
  if (!counting) {
    live.no_road_total.reset();
  } else if (!live.no_road_total) {
    live.no_road_total = std::chrono::nanoseconds::zero();
  } else if (!paused && last) {
    *live.no_road_total += now - *last;
  }
  return live.no_road_total;
}

void run_ladder(Session& session, LinuxHost& host, CarrierLadderRecord record, LadderReason reason,
                std::int64_t now_unix, core::Random& random) {
  const auto memory = current_carrier_memory(host);
  const std::uint32_t today = day_number(now_unix);
  // The strategy chooses from this network's carrier memory, the day number and the reason, with
  // the no-candidate flag false, which ladder_after_no_candidate sets true.
  const auto steps = strategy::ladder_choose_step(memory.choice.kind, memory.choice.first, today,
                                                  static_cast<std::uint8_t>(reason), false, record.steps);
  const bool tell = strategy::ladder_has_kind9_step(record.steps.repeat_mode, steps);
  // Stored before the steps run, so retry_home can restart it and a give_up step can clear it.
  session.carrier_choice.carried_ladder = record;
  // Every returned step runs in order, and a later step can overwrite the retry an earlier one
  // set.
  for (const auto& step : steps) {
    QORV_INFO(kChainTarget, "ladder step", {"step", step_debug(step)});
    switch (step.kind) {
      case LadderStepKind::first: retry_requiring_carrier(session, host, step.code != 0, now_unix); break;
      case LadderStepKind::alternative:
        if (auto where = ladder_location(session))
          schedule_retry(session, host, where->first, HopChoice::always, now_unix, 1);
        break;
      case LadderStepKind::repeat: retry_home(session, now_unix, random); break;
      case LadderStepKind::repeat_listed: switch_location(session, host, step, memory, today, now_unix); break;
      case LadderStepKind::give_up:
        // The told state is recorded before apply_tell, and the carried record is then dropped so
        // no later try resumes this ladder.
        session.carrier_choice.told_step = LadderToldState{0, 4, tell, step.code};
        apply_tell(session, host, step.code);
        session.carrier_choice.carried_ladder.reset();
        break;
    }
  }
}

bool ladder_after_no_candidate(Session& session, LinuxHost& host, CarrierLadderRecord record,
                               const std::string& location, HopChoice hops, std::int64_t now_unix) {
  const auto memory = current_carrier_memory(host);
  const std::uint32_t today = day_number(now_unix);
  // Only the first step that is a listed switch with a candidate, an alternative, or a give_up is
  // taken. Other kinds, and a switch with no candidate, fall through to the next step.
  const auto steps = strategy::ladder_choose_step(memory.choice.kind, memory.choice.first, today,
                                                  static_cast<std::uint8_t>(LadderReason::ConnectFailed), true,
                                                  record.steps);
  // The next try goes on with the record as the strategy left it: starting
  // its counters again would send a ladder whose steps all failed round
  // the carrier and the transit road for good.
  auto retry_from_ladder = [&](const std::string& where, HopChoice with) {
    session.carrier_choice.carried_ladder = record;
    session.carrier_choice.told_step.reset();
    // Due at now_unix, so the next pass tries it at once.
    session.retry.location = where;
    session.retry.at = now_unix;
    session.retry.prior_flag = 0;
    session.retry.origin = 1;
    session.retry.hops = with;
  };
  for (const auto& step : steps) {
    switch (step.kind) {
      case LadderStepKind::repeat_listed: {
        std::vector<std::string> candidates = step.list;
        if (candidates.empty() && host.catalogue_in_use)
          candidates = strategy::strategy_pick_candidates(location_summaries(host.catalogue_in_use->locations), location,
                                                          session.carrier_choice.follow_carrier.value_or(""), memory.links, today);
        if (candidates.empty()) break;
        QORV_INFO(kChainTarget, "ladder step", {"step", step_debug(step)});
        retry_from_ladder(candidates.front(), session.hop_override.value_or(hops));
        return true;
      }
      case LadderStepKind::alternative:
        QORV_INFO(kChainTarget, "ladder step", {"step", step_debug(step)});
        retry_from_ladder(location, HopChoice::always);
        return true;
      case LadderStepKind::give_up:
        QORV_INFO(kChainTarget, "ladder step", {"step", step_debug(step)});
        // Unlike run_ladder, no told state is kept here, and the carried record is left as it was.
        session.carrier_choice.told_step.reset();
        apply_tell(session, host, step.code);
        return true;
      default: break;
    }
  }
  return false;
}

std::optional<RoadState> carrier_road_state(const LinuxHost& host) {
  if (!host.carrier) return std::nullopt;
  return host.carrier->status();
}

// Skipped outside the connected family, during Reasserting, while no roads run, and without a live
// session. The stopwatch counts only while no road carries and the underlay is up. When it stops
// counting and a road carries, the waiting mark and told step clear, so a later two-minute stretch
// can run the ladder again.
void ladder_trigger(Session& session, LinuxHost& host, std::optional<RoadState> road) {
  if (!phase_is_connected_family(session.phase.kind) || session.phase.kind == Phase::Reasserting) return;
  if (!road || !session.live) return;
  LiveSession& live = *session.live;
  const auto total =
      no_road_stopwatch(live, road->paused, road->no_road && host.underlay_up != 0, host.clock->monotonic());
  if (!total) {
    if (road->carrying && live.ladder_waiting) {
      live.ladder_waiting = false;
      session.carrier_choice.told_step.reset();
    }
    return;
  }
  // The ladder runs once per stretch: ladder_waiting stays set until the stopwatch stops counting
  // with a road carrying.
  if (live.ladder_waiting || *total < 120s) return;
  live.ladder_waiting = true;
  QORV_WARN(kChainTarget, "qlink: no road has carried this session for two minutes; the ladder decides");
  // The live record is passed by value and becomes the carried record inside run_ladder.
  run_ladder(session, host, live.ladder, LadderReason::NoRoad, host.clock->unix_seconds());
}

}  // namespace qorv::service::session
