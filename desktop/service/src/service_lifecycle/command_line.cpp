#include "service_lifecycle/command_line.hpp"

#include <openssl/crypto.h>

#include <cstdio>

#include "qorv-hostnet/guard.hpp"
#include "quorvane-log/log.hpp"
#include "service_lifecycle/service_main.hpp"

namespace qorv::service {

namespace {
constexpr std::string_view kCommandLineTarget = "qorv_service::service_lifecycle";

void write_line(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::systemd:
      return "systemd";
    case RunMode::console:
      return "console";
    case RunMode::boot_guard:
      return "boot-guard";
    default:
      return {};
  }
}

bool run_mode_logs(RunMode mode) {
  return mode == RunMode::systemd || mode == RunMode::console || mode == RunMode::boot_guard;
}

std::string ArgumentError::text() const {
  const char* what = kind == Kind::unexpected ? "unexpected" : "unrecognized";
  return std::string(what) + " argument '" + argument + "'";
}

std::expected<RunMode, ArgumentError> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return RunMode::systemd;
  if (args.size() >= 2) return std::unexpected(ArgumentError{ArgumentError::Kind::unexpected, args[1]});
  const std::string& a = args[0];
  if (a == "--console") return RunMode::console;
  if (a == "--boot-guard") return RunMode::boot_guard;
  if (a == "--install" || a == "--uninstall") return RunMode::install_hint;
  if (a == "--version" || a == "-V") return RunMode::version;
  if (a == "--help" || a == "-h") return RunMode::help;
  return std::unexpected(ArgumentError{ArgumentError::Kind::unrecognized, a});
}

int run_mode(const std::vector<std::string>& args) {
  auto mode = parse_command_line(args);
  if (!mode) {
    write_line(stderr, "qorv-service: " + mode.error().text());
    write_line(stderr, kUsageLine);
    return 2;
  }
  switch (*mode) {
    case RunMode::systemd:
      return service_main(false);
    case RunMode::console:
      return service_main(true);
    case RunMode::boot_guard: {
      hostnet::AppliedTables applied;  // this run's own: it applies the guard and ends
      if (auto r = hostnet::apply_guard_table(applied); !r) {
        QORV_ERROR(kCommandLineTarget, "applying the boot guard failed", {"error", r.error().text()});
        return 1;
      }
      QORV_INFO(kCommandLineTarget, "boot guard applied");
      return 0;
    }
    case RunMode::install_hint:
      // The package manager installs and enables the unit; the daemon itself
      // changes nothing on the system.
      write_line(stdout, kInstallHint);
      return 0;
    case RunMode::version:
      write_line(stdout, std::string("qorv-service ") + std::string(kProductVersion));
      return 0;
    case RunMode::help:
      write_line(stdout, kUsageLine);
      return 0;
  }
  return 1;
}

int daemon_main(int argc, char** argv) {
  // OpenSSL would free its global locks from an exit handler of its own,
  // under threads the daemon does not wait for (the start-up probe, the
  // push channel, roads) that may still be inside it. Asked before any
  // other OpenSSL call, it stays as it is until the process is gone.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (auto mode = parse_command_line(args); mode && run_mode_logs(*mode)) {
    log::install_log_subscriber({.log_dir = log::log_dir_path(), .console = *mode == RunMode::console});
    log::install_panic_hook();
    QORV_INFO("qorv_service", "qorv-service starting", {"version", kProductVersion}, {"mode", run_mode_name(*mode)});
  }
  return run_mode(args);
}

}  // namespace qorv::service
