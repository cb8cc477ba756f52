/*
 * Sends one control-plane request through an AccessStack. When an access engine is current, the
 * request goes to it as a record with a wall-clock deadline. Otherwise the stack's route ladder is
 * tried directly, at most twice, and a second attempt happens only if resending is allowed and
 * time remains. Each CpKind maps through a fixed table to its host role, path, method and resend
 * rules. A thread-local cancel flag installed by AccessCancelScope is checked here and by the
 * connectors. Deadline helpers work out how long a request may take.
 */
#include "access/cp_request.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "access/access_stack.hpp"
#include "access/system_resolver.hpp"

#include "qorv-client/reason_map.hpp"
#include "qorv-core/build_config.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {

// Indexed by CpKind's numeric value, so the entries must stay in enum order; at() in cp_kind_info
// throws for a value past the 19th entry.
constexpr std::array<CpKindInfo, 19> kKinds = {{
    {false, HostRole::catalog, "/v3/catalog.json", true, true},
    {false, HostRole::catalog, "/v3/catalog.json.sig", true, true},
    {true, HostRole::api, "/v1/me", true, true},
    {true, HostRole::api, "/v1/account/devices", true, true},
    {true, HostRole::api, "/v1/account/devices/rename", false, false},
    {true, HostRole::api, "/v1/account/devices/remove", false, false},
    {true, HostRole::api, "/v1/account/link", false, false},
    {true, HostRole::api, "/v1/device/pair", false, false},
    {true, HostRole::api, "/v1/device/pair/claim", false, false},
    {true, HostRole::api, "/v1/account/delete", false, false},
    {true, HostRole::api, "/v1/tokens/issue", false, false},
    {true, HostRole::session, "/v1/connect", false, false},
    {true, HostRole::api, "/v1/device/register", false, false},
    {true, HostRole::api, "/v1/account/create", false, false},
    {true, HostRole::api, "/v1/support/ticket", true, false},
    {true, HostRole::api, "/v1/ask/turn", false, false},
    {true, HostRole::api, "/v1/ask/confirm", false, false},
    {true, HostRole::api, "/v1/account/number/prepare", true, false},
    {true, HostRole::api, "/v1/account/number/commit", true, false},
}};

// A catalogue fetch gets at most 6 s, however far away the caller's deadline is.
constexpr auto kCatalogFetchCap = std::chrono::seconds(6);
constexpr std::string_view kRequestTarget = "qorv_service::access::request";

std::string_view route_text(const AccessRoute& route) {
  // Indexed by the variant's alternative index, so these names follow the order of the AccessRoute
  // alternatives.
  static constexpr std::string_view kNames[] = {"direct", "front", "relay"};
  return kNames[route.index()];
}

}  // namespace

const CpKindInfo& cp_kind_info(CpKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

std::expected<transport::RequestTarget, transport::HttpTextError> cp_target(const CpRequest& request) {
  const std::string_view path = cp_kind_info(request.kind).path;
  // Without a query the bare path is the target; with one, it is added as the target's single
  // query part.
  if (!request.query) return transport::RequestTarget::make(path);
  return transport::RequestTarget::with_query(path, {*request.query});
}

std::string_view host_of(HostRole role) {
  switch (role) {
    case HostRole::api: return build_config::backend_host_api;
    case HostRole::session: return build_config::backend_host_session;
    case HostRole::catalog: return build_config::backend_host_catalog;
  }
  // Reached only for a value outside the enum, which falls back to the API host.
  return build_config::backend_host_api;
}

bool is_catalog_kind(CpKind kind) { return kind == CpKind::catalog || kind == CpKind::catalog_sig; }

proto::ReasonCode reason_from_api_code(client::ClientReasonCode code) { return client::to_reason_code(code); }

client::ClientReasonCode api_code_from_reason(proto::ReasonCode code) {
  // A reason with no client equivalent becomes CpUnreachable.
  return client::client_reason_of(code).value_or(client::ClientReasonCode::CpUnreachable);
}

namespace {
thread_local std::shared_ptr<const std::atomic<bool>> t_access_cancel;
}  // namespace

// Scopes nest: each saves the thread's previous flag and restores it on destruction, so inner
// scopes must end before outer ones.
AccessCancelScope::AccessCancelScope(std::shared_ptr<const std::atomic<bool>> flag)
    : previous_(std::exchange(t_access_cancel, std::move(flag))) {}
AccessCancelScope::~AccessCancelScope() { t_access_cancel = std::move(previous_); }

const std::shared_ptr<const std::atomic<bool>>& access_cancel_flag() { return t_access_cancel; }
// No installed flag means not cancelled.
bool access_cancelled() { return t_access_cancel && t_access_cancel->load(); }

std::chrono::milliseconds access_time_left(std::int64_t now_unix_ms, std::optional<std::int64_t> connect_started,
                                           std::optional<ApiHostVerdict> verdict) {
  using std::chrono::milliseconds;
  // Without a connect start the answer is 30000 ms. Otherwise, for example, with a start at 0, now
  // at 40000 and an unresolved verdict from 35000, the budget is 8000 and end = min(45000, 48000),
  // leaving 5000 ms. Past 45000 the result is 0.
  if (!connect_started) return milliseconds(30000);
  std::int64_t budget = 20000;
  if (verdict && !verdict->resolved && now_unix_ms - verdict->at_unix_ms < 10000) budget = 8000;
  const std::int64_t end = std::min(*connect_started + 45000, now_unix_ms + budget);
  return milliseconds(std::max<std::int64_t>(end - now_unix_ms, 0));
}

transport::Deadline access_deadline(std::optional<std::int64_t> connect_started, const core::Clock& clock) {
  const std::int64_t now_ms = clock.unix_millis();
  std::optional<ApiHostVerdict> verdict;
  if (auto last = api_dns_probe().last()) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::system().monotonic() - last->second);
    // Turns the probe's monotonic timestamp into wall time by subtracting its age from now, so
    // access_time_left compares both on one clock.
    verdict = ApiHostVerdict{last->first, now_ms - age.count()};
  }
  return transport::Clock::now() + access_time_left(now_ms, connect_started, verdict);
}

