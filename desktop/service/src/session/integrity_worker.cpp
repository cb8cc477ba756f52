#include "session/integrity_worker.hpp"

#include <thread>
#include <utility>

#include "qorv-hostnet/adapter.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kIntegrityWorkerTarget = "qorv_service::session::linux::integrity";
constexpr auto kWait = std::chrono::milliseconds(250);
}  // namespace

IntegrityWorker::IntegrityWorker(IntegrityWorkerLinks links) : links_(std::move(links)) {}

hostnet::IntegrityExpectation IntegrityWorker::expectation() {
  std::lock_guard lock(links_.state->mu);
  const HostState& s = *links_.state;
  return {kill_switch_config(s.firewall.mode), s.route_plan, s.exit_serving, s.firewall.guard_applied,
          s.dns_applied ? s.dns_snapshot : std::nullopt};
}

void IntegrityWorker::refresh_underlay() {
  bool routed;
  {
    std::lock_guard lock(links_.state->mu);
    routed = links_.state->route_plan.has_value();
  }
  if (!routed) return;
  auto now = hostnet::lookup_underlay_indexes(hostnet::ipv6_present());
  std::lock_guard lock(links_.state->mu);
  HostState& s = *links_.state;
  if (!s.route_plan || s.underlay == now) return;
  s.underlay = now;
  links_.bypass->set_underlay(now);
  QORV_INFO(kIntegrityWorkerTarget, "the underlay moved; it is recorded");
}

std::optional<IntegrityOutcome> IntegrityWorker::check(hostnet::IntegrityKind kind) {
  using Kind = IntegrityOutcome::Kind;
  const auto expected = expectation();
  if (!hostnet::integrity_check_runs(kind, expected)) return std::nullopt;
  // A tunnel device that vanished takes its routes with it; the session
  // notices the loss and takes the rest down.
  auto tunnel_gone = [&] {
    if (!hostnet::integrity_check_needs_tunnel(kind, expected) || hostnet::read_tunnel_ifindex()) return false;
    if (!std::exchange(tunnel_gone_noted_, true))
      QORV_INFO(kIntegrityWorkerTarget, "the tunnel device is gone; nothing is put back into it", {"what", hostnet::integrity_what(kind)});
    return true;
  };
  if (tunnel_gone()) return std::nullopt;
  tunnel_gone_noted_ = false;
  auto found = hostnet::inspect_integrity(*links_.tables, kind, expected);
  if (!found)
    return IntegrityOutcome{found.error().counts_as_repair ? Kind::RepairFailed : Kind::CheckFailed,
                            found.error().text};
  if (*found == hostnet::TableState::InPlace) return IntegrityOutcome{};
  // The session's own changes hold the apply lock too: a repair never runs
  // in the middle of one, and one that began after the host was read wins.
  std::lock_guard applying(links_.state->apply_mu);
  if (expectation() != expected) return std::nullopt;
  if (auto r = hostnet::repair_integrity(*links_.tables, kind, expected, *found, links_.state_dir); !r) {
    // The device can go between the look and the repair (its routes go
    // first): that is the loss the session handles, not a failed repair.
    if (tunnel_gone()) return std::nullopt;
    return IntegrityOutcome{Kind::RepairFailed, r.error().text()};
  }
  return IntegrityOutcome{*found == hostnet::TableState::Changed ? Kind::PutBack : Kind::Rerendered, {}};
}

void IntegrityWorker::report(hostnet::IntegrityKind kind, const IntegrityOutcome& outcome) {
  using Kind = IntegrityOutcome::Kind;
  using Notice = hostnet::NoticeLimiter::Result::Kind;
  const auto what = hostnet::integrity_what(kind);
  bool& failing = failing_[static_cast<std::size_t>(kind)];
  const bool was_failing = failing;
  failing = outcome.kind == Kind::CheckFailed || outcome.kind == Kind::RepairFailed;
  auto notice = [&] {
    auto r = notices_.note_put_back(kind, links_.clock->monotonic());
    if (r.kind == Notice::Published && links_.notice) links_.notice(r.code);
    return r;
  };
  switch (outcome.kind) {
    case Kind::InPlace: break;
    case Kind::PutBack: {
      auto r = notice();
      if (r.kind == Notice::Published)
        QORV_WARN(kIntegrityWorkerTarget, "another program removed it; it is back", {"what", what}, {"held", r.held});
      else if (r.kind == Notice::HeldBack)
        QORV_INFO(kIntegrityWorkerTarget, "another program removed it again; it is back", {"what", what}, {"held", r.held});
      else
        QORV_INFO(kIntegrityWorkerTarget, "another program changed it; it is back", {"what", what});
      break;
    }
    case Kind::Rerendered: QORV_INFO(kIntegrityWorkerTarget, "the bridges changed; it is re-rendered", {"what", what}); break;
    case Kind::CheckFailed:
      if (!was_failing)
        QORV_WARN(kIntegrityWorkerTarget, "checking it failed; retrying every pass", {"what", what}, {"error", outcome.error});
      break;
    case Kind::RepairFailed: {
      auto r = notice();
      if (!was_failing)
        QORV_ERROR(kIntegrityWorkerTarget, "putting it back failed; retrying every pass", {"what", what}, {"error", outcome.error},
                   {"notice", r.kind == Notice::Published});
      break;
    }
  }
}

void IntegrityWorker::pass() {
  refresh_underlay();
  for (auto kind : hostnet::kIntegrityKinds)
    if (auto outcome = check(kind)) report(kind, *outcome);
}

void IntegrityWorker::run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    bool woken = false;
    if (links_.wake) {
      auto got = links_.wake->recv_for(kWait);
      woken = got.has_value();
      // The watch thread is gone: the 5 s schedule alone drives passes.
      if (!got && got.error() == core::RecvError::closed) links_.wake.reset();
    } else {
      std::this_thread::sleep_for(kWait);
    }
    if (stop.load()) break;
    auto now = links_.clock->monotonic();
    if (!woken && !hostnet::integrity_pass_due(last_pass_, now)) continue;
    last_pass_ = now;
    // Every pass reads the host afresh, so one cut short by an exception
    // is made good by the next.
    (void)qorv::log::run_pass("integrity pass", [this] { pass(); });
  }
}

}  // namespace qorv::service::session
