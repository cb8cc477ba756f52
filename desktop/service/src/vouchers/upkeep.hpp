// Keeping the voucher ring stocked: the candidates the connect loop gets for
// a location, the decision to mint one first, and the issuance back-off
// that keeps refusals from turning into a stream of requests.
//
// The decisions run under the Runner lock. A mint blocks on the backend:
// the session runs the ones it starts itself with the lock let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "qorv-client/catalog.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-client/tickets.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/random.hpp"
#include "vouchers/issuance.hpp"
#include "vouchers/ring.hpp"

namespace qorv::service::vouchers {

// One issuance at `now` with the catalogue's epochs, within `deadline`;
// fills the allowance from a refusal.
using Mint = std::function<std::expected<Voucher, client::ClientReasonCode>(
    std::span<const client::Epoch> epochs, std::int64_t now, transport::Deadline deadline,
    client::Allowance& allowance)>;

// issue_voucher() through `issuer`.
Mint mint_with(Issuer issuer);

// What the supply reads from the host.
struct Supply {
  const core::Clock* clock = &core::Clock::system();
  core::Random* random = &core::Random::system();
  bool stopping = false;
  // The ticket-key epochs of the verified catalogue in use; null: no
  // catalogue in use.
  const std::vector<client::Epoch>* epochs = nullptr;
  bool bypass_active = false;  // the tunnel carries the session's traffic
  Mint mint;                   // null: issuance is not wired
  // The pause before the one retry of an unreachable backend; null sleeps.
  std::function<void(std::chrono::seconds)> pause;
  // Raised when the connect this supply serves is called off: no mint or
  // connect attempt starts, and a mint it ended counts as no failure.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // The deadline of a mint, taken when it starts: the connect's step
  // deadline for a connect; null: a step outside a connect.
  std::function<transport::Deadline()> deadline;
  bool cancelled() const { return cancel && cancel->load(); }
};

// A random second between 88200 and 1861 seconds before `base`.
std::int64_t refresh_time(std::int64_t base, std::uint64_t random);

// The ids of the vouchers usable at `location`, in order of use; mints one
// first when the ring runs low. Never fails: a failed issuance ends in the
// back-off and the list may be empty.
std::vector<std::uint64_t> vouchers_for_location(VoucherState& state, const Supply& supply,
                                                 std::string_view location);

// Takes an issuance's outcome: a minted voucher joins the ring (written to
// disk) and ends the back-off; a failure moves the retry time on.
std::expected<void, client::ClientReasonCode> apply_issuance_result(
    VoucherState& state, std::expected<Voucher, client::ClientReasonCode> outcome, std::int64_t now,
    const client::Allowance& allowance, core::Random& random);

// Ends a back-off that followed a failed name lookup of the backend, once
// the names resolve again: the retry that this news brings early must be
// able to mint. Other back-offs (an allowance, the backend's refusal) stay.
void end_dns_backoff(VoucherState& state);

// The session pass's voucher refresh: one mint unless no catalogue is in
// use, the service stops, or the back-off says not yet. A mint the supply's
// cancel called off leaves the back-off as it was.
void refresh_vouchers(VoucherState& state, const Supply& supply);

// Whether the mesh credential is due for a refresh: while the mesh status
// shows keys and `credential` ends within twelve hours, at most every 900 s
// (every 43200 s after a failed one). `last_refresh` is the time of the
// last one started; a due refresh is stamped there.
bool mesh_credential_due(const Supply& supply, const MeshCredentialState& credential, bool mesh_keys_shown,
                         std::int64_t& last_refresh);

}  // namespace qorv::service::vouchers
