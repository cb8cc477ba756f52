/*
 * Bridges the access core's engine and the service's ladder transport. engine_exchange_hook turns
 * the core's request into an HTTP request, dials the direct, fronted or relayed route it is given
 * through route_exchange, and converts the result back. Failures pass through the ladder's
 * classify_failure and are then mapped onto the core's exchange-error kinds, so the engine sees
 * the same phases the ladder counts. Only a direct route can try ECH first, and only with the
 * catalogue copy's configuration for a known backend host.
 */
#include "access/reach_engine.hpp"

#include <strings.h>

#include <algorithm>

#include "access/access_stack.hpp"
#include "access/exchange.hpp"
#include "qorv-client/lookups.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-access/vetting.hpp"

namespace qorv::service::access {

namespace {

using Result = std::expected<qorv::access::HttpAnswer, qorv::access::ExchangeError>;

// The access core's kind of an exchange that failed as the ladder classed it;
// an answer that came but could not be used is no route failure.
qorv::access::ExchangeError exchange_error(FailureKind kind) {
  using K = qorv::access::ExchangeErrorKind;
  switch (kind) {
    case FailureKind::dns_resolution: return {K::unresolved};
    case FailureKind::connect_timeout: return {K::not_started};
    case FailureKind::connection_refused: return {K::reset};
    case FailureKind::tls_handshake: return {K::handshake};
    case FailureKind::proxy_handshake: return {K::after_handshake};
    case FailureKind::request_timeout: return {K::stalled};
    case FailureKind::http_status:
    case FailureKind::json_decode:
    case FailureKind::other: break;
  }
  // The three kinds that break out of the switch, and any value outside the enumeration, become
  // no_way.
  return {K::no_way};
}

Result failure(FailureKind kind) { return std::unexpected(exchange_error(kind)); }

std::optional<transport::HttpRequest> http_of(const qorv::access::EngineRequest& request, const std::string& host) {
  auto target = transport::RequestTarget::make(request.path);
  auto host_value = transport::HeaderValue::make(host);
  if (!target || !host_value) return std::nullopt;
  // Any method other than GET is sent as POST. A GET carries no body and no Content-Type.
  const bool get = request.method == "GET";
  transport::HttpRequest out{get ? transport::Method::get() : transport::Method::post(), *target, *host_value, {},
                             get ? std::string() : request.body};
  if (!get) {
    const char* type =
        request.endpoint == client::endpoint::route_batch ? "application/octet-stream" : "application/json";
    out.headers.push_back({*transport::HeaderName::make("Content-Type"), *transport::HeaderValue::make(type)});
  }
  for (const auto& [name, value] : request.headers) {
    auto n = transport::HeaderName::make(name);
    auto v = transport::HeaderValue::make(value);
    // One unusable header drops the whole request; the hook then reports FailureKind::other, which
    // maps to no_way.
    if (!n || !v) return std::nullopt;
    out.headers.push_back({std::move(*n), std::move(*v)});
  }
  return out;
}

Result answer_of(RouteExchange exchanged, bool read_request) {
  if (!exchanged.answer) {
    // A refused target is reported as no_way here, not as the ladder's inconclusive outcome. That
    // is why classify_failure is then called with refused_target false.
    if (exchanged.refused_target) return failure(FailureKind::other);
    return failure(classify_failure(exchanged.phase, false, exchanged.answer_began, read_request,
                                    exchanged.answer.error())
                       .kind);
  }
  if (exchanged.refused_target) return failure(FailureKind::other);
  auto& answer = *exchanged.answer;
  qorv::access::HttpAnswer out;
  // Only Retry-After and Content-Type, matched case-insensitively, reach the core; every other
  // response header is dropped.
  out.status = static_cast<std::uint16_t>(answer.status);
  for (auto& [name, value] : answer.headers)
    if (strcasecmp(name.c_str(), "retry-after") == 0 || strcasecmp(name.c_str(), "content-type") == 0)
      out.headers.emplace_back(std::move(name), std::move(value));
  out.body = std::move(answer.body);
  return out;
}

// The relay of an engine route; none when its address does not read.
std::optional<RelayEndpoint> relay_of(const qorv::access::RelayedRoute& route) {
  RelayEndpoint relay;
  relay.host = route.tls_name;
  relay.port = route.port;
  // A pin that is not 32 bytes counts as none.
  if (route.pin) relay.spki_pin = core::base64_decode_exact<32>(*route.pin);
  // The address must be an IP literal. Its family picks ip4 or ip6, and a name that does not parse
  // drops the route.
  const auto ip = core::IpAddress::parse(route.address);
  if (!ip) return std::nullopt;
  if (!ip->v6)
    relay.ip4 = route.address;
  else
    relay.ip6 = route.address;
  return relay;
}

}  // namespace

Result engine_exchange_hook(AccessStack& stack, const qorv::access::DialRoute& route,
                            const qorv::access::EngineRequest& request, std::chrono::milliseconds remaining) {
  const transport::Deadline deadline = transport::Clock::now() + remaining;
  const LadderTransport& t = stack.transport();
  const bool catalogue = request.endpoint == client::endpoint::catalog ||
                         request.endpoint == client::endpoint::catalog_sig;
  // Read requests can be retried after the answer began: classify_failure counts such a failure as
  // a failed attempt, not as a request that already reached the server.
  const bool read_request = catalogue || request.endpoint == client::endpoint::me ||
                            request.endpoint == client::endpoint::devices;
  // Catalogue requests go with a null bind, which follows the plain control-plane mark; every
  // other direct or fronted request uses the direct bind.
  const hostnet::BindState* bind = catalogue ? nullptr : t.direct.bind;

  if (const auto* direct = std::get_if<qorv::access::DirectRoute>(&route)) {
    auto http = http_of(request, direct->host);
    if (!http) return failure(FailureKind::other);
    if (direct->use_ech && t.ech->available()) {
      std::optional<EchTls::Context> context;
      // Each link must succeed: a copy, a known backend host, a catalogue ECH text, a decoded
      // configuration and a context. Any break leaves no context and only the plain exchange runs.
      if (auto copy = stack.catalog_copy(); copy && client::is_known_backend_host(*copy, direct->host))
        if (auto text = client::catalog_ech_config(*copy))
          if (auto config = t.ech->config_from_base64(*text))
            if (auto made = t.ech->context(t.direct.tls->config(), *config)) context = std::move(*made);
      if (context) {
        // The ECH try gets the smaller of the time left and 3 s: 2 s left gives 2000 ms, 20 s
        // gives 3000 ms.
        const auto limit = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(remaining),
                                    std::chrono::milliseconds(kEchWindow));
        auto tried = answer_of(
            route_exchange(t, DirectRoute{}, direct->host, *http, bind, deadline, &*context, limit), read_request);
        // A success is returned, and so is a stall after TLS, since the request may have reached
        // the server. Every other ECH failure falls through to a plain try with the 4000 ms
        // connect limit.
        if (tried || tried.error() == exchange_error(FailureKind::request_timeout)) return tried;
      }
    }
    return answer_of(route_exchange(t, DirectRoute{}, direct->host, *http, bind, deadline, nullptr, kConnectLimit),
                     read_request);
  }
  if (const auto* fronted = std::get_if<qorv::access::FrontedRoute>(&route)) {
    // The front's host stands in for the backend host, as on the ladder's
    // front rungs: a connection to it, TLS and the request in its name.
    auto http = http_of(request, fronted->host);
    if (!http) return failure(FailureKind::other);
    return answer_of(route_exchange(t, FrontRoute{}, fronted->host, *http, bind, deadline, nullptr, kConnectLimit),
                     read_request);
  }
  if (const auto* relayed = std::get_if<qorv::access::RelayedRoute>(&route)) {
    auto relay = relay_of(*relayed);
    const std::string host(qorv::access::target_host(relayed->target));
    auto http = http_of(request, host);
    if (!relay || !http) return failure(FailureKind::other);
    // A relayed route always takes the direct bind, including for catalogue requests.
    return answer_of(route_exchange(t, *relay, host, *http, t.direct.bind, deadline, nullptr, kConnectLimit),
                     read_request);
  }
  // A route that is none of the three alternatives gets no_way.
  return failure(FailureKind::other);
}

}  // namespace qorv::service::access
