// The daemon's command line: six run modes chosen from at most one
// argument, and what each mode does.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::service {

inline constexpr std::string_view kProductVersion = "1.1.15";
inline constexpr std::string_view kUsageLine = "usage: qorv-service [--console | --boot-guard | --version | --help]";
inline constexpr std::string_view kInstallHint =
    "qorv-service: the quorvane package installs and enables this service; use `sudo systemctl enable --now qorv` "
    "or your package manager";

enum class RunMode : std::uint8_t { systemd, console, boot_guard, install_hint, version, help };

// "systemd", "console", "boot-guard" for the modes that run service code;
// empty for the others.
std::string_view run_mode_name(RunMode mode);
// True for the modes that set up logging.
bool run_mode_logs(RunMode mode);

// An argument the daemon does not take.
struct ArgumentError {
  enum class Kind : std::uint8_t {
    unrecognized,  // the one argument names no mode
    unexpected,    // an argument after the first
  };
  Kind kind = Kind::unrecognized;
  std::string argument;
  // "unrecognized argument '{argument}'", "unexpected argument '{argument}'".
  std::string text() const;
  bool operator==(const ArgumentError&) const = default;
};

// Arguments without the program name. Exact byte comparison; no prefixes,
// no attached values.
std::expected<RunMode, ArgumentError> parse_command_line(const std::vector<std::string>& args);

// Parses again and runs the mode; the process exit status.
int run_mode(const std::vector<std::string>& args);

// The whole process: parse, set up logging for the service modes, announce
// the start, run the mode.
int daemon_main(int argc, char** argv);

}  // namespace qorv::service
