/*
 * Turns qorvctl's argument words into a CtlCommand and runs it against the service.
 * parse_command_line copies argv after the program name and hands it to parse_arguments. That
 * parser removes every "--json" wherever it stands, picks the command from the first remaining
 * word, hands connect and set to their own parsers, and rejects leftover words. run_command then
 * maps each CommandKind to a request through exchange, which sorts the reply into the expected
 * kind, a service Error or anything else. Set is a read-modify-write of the whole settings record,
 * and recovery verbs go to Runtime::recovery instead of the service.
 */
#include "command.hpp"

#include <vector>

#include <fmt/format.h>

namespace qorv::ctl {

// Printed unchanged by run_command for Help, in JSON mode as well; the commands and keys it lists
// are the words parse_arguments and parse_set accept.
const std::string_view USAGE =
    "qorvctl \xe2\x80\x94 the qorv desktop CLI and machine-recovery tool\n"
    "\n"
    "USAGE:\n"
    "    qorvctl [--json] <command> [args]\n"
    "\n"
    "COMMANDS (talk to the running service):\n"
    "    status                       connection state, exit city, uptime, verdict\n"
    "    connect [location] [--hops N]   N = 1 (single hop) or 2 (multihop); default automatic\n"
    "    disconnect\n"
    "    diag                          diagnostic report (state, verdict, exit city, uptime, the log's tail)\n"
    "    log dump                      the ring log\n"
    "    settings                      show the current tunnel settings\n"
    "    set <key> <value>             kill-switch|allow-lan|block-ipv6|port-rotation  on|off\n"
    "                                   auto-connect  never|untrusted-wifi|always\n"
    "\n"
    "COMMANDS (work with no service present \xe2\x80\x94 recovery verbs, require root):\n"
    "    firewall reset                delete the nftables kill-switch and boot-guard tables\n"
    "    dns reset                     restore the DNS snapshot (resolved / NetworkManager / static file)\n"
    "    adapter remove                remove a leftover qorvd0 interface\n"
    "    routes reset                  remove the policy routing rules and flush qorv's table\n"
    "\n"
    "    Run with sudo. If qorv.service is active, stop it first \xe2\x80\x94 a running service re-applies its\n"
    "    rules right after you reset them: sudo systemctl stop qorv\n"
    "\n"
    "FLAGS:\n"
    "    --json                        machine-readable output on stdout\n"
    "    -h, --help                    this text\n";

namespace {

using Args = std::span<const std::string>;
using ParseResult = std::expected<ParsedCommandLine, UsageError>;
using Usage = UsageError::Kind;

// Wraps a kind and message as the error side of a std::expected, so each parser can return it
// directly whatever its success type.
std::unexpected<UsageError> usage_error(Usage kind, std::string message) {
  return std::unexpected(UsageError{kind, std::move(message)});
}

// Reads the words after "connect"; all of them belong to it.
std::expected<void, UsageError> parse_connect(Args rest, CtlCommand& cmd) {
  // Words are taken in order: --hops also consumes the next word, any other word starting with
  // "--" is refused, and the first bare word becomes the location. For example "connect paris
  // --hops 2" gives location paris and hops always.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--hops") {
      // --hops as the last word has no value to read.
      if (i + 1 >= rest.size()) return usage_error(Usage::missing_value, "--hops needs a value");
      const std::string& v = rest[++i];
      // Only the exact strings 1 and 2 are accepted; a repeated --hops overwrites the earlier
      // choice.
      if (v == "1")
        cmd.hops = proto::HopChoice::single;
      else if (v == "2")
        cmd.hops = proto::HopChoice::always;
      else
        return usage_error(Usage::bad_value, fmt::format("--hops must be 1 or 2, got `{}`", v));
    } else if (a.starts_with("--")) {
      return usage_error(Usage::unknown_flag, fmt::format("unknown flag: {}", a));
    } else if (cmd.location) {
      return usage_error(Usage::unexpected_argument, fmt::format("unexpected argument: {}", a));
    } else {
      cmd.location = a;
    }
  }
  return {};
}

// args is the whole command line with "set" at index 0, so the key is args[1] and the value
// args[2]; words beyond those are left for the trailing check in parse_arguments.
std::expected<SettingChange, UsageError> parse_set(Args args) {
  if (args.size() < 2) return usage_error(Usage::missing_value, "`set` needs a key and a value");
  const std::string& key = args[1];
  if (args.size() < 3) return usage_error(Usage::missing_value, fmt::format("`set {}` needs a value", key));
  const std::string& value = args[2];
  SettingChange change;
  if (key == "kill-switch")
    change.key = SettingKey::KillSwitch;
  else if (key == "allow-lan")
    change.key = SettingKey::AllowLan;
  else if (key == "block-ipv6")
    change.key = SettingKey::BlockIpv6;
  else if (key == "port-rotation")
    change.key = SettingKey::PortRotation;
  else if (key == "auto-connect")
    change.key = SettingKey::AutoConnect;
  else
    return usage_error(Usage::unknown_setting, fmt::format("unknown `set` key: {}", key));

  // auto-connect takes one of three names and every other key is an on/off switch, so only one of
  // change.on or change.on_demand carries meaning for a given key.
  if (change.key == SettingKey::AutoConnect) {
    if (value == "never")
      change.on_demand = proto::OnDemand::never;
    else if (value == "untrusted-wifi")
      change.on_demand = proto::OnDemand::untrusted_wifi;
    else if (value == "always")
      change.on_demand = proto::OnDemand::always;
    else
      return usage_error(Usage::bad_value,
                         fmt::format("`set auto-connect` takes never|untrusted-wifi|always, got `{}`", value));
  } else {
    // The key is passed along so the message tells the user which setting rejected the value.
    auto on = parse_on_off(key, value);
    if (!on) return std::unexpected(on.error());
    change.on = *on;
  }
  return change;
}

