/*
 * Decides when the active exit has failed and which member takes over. Verdicts from exit_verdict,
 * presence reports and tick-driven rechecks all lead to decide, most via silence_check. decide
 * moves to the first eligible backup; with none, it clears the active exit and holds the failed
 * one in held_. failed_ marks exits that failed, with a flag for whether their presence has been
 * seen gone. exit_off_ marks exits that stopped offering exit; both records gate resume, which
 * reselects a held exit when it returns.
 */
#include "qorv-mesh-runtime/runtime/exit_failover.hpp"

#include <algorithm>

#include "qorv-core/clock.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {
constexpr const char* kTarget = "qorv::net::link";
using core::saturating_add;
}  // namespace

// Clears the per-selection timing and decision state but keeps failed_ and exit_off_ across
// selections.
void ExitFailover::reset() {
  verdict_ = Verdict::unconfirmed;
  recheck_at_.reset();
  silent_since_.reset();
  last_decided_.reset();
  held_.reset();
}

// A newly selected member loses its failure and exit-off records.
void ExitFailover::selected(const std::optional<MemberId>& id) {
  reset();
  if (!id) return;
  failed_.erase(*id);
  exit_off_.erase(*id);
}

// Candidates come in exit_order, skipping the current exit, this device, members without exit on,
// members joined less than kBackupMinMembershipSecs ago, members reported offline and past
// failures; decide takes the first.
std::vector<MemberId> ExitFailover::backups(const ExitHost& host, const MemberId& exit) const {
  std::vector<MemberId> out;
  const auto own = host.own_member();
  for (const auto& id : host.exit_order()) {
    if (id == exit || id == own) continue;
    const Member* m = host.member(id);
    if (m == nullptr || !m->exit_on) continue;
    if (host.server_seconds() - m->joined_at < kBackupMinMembershipSecs) continue;
    if (host.online(id) == false) continue;
    if (failed_.contains(id)) continue;
    out.push_back(id);
  }
  return out;
}

// A failing verdict with no active exit is ignored; otherwise decide runs, treating the exit as
// gone only when it is reported offline.
void ExitFailover::exit_verdict(ExitHost& host, bool ok, std::int64_t now) {
  (void)now;
  const auto active = host.active_exit();
  if (ok) {
    verdict_ = Verdict::working;
    if (active) failed_.erase(*active);
  } else if (active) {
    verdict_ = Verdict::failing;
  } else {
    return;
  }
  if (active) decide(host, host.online(*active) == false);
}

void ExitFailover::presence(ExitHost& host, const MemberId& member, bool healthy, std::int64_t now) {
  if (auto f = failed_.find(member); f != failed_.end()) {
    // An exit that failed while still present must first be seen unhealthy, which sets its flag,
    // before a healthy report lets it resume; one that failed with its presence gone resumes on
    // its next healthy report.
    if (healthy && f->second) {
      failed_.erase(f);
      resume(host, member);
    } else if (!healthy) {
      f->second = true;
    }
  }
  if (host.active_exit() == member) {
    if (healthy) {
      recheck_at_.reset();
      silent_since_.reset();
    } else {
      silence_check(host, now);
    }
  }
}

void ExitFailover::tick(ExitHost& host, std::int64_t now) {
  if (!recheck_at_ || now < *recheck_at_) return;
  recheck_at_.reset();
  const auto active = host.active_exit();
  if (active && host.online(*active) == false) silence_check(host, now);
}

