// Argument grammar: argv -> command, or the exact usage error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.hpp"

namespace qorv::ctl {
namespace {

// Builds an expected command field by field. Rows compare whole CtlCommand values with ==, so a
// row passes only if the parser leaves the fields its command does not use at these default
// values.
CtlCommand make_cmd(CommandKind k, std::optional<std::string> loc = std::nullopt,
                    proto::HopChoice hops = proto::HopChoice::automatic, SettingChange ch = {}) {
  CtlCommand c;
  c.kind = k;
  c.location = std::move(loc);
  c.hops = hops;
  c.change = ch;
  return c;
}

using proto::HopChoice;

// Takes the arguments without the program name: the first element is the command word itself.
std::expected<ParsedCommandLine, UsageError> parse(std::vector<std::string> args) { return parse_arguments(args); }

TEST(CommandLine, UsageTextIsExact) {
  // Pinning the exact length and line count makes any wording change in the usage text fail here.
  // release-boot-guard is accepted by the parser (see AcceptedCommands) but must not appear in the
  // text.
  EXPECT_EQ(USAGE.size(), 1416u);
  EXPECT_EQ(std::count(USAGE.begin(), USAGE.end(), '\n'), 27);
  EXPECT_TRUE(USAGE.starts_with("qorvctl \xe2\x80\x94 the qorv desktop CLI"));
  EXPECT_TRUE(USAGE.ends_with("this text\n"));
  EXPECT_EQ(USAGE.find("release-boot-guard"), std::string_view::npos);
  // diag promises what its report holds, and nothing per peer.
  EXPECT_NE(USAGE.find("    diag                          diagnostic report (state, verdict, exit city, uptime, the "
                       "log's tail)\n"),
            std::string_view::npos);
  EXPECT_EQ(USAGE.find("per peer"), std::string_view::npos);
}

TEST(CommandLine, AcceptedCommands) {
  struct Row {
    std::vector<std::string> args;
    CtlCommand command;
    bool json;
  };
  // Builders for the expected connect and set commands. set leaves location and hops at their
  // defaults and fills only the SettingChange: key, on/off flag and auto-connect mode.
  auto connect = [](std::optional<std::string> loc, HopChoice hops) {
    CtlCommand c = make_cmd(CommandKind::Connect);
    c.location = std::move(loc);
    c.hops = hops;
    return c;
  };
  auto set = [](SettingKey key, bool on, proto::OnDemand od = proto::OnDemand::never) {
    return make_cmd(CommandKind::Set, std::nullopt, proto::HopChoice::automatic, {key, on, od});
  };
  const CtlCommand help = make_cmd(CommandKind::Help);
  const CtlCommand status = make_cmd(CommandKind::Status);
  // Rules these rows pin: no argument, -h and --help all mean help. --json may stand anywhere and
  // any number of times. --hops may come before or after the location, and the last one wins; 2
  // maps to always and 1 to single. A single-dash word such as -x after connect is taken as the
  // location. For auto-connect the on/off flag stays false and the mode carries the value.
  const std::vector<Row> rows = {
      {{}, help, false},
      {{"--json"}, help, true},
      {{"-h"}, help, false},
      {{"--help"}, help, false},
      {{"help", "--json"}, help, true},
      {{"status"}, status, false},
      {{"status", "--json"}, status, true},
      {{"--json", "status"}, status, true},
      {{"status", "--json", "--json"}, status, true},
      {{"disconnect"}, make_cmd(CommandKind::Disconnect), false},
      {{"diag"}, make_cmd(CommandKind::Diag), false},
      {{"settings"}, make_cmd(CommandKind::Settings), false},
      {{"log", "--json", "dump"}, make_cmd(CommandKind::LogDump), true},
      {{"firewall", "reset"}, make_cmd(CommandKind::FirewallReset), false},
      {{"firewall", "release-boot-guard"}, make_cmd(CommandKind::FirewallReleaseBootGuard), false},
      {{"dns", "reset"}, make_cmd(CommandKind::DnsReset), false},
      {{"adapter", "remove"}, make_cmd(CommandKind::AdapterRemove), false},
      {{"routes", "reset"}, make_cmd(CommandKind::RoutesReset), false},
      {{"connect"}, connect(std::nullopt, HopChoice::automatic), false},
      {{"connect", "de"}, connect("de", HopChoice::automatic), false},
      {{"connect", "--hops", "2", "de"}, connect("de", HopChoice::always), false},
      {{"connect", "de", "--hops", "2"}, connect("de", HopChoice::always), false},
      {{"connect", "de", "--hops", "1"}, connect("de", HopChoice::single), false},
      {{"connect", "de", "--hops", "1", "--hops", "2"}, connect("de", HopChoice::always), false},
      {{"connect", "-x"}, connect("-x", HopChoice::automatic), false},
      {{"connect", "--json", "de"}, connect("de", HopChoice::automatic), true},
      {{"set", "kill-switch", "on"}, set(SettingKey::KillSwitch, true), false},
      {{"set", "allow-lan", "off"}, set(SettingKey::AllowLan, false), false},
      {{"set", "block-ipv6", "on"}, set(SettingKey::BlockIpv6, true), false},
      {{"set", "port-rotation", "off"}, set(SettingKey::PortRotation, false), false},
      {{"set", "auto-connect", "untrusted-wifi"},
       set(SettingKey::AutoConnect, false, proto::OnDemand::untrusted_wifi),
       false},
      {{"set", "auto-connect", "always"}, set(SettingKey::AutoConnect, false, proto::OnDemand::always), false},
  };
  // line only joins the arguments so that a failing row names itself in the assertion output.
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    auto r = parse(row.args);
    // ASSERT rather than EXPECT: on a parse error the loop stops before r->command is read from a
    // value that is not there.
    ASSERT_TRUE(r.has_value()) << line << ": " << r.error().message;
    EXPECT_EQ(r->command, row.command) << line;
    EXPECT_EQ(r->json, row.json) << line;
  }
}

TEST(CommandLine, UsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are compared exactly. Command words, set keys and on/off values are case-sensitive
  // (Status, Kill-Switch and ON are refused), and auto-connect takes only its three modes, not on.
  // Trailing words name the command's first word (log, set, routes). A leading --json does not
  // change which error is reported.
  const std::vector<Row> rows = {
      {{"Status"}, "unknown command: Status"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"status", "now"}, "unexpected trailing arguments after `status`"},
      {{"help", "me"}, "unexpected trailing arguments after `help`"},
      {{"-h", "x"}, "unexpected trailing arguments after `-h`"},
      {{"log", "dump", "x"}, "unexpected trailing arguments after `log`"},
      {{"set", "kill-switch", "on", "x"}, "unexpected trailing arguments after `set`"},
      {{"connect", "--hops"}, "--hops needs a value"},
      {{"connect", "de", "--hops"}, "--hops needs a value"},
      {{"connect", "--hops", "3"}, "--hops must be 1 or 2, got `3`"},
      {{"connect", "--hops", "three"}, "--hops must be 1 or 2, got `three`"},
      {{"connect", "--fast"}, "unknown flag: --fast"},
      {{"connect", "de", "fr"}, "unexpected argument: fr"},
      {{"set"}, "`set` needs a key and a value"},
      {{"set", "colour"}, "`set colour` needs a value"},
      {{"set", "colour", "red"}, "unknown `set` key: colour"},
      {{"set", "kill-switch", "yes"}, "`set kill-switch` takes `on` or `off`, got `yes`"},
      {{"set", "Kill-Switch", "on"}, "unknown `set` key: Kill-Switch"},
      {{"set", "allow-lan", "ON"}, "`set allow-lan` takes `on` or `off`, got `ON`"},
      {{"set", "auto-connect", "sometimes"}, "`set auto-connect` takes never|untrusted-wifi|always, got `sometimes`"},
      {{"set", "auto-connect", "on"}, "`set auto-connect` takes never|untrusted-wifi|always, got `on`"},
      {{"log"}, "`log` needs a subcommand: `dump`"},
      {{"log", "tail"}, "unknown `log` subcommand: tail"},
      {{"firewall"}, "`firewall` needs a subcommand: `reset`"},
      {{"firewall", "open"}, "unknown `firewall` subcommand: open"},
      {{"dns"}, "`dns` needs a subcommand: `reset`"},
      {{"dns", "flush"}, "unknown `dns` subcommand: flush"},
      {{"adapter"}, "`adapter` needs a subcommand: `remove`"},
      {{"adapter", "add"}, "unknown `adapter` subcommand: add"},
      {{"routes"}, "`routes` needs a subcommand: `reset`"},
      {{"routes", "show"}, "unknown `routes` subcommand: show"},
      {{"--json", "routes", "reset", "now"}, "unexpected trailing arguments after `routes`"},
  };
  for (const auto& row : rows) {
    auto r = parse(row.args);
    // ASSERT_FALSE stops at a row that parsed, since r.error() would then be invalid; the message
    // streamed is the expected one, which names the row.
    ASSERT_FALSE(r.has_value()) << row.message;
    EXPECT_EQ(r.error().message, row.message);
  }
}

}  // namespace
}  // namespace qorv::ctl
