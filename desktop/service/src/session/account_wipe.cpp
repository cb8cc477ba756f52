#include "session/account_wipe.hpp"

#include <mutex>

#include "access/access_stack.hpp"
#include "access/catalog_store.hpp"
#include "access/report_upload.hpp"
#include "accounts/accounts.hpp"
#include "session/host_network.hpp"
#include "vouchers/ring.hpp"

namespace qorv::service::session {

void apply_pending_account_wipe(Session&, LinuxHost& host) {
  if (!host.account_wipe_pending->exchange(false)) return;
  // Vouchers already shown to the backend may tie this device to the old
  // account; only those never presented are kept.
  vouchers::keep_unpresented_vouchers(host.vouchers.ring);
}

void try_apply_account_wipe_now(Runner& runner) {
  std::unique_lock lock(runner.mu, std::try_to_lock);
  // A connect waiting on the backend uses the vouchers: the timing thread's
  // pass wipes once it has ended.
  if (lock.owns_lock() && !runner.host.connect_wait->pending())
    apply_pending_account_wipe(runner.session, runner.host);
}

accounts::AccountEnv daemon_account_env(const RunnerHandle& runner) {
  const std::shared_ptr<access::AccessHandle>& access = runner->host.access;
  accounts::AccountEnv env;
  env.state_dir = access->state_dir();
  env.send = access::handle_cp_send(access);
  env.report_send = access::handle_report_send(access);
  // A stale or missing catalogue is fetched through the access ladder (and
  // the mirror); a failed fetch leaves the request to go on without it.
  env.ensure_catalog = [access](transport::Deadline) {
    (void)access::fetch_catalog(*access, core::Clock::system().unix_seconds(), false, access::access_deadline());
  };
  env.off_direct = [access] {
    auto stack = access->stack();
    return stack && (*stack)->access_off_direct();
  };
  env.session_active = [live = runner->host.session_live] { return live->load(std::memory_order_acquire); };
  env.wipe_pending = runner->host.account_wipe_pending;
  env.carrier_allowance = runner->host.carrier_allowance;
  env.try_apply_account_wipe = [weak = std::weak_ptr<Runner>(runner)] {
    if (auto held = weak.lock()) try_apply_account_wipe_now(*held);
  };
  return env;
}

}  // namespace qorv::service::session
