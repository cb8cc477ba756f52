#include <cstdio>

#include "command.hpp"
#include "qorv-hostnet/recovery_verbs.hpp"

namespace {

// The recovery verbs work on the host without the daemon; they print their
// own results and warnings.
int run_recovery(qorv::ctl::CommandKind kind, bool json) {
  using qorv::ctl::CommandKind;
  using qorv::hostnet::RecoveryVerb;
  RecoveryVerb verb = RecoveryVerb::FirewallReset;
  switch (kind) {
    case CommandKind::FirewallReset: verb = RecoveryVerb::FirewallReset; break;
    case CommandKind::FirewallReleaseBootGuard: verb = RecoveryVerb::FirewallReleaseBootGuard; break;
    case CommandKind::DnsReset: verb = RecoveryVerb::DnsReset; break;
    case CommandKind::AdapterRemove: verb = RecoveryVerb::AdapterRemove; break;
    case CommandKind::RoutesReset: verb = RecoveryVerb::RoutesReset; break;
    default: return 1;
  }
  int code = qorv::hostnet::run_recovery_verb(verb, json, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  qorv::ctl::Runtime runtime;
  runtime.recovery = run_recovery;
  qorv::ctl::parse_command_line(argc, argv, std::move(runtime));
}
