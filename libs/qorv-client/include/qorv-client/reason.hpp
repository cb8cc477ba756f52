// The backend client's reason codes, the reading of the backend's error
// bodies and of its short status replies.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::client {

// Every failure the backend client reports. The order is fixed: the shared
// reason codes list the same names in the same relative order.
enum class ClientReasonCode : std::uint8_t {
  NetWorking, NetIdle, NetDegraded, NetBlockedAtHandshake, NetBlockedAfterHandshake, NetMtuBlackhole,
  NetExitUnreachable, NetUnderlayDown, NetInterference, NetLivenessFailed,
  CpUnreachable, CpDnsBlocked, CpBadRequest, CpUnauthorized, CpHttpsRequired, CpTicketInvalid, CpTicketExpired,
  CpTicketInUse, CpEpochUnknown, CpNoCandidate, CpNodeUnavailable, CpMultihopUnavailable, CpQuotaExceeded,
  CpDataCapReached, CpClientTooOld, CpRateLimited, CpSuspended, CpDeviceExists, CpDeviceUnknown, CpAlreadyLinked,
  CpAccountUnknown, CpRailDisabled, CpInternal, CpInstallNotAcked, CpCatalogUnsigned, CpPayloadTooLarge,
  CpAlreadyReceived, CpAccessBlocked,
  SessionRevoked, SessionQuotaExceeded, SessionBudgetLow,
  NeNoVoucher, NeNoTunFd, NeSettingsRejected, NeSettingsTimeout, NeQuantumStart, NePermissionDenied, NeConfigStale,
  NeSessionEndsSoon, NeRenewGap,
  CpAskDisabled, CpAskLimitReached, CpAskPolicyDenied, CpAskProofInsufficient, CpSeatLimit, CpLinkCooldown,
  CpMergeRefused, CpSeatChangesLimited,
  NePqUnsupported, NePqFailed, NeMachineKeyLocked,
  CpExitOffline, CpExitLimit, CpShareLimit, CpShareRefused, CpInviteInvalid, CpMemberPending, SessionShareEnded,
  NeNoWiredOrWifi, NeHostUnsupported, CpRouterLimited, CpCdnAllowanceExhausted,
};

inline constexpr std::size_t client_reason_count = 72;

// The dotted name ("cp.catalog_unsigned"), static text.
std::string_view client_reason_name(ClientReasonCode code);
// The code with this dotted name, exactly; none for any other text.
std::optional<ClientReasonCode> client_reason_from_name(std::string_view name);
// Every code, in enumeration order.
const std::array<ClientReasonCode, client_reason_count>& all_client_reasons();

// Maps a non-success answer body to a code: the body must be one JSON object
// with a string member "error" written without escapes; unknown codes give
// cp.internal and an unreadable body cp.unreachable.
ClientReasonCode api_error_reason(std::string_view body);

// A backend refusal: status 400 or above and a JSON object body whose
// "error" member is a string.
bool is_api_error_body(std::uint16_t status, std::string_view body);

// "ok" gives true, "exhausted" false, anything else the default.
bool parse_ok_exhausted(bool fallback, std::optional<std::string_view> status);

// "ok cc=" and two upper-case letters, exactly; "XX" means no country.
std::optional<std::string> parse_ok_cc_reply(std::string_view reply);

// The detail of a "device_exists" answer.
struct DeviceExists {
  bool linked = false;
  bool suspended = false;
  std::optional<std::string> account_id_last4;
  bool operator==(const DeviceExists&) const = default;
};
std::optional<DeviceExists> read_device_exists(std::string_view body);

}  // namespace qorv::client
