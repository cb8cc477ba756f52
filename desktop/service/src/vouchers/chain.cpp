/*
 * Runs the connect chain for one location. candidates lists the ring's vouchers for the location
 * minus excluded ids, and attempt_with_voucher turns the chain request into one ConnectAsk for
 * connect_with_voucher. run_chain walks the candidates. A refusal whose client code retires the
 * voucher drops it from the ring, then another candidate is tried or the supply is asked once
 * more; any other refusal ends the chain. A second refusal always ends it, so no chain makes more
 * than two attempts.
 */
#include "vouchers/chain.hpp"

#include <algorithm>

#include "qorv-client/reason_map.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::vouchers {

namespace {
constexpr std::string_view kVoucherChainTarget = "qorv_service::vouchers::chain";
using client::ClientReasonCode;
using proto::ReasonCode;

bool contains(std::span<const std::uint64_t> ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Refusals tied to the voucher itself: another voucher may still work.
bool retires(ClientReasonCode code, bool answered) {
  switch (code) {
    case ClientReasonCode::CpTicketExpired:
    case ClientReasonCode::CpTicketInUse:
    case ClientReasonCode::CpEpochUnknown:
    case ClientReasonCode::CpClientTooOld: return true;
    // An invalid ticket retires the voucher only when the backend itself answered; an unanswered
    // one is passed up as the chain's refusal.
    case ClientReasonCode::CpTicketInvalid: return answered;
    default: return false;
  }
}

// Keeps the order vouchers_for_location gives and removes every id found in any of the three
// exclusion lists; run_chain fills the second and third lists only when it refreshes.
std::vector<std::uint64_t> candidates(VoucherState& state, const Supply& supply, const std::string& location,
                                      std::span<const std::uint64_t> excluded_a,
                                      std::span<const std::uint64_t> excluded_b = {},
                                      std::span<const std::uint64_t> excluded_c = {}) {
  auto ids = vouchers_for_location(state, supply, location);
  std::erase_if(ids, [&](std::uint64_t id) {
    return contains(excluded_a, id) || contains(excluded_b, id) || contains(excluded_c, id);
  });
  return ids;
}
}  // namespace

std::uint8_t hops_sent(proto::HopChoice hops) {
  switch (hops) {
    case proto::HopChoice::single:
    // Automatic sends the same hop count as single.
    case proto::HopChoice::automatic: return 1;
    case proto::HopChoice::always: return 2;
    case proto::HopChoice::three: return 3;
  }
  // Reached only for a value outside the four named choices, which then sends 1.
  return 1;
}

std::expected<ConnectGranted, ChainRefused> attempt_with_voucher(VoucherState& state, const Supply& supply,
                                                                 const ChainRoad& road, std::uint64_t id,
                                                                 const ChainRequest& request) {
  if (supply.stopping || supply.cancelled())
    return std::unexpected(ChainRefused{ReasonCode::NeServiceUnavailable, false});
  // A deadline callable set on the road wins; without one each attempt uses access_deadline().
  const transport::Deadline deadline = road.deadline ? road.deadline() : access::access_deadline();
  ConnectAsk ask;
  ask.location = request.location;
  ask.hops = hops_sent(request.hops);
  ask.ipv6 = request.ipv6;
  ask.transit_cc = request.transit_cc;
  ask.multihop = request.multihop;
  ask.port_rotation = request.port_rotation;
  ask.carrier_race = request.carrier_race;
  ask.carrier_ws = request.carrier_ws;
  ask.forward = request.forward;
  ask.require = request.require;
  ask.manual_route = request.manual_route;
  auto r = connect_with_voucher(state, supply.clock->unix_seconds(), id, ask, road.send, road.key.get(), deadline);
  if (!r) {
    QORV_DEBUG(kVoucherChainTarget, "connect refused", {"code", client::client_reason_name(r.error().code)},
               {"answered", r.error().answered}, {"called_off", supply.cancelled()});
    // A cancellation seen after the refusal outranks the backend's code, so the caller gets the
    // same unanswered NeServiceUnavailable as when cancelled before sending.
    if (supply.cancelled()) return std::unexpected(ChainRefused{ReasonCode::NeServiceUnavailable, false});
    // The client code is mapped back to a proto reason, and answered is kept as the attempt
    // reported it.
    return std::unexpected(ChainRefused{access::reason_from_api_code(r.error().code), r.error().answered});
  }
  return std::move(*r);
}

std::expected<ChainGranted, ChainRefused> run_chain(VoucherState& state, const Supply& supply, const ChainRoad& road,
                                                    const ChainRequest& request,
                                                    std::span<const std::uint64_t> spent) {
  auto list = candidates(state, supply, request.location, spent);
  // With no candidate nothing is sent: stopping wins, then the ring's last recorded failure, else
  // NeNoVoucher; none of these counts as answered.
  if (list.empty()) {
    if (supply.stopping) return std::unexpected(ChainRefused{ReasonCode::NeServiceUnavailable, false});
    if (state.last_failure)
      return std::unexpected(ChainRefused{access::reason_from_api_code(state.last_failure->code), false});
    return std::unexpected(ChainRefused{ReasonCode::NeNoVoucher, false});
  }
  std::vector<std::uint64_t> tried, retired;
  bool refreshed = false;
  std::uint64_t id = list.front();
  list.erase(list.begin());
  while (true) {
    auto r = attempt_with_voucher(state, supply, road, id, request);
    if (r) return ChainGranted{std::move(r->answer), r->sk_priv, r->sk_pub, id, std::move(r->better)};
    const ChainRefused refused = r.error();
    tried.push_back(id);
    auto code = client::client_reason_of(refused.code);
    // A refusal with no client code, or one not tied to the voucher, ends the chain at once with
    // that refusal.
    if (!code || !retires(*code, refused.answered)) return std::unexpected(refused);
    retired.push_back(id);
    forget_voucher(state.ring, id);  // the ring on disk no longer offers it

    // Only the first refusal can lead to another attempt. Example: candidates {5, 9}; 5 is refused
    // with CpTicketExpired, retired and forgotten, and 9 is tried; if 9 is refused too, tried
    // holds two ids and the chain returns 9's refusal.
    if (tried.size() == 1) {
      auto next = std::find_if(list.begin(), list.end(),
                               [&](std::uint64_t c) { return !contains(tried, c) && !contains(retired, c); });
      if (next != list.end()) {
        id = *next;
        list.erase(next);
        continue;
      }
      // Once per chain, and only after a refusal that a fresh voucher may
      // answer: ask the supply again, which may mint.
      if (!refreshed &&
          (*code == ClientReasonCode::CpClientTooOld || *code == ClientReasonCode::CpTicketInUse)) {
        refreshed = true;
        // The refreshed list excludes spent, tried and retired ids, so the refused voucher is not
        // offered again.
        list = candidates(state, supply, request.location, spent, tried, retired);
        if (!list.empty()) {
          id = list.front();
          list.erase(list.begin());
          continue;
        }
      }
    }
    return std::unexpected(refused);
  }
}

}  // namespace qorv::service::vouchers