// A word that needs exactly one known subcommand word after it.
struct Subcommand {
  // The first command-line word this entry matches.
  std::string_view word;
  std::string_view needs;  // the subcommand named when it is missing
  // The accepted second words and the command each one selects.
  std::initializer_list<std::pair<std::string_view, CommandKind>> known;
};

}  // namespace

// Matching is exact and case-sensitive, so "ON" or "1" is a bad_value usage error.
std::expected<bool, UsageError> parse_on_off(std::string_view key, std::string_view value) {
  if (value == "on") return true;
  if (value == "off") return false;
  return usage_error(Usage::bad_value, fmt::format("`set {}` takes `on` or `off`, got `{}`", key, value));
}

// --json is removed before anything else, so "qorvctl status --json" and "qorvctl --json status"
// parse alike and a "--json" between a command and its arguments is still taken as the flag.
std::expected<ParsedCommandLine, UsageError> parse_arguments(Args all) {
  ParsedCommandLine parsed;
  std::vector<std::string> args;
  for (const auto& a : all) {
    if (a == "--json")
      parsed.json = true;
    else
      args.push_back(a);
  }
  // No words at all leave the default command, Help.
  if (args.empty()) return parsed;

  CtlCommand& cmd = parsed.command;
  const std::string& word = args[0];
  // used counts the words the command consumes; any word beyond it is a trailing_arguments error.
  // For example "status now" has two words against used 1 and fails.
  std::size_t used = 1;
  // Two-word commands whose second word must come from a fixed list; firewall accepts two
  // different second words.
  static const Subcommand subcommands[] = {
      {"log", "dump", {{"dump", CommandKind::LogDump}}},
      {"firewall",
       "reset",
       {{"reset", CommandKind::FirewallReset}, {"release-boot-guard", CommandKind::FirewallReleaseBootGuard}}},
      {"dns", "reset", {{"reset", CommandKind::DnsReset}}},
      {"adapter", "remove", {{"remove", CommandKind::AdapterRemove}}},
      {"routes", "reset", {{"reset", CommandKind::RoutesReset}}},
  };

  if (word == "-h" || word == "--help" || word == "help") {
    cmd.kind = CommandKind::Help;
  } else if (word == "status") {
    cmd.kind = CommandKind::Status;
  } else if (word == "disconnect") {
    cmd.kind = CommandKind::Disconnect;
  } else if (word == "diag") {
    cmd.kind = CommandKind::Diag;
  } else if (word == "settings") {
    cmd.kind = CommandKind::Settings;
  } else if (word == "connect") {
    cmd.kind = CommandKind::Connect;
    // connect returns early because parse_connect consumes every remaining word, so there is
    // nothing left for the trailing check.
    auto r = parse_connect(Args(args).subspan(1), cmd);
    if (!r) return std::unexpected(r.error());
    return parsed;
  } else if (word == "set") {
    // parse_set is given the full list and reads "set" at index 0, the key at 1 and the value at
    // 2.
    auto change = parse_set(args);
    if (!change) return std::unexpected(change.error());
    cmd.kind = CommandKind::Set;
    cmd.change = *change;
    // The three words are "set", the key and the value.
    used = 3;
  } else {
    const Subcommand* sub = nullptr;
    // Looks the first word up in the table; a word in no entry is an unknown_command error.
    for (const auto& s : subcommands)
      if (word == s.word) sub = &s;
    if (!sub) return usage_error(Usage::unknown_command, fmt::format("unknown command: {}", word));
    // The message names only the entry's usual subcommand, not every word it accepts.
    if (args.size() < 2) return usage_error(Usage::missing_subcommand,
                                              fmt::format("`{}` needs a subcommand: `{}`", word, sub->needs));
    bool found = false;
    for (const auto& [name, kind] : sub->known) {
      if (args[1] == name) {
        cmd.kind = kind;
        found = true;
      }
    }
    if (!found) return usage_error(Usage::unknown_subcommand, fmt::format("unknown `{}` subcommand: {}", word, args[1]));
    used = 2;
  }
  if (args.size() > used) return usage_error(Usage::trailing_arguments,
                                               fmt::format("unexpected trailing arguments after `{}`", word));
  return parsed;
}

