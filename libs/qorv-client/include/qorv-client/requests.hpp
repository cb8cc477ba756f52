// The backend's host roles, the table of backend requests and the helpers
// that classify an outgoing request and read versions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorv::client {

inline constexpr std::uint8_t no_front_slot = 255;

// The backend's host roles, in the order of backend_hosts().
enum class BackendRole : std::uint8_t { api, session, catalogue, report, sync, route, mirror };

struct BackendHost {
  std::string_view authority;  // host name and ":443"; empty for the mirror
  std::string_view host;       // bare host name
  BackendRole role;
  std::uint8_t front_slot;     // which host of a front stands in for this role; 255 none
  bool fallback_allowed;       // may be sent while the engine runs in front-fallback mode
};

// The seven rows, in role order.
const std::array<BackendHost, 7>& backend_hosts();
const BackendHost& backend_host(BackendRole role);

// Kinds of backend request: 0 to 6 stand for any other request to the host of
// that role; 255 is not a backend host.
using ApiEndpoint = std::uint8_t;
inline constexpr ApiEndpoint not_backend = 255;

namespace endpoint {
inline constexpr ApiEndpoint health = 7, device_register = 8, device_mint_key = 9, tokens_issue = 10, me = 11,
                             account_create = 12, account_delete = 13, account_link = 14, account_merge = 15,
                             number_prepare = 16, number_commit = 17, account_signout = 19, devices = 20,
                             devices_rename = 21, devices_exit = 22, devices_remove = 23, device_pair = 24,
                             device_pair_claim = 25, support_ticket = 26, ask_turn = 27, ask_confirm = 28,
                             access_edges = 37, connect = 38, session_ws = 39, support_report = 40,
                             route_batch = 41, catalog = 42, catalog_sig = 43, token_epochs = 44,
                             token_epochs_sig = 45;
}

// Whether and when the backend access engine may send a request again.
enum class RetryClass : std::uint8_t {
  health = 0,          // the health check: sent as a bare probe of the host
  again = 1,           // may go again after a failure, and again after a network change
  once_per_route = 2,  // the connect request: a route it timed out on is not tried again
  fresh_route = 3,     // wants a fresh route, and fails rather than going again after a time-out
};

struct RequestSpec {
  std::optional<std::uint32_t> timeout_ms;  // absent: the caller's deadline only
  std::string_view host;
  std::string_view method;  // "*" for the per-host rows
  std::string_view path;    // "*" for the per-host rows; row 39 is a pattern
  std::uint32_t answer_cap;
  bool signed_request;
  RetryClass retry_class;
  bool operator==(const RequestSpec&) const = default;
};

// The row of the request table; defined for the listed numbers only.
RequestSpec build_api_request(ApiEndpoint endpoint);
// Every number of the table, ascending.
std::span<const ApiEndpoint> api_endpoints();
// Requests the backend acts on once: it spends a ticket or voucher, registers
// a key, changes an account. Once such a request may have reached the
// backend it is never sent again, on any route; its sender waits for a late
// answer until its own deadline instead. The per-host rows count as such.
bool sent_once(ApiEndpoint endpoint);

ApiEndpoint classify_api_request(std::string_view host, std::string_view method, std::string_view path);
std::optional<ApiEndpoint> catalog_path_endpoint(std::string_view method, std::string_view path, bool strip_mirror_prefix);
inline constexpr std::string_view mirror_path_prefix = "/qorv-catalog";

const BackendHost* backend_host_lookup(std::string_view host);
std::optional<std::string_view> backend_authority_for_host(std::string_view host);

// major * 10000 + minor * 100 + patch of a version text.
std::uint32_t version_code(std::string_view version);
// The build's own version code.
std::uint32_t client_version_code();

// Rules "desktop:NAME:FROM-TO".
bool platform_version_rule_matches(std::span<const std::string> rules, std::string_view name, std::uint32_t version);

// The path of the per-session WebSocket request, or none when the session id
// would not stay one path segment of printable bytes.
std::optional<std::string> session_ws_path(std::string_view session_id);

}  // namespace qorv::client
