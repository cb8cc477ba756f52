/*
 * Decides when to mint vouchers and records each issuance outcome in VoucherState.
 * vouchers_for_location and refresh_vouchers both mint through mint_once and pass the result to
 * apply_issuance_result. That function either appends the voucher and persists the ring, or moves
 * retry_at on with a back-off. end_dns_backoff clears that back-off early after a DNS failure;
 * refresh_time spreads top-ups randomly ahead of the earliest expiry, and mesh_credential_due
 * rate-limits credential refreshes.
 */
#include "vouchers/upkeep.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "quorvane-log/log.hpp"
#include "not_built.hpp"

namespace qorv::service::vouchers {

namespace {
constexpr std::string_view kUpkeepTarget = "qorv_service::vouchers::upkeep";

using client::ClientReasonCode;

constexpr std::int64_t kDay = 86400;

std::expected<Voucher, ClientReasonCode> mint_once(const Supply& supply, std::int64_t now,
                                                   client::Allowance& allowance) {
  // With no mint wired, the result is CpUnreachable, but callers skip the unreachable retry
  // because they also check supply.mint.
  if (!supply.mint) {
    note_not_built("voucher issuance");
    return std::unexpected(ClientReasonCode::CpUnreachable);
  }
  // With no deadline source, access_deadline() supplies the deadline.
  return supply.mint(*supply.epochs, now, supply.deadline ? supply.deadline() : access::access_deadline(), allowance);
}

void pause_unless_cancelled(const Supply& supply, std::chrono::milliseconds pause) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // The pause is slept in 100 ms slices so a cancel ends it within one slice; a 1 s pause takes at
  // most ten slices.
  for (auto left = pause; left > std::chrono::milliseconds::zero() && !supply.cancelled(); left -= kSlice)
    std::this_thread::sleep_for(std::min(left, kSlice));
}
}  // namespace

Mint mint_with(Issuer issuer) {
  return [issuer = std::move(issuer)](std::span<const client::Epoch> epochs, std::int64_t now,
                                      transport::Deadline deadline, client::Allowance& allowance) {
    return issue_voucher(issuer, epochs, now, deadline, allowance);
  };
}

std::int64_t refresh_time(std::int64_t base, std::uint64_t r) {
  // Minutes come from r % 1380 (0 to 82740 s) and seconds from (r / 1380) % 3600 (0 to 3599), so
  // the result lies from base - 88200 to base - 1861; for r = 1381 the offset is 60 + 1 = 61,
  // giving base - 88139.
  const auto minutes = static_cast<std::int64_t>(r % 1380) * 60;
  const auto seconds = static_cast<std::int64_t>((r / 1380) % 3600);
  return core::saturating_add(core::saturating_sub(base, 88200), minutes + seconds);
}

std::vector<std::uint64_t> vouchers_for_location(VoucherState& state, const Supply& supply,
                                                 std::string_view location) {
  const std::int64_t now = supply.clock->unix_seconds();
  auto& ring = state.ring.vouchers;
  client::tickets_drop_expired(ring, now);  // written with the next change

  if (!supply.stopping && supply.epochs) {
    const bool usable = !client::tickets_usable_for(ring, location, now).empty();
    // refresh_at is drawn once until the next mint; its base is the earliest expiry in the ring,
    // or now plus a day when the ring is empty.
    if (!state.refresh_at) {
      std::int64_t base = core::saturating_add(now, kDay);
      if (!ring.empty()) {
        base = std::numeric_limits<std::int64_t>::max();
        for (const Voucher& v : ring) base = std::min(base, client::ticket_expires_at(v));
      }
      state.refresh_at = refresh_time(base, supply.random->next_u64());
    }
    // With nothing usable at location, only the back-off gates a mint.
    bool issue = now >= state.retry_at;
    if (usable) {
      // The ring holds only unexpired vouchers now.
      const bool quiet = supply.bypass_active || !state.last_connect_attempt ||
                         core::saturating_sub(now, *state.last_connect_attempt) >= 60;
      // With a usable voucher, a top-up also needs fewer than two vouchers, the refresh time
      // reached, and either an active bypass, no connect attempt yet, or 60 s since the last one.
      issue = issue && ring.size() < 2 && now >= *state.refresh_at && quiet;
    }
    if (issue && !supply.cancelled()) {
      client::Allowance allowance;
      auto outcome = mint_once(supply, now, allowance);
      // There is one retry after a 1 s pause, only for an unreachable backend, and it reuses the
      // same now.
      if (!outcome && outcome.error() == ClientReasonCode::CpUnreachable && supply.mint && !supply.cancelled()) {
        if (supply.pause) supply.pause(std::chrono::seconds(1));
        else pause_unless_cancelled(supply, std::chrono::seconds(1));
        if (!supply.cancelled()) outcome = mint_once(supply, now, allowance);
      }
      // A mint the connect called off says nothing about the backend.
      if (outcome || !supply.cancelled())
        (void)apply_issuance_result(state, std::move(outcome), now, allowance, *supply.random);
    }
  }

  std::vector<std::uint64_t> ids;
  // The ids are listed after any mint, so a new voucher is included.
  for (const Voucher* v : client::tickets_usable_for(ring, location, now)) ids.push_back(voucher_id(*v));
  return ids;
}

