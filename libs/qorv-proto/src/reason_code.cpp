/*
 * Maps each reason code to a stable dotted text, used on the wire and in JSON, and to a debug
 * name, all from one constexpr table kept in number order. Two compile-time arrays come from the
 * table: the codes in order, and a 256-slot index from a code's number to its table row, which
 * gives constant-time lookup by code or number. A static_assert rejects the build if the order or
 * the row count is wrong. Lookup by text scans the table. JSON reading accepts a bare string or a
 * one-member object whose value is null, and lists every accepted text when the text is unknown.
 */
#include "qorv-proto/reason_code.hpp"

#include <array>
#include <string>

#include "record_io.hpp"

namespace qorv::proto {
namespace {

// One table row: `text` is what is written to and read from JSON, and `name` is the spelling used
// in debug output.
struct Entry {
  ReasonCode code;
  std::string_view text;
  std::string_view name;
};

// Number order. The text is the code's identity outside the process.
constexpr Entry kTable[] = {
    {ReasonCode::NetWorking, "net.working", "NetWorking"},
    {ReasonCode::NetIdle, "net.idle", "NetIdle"},
    {ReasonCode::NetDegraded, "net.degraded", "NetDegraded"},
    {ReasonCode::NetBlockedAtHandshake, "net.blocked_at_handshake", "NetBlockedAtHandshake"},
    {ReasonCode::NetBlockedAfterHandshake, "net.blocked_after_handshake", "NetBlockedAfterHandshake"},
    {ReasonCode::NetMtuBlackhole, "net.mtu_blackhole", "NetMtuBlackhole"},
    {ReasonCode::NetExitUnreachable, "net.exit_unreachable", "NetExitUnreachable"},
    {ReasonCode::NetUnderlayDown, "net.underlay_down", "NetUnderlayDown"},
    {ReasonCode::NetInterference, "net.interference", "NetInterference"},
    {ReasonCode::NetLivenessFailed, "net.liveness_failed", "NetLivenessFailed"},
    {ReasonCode::CpUnreachable, "cp.unreachable", "CpUnreachable"},
    {ReasonCode::CpDnsBlocked, "cp.dns_blocked", "CpDnsBlocked"},
    {ReasonCode::CpBadRequest, "cp.bad_request", "CpBadRequest"},
    {ReasonCode::CpUnauthorized, "cp.unauthorized", "CpUnauthorized"},
    {ReasonCode::CpHttpsRequired, "cp.https_required", "CpHttpsRequired"},
    {ReasonCode::CpTicketInvalid, "cp.ticket_invalid", "CpTicketInvalid"},
    {ReasonCode::CpTicketExpired, "cp.ticket_expired", "CpTicketExpired"},
    {ReasonCode::CpTicketInUse, "cp.ticket_in_use", "CpTicketInUse"},
    {ReasonCode::CpEpochUnknown, "cp.epoch_unknown", "CpEpochUnknown"},
    {ReasonCode::CpNoCandidate, "cp.no_candidate", "CpNoCandidate"},
    {ReasonCode::CpNodeUnavailable, "cp.node_unavailable", "CpNodeUnavailable"},
    {ReasonCode::CpMultihopUnavailable, "cp.multihop_unavailable", "CpMultihopUnavailable"},
    {ReasonCode::CpQuotaExceeded, "cp.quota_exceeded", "CpQuotaExceeded"},
    {ReasonCode::CpDataCapReached, "cp.data_cap_reached", "CpDataCapReached"},
    {ReasonCode::CpClientTooOld, "cp.client_too_old", "CpClientTooOld"},
    {ReasonCode::CpRateLimited, "cp.rate_limited", "CpRateLimited"},
    {ReasonCode::CpSuspended, "cp.suspended", "CpSuspended"},
    {ReasonCode::CpDeviceExists, "cp.device_exists", "CpDeviceExists"},
    {ReasonCode::CpDeviceUnknown, "cp.device_unknown", "CpDeviceUnknown"},
    {ReasonCode::CpAlreadyLinked, "cp.already_linked", "CpAlreadyLinked"},
    {ReasonCode::CpAccountUnknown, "cp.account_unknown", "CpAccountUnknown"},
    {ReasonCode::CpRailDisabled, "cp.rail_disabled", "CpRailDisabled"},
    {ReasonCode::CpInternal, "cp.internal", "CpInternal"},
    {ReasonCode::CpInstallNotAcked, "cp.install_not_acked", "CpInstallNotAcked"},
    {ReasonCode::CpCatalogUnsigned, "cp.catalog_unsigned", "CpCatalogUnsigned"},
    {ReasonCode::CpPayloadTooLarge, "cp.payload_too_large", "CpPayloadTooLarge"},
    {ReasonCode::CpAlreadyReceived, "cp.already_received", "CpAlreadyReceived"},
    {ReasonCode::CpAccessBlocked, "cp.access_blocked", "CpAccessBlocked"},
    {ReasonCode::SessionRevoked, "session.revoked", "SessionRevoked"},
    {ReasonCode::SessionQuotaExceeded, "session.quota_exceeded", "SessionQuotaExceeded"},
    {ReasonCode::SessionBudgetLow, "session.budget_low", "SessionBudgetLow"},
    {ReasonCode::NeNoVoucher, "ne.no_voucher", "NeNoVoucher"},
    {ReasonCode::NeNoTunFd, "ne.no_tun_fd", "NeNoTunFd"},
    {ReasonCode::NeSettingsRejected, "ne.settings_rejected", "NeSettingsRejected"},
    {ReasonCode::NeSettingsTimeout, "ne.settings_timeout", "NeSettingsTimeout"},
    {ReasonCode::NeQuantumStart, "ne.quantum_start", "NeQuantumStart"},
    {ReasonCode::NePermissionDenied, "ne.permission_denied", "NePermissionDenied"},
    {ReasonCode::NeConfigStale, "ne.config_stale", "NeConfigStale"},
    {ReasonCode::NeSessionEndsSoon, "ne.session_ends_soon", "NeSessionEndsSoon"},
    {ReasonCode::NeRenewGap, "ne.renew_gap", "NeRenewGap"},
    {ReasonCode::CpAskDisabled, "cp.ask_disabled", "CpAskDisabled"},
    {ReasonCode::CpAskLimitReached, "cp.ask_limit_reached", "CpAskLimitReached"},
    {ReasonCode::CpAskPolicyDenied, "cp.ask_policy_denied", "CpAskPolicyDenied"},
    {ReasonCode::CpAskProofInsufficient, "cp.ask_proof_insufficient", "CpAskProofInsufficient"},
    {ReasonCode::CpSeatLimit, "cp.seat_limit", "CpSeatLimit"},
    {ReasonCode::CpLinkCooldown, "cp.link_cooldown", "CpLinkCooldown"},
    {ReasonCode::CpMergeRefused, "cp.merge_refused", "CpMergeRefused"},
    {ReasonCode::CpSeatChangesLimited, "cp.seat_changes_limited", "CpSeatChangesLimited"},
    {ReasonCode::NePqUnsupported, "ne.pq_unsupported", "NePqUnsupported"},
    {ReasonCode::NePqFailed, "ne.pq_failed", "NePqFailed"},
    {ReasonCode::NeMachineKeyLocked, "ne.machine_key_locked", "NeMachineKeyLocked"},
    {ReasonCode::CpExitOffline, "cp.exit_offline", "CpExitOffline"},
    {ReasonCode::CpExitLimit, "cp.exit_limit", "CpExitLimit"},
    {ReasonCode::CpShareLimit, "cp.share_limit", "CpShareLimit"},
    {ReasonCode::CpShareRefused, "cp.share_refused", "CpShareRefused"},
    {ReasonCode::CpInviteInvalid, "cp.invite_invalid", "CpInviteInvalid"},
    {ReasonCode::CpMemberPending, "cp.member_pending", "CpMemberPending"},
    {ReasonCode::SessionShareEnded, "session.share_ended", "SessionShareEnded"},
    {ReasonCode::NeNoWiredOrWifi, "ne.no_wired_or_wifi", "NeNoWiredOrWifi"},
    {ReasonCode::NeHostUnsupported, "ne.host_unsupported", "NeHostUnsupported"},
    {ReasonCode::CpRouterLimited, "cp.router_limited", "CpRouterLimited"},
    {ReasonCode::CpCdnAllowanceExhausted, "cp.cdn_allowance_exhausted", "CpCdnAllowanceExhausted"},
    {ReasonCode::NeWfpInitFailed, "ne.wfp_init_failed", "NeWfpInitFailed"},
    {ReasonCode::NeAdapterCreateFailed, "ne.adapter_create_failed", "NeAdapterCreateFailed"},
    {ReasonCode::NeServiceUnavailable, "ne.service_unavailable", "NeServiceUnavailable"},
    {ReasonCode::NeReauthRequired, "ne.reauth_required", "NeReauthRequired"},
};

// Row count, which table_is_sound pins to 76, so positions run 0..75 and always fit in a byte
// below the 0xFF marker.
constexpr std::size_t kCount = std::size(kTable);

// Copies the codes in table order, so all_reason_codes yields them in ascending number order.
constexpr std::array<ReasonCode, kCount> make_codes() {
  std::array<ReasonCode, kCount> out{};
  for (std::size_t i = 0; i < kCount; ++i) out[i] = kTable[i].code;
  return out;
}
constexpr auto kCodes = make_codes();

// Number -> table position, 0xFF for unused numbers.
constexpr std::array<std::uint8_t, 256> make_positions() {
  // The index covers every value of a byte, so any number cast from a code or passed to
  // reason_code_from_index lands inside it.
  std::array<std::uint8_t, 256> out{};
  // 0xFF marks a number with no row; it cannot clash with a real position because there are only
  // 76 rows.
  for (auto& p : out) p = 0xFF;
  // Stores each row's position under its code's number; for example, the row at position 2
  // (NetDegraded) is stored in the slot for NetDegraded's number.
  for (std::size_t i = 0; i < kCount; ++i) out[static_cast<std::uint8_t>(kTable[i].code)] = static_cast<std::uint8_t>(i);
  return out;
}
constexpr auto kPositions = make_positions();

// Strictly ascending numbers rule out duplicates, which would otherwise let a later row silently
// overwrite an earlier row's slot in kPositions. The fixed count turns adding or removing a row
// without updating 76 into a compile error.
constexpr bool table_is_sound() {
  for (std::size_t i = 1; i < kCount; ++i)
    if (static_cast<std::uint8_t>(kTable[i - 1].code) >= static_cast<std::uint8_t>(kTable[i].code)) return false;
  return kCount == 76;
}
static_assert(table_is_sound(), "reason code table must be strictly ascending and complete");

// Returns nullptr for a code value that has no row, for example one cast from an unused number.
const Entry* entry_of(ReasonCode code) {
  auto pos = kPositions[static_cast<std::uint8_t>(code)];
  return pos == 0xFF ? nullptr : &kTable[pos];
}

// Every failure built here has the invalid_value kind; a wrong JSON type is reported with
// wrong_type instead.
core::JsonError read_error(std::string message) {
  return core::JsonError{core::JsonErrorKind::invalid_value, std::move(message)};
}

// Builds "`net.working`, `net.idle`, ..." in table order for the unknown-variant message.
std::string expected_list() {
  std::string out;
  for (const auto& e : kTable) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += e.text;
    out += '`';
  }
  return out;
}

}  // namespace

