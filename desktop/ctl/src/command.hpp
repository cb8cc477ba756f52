// qorvctl's command line: the argument grammar, the usage text, the usage
// errors, and run_command, which runs one command into an Output and gives
// the exit code. Printing the Output is the program's part.
//
// Exit codes: 0 success (and help); 1 the daemon answered Error or an
// unexpected kind of reply, or a recovery verb failed; 2 a usage error or
// "connect" without a location; 3 the daemon could not be reached or the
// exchange failed; 4 a recovery verb run without root.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format.hpp"
#include "ipc.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-proto/settings.hpp"

namespace qorv::ctl {

extern const std::string_view USAGE;

enum class CommandKind : std::uint8_t {
  Help,
  Status,
  Connect,
  Disconnect,
  Diag,
  LogDump,
  FirewallReset,
  FirewallReleaseBootGuard,
  DnsReset,
  AdapterRemove,
  RoutesReset,
  Settings,
  Set,
};

enum class SettingKey : std::uint8_t { KillSwitch, AllowLan, BlockIpv6, PortRotation, AutoConnect };

// The parsed key and value of "set".
struct SettingChange {
  SettingKey key = SettingKey::KillSwitch;
  bool on = false;                                  // the four on/off keys
  proto::OnDemand on_demand = proto::OnDemand::never;  // auto-connect

  bool operator==(const SettingChange&) const = default;
};

struct CtlCommand {
  CommandKind kind = CommandKind::Help;
  std::optional<std::string> location;               // connect
  proto::HopChoice hops = proto::HopChoice::automatic;  // connect
  SettingChange change;                              // set

  bool operator==(const CtlCommand&) const = default;
};

struct ParsedCommandLine {
  CtlCommand command;
  bool json = false;
};

// A command line qorvctl does not take: what is wrong with it, and the
// message the user reads (without the "qorvctl: " prefix).
struct UsageError {
  enum class Kind : std::uint8_t {
    unknown_command,
    missing_subcommand,
    unknown_subcommand,
    trailing_arguments,
    unknown_flag,
    unexpected_argument,
    unknown_setting,
    missing_value,
    bad_value,
  };
  Kind kind = Kind::unknown_command;
  std::string message;
  bool operator==(const UsageError&) const = default;
};

// "on" true, "off" false, else the usage error naming key and value.
std::expected<bool, UsageError> parse_on_off(std::string_view key, std::string_view value);

// The arguments after the program name: the command and the JSON flag, or
// the usage error.
std::expected<ParsedCommandLine, UsageError> parse_arguments(std::span<const std::string> args);

// Applies a "set" change to settings read from the daemon.
void apply_setting_change(proto::TunnelSettings& settings, const SettingChange& change);

// What run_command needs from outside; tests replace any of these.
struct Runtime {
  std::function<IpcResult(const proto::Request&)> call = ipc_call;
  // Runs a recovery verb with its own printing; returns its exit code.
  std::function<int(CommandKind verb, bool json)> recovery;
  EnvLookup env = process_env;
};

// Runs one command once; returns the exit code.
int run_command(const CtlCommand& command, bool json, Runtime& runtime, Output& output);

// parse_arguments over a program's argv (argv[0], the program name, is
// skipped).
std::expected<ParsedCommandLine, UsageError> parse_command_line(int argc, const char* const* argv);

}  // namespace qorv::ctl