// Writes only the field the key names and leaves every other setting as it was read; the bool goes
// to the four switches and on_demand to auto-connect.
void apply_setting_change(proto::TunnelSettings& s, const SettingChange& change) {
  switch (change.key) {
    case SettingKey::KillSwitch: s.kill_switch = change.on; break;
    case SettingKey::AllowLan: s.allow_local_network = change.on; break;
    case SettingKey::BlockIpv6: s.block_ipv6 = change.on; break;
    case SettingKey::PortRotation: s.port_rotation = change.on; break;
    case SettingKey::AutoConnect: s.on_demand = change.on_demand; break;
  }
}

namespace {

// Sends one request and hands the expected reply to `on_reply`; every other
// outcome prints as a failure. Returns the exit code.
template <typename Expected, typename OnReply>
int exchange(Runtime& rt, Output& o, bool json, const proto::Request& request, OnReply&& on_reply) {
  // A transport failure ends with exit 3, and a service Error reply or any reply kind other than
  // Expected ends with exit 1. An Expected reply goes to on_reply, whose return value becomes the
  // exit code.
  auto result = rt.call(request);
  if (!result) return print_transport_error(o, json, result.error().message);
  // The Error reply's reason code becomes the printed failure message.
  if (const auto* e = std::get_if<proto::response::Error>(&result->as_variant()))
    return print_service_error(o, json, e->value);
  if (const auto* r = std::get_if<Expected>(&result->as_variant())) return on_reply(*r);
  return print_unexpected_reply(o, json, *result);
}

// For requests whose only good answer is Ok: prints the action words, or a JSON ok line, and exits
// 0.
int expect_ok(Runtime& rt, Output& o, bool json, const proto::Request& request, std::string_view action) {
  return exchange<proto::response::Ok>(rt, o, json, request, [&](const proto::response::Ok&) {
    print_ok(o, json, action);
    return 0;
  });
}

}  // namespace

// Help, recovery verbs and a connect without location send no request; Set sends two, every other
// command one.
int run_command(const CtlCommand& cmd, bool json, Runtime& rt, Output& o) {
  namespace rq = proto::request;
  namespace rs = proto::response;
  switch (cmd.kind) {
    case CommandKind::Help:
      o.out += USAGE;
      return 0;
    case CommandKind::Status:
      return exchange<rs::Status>(rt, o, json, rq::GetStatus{}, [&](const rs::Status& r) {
        print_status(o, json, r.value);
        return 0;
      });
    case CommandKind::Connect:
      // Checked here and not in the parser, so a bare "connect" parses but exits 2 before any
      // request is sent.
      if (!cmd.location) {
        o.err += "qorvctl: connect needs a location (see `qorvctl status` or the app's location list)\n";
        return 2;
      }
      return expect_ok(rt, o, json, rq::Connect{.location = *cmd.location, .hops = cmd.hops}, "connecting");
    case CommandKind::Disconnect:
      return expect_ok(rt, o, json, rq::Disconnect{}, "disconnecting");
    case CommandKind::Diag:
      return exchange<rs::Diagnostics>(rt, o, json, rq::GetDiagnostics{}, [&](const rs::Diagnostics& r) {
        print_diagnostics(o, json, r.value);
        return 0;
      });
    case CommandKind::LogDump:
      return exchange<rs::Log>(rt, o, json, rq::DumpLog{}, [&](const rs::Log& r) {
        print_log(o, json, r.value);
        return 0;
      });
    case CommandKind::Settings:
      return exchange<rs::Settings>(rt, o, json, rq::GetSettings{}, [&](const rs::Settings& r) {
        print_settings(o, json, r.value);
        return 0;
      });
    case CommandKind::Set:
      // Read, change one field, write back the whole record. The region is
      // refreshed from the locale on every change.
      return exchange<rs::Settings>(rt, o, json, rq::GetSettings{}, [&](const rs::Settings& r) {
        // The record read back is copied whole, so the write sends every field. Fields changed
        // elsewhere between the two calls are written back with the values read here.
        proto::TunnelSettings settings = r.value;
        apply_setting_change(settings, cmd.change);
        // region takes whatever region_from_locale finds in LC_ALL, LC_ADDRESS or LANG, which may
        // be nothing.
        settings.region = region_from_locale(rt.env);
        // The nested exchange's exit code becomes Set's exit code; a failed write prints its own
        // failure.
        return expect_ok(rt, o, json, rq::SetSettings{std::move(settings)}, "settings updated");
      });
    case CommandKind::FirewallReset:
    case CommandKind::FirewallReleaseBootGuard:
    case CommandKind::DnsReset:
    case CommandKind::AdapterRemove:
    case CommandKind::RoutesReset:
      // These verbs never contact the service; without a recovery hook they print the failure and
      // end with exit 1.
      if (rt.recovery) return rt.recovery(cmd.kind, json);
      if (json)
        o.err += json_line(core::Json{{"error", "recovery verbs are not available in this build"}});
      else
        o.err += "qorvctl: recovery verbs are not available in this build\n";
      return 1;
  }
  // Reached only for a kind value outside the enumerators.
  return 1;
}

// Copies each argument after argv[0] into a std::string so parse_arguments can work on a span of
// strings.
std::expected<ParsedCommandLine, UsageError> parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_arguments(args);
}

}  // namespace qorv::ctl
