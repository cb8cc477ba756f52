/*
 * Runs one control-plane exchange over an access route and classifies how it ended.
 * ladder_exchange builds the wire request and hands it to route_exchange, which resolves, connects
 * and sets up TLS (plain, ECH, or through a relay) while a Probe records how far it got.
 * classify_failure then turns a failure into an ExchangeOutcome, and a reply becomes a CpAnswer.
 * request_with_ech wraps an exchange: it uses the catalogue and the shared ECH host cache to
 * decide whether to offer ECH, and tries it within a time window. It retries once with
 * configurations the server sent back, and otherwise falls back to a plain exchange through
 * attempt.exchange.
 */
#include "access/exchange.hpp"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "access/address_memory.hpp"
#include "qorv-client/lookups.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {

constexpr std::string_view kEchTarget = "qorv_service::access::ech";

using transport::TransportError;

// Passes every call through and notes whether any answer byte arrived.
class AnswerWatch final : public transport::ByteStream {
 public:
  explicit AnswerWatch(transport::ByteStream& inner) : inner_(inner) {}
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out,
                                                       transport::Deadline deadline) override {
    auto n = inner_.read_some(out, deadline);
    // Only a read that returned at least one byte counts; an error or a zero-byte read leaves
    // began false, which tells classify_failure whether an answer had started.
    if (n && *n > 0) began = true;
    return n;
  }
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data,
                                                transport::Deadline deadline) override {
    return inner_.write_all(data, deadline);
  }
  void shutdown_send() override { inner_.shutdown_send(); }
  bool began = false;

 private:
  transport::ByteStream& inner_;
};

// The request as it goes on the wire; none when the host is not valid
// HTTP text.
std::optional<transport::HttpRequest> http_request(const CpKindInfo& info, const std::string& host,
                                                   const CpRequest& request, std::vector<transport::Header> extra) {
  // A target cp_target rejects also yields none, as does a host that is not a valid header value;
  // ladder_exchange reports either as cp.bad_request.
  auto parsed_target = cp_target(request);
  auto host_value = transport::HeaderValue::make(host);
  if (!parsed_target || !host_value) return std::nullopt;
  transport::HttpRequest out{info.post ? transport::Method::post() : transport::Method::get(), *parsed_target,
                             *host_value, {}, std::string(request.body)};
  // Only POST kinds get a Content-Type; the source's extra headers follow it in the order they
  // were given.
  if (info.post)
    out.headers.push_back(
        {*transport::HeaderName::make("Content-Type"), *transport::HeaderValue::make("application/json")});
  for (auto& h : extra) out.headers.push_back(std::move(h));
  return out;
}

// Marks an attempt that says nothing about the route, with `reason` as its cause; request_with_ech
// falls back to plain for it without recording an ECH failure.
ExchangeOutcome inconclusive(proto::ReasonCode reason) {
  ExchangeOutcome out;
  out.outcome = AttemptOutcome::inconclusive;
  out.reason = reason;
  return out;
}

// TLS to `host` offering ECH; a rejection's retry configurations are kept.
std::expected<std::unique_ptr<transport::TlsClientSession>, EchHandshakeFailure> open_ech_tls(
    const EchTls& ech, transport::StreamPtr stream, const EchTls::Context& context, const std::string& host,
    Probe& probe, CpAddressMemory* memory, transport::Deadline deadline) {
  // The phase is set before the handshake so that a failure in it is classified as tls_handshake;
  // established is set only after success, so a later failure counts as request_timeout with
  // may_have_sent.
  probe.phase = ProbePhase::handshaking;
  auto name = transport::ServerName::parse(host);
  if (!name) return std::unexpected(EchHandshakeFailure{name.error(), std::nullopt});
  auto tls = ech.open(std::move(stream), context, *name, deadline);
  if (!tls) return tls;
  note_connected_cp_addr(host, memory);
  probe.phase = ProbePhase::established;
  return tls;
}

}  // namespace

// Front routes carry their own api and session hosts; catalogue kinds, and any kind on another
// route, use the configured host of the kind's role.
std::string attempt_host(const AccessRoute& route, CpKind kind) {
  const HostRole role = cp_kind_info(kind).role;
  if (const auto* front = std::get_if<FrontRoute>(&route)) {
    if (role == HostRole::api) return front->api;
    if (role == HostRole::session) return front->session;
  }
  return std::string(host_of(role));
}

