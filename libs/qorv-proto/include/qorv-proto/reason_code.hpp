// Reason codes: the one vocabulary in which the daemon states an outcome, a
// health verdict or an error. A code is a one-byte value with a fixed number;
// outside the process it only ever travels as its dotted text
// ("cp.unreachable"). Other enumerations of the same texts (the backend
// client's own codes) convert to and from this one by text, never by number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "qorv-core/json.hpp"

namespace qorv::proto {

enum class ReasonCode : std::uint8_t {
  NetWorking = 0,
  NetIdle = 1,
  NetDegraded = 2,
  NetBlockedAtHandshake = 3,
  NetBlockedAfterHandshake = 4,
  NetMtuBlackhole = 5,
  NetExitUnreachable = 6,
  NetUnderlayDown = 7,
  NetInterference = 8,
  NetLivenessFailed = 9,
  CpUnreachable = 10,
  CpDnsBlocked = 11,
  CpBadRequest = 12,
  CpUnauthorized = 13,
  CpHttpsRequired = 14,
  CpTicketInvalid = 15,
  CpTicketExpired = 16,
  CpTicketInUse = 17,
  CpEpochUnknown = 18,
  CpNoCandidate = 21,
  CpNodeUnavailable = 22,
  CpMultihopUnavailable = 23,
  CpQuotaExceeded = 24,
  CpDataCapReached = 25,
  CpClientTooOld = 26,
  CpRateLimited = 27,
  CpSuspended = 28,
  CpDeviceExists = 29,
  CpDeviceUnknown = 30,
  CpAlreadyLinked = 31,
  CpAccountUnknown = 32,
  CpRailDisabled = 33,
  CpInternal = 35,
  CpInstallNotAcked = 36,
  CpCatalogUnsigned = 37,
  CpPayloadTooLarge = 38,
  CpAlreadyReceived = 39,
  CpAccessBlocked = 40,
  SessionRevoked = 41,
  SessionQuotaExceeded = 42,
  SessionBudgetLow = 44,
  NeNoVoucher = 45,
  NeNoTunFd = 46,
  NeSettingsRejected = 47,
  NeSettingsTimeout = 48,
  NeQuantumStart = 49,
  NePermissionDenied = 50,
  NeConfigStale = 51,
  NeSessionEndsSoon = 52,
  NeRenewGap = 53,
  CpAskDisabled = 54,
  CpAskLimitReached = 55,
  CpAskPolicyDenied = 56,
  CpAskProofInsufficient = 57,
  CpSeatLimit = 58,
  CpLinkCooldown = 59,
  CpMergeRefused = 60,
  CpSeatChangesLimited = 61,
  NePqUnsupported = 62,
  NePqFailed = 63,
  NeMachineKeyLocked = 64,
  CpExitOffline = 65,
  CpExitLimit = 66,
  CpShareLimit = 67,
  CpShareRefused = 68,
  CpInviteInvalid = 69,
  CpMemberPending = 70,
  SessionShareEnded = 71,
  NeNoWiredOrWifi = 72,
  NeHostUnsupported = 73,
  CpRouterLimited = 74,
  CpCdnAllowanceExhausted = 75,
  NeWfpInitFailed = 76,
  NeAdapterCreateFailed = 77,
  NeServiceUnavailable = 78,
  NeReauthRequired = 79,
};

// Every code, in number order (76 codes; numbers 19, 20, 34 and 43 are unused).
std::span<const ReasonCode> all_reason_codes();

// The dotted text ("net.working"); defined for every code.
std::string_view reason_code_text(ReasonCode code);

// The code whose text equals `text` exactly (case-sensitive, whole string).
std::optional<ReasonCode> reason_code_from_text(std::string_view text);

// The CamelCase name ("NetWorking") used in debug text; never a wire form.
std::string_view reason_code_name(ReasonCode code);

// The code's fixed number.
constexpr std::uint8_t reason_code_index(ReasonCode code) { return static_cast<std::uint8_t>(code); }

// The code with this number, if the number is in use. For values stored by
// this process only; codes from elsewhere are read by text.
std::optional<ReasonCode> reason_code_from_index(std::uint8_t index);

// JSON form: a string holding the text.
core::Json reason_code_to_json(ReasonCode code);

// Reads a code from a parsed JSON value: a string holding a known text, or an
// object with exactly one member whose name is a known text and whose value
// is null. Anything else is an error that names what was found.
std::expected<ReasonCode, core::JsonError> reason_code_from_value(const core::Json& value);

}  // namespace qorv::proto

// Debug formatting shows the CamelCase name.
template <>
struct fmt::formatter<qorv::proto::ReasonCode> : fmt::formatter<std::string_view> {
  auto format(qorv::proto::ReasonCode code, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qorv::proto::reason_code_name(code), ctx);
  }
};
