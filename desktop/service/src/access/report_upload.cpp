/*
 * Uploads a support report, offering it first to the access engine's outbox and otherwise trying
 * the ladder's ways in turn. upload_report asks through_engine, and only when that declines does
 * it read the catalogue under the ladder's ECH memory for a front URL and a relay. It then runs
 * route_exchange over the direct, front and relay ways until one settles. settled and
 * failure_reason turn the last RouteExchange into the outcome: its answer as it came, or a reason
 * code chosen by how far it got.
 */
#include "access/report_upload.hpp"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "qorv-client/lookups.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/url.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {

constexpr std::string_view kReportUploadTarget = "qorv_service::access::report";
constexpr std::string_view kUploadPath = "/v1/support/report";
constexpr std::string_view kScheme = "https://";

std::string standard_report_url() {
  return std::string(kScheme) + std::string(build_config::backend_host_report) + std::string(kUploadPath);
}

// Header names compare without regard to case, and the first match wins.
std::optional<std::string_view> report_value(const ReportRequest& request) {
  for (const auto& h : request.headers)
    if (strcasecmp(h.name.text().c_str(), "X-QV-Report") == 0) return std::string_view(h.value.text());
  return std::nullopt;
}

// The value's second dot-separated field: the report's expiry, Unix seconds.
std::optional<std::int64_t> expiry_of(std::string_view value) {
  // For "C.120.S" the field is "120" and the expiry 120; a value without a dot, an empty field or
  // text after the digits gives none.
  const auto first = value.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view field = value.substr(first + 1);
  field = field.substr(0, field.find('.'));
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return out;
}

std::int64_t saturating_ms(std::int64_t seconds) {
  // Multiplying by 1000 could overflow int64, so seconds beyond max/1000 clamp to the int64
  // limits; 120 s gives 120000 ms.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1000;
  if (seconds > kMax) return std::numeric_limits<std::int64_t>::max();
  if (seconds < kMin) return std::numeric_limits<std::int64_t>::min();
  return seconds * 1000;
}

// The engine's verdict, or none when the ladder should carry the upload.
std::optional<ReportOutcome> through_engine(AccessStack& stack, const ReportRequest& request,
                                                      transport::Deadline deadline) {
  AccessEnginePath* engine = stack.current_engine();
  // Only the access engine takes this path, and only for exactly the standard URL (https, the
  // report host, the upload path); any other engine or URL goes to the ladder.
  if (!engine || !stack.is_access_engine(engine) || request.url != standard_report_url()) return std::nullopt;
  const auto value = report_value(request);
  const auto expiry = value ? expiry_of(*value) : std::nullopt;
  if (!expiry) return std::nullopt;
  stack.send_boot_notice();
  AccessEnginePath::Request out;
  out.method = "POST";
  out.host = std::string(build_config::backend_host_report);
  out.path = std::string(kUploadPath);
  out.headers = {{"Content-Type", "application/octet-stream"}, {"X-QV-Report", std::string(*value)}};
  out.body = request.body;
  // The engine keeps the job until the report's own expiry in Unix milliseconds, not until
  // `deadline`.
  out.deadline_unix_ms = saturating_ms(*expiry);
  // The code is the part before the first dot, which exists because expiry_of needed one.
  const std::string_view code = value->substr(0, value->find('.'));
  const ReportVerdict verdict = engine->upload_report(std::string(code), std::move(out), deadline);
  static constexpr const char* kVerdicts[] = {"accepted", "delivered", "not delivered", "none", "no outbox"};
  QORV_INFO(kReportUploadTarget, "report: the access engine's verdict", {"verdict", kVerdicts[static_cast<int>(verdict)]});
  switch (verdict) {
    case ReportVerdict::delivered: return ReportAnswer{201, {}};
    case ReportVerdict::not_delivered: return ReportAnswer{400, R"({"error":"refused"})"};
    // Not settled in time: the engine keeps the job in its outbox.
    case ReportVerdict::accepted:
    case ReportVerdict::silent: return ReportAnswer{0, {}};
    case ReportVerdict::not_taken: break;
  }
  QORV_INFO(kReportUploadTarget, "report: the access engine keeps no report outbox; trying the ladder");
  return std::nullopt;
}

std::optional<transport::HttpRequest> http_of(const ReportUrlParts& parts, const ReportRequest& request) {
  auto target = transport::RequestTarget::make(parts.target);
  auto host = transport::HeaderValue::make(parts.host);
  if (!target || !host) return std::nullopt;
  transport::HttpRequest out{transport::Method::post(), *target, *host, {}, request.body};
  // Content-Type goes first, then the request's own headers in their order.
  out.headers.push_back(
      {*transport::HeaderName::make("Content-Type"), *transport::HeaderValue::make("application/octet-stream")});
  for (const auto& h : request.headers) out.headers.push_back(h);
  return out;
}

