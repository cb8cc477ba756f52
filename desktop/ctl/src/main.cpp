/*
 * Entry point of qorvctl: parses argv, runs the chosen command, and prints what it produced. A
 * parse failure prints the message and the usage text to stderr and exits 2. Otherwise run_command
 * gets a Runtime whose recovery hook is run_recovery and an Output buffer to fill. Its out text is
 * then written to stdout and its err text to stderr, each flushed, and its code becomes the exit
 * status.
 */
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "command.hpp"
#include "qorv-hostnet/recovery_verbs.hpp"

namespace {

// The recovery verbs work on the host without the daemon; they print their
// own results and warnings.
int run_recovery(qorv::ctl::CommandKind kind, bool json) {
  using qorv::ctl::CommandKind;
  using qorv::hostnet::RecoveryVerb;
  // This initial value is never used: each listed kind assigns verb, and any other kind returns 1
  // from the default branch first.
  RecoveryVerb verb = RecoveryVerb::FirewallReset;
  switch (kind) {
    case CommandKind::FirewallReset: verb = RecoveryVerb::FirewallReset; break;
    case CommandKind::FirewallReleaseBootGuard: verb = RecoveryVerb::FirewallReleaseBootGuard; break;
    case CommandKind::DnsReset: verb = RecoveryVerb::DnsReset; break;
    case CommandKind::AdapterRemove: verb = RecoveryVerb::AdapterRemove; break;
    case CommandKind::RoutesReset: verb = RecoveryVerb::RoutesReset; break;
    default: return 1;
  }
  // The recovery verb writes straight to stdout and stderr, so both are flushed before its code is
  // returned.
  int code = qorv::hostnet::run_recovery_verb(verb, json, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

// fwrite with the explicit size writes the text as it is, embedded NUL bytes included, and adds no
// newline; callers supply their own.
void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = qorv::ctl::parse_command_line(argc, argv);
  if (!parsed) {
    print(stderr, fmt::format("qorvctl: {}\n\n{}", parsed.error().message, qorv::ctl::USAGE));
    return 2;
  }
  qorv::ctl::Runtime runtime;
  runtime.recovery = run_recovery;
  qorv::ctl::Output output;
  int code = qorv::ctl::run_command(parsed->command, parsed->json, runtime, output);
  print(stdout, output.out);
  print(stderr, output.err);
  return code;
}
