// The one entry for requests the daemon sends to its control plane.
//
// Each request kind fixes its method, the backend host it goes to, its path,
// whether it may be sent again after it may already have reached the server
// (resend-safe) and whether a failure after the answer began still counts
// as a failed attempt (a read request). An answer of any HTTP status is an
// answer: callers judge the status and the error body.
//
// A request goes to the backend access engine when one carries requests
// (access_stack.hpp), otherwise over the access ladder (ladder.hpp) with at
// most two attempts: the second only when the first failed, the ladder has
// moved to another rung since, the request may be sent again (it cannot
// have reached the server, or its kind is resend-safe) and at least 3 s
// remain. The catalogue is never fetched through a front.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/connectors.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-proto/reason_code.hpp"
#include "qorv-transport/http.hpp"

namespace qorv::service::access {

enum class CpKind : std::uint8_t {
  catalog,
  catalog_sig,
  me,
  devices,
  devices_rename,
  devices_remove,
  account_link,
  device_pair,
  device_pair_claim,
  account_delete,
  tokens_issue,
  connect,
  device_register,
  account_create,
  support_ticket,
  ask_turn,
  ask_confirm,
  number_prepare,
  number_commit,
};

enum class HostRole : std::uint8_t { api, session, catalog };

struct CpKindInfo {
  bool post = false;  // else GET
  HostRole role = HostRole::api;
  std::string_view path;
  bool resend_safe = false;
  bool read_request = false;
};

const CpKindInfo& cp_kind_info(CpKind kind);
// The host name of a role, from the configuration of the build.
std::string_view host_of(HostRole role);
bool is_catalog_kind(CpKind kind);

// Produces the extra headers each time it is asked, or the code of why it
// cannot (a signer that failed).
using HeaderSource = std::function<std::expected<std::vector<transport::Header>, client::ClientReasonCode>()>;

struct CpRequest {
  explicit CpRequest(CpKind k, std::string_view b = {}, HeaderSource h = {})
      : kind(k), body(b), headers(std::move(h)) {}

  CpKind kind;
  std::string_view body;  // JSON text for POST kinds, empty for GET kinds
  HeaderSource headers;   // null: no extra headers
  // Appended as "?name=value", both percent-encoded.
  std::optional<std::pair<std::string, std::string>> query;
};

// The request target of `request`: its kind's path and its query pair.
std::expected<transport::RequestTarget, transport::HttpTextError> cp_target(const CpRequest& request);

struct CpAnswer {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::int64_t> retry_after;  // seconds, from "retry-after"
};

// The two code vocabularies, joined by their dotted texts: a client code
// without a namesake is cp.internal, a service code without one
// cp.unreachable.
proto::ReasonCode reason_from_api_code(client::ClientReasonCode code);
client::ClientReasonCode api_code_from_reason(proto::ReasonCode code);

// The flag that calls off the connect running on this thread, for as long
// as the scope lives. While it is raised, cp_request on this thread sends
// nothing more and a wait for an answer ends within a fraction of a second
// with ne.service_unavailable.
class AccessCancelScope {
 public:
  explicit AccessCancelScope(std::shared_ptr<const std::atomic<bool>> flag);
  ~AccessCancelScope();
  AccessCancelScope(const AccessCancelScope&) = delete;
  AccessCancelScope& operator=(const AccessCancelScope&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> previous_;
};
// This thread's flag; null outside a scope.
const std::shared_ptr<const std::atomic<bool>>& access_cancel_flag();
bool access_cancelled();

// What the DNS probe last found about the API host, and when.
struct ApiHostVerdict {
  bool resolved = true;
  std::int64_t at_unix_ms = 0;
};

// The time one control-plane step may take from now: 30 s outside a
// connect; inside one 20 s (8 s while the API host has just been found not
// to resolve), and never past 45 s after the connect began.
// `connect_started`: when the connect began (wall-clock milliseconds);
// none outside a connect.
std::chrono::milliseconds access_time_left(std::int64_t now_unix_ms, std::optional<std::int64_t> connect_started,
                                           std::optional<ApiHostVerdict> verdict);
// The deadline of one step taken now, with the DNS probe's last verdict on
// the API host (api_dns_probe(); reading it starts no probe). A connect
// passes when it began, by the wall time of `clock`, so that its steps
// share its budget.
transport::Deadline access_deadline(std::optional<std::int64_t> connect_started = std::nullopt,
                                    const core::Clock& clock = core::Clock::system());

// Monotonic now plus the duration; and the same bounded to 6 s.
transport::Deadline deadline_in(std::chrono::seconds seconds, std::chrono::nanoseconds nanos = {});
transport::Deadline clamp_deadline(transport::Deadline deadline);

// What the direct way needs: the TLS configuration (trust, pins, ALPN), the
// name lookup and, while the routing bypass is active, its state.
struct DirectAccess {
  std::shared_ptr<const transport::TlsContext> tls;
  const ResolverWorkers* workers = &plain_resolver_workers();
  const hostnet::BindState* bind = nullptr;
  std::uint16_t port = 443;
  std::chrono::milliseconds connect_limit{4000};
};

// One whole exchange with `host` the direct way (resolve, connect, TLS).
std::expected<transport::HttpResponse, transport::TransportError> direct_exchange(const DirectAccess& access,
                                                                                  const std::string& host,
                                                                                  const transport::HttpRequest& request,
                                                                                  transport::Deadline deadline);

class AccessStack;

// Sends the request and reads the whole answer, within `deadline`. A header
// source that fails ends the call with its code before anything is sent.
// A request whose attempts failed ends with cp.unreachable, or
// cp.access_blocked once every rung has been tried and something got past
// TCP (the network lets connections start but not finish).
std::expected<CpAnswer, proto::ReasonCode> cp_request(AccessStack& stack, const CpRequest& request,
                                                      transport::Deadline deadline);

// How the rest of the daemon reaches its control plane: cp_request bound to
// the daemon's way of reaching the backend. Account, voucher and connect
// code take one of these, so tests can hand them a sender of their own.
using CpSend = std::function<std::expected<CpAnswer, proto::ReasonCode>(const CpRequest&, transport::Deadline)>;

}  // namespace qorv::service::access