ExchangeOutcome classify_failure(ProbePhase phase, bool refused_target, bool answer_began, bool read_request,
                                 const TransportError& error) {
  // Checked first, so a refused target makes the attempt inconclusive (cp.internal) whatever the
  // phase or error.
  if (refused_target) return inconclusive(proto::ReasonCode::CpInternal);
  ExchangeOutcome out;
  out.error = error;
  out.outcome = AttemptOutcome::failed;
  // Once any answer byte has arrived, the request surely went out. A read request then counts as
  // failed with request_timeout. Any other kind counts as succeeded even though no answer is kept,
  // which keeps it from being sent again.
  if (answer_began) {
    out.may_have_sent = out.got_past_tcp = true;
    if (read_request)
      out.kind = FailureKind::request_timeout;
    else
      out.outcome = AttemptOutcome::succeeded;
    return out;
  }
  switch (phase) {
    case ProbePhase::resolving: out.kind = FailureKind::dns_resolution; break;
    case ProbePhase::resolved:
      // Between resolving and a finished TCP connect, a retryable transport error is read as a
      // connect timeout and any other error as a refusal.
      out.kind = is_retryable_transport_error(error) ? FailureKind::connect_timeout : FailureKind::connection_refused;
      break;
    case ProbePhase::handshaking:
      out.kind = FailureKind::tls_handshake;
      // Handshake and relay failures set only got_past_tcp; unlike established, they do not set
      // may_have_sent.
      out.got_past_tcp = true;
      break;
    case ProbePhase::relay_tunnel:
      out.kind = FailureKind::proxy_handshake;
      out.got_past_tcp = true;
      break;
    case ProbePhase::established:
      out.kind = FailureKind::request_timeout;
      out.may_have_sent = out.got_past_tcp = true;
      break;
  }
  return out;
}

RouteExchange route_exchange(const LadderTransport& transport, const AccessRoute& route, const std::string& host,
                             const transport::HttpRequest& request, const hostnet::BindState* bind,
                             transport::Deadline deadline, const EchTls::Context* ech,
                             std::chrono::milliseconds connect_limit) {
  Probe probe;
  // Starts out as a refused error in the resolving phase. On every failure path, ended overwrites
  // answer, answer_began, phase and refused_target, reading the probe's atomics at that moment so
  // they show where the attempt stopped.
  RouteExchange out{std::unexpected(TransportError::of(transport::TransportErrorKind::refused)), ProbePhase::resolving,
                    false, false, std::nullopt};
  auto ended = [&](const TransportError& error, bool answer_began) {
    out.answer = std::unexpected(error);
    out.answer_began = answer_began;
    out.phase = probe.phase.load();
    out.refused_target = probe.refused_target.load();
    return std::move(out);
  };

  std::expected<std::unique_ptr<transport::TlsClientSession>, TransportError> session =
      std::unexpected(TransportError::of(transport::TransportErrorKind::refused));
  if (const auto* relay = std::get_if<RelayEndpoint>(&route)) {
    // Relay routes always use kConnectLimit rather than the caller's connect_limit, and never take
    // the ECH context.
    RelayAttempt attempt{transport.direct.bind, kConnectLimit, transport.direct.workers->memory,
                         transport.relay_roots_pem};
    session = connect_through_relay(*relay, host, std::nullopt, transport.direct.tls, probe, attempt, deadline);
  } else {
    auto addresses = resolve_cp_host(host, transport.direct.port, probe, *transport.direct.workers);
    if (!addresses) return ended(addresses.error(), false);
    auto tcp = connect_any_within(*addresses, connect_limit, bind);
    if (!tcp) return ended(tcp.error(), false);
    transport::StreamPtr stream = std::move(*tcp);
    // Inside an AccessCancelScope the stream is wrapped with this thread's cancel flag, so raising
    // the flag can end this attempt's waits.
    if (const auto* cancel = access_cancel_flag().get())
      stream = std::make_unique<transport::CancellableStream>(std::move(stream), *cancel);
    if (ech) {
      auto tls = open_ech_tls(*transport.ech, std::move(stream), *ech, host, probe, transport.direct.workers->memory,
                              deadline);
      if (tls)
        session = std::move(*tls);
      else {
        // Retry configurations from an ECH rejection are kept even though the attempt failed, so
        // request_with_ech can retry with them.
        out.ech_retry_configs = std::move(tls.error().retry_configs);
        session = std::unexpected(tls.error().error);
      }
    } else {
      session = open_cp_tls(std::move(stream), transport.direct.tls, host, probe, transport.direct.workers->memory,
                            deadline);
    }
  }
  if (!session) return ended(session.error(), false);

  AnswerWatch watch(**session);
  auto answer = transport::http_exchange(watch, request, {}, deadline);
  // watch.began tells classify_failure whether the failure came after the answer had started.
  if (!answer) return ended(answer.error(), watch.began);
  out.answer = std::move(*answer);
  out.answer_began = true;
  out.phase = probe.phase.load();
  out.refused_target = probe.refused_target.load();
  return out;
}

