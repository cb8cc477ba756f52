/*
 * Confirms the account owner by asking polkit's pkcheck about the connection's pinned process.
 * confirm_owner first refuses when there is no pinned process or its uid maps to a subject other
 * than the caller's. It then runs the tool with a timeout. Only exit code 0 counts as confirmed; a
 * failed run or any other status is logged and refused.
 */
#include "ipc/polkit_confirmer.hpp"

#include "qorv-core/tool_runner.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::ipc {

namespace {
constexpr const char* kPolkitConfirmerTarget = "qorv_service::reauth::linux";
}

// The --process value is pid,start-time,uid, so polkit judges that exact process and not a later
// one that reuses its pid.
std::vector<std::string> pkcheck_arguments(const PinnedProcess& p) {
  return {"--action-id",
          std::string(kManageAccountAction),
          "--process",
          std::to_string(p.pid) + "," + std::to_string(p.start_time) + "," + std::to_string(p.uid),
          "--allow-user-interaction"};
}

bool confirm_owner(const CallerIdentity& caller, std::chrono::nanoseconds timeout) {
  const auto& pinned = caller.pinned;
  if (!pinned) {
    QORV_INFO(kPolkitConfirmerTarget, "owner confirmation refused: the connection has no pinned process");
    return false;
  }
  if (subject_for_uid(pinned->uid) != caller.subject) {
    QORV_INFO(kPolkitConfirmerTarget, "owner confirmation refused: the pinned process is not the caller");
    return false;
  }
  auto args = pkcheck_arguments(*pinned);
  auto out = core::run_host_tool("pkcheck", std::span<const std::string>(args), std::nullopt, timeout);
  if (!out) {
    QORV_WARN(kPolkitConfirmerTarget, "owner confirmation could not ask polkit", {"error", out.error().text()});
    return false;
  }
  if (out->code == 0) {
    QORV_INFO(kPolkitConfirmerTarget, "owner confirmed by polkit");
    return true;
  }
  // The code is optional: a run that reported no exit status is logged as "none".
  if (out->code)
    QORV_INFO(kPolkitConfirmerTarget, "owner confirmation not granted by polkit", {"status", *out->code});
  else
    QORV_INFO(kPolkitConfirmerTarget, "owner confirmation not granted by polkit", {"status", "none"});
  return false;
}

}  // namespace qorv::service::ipc