bool settled(const RouteExchange& r) {
  if (r.answer) return (r.answer->status >= 200 && r.answer->status < 300) ||
                       client::is_api_error_body(static_cast<std::uint16_t>(r.answer->status), r.answer->body);
  return r.phase >= ProbePhase::established;
}

proto::ReasonCode failure_reason(const RouteExchange& r) {
  // A refused target is the connectors' own refusal, not the network's.
  if (r.refused_target) return proto::ReasonCode::CpInternal;
  const bool past_tcp = r.answer_began || r.phase >= ProbePhase::handshaking;
  return past_tcp ? proto::ReasonCode::CpAccessBlocked : proto::ReasonCode::CpUnreachable;
}

}  // namespace

std::optional<ReportUrlParts> report_url_parts(std::string_view url) {
  auto parsed = core::parse_url(url);
  // Only https with a non-empty path yields parts, and the host comes without its port.
  if (!parsed || parsed->scheme != core::UrlScheme::https || parsed->path.empty()) return std::nullopt;
  std::string target = parsed->target();
  // The fragment goes out with the target, as the URL wrote it.
  if (parsed->fragment) target += "#" + *parsed->fragment;
  return ReportUrlParts{std::move(parsed->host), std::move(target)};
}

ReportFallbacks report_fallbacks(const client::Catalog& catalog, std::string_view url) {
  ReportFallbacks out;
  const std::string prefix = std::string(kScheme) + std::string(build_config::backend_host_report) + "/";
  if (url.starts_with(prefix)) {
    client::UsableFrontWalk walk(catalog.fronts, AccessLadder::kMaxFrontRungs);
    while (const client::Front* front = walk.next_usable_front())
      if (auto host = client::front_host_for(*front, 2)) {
        out.front_url = std::string(kScheme) + *host + "/" + std::string(url.substr(prefix.size()));
        break;
      }
  }
  // Only the first usable relay is taken, whatever the URL.
  if (auto relay = client::usable_relays_from(catalog.relays, 1))
    out.relay = RelayEndpoint{relay->hostname, relay->port, relay->pin, relay->ip4, relay->ip6};
  return out;
}

ReportOutcome upload_report(AccessStack& stack, const ReportRequest& request,
                                      transport::Deadline deadline) {
  if (auto verdict = through_engine(stack, request, deadline)) return *verdict;

  // With no catalogue there are no fallbacks, and only the direct way runs.
  const auto fallbacks = stack.ladder().with_ech_memory([&](transport::HostCache&, const client::Catalog* copy) {
    return copy ? report_fallbacks(*copy, request.url) : ReportFallbacks{};
  });
  struct Way {
    std::string_view name;
    AccessRoute route;
    std::string url;
  };
  // The direct way always comes first; the front way is also a DirectRoute but to the front's URL,
  // and the relay way sends the original URL through the relay.
  std::vector<Way> ways{{"direct", DirectRoute{}, request.url}};
  if (fallbacks.front_url) ways.push_back({"front", DirectRoute{}, *fallbacks.front_url});
  if (fallbacks.relay) ways.push_back({"relay", *fallbacks.relay, request.url});

  const LadderTransport& transport = stack.transport();
  std::optional<RouteExchange> last;
  for (const Way& way : ways) {
    auto parts = report_url_parts(way.url);
    auto http = parts ? http_of(*parts, request) : std::nullopt;
    // A URL that cannot be made into a request ends the upload at once with CpBadRequest, even
    // after earlier ways failed.
    if (!http) return proto::ReasonCode::CpBadRequest;
    auto attempt_deadline = deadline;
    // With more than one way, every attempt (the last included) gets at most kReportAttemptCap of
    // what remains; with 20 s left, the first two may take 8 s each and the third the last 4 s.
    if (ways.size() > 1) attempt_deadline = std::min(deadline, transport::Clock::now() + kReportAttemptCap);
    last = route_exchange(transport, way.route, parts->host, *http, transport.direct.bind, attempt_deadline, nullptr,
                          transport.direct.connect_limit);
    if (settled(*last)) break;
    if (last->answer)
      QORV_INFO(kReportUploadTarget, "report: upload answered but not settled", {"way", way.name}, {"status", last->answer->status});
    else
      QORV_INFO(kReportUploadTarget, "report: upload attempt failed", {"way", way.name},
                {"error", last->answer.error().message()});
  }
  // ways is never empty, so last is set here, and an unsettled answer is returned with its status
  // and body.
  if (last->answer) return ReportAnswer{static_cast<std::uint16_t>(last->answer->status),
                                                  std::move(last->answer->body)};
  return failure_reason(*last);
}

ReportSend handle_report_send(std::shared_ptr<AccessHandle> access) {
  return [access = std::move(access)](const ReportRequest& request, transport::Deadline deadline) -> ReportOutcome {
    auto stack = access->stack();
    // When the handle has no stack, its error becomes the outcome.
    if (!stack) return stack.error();
    return upload_report(**stack, request, deadline);
  };
}

}  // namespace qorv::service::access