transport::Deadline deadline_in(std::chrono::seconds seconds, std::chrono::nanoseconds nanos) {
  return transport::Clock::now() + seconds + nanos;
}

transport::Deadline clamp_deadline(transport::Deadline deadline) {
  auto now = transport::Clock::now();
  // A deadline already passed yields now. Otherwise, 20 s left becomes 6 s and 3 s stays 3 s.
  auto left = deadline > now ? deadline - now : transport::Clock::duration::zero();
  return now + std::min<transport::Clock::duration>(left, kCatalogFetchCap);
}

std::expected<transport::HttpResponse, transport::TransportError> direct_exchange(const DirectAccess& access,
                                                                                  const std::string& host,
                                                                                  const transport::HttpRequest& request,
                                                                                  transport::Deadline deadline) {
  Probe probe;
  auto session =
      connect_cp(host, access.port, access.tls, probe, access.bind, access.connect_limit, deadline, *access.workers);
  if (!session) return std::unexpected(session.error());
  return transport::http_exchange(**session, request, {}, deadline);
}

namespace {

std::expected<CpAnswer, proto::ReasonCode> engine_request(AccessStack& stack, AccessEnginePath& engine,
                                                          const CpRequest& request, transport::Deadline deadline) {
  stack.send_boot_notice();
  const CpKindInfo& info = cp_kind_info(request.kind);
  AccessEnginePath::Request out;
  if (request.headers) {
    auto h = request.headers();
    // A failing header source aborts the request with its reason mapped to a ReasonCode.
    if (!h) return std::unexpected(reason_from_api_code(h.error()));
    for (const auto& header : *h) out.headers.emplace_back(header.name.text(), header.value.text());
  }
  // Content-Type is added only for a POST kind sent through the access engine itself.
  if (stack.is_access_engine(&engine) && info.post) out.headers.emplace_back("Content-Type", "application/json");
  out.method = info.post ? "POST" : "GET";
  out.host = std::string(host_of(info.role));
  auto target = cp_target(request);
  // A path or query that cannot form a target is reported as CpInternal.
  if (!target) return std::unexpected(proto::ReasonCode::CpInternal);
  out.path = target->text();
  out.body = std::string(request.body);
  out.cancel = access_cancel_flag();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - transport::Clock::now());
  // The engine's request record holds the deadline in the machine's wall
  // time; access_engine_path.cpp turns it back into time left by the same clock.
  const std::int64_t now = core::Clock::system().unix_millis();
  const std::int64_t left_ms = std::max<std::int64_t>(left.count(), 0);
  // Saturates at the int64 maximum instead of overflowing when the sum would exceed it.
  out.deadline_unix_ms = now > std::numeric_limits<std::int64_t>::max() - left_ms
                             ? std::numeric_limits<std::int64_t>::max()
                             : now + left_ms;

