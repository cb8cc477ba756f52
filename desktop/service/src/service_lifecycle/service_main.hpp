// The service life cycle: refuse a console run beside a running service,
// block the stop signals before any thread exists, start the session,
// report readiness, wait for a stop signal and stop in a fixed order.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include "session/resume.hpp"
#include "session/session.hpp"
#include "session/start.hpp"

namespace qorv::service {

enum class StopMode : std::uint8_t { Stop, Restart, SystemShutdown };
std::string_view stop_mode_name(StopMode mode);

// SIGUSR1 restarts, SIGINT stops, SIGTERM is a machine shutdown when
// `systemctl is-system-running` printed exactly "stopping".
StopMode stop_mode_for(int signal, const std::optional<std::string>& system_running_output);
// Runs `systemctl is-system-running`; its output, or none.
std::optional<std::string> query_system_running();

// What the stop path writes and keeps.
struct StopPlan {
  std::optional<std::pair<std::string, session::HopChoice>> target;
  std::optional<session::ResumeKind> record;
  bool guard_wanted = false;
};
StopPlan plan_stop(StopMode mode, bool armed, const session::Session& session);

struct StopPaths {
  std::string run_dir = std::string(session::kRunDir);  // where the restart record goes
};

// Stopping, steps 1-16; the exit status (75 for a restart, else 0).
int stop_service(StopMode mode, int signal, const session::StartedSession& started, const StopPaths& paths = {});

// The whole life cycle of the systemd and console run modes.
int service_main(bool console);

}  // namespace qorv::service