// The span refers to the constexpr array, which has static storage and outlives any caller.
std::span<const ReasonCode> all_reason_codes() { return kCodes; }

// An unknown code yields "invalid", which is not in the table, so reason_code_from_text will not
// read it back.
std::string_view reason_code_text(ReasonCode code) {
  const Entry* e = entry_of(code);
  return e ? e->text : std::string_view("invalid");
}

std::string_view reason_code_name(ReasonCode code) {
  const Entry* e = entry_of(code);
  return e ? e->name : std::string_view("Invalid");
}

// Linear scan over the rows with exact, case-sensitive comparison, so "Net.Idle" or the debug name
// "NetIdle" gives nullopt.
std::optional<ReasonCode> reason_code_from_text(std::string_view text) {
  for (const auto& e : kTable)
    if (e.text == text) return e.code;
  return std::nullopt;
}

// `index` is the code's number, not its table position; a number with no row gives nullopt.
std::optional<ReasonCode> reason_code_from_index(std::uint8_t index) {
  auto pos = kPositions[index];
  if (pos == 0xFF) return std::nullopt;
  return kTable[pos].code;
}

// Writes the bare string form; an unknown code is written as "invalid", which
// reason_code_from_value later rejects.
core::Json reason_code_to_json(ReasonCode code) { return core::Json(std::string(reason_code_text(code))); }

