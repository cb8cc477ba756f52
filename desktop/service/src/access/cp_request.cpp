#include "access/cp_request.hpp"

#include <array>
#include <charconv>

#include "qorv-client/reason_map.hpp"
#include "qorv-core/build_config.hpp"

namespace qorv::service::access {

namespace {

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
    {true, HostRole::api, "/v1/device/register", true, false},
    {true, HostRole::api, "/v1/account/create", false, false},
    {true, HostRole::api, "/v1/support/ticket", true, false},
    {true, HostRole::api, "/v1/ask/turn", false, false},
    {true, HostRole::api, "/v1/ask/confirm", false, false},
    {true, HostRole::api, "/v1/account/number/prepare", true, false},
    {true, HostRole::api, "/v1/account/number/commit", true, false},
}};

constexpr auto kCatalogFetchCap = std::chrono::seconds(6);

// The request as it goes on the wire; none when a part is not valid HTTP
// text (which only a query pair could bring).
std::optional<transport::HttpRequest> http_request(const CpKindInfo& info, const CpRequest& request,
                                                   std::vector<transport::Header> extra) {
  std::string target(info.path);
  if (request.query) target += "?" + request.query->first + "=" + request.query->second;
  auto parsed_target = transport::RequestTarget::make(target);
  auto host = transport::HeaderValue::make(host_of(info.role));
  if (!parsed_target || !host) return std::nullopt;
  transport::HttpRequest out{info.post ? transport::Method::post() : transport::Method::get(), *parsed_target, *host,
                             std::move(extra), std::string(request.body)};
  if (info.post)
    out.headers.push_back(
        {*transport::HeaderName::make("Content-Type"), *transport::HeaderValue::make("application/json")});
  return out;
}

}  // namespace

const CpKindInfo& cp_kind_info(CpKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

std::string_view host_of(HostRole role) {
  switch (role) {
    case HostRole::api: return build_config::backend_host_api;
    case HostRole::session: return build_config::backend_host_session;
    case HostRole::catalog: return build_config::backend_host_catalog;
  }
  return build_config::backend_host_api;
}

bool is_catalog_kind(CpKind kind) { return kind == CpKind::catalog || kind == CpKind::catalog_sig; }

std::optional<std::int64_t> parse_retry_after(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

proto::ReasonCode reason_from_api_code(client::ClientReasonCode code) { return client::to_reason_code(code); }

client::ClientReasonCode api_code_from_reason(proto::ReasonCode code) {
  return client::client_reason_of(code).value_or(client::ClientReasonCode::CpUnreachable);
}

namespace {
thread_local std::optional<std::int64_t> t_access_start;
}  // namespace

void set_access_start_mark(std::optional<std::int64_t> unix_ms) { t_access_start = unix_ms; }
std::optional<std::int64_t> access_start_mark() { return t_access_start; }

std::chrono::milliseconds access_time_left(std::int64_t now_unix_ms, std::optional<std::int64_t> start_mark,
                                           std::optional<ApiHostVerdict> verdict) {
  using std::chrono::milliseconds;
  if (!start_mark) return milliseconds(30000);
  std::int64_t budget = 20000;
  if (verdict && !verdict->resolved && now_unix_ms - verdict->at_unix_ms < 10000) budget = 8000;
  const std::int64_t end = std::min(*start_mark + 45000, now_unix_ms + budget);
  return milliseconds(std::max<std::int64_t>(end - now_unix_ms, 0));
}

transport::Deadline access_deadline() {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return transport::Clock::now() + access_time_left(now_ms, access_start_mark(), std::nullopt);
}

transport::Deadline deadline_in(std::chrono::seconds seconds, std::chrono::nanoseconds nanos) {
  return transport::Clock::now() + seconds + nanos;
}

transport::Deadline clamp_deadline(transport::Deadline deadline) {
  auto now = transport::Clock::now();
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

std::expected<CpAnswer, proto::ReasonCode> cp_request(const DirectAccess& access, const CpRequest& request,
                                                      transport::Deadline deadline) {
  const CpKindInfo& info = cp_kind_info(request.kind);
  std::vector<transport::Header> extra;
  if (request.headers) {
    auto h = request.headers();
    if (!h) return std::unexpected(reason_from_api_code(h.error()));
    extra = std::move(*h);
  }
  auto http = http_request(info, request, std::move(extra));
  if (!http) return std::unexpected(proto::ReasonCode::CpBadRequest);

  auto answer = direct_exchange(access, std::string(host_of(info.role)), *http, deadline);
  if (!answer) return std::unexpected(proto::ReasonCode::CpUnreachable);
  CpAnswer out{static_cast<std::uint16_t>(answer->status), std::move(answer->body), std::nullopt};
  if (auto value = answer->header("retry-after")) out.retry_after = parse_retry_after(*value);
  return out;
}

}  // namespace qorv::service::access
