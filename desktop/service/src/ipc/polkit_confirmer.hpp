// Owner confirmation through polkit: asks `pkcheck` whether the pinned
// calling process may act for "com.quorvane.desktop.manage-account",
// letting polkit ask the user to authenticate. Never sends a challenge.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ipc/handlers.hpp"

namespace qorv::service::ipc {

inline constexpr std::string_view kManageAccountAction = "com.quorvane.desktop.manage-account";
inline constexpr std::chrono::seconds kPolkitTimeout{75};

// The pkcheck arguments for a pinned process.
std::vector<std::string> pkcheck_arguments(const PinnedProcess& process);

// Asks polkit about the process the caller's connection was pinned to;
// refuses without asking when there is none or it is not the caller's.
bool confirm_owner(const CallerIdentity& caller, std::chrono::nanoseconds timeout = kPolkitTimeout);

class PolkitOwnerConfirmer final : public OwnerConfirmer {
 public:
  explicit PolkitOwnerConfirmer(std::chrono::nanoseconds timeout = kPolkitTimeout) : timeout_(timeout) {}
  bool confirm(const CallerIdentity& caller, const ChallengeFn&) override { return confirm_owner(caller, timeout_); }
  bool confirm_number_change(const CallerIdentity& caller, const ChallengeFn&) override {
    return confirm_owner(caller, timeout_);
  }

 private:
  std::chrono::nanoseconds timeout_;
};

}  // namespace qorv::service::ipc