ExchangeOutcome ladder_exchange(const LadderTransport& transport, const AccessRoute& route, const std::string& host,
                                const CpRequest& request, transport::Deadline deadline, const EchTls::Context* ech,
                                std::chrono::milliseconds connect_limit) {
  const CpKindInfo& info = cp_kind_info(request.kind);
  std::vector<transport::Header> extra;
  if (request.headers) {
    auto h = request.headers();
    if (!h) return inconclusive(reason_from_api_code(h.error()));
    extra = std::move(*h);
  }
  auto http = http_request(info, host, request, std::move(extra));
  if (!http) return inconclusive(proto::ReasonCode::CpBadRequest);

  // The catalogue files go out with the plain control-plane mark; every
  // other request follows the routing bypass.
  const hostnet::BindState* bind = is_catalog_kind(request.kind) ? nullptr : transport.direct.bind;
  RouteExchange exchanged = route_exchange(transport, route, host, *http, bind, deadline, ech, connect_limit);
  if (!exchanged.answer) {
    auto out = classify_failure(exchanged.phase, exchanged.refused_target, exchanged.answer_began,
                                info.read_request, exchanged.answer.error());
    out.ech_retry_configs = std::move(exchanged.ech_retry_configs);
    return out;
  }
  // Even with an answer in hand, a refused target makes the attempt inconclusive and the answer is
  // dropped.
  if (exchanged.refused_target) return inconclusive(proto::ReasonCode::CpInternal);
  ExchangeOutcome out;
  out.outcome = AttemptOutcome::succeeded;
  out.may_have_sent = out.got_past_tcp = true;
  transport::HttpResponse& answer = *exchanged.answer;
  CpAnswer cp{static_cast<std::uint16_t>(answer.status), std::move(answer.body), std::nullopt};
  // The header name is matched without regard to case. The first retry-after value that parses as
  // a decimal sets retry_after; a value that does not parse is skipped and the search goes on.
  for (const auto& [name, value] : answer.headers)
    if (strcasecmp(name.c_str(), "retry-after") == 0)
      if (auto seconds = core::parse_decimal_i64(value)) {  // "retry-after": a signed decimal
        cp.retry_after = seconds;
        break;
      }
  out.answer = std::move(cp);
  return out;
}

