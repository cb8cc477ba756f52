/*
 * Runs the daemon from start to stop. service_main refuses a console run when the control socket
 * answers or the unit is active. It blocks SIGTERM, SIGINT and SIGUSR1 before the session starts,
 * so threads created later inherit the mask and only sigwait takes those signals. It then starts
 * the session, reports READY=1 and waits. The caught signal picks a StopMode. stop_service writes
 * the resume record that plan_stop chose and tears the session down under the Runner lock. It then
 * stops the remaining workers and retries a firewall reset if a plain stop left it armed.
 */
#include "service_lifecycle/service_main.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "access/access_stack.hpp"
#include "access/connectors.hpp"
#include "access/system_resolver.hpp"
#include "mesh/slot.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/log.hpp"
#include "service_lifecycle/sd_notify.hpp"
#include "session/account_wipe.hpp"
#include "session/timing.hpp"

namespace qorv::service {

namespace {
constexpr std::string_view kTarget = "qorv_service::service_lifecycle";
constexpr std::string_view kHandleTarget = "qorv_service::session::linux::handle";
// Bounds each systemctl run, so a hung systemctl cannot hold up the start or the stop.
constexpr auto kToolTimeout = std::chrono::seconds(5);

// Used only in log fields; any signal other than SIGINT and SIGUSR1 is named SIGTERM.
std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGUSR1:
      return "SIGUSR1";
    default:
      return "SIGTERM";
  }
}

// A successful connect means something already listens on the control socket path; a path longer
// than sun_path is cut to 107 bytes.
bool control_socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool service_unit_active() {
  auto r = core::run_host_tool("systemctl", {"is-active", "qorv.service"}, std::nullopt, kToolTimeout);
  // Active only when systemctl ran and exited with status 0; a failed run, a timeout or a missing
  // exit code counts as not active.
  return r && r->code && *r->code == 0;
}

void write_err(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}
}  // namespace

