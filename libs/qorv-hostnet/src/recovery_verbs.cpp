/*
 * Maps a command-line noun and action to a recovery verb, runs the matching host repair routine,
 * and prints its outcome as text or JSON with an exit code. run_recovery_verb is the entry point:
 * it warns when the qorv service unit is active, runs the routine against the default state
 * directory, and passes the result to print_recovery_result. The release-boot-guard verb does no
 * work here; it always yields a failure carrying kReleaseBootGuardText.
 */
#include "qorv-hostnet/recovery_verbs.hpp"

#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/tool_runner.hpp"

namespace qorv::hostnet {

// Matching is exact and case-sensitive; any pair not listed, such as "dns" with "remove", gives
// nullopt.
std::optional<RecoveryVerb> parse_recovery_verb(std::string_view noun, std::string_view action) {
  if (noun == "firewall" && action == "reset") return RecoveryVerb::FirewallReset;
  if (noun == "firewall" && action == "release-boot-guard") return RecoveryVerb::FirewallReleaseBootGuard;
  if (noun == "dns" && action == "reset") return RecoveryVerb::DnsReset;
  if (noun == "adapter" && action == "remove") return RecoveryVerb::AdapterRemove;
  if (noun == "routes" && action == "reset") return RecoveryVerb::RoutesReset;
  return std::nullopt;
}

RecoveryResult run_recovery_routine(RecoveryVerb verb, const std::string& state_dir) {
  // Checked before the root test, so this verb reports its fixed text even to an unprivileged
  // caller.
  if (verb == RecoveryVerb::FirewallReleaseBootGuard)
    return std::unexpected(RecoveryError::failed(std::string(kReleaseBootGuardText)));
  if (!running_as_root()) return std::unexpected(RecoveryError::not_elevated());
  // A verb runs on its own: nothing was applied by this run.
  AppliedTables applied;
  switch (verb) {
    case RecoveryVerb::FirewallReset: {
      auto r = reset_firewall_tables(applied, state_dir);
      // The firewall routine has its own error type; only its text is kept, wrapped as a generic
      // failure.
      if (!r) return std::unexpected(RecoveryError::failed(r.error().text()));
      return *r;
    }
    case RecoveryVerb::DnsReset:
      return recover_dns(state_dir);
    case RecoveryVerb::AdapterRemove:
      return remove_tunnel_adapter();
    case RecoveryVerb::RoutesReset:
      return recover_routes(applied);
    case RecoveryVerb::FirewallReleaseBootGuard:
      break;
  }
  // Reached only for FirewallReleaseBootGuard, which already returned above; it gives every path a
  // return value.
  return std::unexpected(RecoveryError::failed(std::string(kReleaseBootGuardText)));
}

int print_recovery_result(bool json, const RecoveryResult& result, std::FILE* out, std::FILE* err) {
  auto line = [](std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
  };
  if (result) {
    if (json) {
      core::Json j = core::Json::object();
      // "changed" is true exactly when the routine reported a detail string, and that string then
      // goes under "detail".
      j["changed"] = result->changed.has_value();
      if (result->changed) j["detail"] = *result->changed;
      line(out, j.dump());
    } else {
      line(out, result->changed ? *result->changed : std::string(kAlreadyCleanText));
    }
    return 0;
  }
  const std::string text = result.error().text();
  if (json) {
    core::Json j = core::Json::object();
    j["error"] = text;
    line(err, j.dump());
  } else {
    line(err, "qorvctl: " + text);
  }
  // Exit status is 0 on success, 4 when the caller lacks root, and 1 for any other failure.
  return result.error().kind == RecoveryError::Kind::NotElevated ? 4 : 1;
}

void warn_if_service_active(std::FILE* err) {
  // Through the tool runner's fixed directories, never the caller's PATH.
  auto r = core::run_host_tool("systemctl", {"is-active", "--quiet", "qorv"}, std::nullopt, core::kDefaultToolTimeout);
  // systemctl is-active --quiet exits 0 only for an active unit; if the tool cannot run, nothing
  // is printed.
  if (r && r->code == 0) {
    std::fwrite(kServiceActiveWarning.data(), 1, kServiceActiveWarning.size(), err);
    std::fputc('\n', err);
    std::fflush(err);
  }
}

int run_recovery_verb(RecoveryVerb verb, bool json, std::FILE* out, std::FILE* err) {
  if (verb != RecoveryVerb::FirewallReleaseBootGuard) warn_if_service_active(err);
  return print_recovery_result(json, run_recovery_routine(verb, std::string(core::kDefaultStateDir)), out, err);
}

}  // namespace qorv::hostnet
