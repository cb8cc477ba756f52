/*
 * Maps client reason codes to and from dotted names and turns backend error bodies into reason
 * codes. kNames is indexed by the ClientReasonCode value, so its order must follow the enum; the
 * static_assert checks only the count. An error body needs a strictly read top-level "error"
 * string without escapes. An unreadable body gives CpUnreachable, an unlisted code gives
 * CpInternal, and a code listed in kMappedErrors maps to its "cp."-prefixed reason. Small parsers
 * for status words, country replies and device-exists bodies sit beside these.
 */
#include "qorv-client/reason.hpp"

#include <algorithm>

#include "json_doc.hpp"

namespace qorv::client {
namespace {

constexpr std::array<std::string_view, client_reason_count> kNames = {
    "net.working", "net.idle", "net.degraded", "net.blocked_at_handshake", "net.blocked_after_handshake",
    "net.mtu_blackhole", "net.exit_unreachable", "net.underlay_down", "net.interference", "net.liveness_failed",
    "cp.unreachable", "cp.dns_blocked", "cp.bad_request", "cp.unauthorized", "cp.https_required",
    "cp.ticket_invalid", "cp.ticket_expired", "cp.ticket_in_use", "cp.epoch_unknown", "cp.no_candidate",
    "cp.node_unavailable", "cp.multihop_unavailable", "cp.quota_exceeded", "cp.data_cap_reached",
    "cp.client_too_old", "cp.rate_limited", "cp.suspended", "cp.device_exists", "cp.device_unknown",
    "cp.already_linked", "cp.account_unknown", "cp.rail_disabled", "cp.internal", "cp.install_not_acked",
    "cp.catalog_unsigned", "cp.payload_too_large", "cp.already_received", "cp.access_blocked",
    "session.revoked", "session.quota_exceeded", "session.budget_low",
    "ne.no_voucher", "ne.no_tun_fd", "ne.settings_rejected", "ne.settings_timeout", "ne.quantum_start",
    "ne.permission_denied", "ne.config_stale", "ne.session_ends_soon", "ne.renew_gap",
    "cp.ask_disabled", "cp.ask_limit_reached", "cp.ask_policy_denied", "cp.ask_proof_insufficient",
    "cp.seat_limit", "cp.link_cooldown", "cp.merge_refused", "cp.seat_changes_limited",
    "ne.pq_unsupported", "ne.pq_failed", "ne.machine_key_locked",
    "cp.exit_offline", "cp.exit_limit", "cp.share_limit", "cp.share_refused", "cp.invite_invalid",
    "cp.member_pending", "session.share_ended", "ne.no_wired_or_wifi", "ne.host_unsupported",
    "cp.router_limited", "cp.cdn_allowance_exhausted",
};
static_assert(static_cast<std::size_t>(ClientReasonCode::CpCdnAllowanceExhausted) + 1 == client_reason_count);

// Backend error codes that have their own reason. Each entry needs a matching "cp." entry in
// kNames, because api_error_reason dereferences the lookup result.
constexpr std::array<std::string_view, 31> kMappedErrors = {
    "bad_request", "ticket_invalid", "ticket_expired", "epoch_unknown", "node_unavailable", "rate_limited",
    "unauthorized", "device_exists", "device_unknown", "account_unknown", "already_linked", "suspended",
    "quota_exceeded", "data_cap_reached", "client_too_old", "ticket_in_use", "no_candidate",
    "multihop_unavailable", "rail_disabled", "https_required", "payload_too_large", "already_received",
    "ask_disabled", "ask_limit_reached", "ask_policy_denied", "ask_proof_insufficient", "seat_limit",
    "link_cooldown", "merge_refused", "seat_changes_limited", "router_limited",
};

// The backend's error member, read as the whole body; none when unreadable.
std::optional<std::string> error_code_of(std::string_view body) {
  // Unknown top-level keys are dropped, and a repeated "error" key refuses the body.
  auto doc = detail::parse_document(body, {"error"});
  if (!doc) return std::nullopt;
  auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  // A value written with an escape is treated as unreadable, even when it decodes to a known code.
  if (detail::top_level_string_has_escape(body, "error")) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view client_reason_name(ClientReasonCode code) {
  auto i = static_cast<std::size_t>(code);
  // An out-of-range value reads as "cp.internal".
  return i < kNames.size() ? kNames[i] : std::string_view("cp.internal");
}

std::optional<ClientReasonCode> client_reason_from_name(std::string_view name) {
  auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  // The position in kNames is the enum value.
  return static_cast<ClientReasonCode>(it - kNames.begin());
}

const std::array<ClientReasonCode, client_reason_count>& all_client_reasons() {
  // Built once on first call; it lists every code in enum order.
  static const auto all = [] {
    std::array<ClientReasonCode, client_reason_count> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<ClientReasonCode>(i);
    return a;
  }();
  return all;
}

ClientReasonCode api_error_reason(std::string_view body) {
  auto code = error_code_of(body);
  if (!code) return ClientReasonCode::CpUnreachable;
  // Codes the backend may send but that are not listed, such as "internal" or "dns_blocked", fall
  // to CpInternal.
  if (std::find(kMappedErrors.begin(), kMappedErrors.end(), *code) == kMappedErrors.end())
    return ClientReasonCode::CpInternal;
  // Every mapped code is the name of its reason in the "cp." family.
  return *client_reason_from_name("cp." + *code);
}

bool is_api_error_body(std::uint16_t status, std::string_view body) {
  // Needs status 400 or above and a top-level "error" string. Unlike error_code_of, an escaped
  // value is still accepted here.
  if (status < 400) return false;
  auto doc = detail::parse_document(body, {"error"});
  if (!doc) return false;
  auto it = doc->find("error");
  return it != doc->end() && it->is_string();
}

bool parse_ok_exhausted(bool fallback, std::optional<std::string_view> status) {
  // An absent status or any other word keeps fallback.
  if (status == "ok") return true;
  if (status == "exhausted") return false;
  return fallback;
}

std::optional<std::string> parse_ok_cc_reply(std::string_view reply) {
  // Exactly "ok cc=" plus two uppercase ASCII letters. "ok cc=DE" gives "DE", while "ok cc=de" and
  // "ok cc=XX" give none.
  if (reply.size() != 8 || !reply.starts_with("ok cc=")) return std::nullopt;
  char a = reply[6], b = reply[7];
  if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return std::nullopt;
  if (a == 'X' && b == 'X') return std::nullopt;
  return std::string(reply.substr(6));
}

std::optional<DeviceExists> read_device_exists(std::string_view body) {
  auto doc = detail::parse_document(body, {"linked", "suspended", "account_id_last4"});
  if (!doc) return std::nullopt;
  auto r = core::FieldReader::of(*doc);
  if (!r) return std::nullopt;
  DeviceExists out;
  // "linked" and "suspended" keep the defaults of DeviceExists when absent; a present value of the
  // wrong type refuses the body.
  if (r->has("linked")) {
    auto v = r->boolean("linked");
    if (!v) return std::nullopt;
    out.linked = *v;
  }
  if (r->has("suspended")) {
    auto v = r->boolean("suspended");
    if (!v) return std::nullopt;
    out.suspended = *v;
  }
  auto last4 = r->opt_string("account_id_last4");
  // A failed account_id_last4 read refuses the whole body.
  if (!last4) return std::nullopt;
  out.account_id_last4 = std::move(*last4);
  return out;
}

}  // namespace qorv::client