// Without a prior working verdict the exit fails at once. After a working one, traffic decides: no
// receive, or none within kExitSilenceMs, drops to unconfirmed. Earlier than kExitRecheckMs after
// silence began, it schedules a recheck. A last receive no later than kExitQuietMarginMs after
// silence began drops to unconfirmed. Later traffic defers the recheck to kExitSilenceMs past that
// receive.
void ExitFailover::silence_check(ExitHost& host, std::int64_t now) {
  const auto active = host.active_exit();
  if (!active) return;
  recheck_at_.reset();
  if (!silent_since_) silent_since_ = now;
  const std::int64_t since = *silent_since_;
  if (verdict_ != Verdict::working) {
    decide(host, true);
    return;
  }
  const auto last = host.last_receive_ms(*active);
  if (!last) {
    verdict_ = Verdict::unconfirmed;
  } else if (now - *last >= kExitSilenceMs) {
    verdict_ = Verdict::unconfirmed;
  } else if (now < saturating_add(since, kExitRecheckMs)) {
    recheck_at_ = saturating_add(since, kExitRecheckMs);
  } else if (*last <= saturating_add(since, kExitQuietMarginMs)) {
    verdict_ = Verdict::unconfirmed;
  } else {
    recheck_at_ = saturating_add(*last, kExitSilenceMs);
  }
  // Always called with the exit as gone; a verdict still working makes decide return without
  // acting.
  decide(host, true);
}

void ExitFailover::decide(ExitHost& host, bool presence_gone) {
  const auto active = host.active_exit();
  if (!active) return;
  const MemberId exit = *active;
  const auto list = backups(host, exit);
  // A working exit clears last_decided_, so a later failure of the same exit is acted on again.
  if (verdict_ == Verdict::working) {
    last_decided_.reset();
    return;
  }
  if (verdict_ == Verdict::unconfirmed && !presence_gone) return;
  // One decision per failure: repeat calls for the same exit return until last_decided_ is
  // cleared.
  if (last_decided_ == exit) return;
  last_decided_ = exit;
  failed_[exit] = presence_gone;
  silent_since_.reset();
  recheck_at_.reset();
  if (!list.empty()) {
    host.set_active_exit(list.front());
    QORV_INFO(kTarget, "mesh: exit failed over reason=exit_gone");
    verdict_ = Verdict::unconfirmed;
    host.failed_over(exit, list.front());
  } else {
    host.set_active_exit(std::nullopt);
    held_ = exit;
    QORV_INFO(kTarget, presence_gone ? "mesh: exit held reason=no_backup presence_gone=true"
                                     : "mesh: exit held reason=no_backup presence_gone=false");
    host.blocked(exit);
  }
  host.view_changed();
}

void ExitFailover::resume(ExitHost& host, const MemberId& id) {
  // Only the held exit resumes, and only when no exit is active, no shared exit is in use and the
  // member still offers exit.
  if (held_ != id || host.active_exit() || host.shared_exit_in_use()) return;
  const Member* m = host.member(id);
  if (m == nullptr || !m->exit_on) return;
  QORV_INFO(kTarget, "mesh: exit resumed reason=exit_back");
  host.select_own_exit(id);
}

void ExitFailover::after_map(ExitHost& host, std::int64_t now) {
  (void)now;
  // After each map, a held exit that is neither failed nor exit-off resumes.
  if (held_ && !failed_.contains(*held_) && !exit_off_.contains(*held_)) resume(host, *held_);
  for (auto it = exit_off_.begin(); it != exit_off_.end();) {
    const Member* m = host.member(*it);
    // A member that turned exit back on leaves both records and may resume.
    if (m != nullptr && m->exit_on) {
      const MemberId id = *it;
      it = exit_off_.erase(it);
      failed_.erase(id);
      resume(host, id);
    } else {
      ++it;
    }
  }
  if (const auto active = host.active_exit()) {
    const Member* m = host.member(*active);
    // An active exit that left the map or stopped offering exit is failed as gone and then
    // recorded as exit-off, so a later map resumes it once it offers exit again.
    if (m == nullptr || !m->exit_on) {
      const MemberId gone = *active;
      verdict_ = Verdict::unconfirmed;
      recheck_at_.reset();
      decide(host, true);
      exit_off_.insert(gone);
    }
  }
}

}  // namespace qorv::mesh