  // The wait runs past the request deadline by the stack's engine grace, counted from now when the
  // deadline has passed, so the engine's answer to a timed-out request can still arrive.
  auto answer = engine_submit_wait(engine, std::move(out),
                                   std::max(deadline, transport::Clock::now()) + stack.engine_grace(),
                                   access_cancel_flag().get());
  // A cancelled wait maps to NeServiceUnavailable, as other cancels here do; any other end of the
  // wait maps to CpUnreachable.
  if (!answer && answer.error() == EngineWaitEnd::cancelled)
    return std::unexpected(proto::ReasonCode::NeServiceUnavailable);
  if (!answer) return std::unexpected(proto::ReasonCode::CpUnreachable);
  // Records whether the relay carried this answer, even when the result is an error.
  stack.relay_in_use.exchange(answer->via_relay);
  if (!answer->result) return std::unexpected(reason_from_api_code(answer->result.error()));
  return std::move(*answer->result);
}

std::expected<CpAnswer, proto::ReasonCode> finish_attempt(AccessStack& stack, ExchangeOutcome outcome) {
  // Succeeded without an answer is CpUnreachable, and inconclusive returns its own reason without
  // touching the ladder. Only a failure lets the ladder pick the reason.
  switch (outcome.outcome) {
    case AttemptOutcome::succeeded:
      if (outcome.answer) return std::move(*outcome.answer);
      return std::unexpected(proto::ReasonCode::CpUnreachable);
    case AttemptOutcome::inconclusive: return std::unexpected(outcome.reason);
    case AttemptOutcome::failed: break;
  }
  return std::unexpected(stack.ladder().finish_failed());
}

}  // namespace

std::expected<CpAnswer, proto::ReasonCode> cp_request(AccessStack& stack, const CpRequest& request,
                                                      transport::Deadline deadline) {
  if (access_cancelled()) return std::unexpected(proto::ReasonCode::NeServiceUnavailable);
  if (AccessEnginePath* engine = stack.current_engine()) return engine_request(stack, *engine, request, deadline);

  const CpKindInfo& info = cp_kind_info(request.kind);
  const bool catalog = is_catalog_kind(request.kind);
  auto first_route = stack.ladder().current_route();
  // Catalogue kinds are never sent over a front route; they fail as CpUnreachable without an
  // attempt.
  if (catalog && std::holds_alternative<FrontRoute>(first_route.route))
    return std::unexpected(proto::ReasonCode::CpUnreachable);
  if (!info.resend_safe)
    QORV_DEBUG(kRequestTarget, "request sent", {"path", info.path}, {"route", route_text(first_route.route)},
               {"again", false});
  ExchangeOutcome first = stack.attempt(first_route.route, request, deadline);
  // An attempt the caller called off says nothing about the route.
  if (access_cancelled()) return std::unexpected(proto::ReasonCode::NeServiceUnavailable);
  // rotate gets the generation read before the attempt; moved says whether the ladder now points
  // at another route, which a retry requires.
  const bool moved = stack.ladder().rotate(first, first_route.generation);

  // The cast to seconds truncates, so 2.9 s left counts as 2, which is not more than 2, and blocks
  // a second attempt.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - stack.clock().monotonic());
  // A request that may have reached the backend is resent only when its kind is marked
  // resend-safe.
  const bool resend_refused = first.may_have_sent && !info.resend_safe;
  const bool again = first.outcome == AttemptOutcome::failed && moved && !resend_refused && left.count() > 2;
  if (first.outcome == AttemptOutcome::failed && resend_refused)
    QORV_DEBUG(kRequestTarget, "request not sent again: it may have reached the backend", {"path", info.path},
               {"route", route_text(first_route.route)});
  if (!again) return finish_attempt(stack, std::move(first));

  auto second_route = stack.ladder().current_route();
  // If the ladder moved a catalogue request onto a front route, the first attempt's result is
  // reported instead.
  if (catalog && std::holds_alternative<FrontRoute>(second_route.route))
    return finish_attempt(stack, std::move(first));
  if (!info.resend_safe)
    QORV_DEBUG(kRequestTarget, "request sent", {"path", info.path}, {"route", route_text(second_route.route)},
               {"again", true});
  ExchangeOutcome second = stack.attempt(second_route.route, request, deadline);
  if (access_cancelled()) return std::unexpected(proto::ReasonCode::NeServiceUnavailable);
  stack.ladder().rotate(second, second_route.generation);
  return finish_attempt(stack, std::move(second));
}

}  // namespace qorv::service::access