// Accepts "net.idle" or {"net.idle": null}; `beside` stays null for the string form, so only the
// object form has its value checked.
std::expected<ReasonCode, core::JsonError> reason_code_from_value(const core::Json& value) {
  std::string_view text;
  const core::Json* beside = nullptr;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // {} and {"a": null, "b": null} both fail here, with the member count in the message.
    if (value.size() != 1)
      return std::unexpected(read_error(fmt::format(
          "invalid reason code: expected an object with exactly one member, found {} members", value.size())));
    // The single member's key is the code text, and its value must be null, which is checked
    // below.
    auto it = value.begin();
    text = it.key();
    beside = &it.value();
  } else {
    // Numbers, arrays, booleans and null are a wrong_type error rather than invalid_value.
    return std::unexpected(core::JsonError{
        core::JsonErrorKind::wrong_type,
        fmt::format("invalid type: {}, expected a reason code string or an object with one member", detail::describe(value))});
  }
  // The text is checked before the value beside it, so {"bogus": 1} reports an unknown variant,
  // not a wrong type.
  auto code = reason_code_from_text(text);
  if (!code)
    return std::unexpected(read_error(fmt::format("unknown variant `{}`, expected one of {}", text, expected_list())));
  // {"net.idle": 5} fails with wrong_type; {"net.idle": null} reads as NetIdle.
  if (beside && !beside->is_null())
    return std::unexpected(core::JsonError{
        core::JsonErrorKind::wrong_type,
        fmt::format("invalid type: {}, expected unit variant `{}` (null)", detail::describe(*beside), text)});
  return *code;
}

}  // namespace qorv::proto
