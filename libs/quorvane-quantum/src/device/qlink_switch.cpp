/*
 * Moves one chosen path through probing, confirming and validating before it may become current.
 * It returns Wait, Promote, Fail or Abort for the caller to act on. upkeep() runs on time and
 * receive() on incoming packets. Both read the timing held in the path table, while confirmed()
 * and enter_validating() advance the stage and set its deadline. While validating, traffic is
 * duplicated to the switching path if another path is current. QlinkRevert reports, within 10 s of
 * its recorded time, whether the previous draining path still answers while the current one has
 * gone slow.
 */
#include <algorithm>

#include "qlink_timing.hpp"
#include "quorvane-quantum/device/qlink_ladder.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;

void QlinkSwitch::confirmed(QlinkProbeParts k, LinkTime now) {
  // Without a valid session, a Resend is queued and the stage stays unchanged.
  QlinkPath& p = k.paths[state_->path];
  if (!k.session.valid()) {
    k.actions.push(QlinkActionKind::Resend, state_->path);
    return;
  }
  // With challenges disabled, confirming is skipped and validation starts at once.
  if (!k.challenges.enabled()) {
    enter_validating(k.paths, k.actions, now);
    return;
  }
  k.challenges.send(now, state_->path, p, ChallengeKind::Data, k.actions);
  state_->stage = Stage::Confirming;
  // The challenge deadline is the answer timeout but never under 1 s. A 200 ms round trip gives
  // 400 ms, which is raised to 1 s.
  state_->deadline = now + std::max<LinkTime>(answer_timeout(p), 1s);
}

void QlinkSwitch::enter_validating(QlinkPathTable& paths, QlinkActionQueue& actions, LinkTime now) {
  state_->stage = Stage::Validating;
  state_->deadline = now + kValidating;
  paths[state_->path].promoted_at = now;
  // Duplication is requested only when some path is current, and lasts until the validation
  // deadline.
  if (paths.current()) actions.push(QlinkActionKind::Duplicate, state_->path, 0, 0, 0, state_->deadline);
}

QlinkSwitch::Verdict QlinkSwitch::upkeep(QlinkProbeParts k, QlinkUdpPolicy& udp, LinkTime now,
                                         LinkWhen repair_started) {
  if (!state_) return Verdict::Wait;
  State& s = *state_;
  QlinkPath& p = k.paths[s.path];
  // Losing the session sends the switch back to probing with a single Resend, and later ticks just
  // wait.
  if (!k.session.valid()) {
    if (s.stage != Stage::Probing) {
      s.stage = Stage::Probing;
      k.actions.push(QlinkActionKind::Resend, s.path);
    }
    return Verdict::Wait;
  }
  switch (s.stage) {
    case Stage::Probing:
      // A confirmed road moves an Opening path to Candidate before its challenge is sent.
      if (p.road_confirmed && (p.state == QlinkPathState::Candidate || p.state == QlinkPathState::Opening)) {
        p.state = QlinkPathState::Candidate;
        confirmed(k, now);
      }
      return Verdict::Wait;
    case Stage::Confirming:
      if (now < s.deadline) return Verdict::Wait;
      // An unanswered UDP upgrade is aborted with a backoff of 1, 2, 4 or 8 rounds for exponents 0
      // to 3, capped at 8. A path already tried lets the UDP policy give its verdict first.
      if (s.upgrade && p.kind == RoadKind::Udp) {
        if (p.upgrade_tried) udp.verdict(now, k.actions);
        p.upgrade_tried = true;
        p.backoff = backoff_rounds(p.exponent);
        return Verdict::Abort;
      }
      // A candidate that never answered its challenge failed; a repair
      // then picks the next one.
      return Verdict::Fail;
    case Stage::Validating: {
      // Anything received since this switch began counts as answered.
      bool answered = after_or_at(p.timing.last_receive, s.started);
      // A path that answered but then left something unanswered past its timeout is memorised by
      // the UDP policy and aborted.
      if (answered && p.timing.awaiting_since && now >= *p.timing.awaiting_since + answer_timeout(p)) {
        udp.memorise(p);
        p.upgrade_tried = true;
        return Verdict::Abort;
      }
      if (now < s.deadline) return Verdict::Wait;
      // Upgrades must also have stayed watched for slow_timeout, while plain switches only need an
      // answer.
      bool kept = !s.upgrade || (s.watch && now - *s.watch >= slow_timeout(p));
      if (answered && kept) return Verdict::Promote;
      // During a repair, a path that sent in this round without an answer gets another 2 s round.
      // This repeats only while the repair is under 10 s old.
      if (after_or_at(p.timing.last_send, s.deadline - kValidating) && !s.upgrade && repair_started &&
          now - *repair_started < kRepairBudget) {
        enter_validating(k.paths, k.actions, now);
        return Verdict::Wait;
      }
      return Verdict::Abort;
    }
  }
  return Verdict::Wait;
}

QlinkSwitch::Verdict QlinkSwitch::receive(QlinkPathTable& paths, QlinkActionQueue& actions, LinkTime now,
                                          QlinkReceive kind, bool exhausted) {
  // Needs a switch in progress, since the state is used unchecked.
  State& s = *state_;
  const QlinkPath& p = paths[s.path];
  bool transport = kind == QlinkReceive::Data || kind == QlinkReceive::Transport;
  if (kind == QlinkReceive::ChallengeAnswer && s.stage == Stage::Confirming) {
    enter_validating(paths, actions, now);
  } else if (transport && after_or_at(p.timing.last_send, s.started)) {
    // With no current path, the first such reply promotes at once.
    if (!paths.current()) return Verdict::Promote;
    // Non-data transport replies are ignored once exhausted.
    if (kind == QlinkReceive::Data || !exhausted) {
      // The first reply starts the watch and enters validation if needed. A plain switch is
      // promoted by a reply that arrives slow_timeout or more after that.
      if (!s.watch) {
        if (s.stage != Stage::Validating) enter_validating(paths, actions, now);
        s.watch = now;
      } else if (now - *s.watch >= slow_timeout(p) && !s.upgrade) {
        return Verdict::Promote;
      }
    }
  }
  return Verdict::Wait;
}

std::optional<std::uint8_t> QlinkSwitch::duplicate(LinkTime now, std::uint8_t current) const {
  if (state_ && state_->stage == Stage::Validating && now < state_->deadline && state_->path != current)
    return state_->path;
  return std::nullopt;
}

bool QlinkRevert::expired(LinkTime now, const QlinkPathTable& paths) const {
  // Expires after 10 s, or as soon as the previous path is no longer Draining.
  return state_ && (now - state_->at > kRevertWindow || paths[state_->previous].state != QlinkPathState::Draining);
}

bool QlinkRevert::applies(LinkTime now, const QlinkPathTable& paths) const {
  auto current = paths.current();
  if (!state_ || !current || now - state_->at > kRevertWindow) return false;
  const QlinkPath& cur = paths[*current];
  const QlinkPath& prev = paths[state_->previous];
  // Applies only while the current path has waited longer than slow_timeout for an answer.
  if (!cur.timing.awaiting_since || now - *cur.timing.awaiting_since <= slow_timeout(cur)) return false;
  // The previous path must still be draining and not tried for upgrade. It must also have received
  // since the recorded time, or hold answer_copy.
  return prev.state == QlinkPathState::Draining && !prev.upgrade_tried &&
         (after_or_at(prev.timing.last_receive, state_->at) || prev.answer_copy);
}

LinkWhen QlinkRevert::deadline() const {
  if (state_) return state_->at + kRevertWindow;
  return std::nullopt;
}

}  // namespace qorv::quantum::device