std::expected<void, ClientReasonCode> apply_issuance_result(VoucherState& state,
                                                            std::expected<Voucher, ClientReasonCode> outcome,
                                                            std::int64_t now, const client::Allowance& allowance,
                                                            core::Random& random) {
  if (!outcome) {
    const ClientReasonCode code = outcome.error();
    std::int64_t wait = 0;
    // next_ticket_at is used only when it lies 1 s to one day ahead: now + 300 waits 300 s, while
    // a past time or now + 2 days falls back to ticket_retry_delay with attempts, a random value,
    // 10 and 3600.
    if (allowance.next_ticket_at) wait = core::saturating_sub(*allowance.next_ticket_at, now);
    if (!allowance.next_ticket_at || wait <= 0 || wait > kDay)
      wait = static_cast<std::int64_t>(client::ticket_retry_delay(state.attempts, random.next_u64(), 10, 3600));
    // attempts stops at the uint32 maximum instead of wrapping to zero.
    if (state.attempts < std::numeric_limits<std::uint32_t>::max()) ++state.attempts;
    state.retry_at = core::saturating_add(now, wait);
    QORV_WARN(kUpkeepTarget, "ticket issuance failed; backing off", {"code", client::client_reason_name(code)},
              {"wait", wait}, {"window", allowance.window ? std::string_view(*allowance.window) : "-"},
              {"remaining_bytes", allowance.remaining_bytes.value_or(-1)});
    state.last_failure = IssuanceFailure{code, allowance};
    return std::unexpected(code);
  }
  state.ring.vouchers.push_back(std::move(*outcome));
  // Clearing refresh_at makes the next vouchers_for_location draw a new time from the new ring.
  state.refresh_at.reset();
  state.attempts = 0;
  state.retry_at = 0;
  state.last_failure.reset();
  persist_voucher_ring(state.ring);
  return {};
}

void end_dns_backoff(VoucherState& state) {
  // Only an active back-off after a DNS-blocked failure is ended; last_failure and attempts stay
  // as they are.
  if (!state.last_failure || state.last_failure->code != ClientReasonCode::CpDnsBlocked || state.retry_at == 0) return;
  QORV_INFO(kUpkeepTarget, "ticket issuance back-off ended; the backend's names resolve again");
  state.retry_at = 0;
}

void refresh_vouchers(VoucherState& state, const Supply& supply) {
  if (!supply.epochs || supply.stopping) return;
  const std::int64_t now = supply.clock->unix_seconds();
  // Unlike vouchers_for_location, this ignores ring size and refresh_at, so only the back-off
  // limits it.
  if (now < state.retry_at) return;
  client::Allowance allowance;
  if (supply.cancelled()) return;
  auto outcome = mint_once(supply, now, allowance);
  // A failure under cancel is not recorded, so the back-off stays unchanged; a success is kept
  // even when cancelled.
  if (outcome || !supply.cancelled())
    (void)apply_issuance_result(state, std::move(outcome), now, allowance, *supply.random);
}

bool mesh_credential_due(const Supply& supply, const MeshCredentialState& credential, bool mesh_keys_shown,
                         std::int64_t& last_refresh) {
  if (!mesh_keys_shown) return false;
  const std::int64_t now = supply.clock->unix_seconds();
  // The refresh is due only when the credential ends within 43199 s of now.
  if (core::saturating_sub(credential.expiry.load(), now) > 43199) return false;
  const std::int64_t spacing = credential.refresh_failed.load() ? 43200 : 900;
  if (core::saturating_sub(now, last_refresh) < spacing) return false;
  // Stamping here makes the next call wait the full spacing even if this refresh fails.
  last_refresh = now;
  return true;
}

}  // namespace qorv::service::vouchers
