// A wait on the backend that a path holding the Runner lock runs without
// it (ConnectWait), called off by the disconnect and the stop path: for as
// long as it runs, a raised connect cancel ends the control-plane request
// on this thread within a fraction of a second.
#pragma once

#include <type_traits>
#include <utility>

#include "access/cp_request.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// With the Runner lock held: runs `wait` with the lock let go and the
// connect cancel in force; the lock is held again when it returns. The wait
// may touch only the voucher state and what it copied before.
template <typename F>
std::invoke_result_t<F&> wait_on_backend(const LinuxHost& host, F&& wait) {
  const access::AccessCancelScope cancel_scope(host.connect_cancel);
  return host.connect_wait->outside_lock(std::forward<F>(wait));
}

}  // namespace qorv::service::session