ExchangeOutcome request_with_ech(const EchAttempt& attempt, const AccessRoute& route, const CpRequest& request,
                                 transport::Deadline deadline) {
  const std::string host = attempt_host(route, request.kind);
  const CpKindInfo& info = cp_kind_info(request.kind);
  auto plain = [&] { return attempt.exchange(route, host, request, deadline, nullptr, kConnectLimit); };
  // Relay routes never offer ECH.
  if (std::holds_alternative<RelayEndpoint>(route)) return plain();

  // ECH is offered only for a host the cached catalogue lists as a backend host, and only when
  // that catalogue carries an ECH configuration text.
  auto text = attempt.ladder.with_ech_memory(
      [&](transport::HostCache&, const client::Catalog* copy) -> std::optional<std::string> {
        if (!copy || !client::is_known_backend_host(*copy, host)) return std::nullopt;
        return client::catalog_ech_config(*copy);
      });
  if (!text) return plain();
  // With less than kEchMinTimeLeft before the deadline, the plain exchange gets all the remaining
  // time instead.
  if (deadline - attempt.clock.monotonic() < kEchMinTimeLeft) return plain();

  const std::int64_t now_s = attempt.clock.unix_seconds();
  std::optional<std::vector<std::uint8_t>> remembered;
  const bool allowed = attempt.ladder.with_ech_memory([&](transport::HostCache& cache, const client::Catalog*) {
    // The host cache may refuse this configuration text; otherwise it supplies any retry
    // configurations it remembers for the host at now_s.
    if (!cache.should_resolve(*text, now_s)) return false;
    remembered = cache.lookup(host, now_s);
    return true;
  });
  if (!allowed) return plain();
  if (!attempt.ech.available()) {
    static std::once_flag noted;
    std::call_once(noted, [] {
      QORV_INFO(kEchTarget, "access: ech not available in this build; plain exchange");
    });
    return plain();
  }
  auto mark_bad = [&] {
    attempt.ladder.with_ech_memory([&](transport::HostCache& cache, const client::Catalog*) { cache.mark_name(*text); });
  };

  std::optional<EchTls::Config> config;
  // Remembered retry bytes take precedence over the catalogue text; from_catalog records which
  // source the config came from.
  if (remembered) config = attempt.ech.config_from_bytes(*remembered);
  const bool from_catalog = !config;
  if (!config) config = attempt.ech.config_from_base64(*text);
  // Reached only when the catalogue text itself failed to parse, so that text is marked bad.
  if (!config) {
    mark_bad();
    QORV_INFO(kEchTarget, "access: ech config unparsable; falling back to plain");
    return plain();
  }
  auto context = attempt.ech.context(attempt.tls, *config);
  if (!context) {
    // A context the TLS layer refuses for remembered bytes does not mark the catalogue text.
    if (from_catalog) mark_bad();
    QORV_INFO(kEchTarget, "access: ech config rejected by tls; falling back to plain");
    return plain();
  }

  // The window is fixed once, so the first try and any retry share kEchWindow; window_left stays
  // between zero and the whole window.
  const auto window_end = attempt.clock.monotonic() + kEchWindow;
  auto window_left = [&] {
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(window_end - attempt.clock.monotonic()),
                      std::chrono::milliseconds(0), std::chrono::milliseconds(kEchWindow));
  };
  auto record_success = [&] {
    attempt.ladder.with_ech_memory([](transport::HostCache& cache, const client::Catalog*) { cache.record_success(); });
  };
  // A try that may have reached the server: a kind that must not be sent
  // twice ends with it, any other goes on plain.
  auto after_sent = [&](ExchangeOutcome outcome) { return info.resend_safe ? plain() : outcome; };

  ExchangeOutcome first = attempt.exchange(route, host, request, deadline, &*context, window_left());
  // Called off: nothing more is tried, and nothing is learnt about ECH.
  if (access_cancelled()) return first;
  if (first.outcome == AttemptOutcome::succeeded) {
    record_success();
    return first;
  }
  // The request may already have reached the server, so ECH is not tried again; after_sent decides
  // between plain and stopping.
  if (first.may_have_sent) {
    QORV_INFO(kEchTarget, "access: ech attempt may have sent before failing; not retrying ech");
    return after_sent(std::move(first));
  }
  // The retry configurations are stored for the host before the window is checked, so a later
  // request can start with them even if no retry happens now.
  if (first.ech_retry_configs) {
    const auto& list = *first.ech_retry_configs;
    attempt.ladder.with_ech_memory(
        [&](transport::HostCache& cache, const client::Catalog*) { cache.insert(host, list, now_s); });
    if (window_left() > std::chrono::milliseconds(0)) {
      if (auto retry_config = attempt.ech.config_from_bytes(list))
        if (auto retry_context = attempt.ech.context(attempt.tls, *retry_config)) {
          ExchangeOutcome second = attempt.exchange(route, host, request, deadline, &*retry_context, window_left());
          if (second.outcome == AttemptOutcome::succeeded) {
            record_success();
            return second;
          }
          if (second.may_have_sent) {
            QORV_INFO(kEchTarget, "access: ech retry may have sent before failing; not retrying ech");
            return after_sent(std::move(second));
          }
        }
    }
  }
  // Only the first try's outcome decides what is recorded. A failed first try records an ECH
  // failure, even when a retry followed and failed without sending. An inconclusive first try
  // records nothing.
  if (first.outcome == AttemptOutcome::failed) {
    attempt.ladder.with_ech_memory(
        [&](transport::HostCache& cache, const client::Catalog*) { cache.record_failure(attempt.clock.unix_seconds()); });
    QORV_INFO(kEchTarget, "access: ech attempt failed; falling back to plain", {"kind", failure_kind_text(first.kind)});
  } else {
    QORV_INFO(kEchTarget, "access: ech attempt inconclusive; falling back to plain");
  }
  return plain();
}

}  // namespace qorv::service::access