std::string_view stop_mode_name(StopMode mode) {
  switch (mode) {
    case StopMode::Stop:
      return "Stop";
    case StopMode::Restart:
      return "Restart";
    case StopMode::SystemShutdown:
      return "SystemShutdown";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// Only a SIGTERM consults the output: "stopping\n" trims to "stopping" and gives SystemShutdown,
// while "running" or no output gives Stop.
StopMode stop_mode_for(int signal, const std::optional<std::string>& system_running_output) {
  if (signal == SIGUSR1) return StopMode::Restart;
  if (signal == SIGINT) return StopMode::Stop;
  if (system_running_output && core::trim(*system_running_output) == "stopping") return StopMode::SystemShutdown;
  return StopMode::Stop;
}

std::optional<std::string> query_system_running() {
  auto r = core::run_host_tool("systemctl", {"is-system-running"}, std::nullopt, kToolTimeout);
  if (!r) return std::nullopt;
  return r->stdout;
}

StopPlan plan_stop(StopMode mode, bool armed, const session::Session& s) {
  StopPlan plan;
  // The target is the live session's requested location and hops, else the stored target; without
  // either there is none, and no record can be planned.
  if (s.live) plan.target = {s.live->requested_location, s.live->requested_hops};
  else if (s.target_location) plan.target = {*s.target_location, s.target_hops};
  // The user's requested location, and a hop override if set, replace the target's values, but
  // only when a target already exists.
  if (plan.target && s.requested_location) {
    plan.target->first = *s.requested_location;
    if (s.hop_override) plan.target->second = *s.hop_override;
  }
  const bool live = s.live.has_value();
  // A record is planned only for Restart or SystemShutdown while the firewall is armed or a
  // session is live. Restart gives a Restart record and SystemShutdown a Boot record.
  if (mode != StopMode::Stop && (armed || live) && plan.target)
    plan.record = mode == StopMode::Restart ? session::ResumeKind::Restart : session::ResumeKind::Boot;
  // A plain Stop never keeps the guard, so the firewall is expected to end unarmed.
  plan.guard_wanted = mode != StopMode::Stop && armed;
  return plan;
}

int stop_service(StopMode mode, int signal, const session::StartedSession& started, const StopPaths& paths) {
  sd_notify("STOPPING=1");
  QORV_INFO(kTarget, "stop requested", {"signal", signal_name(signal)}, {"mode", stop_mode_name(mode)});
  // These flags are set before taking the lock, so a connect that holds it can see the cancel and
  // let go.
  started.stop->store(true);
  // A connect that holds the Runner lock gives up its waits on the backend
  // and unwinds, so the stop gets the lock within a second.
  started.runner->host.stopping->store(true);
  started.runner->host.connect_cancel->store(true);
  {
    auto lock = session::lock_runner(*started.runner);
    // A connect waiting on the backend sees the cancel and unwinds first.
    started.runner->host.connect_wait->await_end();
    session::Session& s = started.runner->session;
    session::LinuxHost& host = started.runner->host;
    *host.stopping = true;
    // armed and live are read under the lock, after any connect has unwound, so the plan sees the
    // final state.
    const bool armed = session::read_firewall(host).armed;
    const bool live = s.live.has_value();
    StopPlan plan = plan_stop(mode, armed, s);
    QORV_INFO(kHandleTarget, "stopping", {"mode", stop_mode_name(mode)}, {"armed", armed}, {"live", live},
              {"record", plan.record ? session::resume_kind_name(*plan.record) : std::string_view("none")});
    if (plan.record) {
      const bool restart = *plan.record == session::ResumeKind::Restart;
      // A Restart record goes to paths.run_dir and a Boot record to the host's state directory,
      // each under its own file name.
      if (auto w = session::write_resume_record(restart ? paths.run_dir : host.state_dir,
                                                restart ? session::kRestartRecordName : session::kBootRecordName,
                                                plan.target->first, plan.target->second, armed);
          !w)
        QORV_ERROR(kHandleTarget, "writing the resume record failed", {"error", w.error().message()});
    }
    (void)session::stop_mesh_slot(host);  // a failed step is logged; the daemon stops either way
    // The teardown steps run in this order under one lock: disconnect, settle the firewall as
    // planned, apply a pending account wipe, save the last location, then stop the watcher and the
    // integrity worker.
    session::begin_disconnect(s, host, /*end_resting=*/false);
    session::settle_firewall_at_stop(host, plan.guard_wanted);
    session::apply_pending_account_wipe(s, host);
    session::write_last_location(s, host);
    session::stop_network_watcher(host);
    session::stop_integrity_worker(host);
  }
  // No thread outlives the stop: the control socket's connections, the
  // session's own threads, the mesh worker, then the lookups and probes
  // they left. Each sees its stop and ends its waits; one that waits for
  // the Runner lock gets it now and sees the stop there.
  started.control->stop();
  started.threads->stop();
  if (auto slot = started.runner->host.mesh_record.slot) slot->join_workers();
  if (started.runner->host.access) started.runner->host.access->stop();
  access::api_dns_probe().stop();
  access::lookup_threads().join_all();
  // Only a plain Stop checks, because Restart and SystemShutdown may keep the firewall armed on
  // purpose through guard_wanted.
  if (mode == StopMode::Stop && session::read_firewall(started.runner->host).armed) {
    QORV_ERROR(kTarget, "the teardown left the firewall armed; retrying with a firewall reset");
    session::LinuxHost& host = started.runner->host;
    if (auto r = session::reset_firewall(host)) {
      QORV_INFO(kTarget, "the retry removed our tables; the machine is not left blocking", {"outcome", r->debug()});
    } else {
      QORV_ERROR(kTarget,
                 "could not remove our nftables tables; this machine stays blocked until the service starts again or "
                 "an administrator runs `sudo qorvctl firewall reset`",
                 {"error", r.error().text()});
    }
  }
  QORV_INFO(kTarget, "stopped", {"mode", stop_mode_name(mode)});
  // 75 is EX_TEMPFAIL in sysexits.h and marks a restart.
  return mode == StopMode::Restart ? 75 : 0;
}

int service_main(bool console) {
  const std::string socket_path(session::kControlSocketPath);
  if (console) {
    // Both checks run, so a running service is caught whether or not its socket answers.
    const bool by_socket = control_socket_answers(socket_path);
    const bool by_unit = service_unit_active();
    if (by_socket || by_unit) {
      QORV_ERROR(kTarget, "refusing --console: qorv.service is already running");
      write_err("qorv-service: qorv.service is already running; stop it first (`systemctl stop qorv`)");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  // pthread_sigmask returns its error number rather than setting errno.
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    QORV_ERROR(kTarget, "blocking the stop signals failed", {"error", std::error_code(e, std::generic_category()).message()});
    return 1;
  }
  // The daemon's one way to its control plane, in its state directory.
  session::StartOptions options;
  options.state_dir = core::state_directory();
  options.access = std::make_shared<access::AccessHandle>(options.state_dir);
  auto started = session::start_session(options);
  if (!started) {
    QORV_ERROR(kTarget, "the session could not start", {"error", started.error().text()});
    if (console) write_err("qorv-service: the session could not start: " + started.error().text());
    return 1;
  }
  // READY=1 is sent only after the session has started; a failed start returns 1 without it.
  sd_notify("READY=1");
  QORV_INFO(kTarget, "ready");
  if (console) {
    std::printf("qorv-service: listening on %s; press Ctrl+C to stop\n", socket_path.c_str());
    std::fflush(stdout);
  }
  int sig = 0;
  if (int e = sigwait(&set, &sig); e != 0) {
    QORV_ERROR(kTarget, "waiting for a stop signal failed", {"error", std::error_code(e, std::generic_category()).message()});
    // A failed wait is handled as SIGTERM, so the daemon still stops.
    sig = SIGTERM;
  }
  // systemctl is queried only for SIGTERM, the one signal whose mode depends on it.
  StopMode mode = sig == SIGTERM ? stop_mode_for(sig, query_system_running()) : stop_mode_for(sig, std::nullopt);
  // The default StopPaths puts the restart record in session::kRunDir.
  return stop_service(mode, sig, *started);
}

}  // namespace qorv::service
