#include "access_core/exchange_results.hpp"

#include <cstdint>
#include <iterator>

#include "qorv-client/reason.hpp"
#include "qorv-access/vetting.hpp"

namespace qorv::access {

namespace {

// The exchange error of a stream that closed (not cancelled): a stream that
// sent its request stalled; one that did not failed on its way, as its close
// reason says. Reasons below `overflow` are the numbers of a DialFailure or
// of the resolver's race (dns::ConnectFailure), read here by number.
ExchangeErrorKind closed_exchange_kind(CloseReason reason, bool sent) {
  using K = ExchangeErrorKind;
  static constexpr K kBeforeSent[] = {
      K::unresolved,       // the race found nothing to dial
      K::not_started,      // every attempt failed; the dial's deadline passed
      K::reset,            // refused
      K::handshake,        // TLS
      K::after_handshake,  // the relay refused
      K::not_started,      // idle
      K::reset,            // the connection failed or closed early
      K::handshake,        // protocol
  };
  const auto number = static_cast<std::uint8_t>(reason);
  if (number >= std::size(kBeforeSent)) return K::no_way;
  return sent ? K::stalled : kBeforeSent[number];
}

}  // namespace

void ExchangeResults::stream_event(std::uint64_t stream, const StreamEvent& event, std::int64_t now) {
  if (links_.sessions.event(stream, event)) return;
  auto* mark = links_.exchanges.stream(stream);
  if (!mark) return;
  switch (event.kind) {
    case StreamEvent::Kind::connected:
      // A backend reached at an address that is not public is not the
      // backend: the exchange ends before its request goes out.
      if (mark->check_peer && !links_.allow_private_peers && !mark->close_reason &&
          event.peer && is_not_public(event.peer->ip)) {
        mark->close_reason = CloseReason{};  // as a connection that found nothing to dial
        links_.effects.push_back(StreamCloseAction{stream});
      }
      break;
    case StreamEvent::Kind::sent: mark->sent = true; break;
    case StreamEvent::Kind::data: break;
    case StreamEvent::Kind::answer: stream_answer(stream, *mark, event.answer, now); break;
    case StreamEvent::Kind::closed: stream_closed(stream, *mark, event.reason, now); break;
  }
}

void ExchangeResults::stream_answer(std::uint64_t stream, StreamMark mark, const HttpAnswer& a, std::int64_t now) {
  links_.exchanges.end_stream(stream);
  if (mark.endpoint == client::endpoint::session_ws && a.status == 101) {
    // The session channel stays open as a stream of the host request.
    if (const auto request = links_.requests.sent_request(stream))
      links_.sessions.open(stream, *request);
    else
      links_.effects.push_back(StreamCloseAction{stream});
    answer(stream, a, now);
    return;
  }
  const bool backend = answered_by_backend(a);
  // A connection the backend answered on may wait for the next request.
  const auto sent_probe = links_.parking.take_probe(stream);
  if (!(backend && park(stream, a, sent_probe, now))) links_.effects.push_back(StreamCloseAction{stream});
  if (answer_reaches_caller(mark.endpoint, mark.probe, a))
    answer(stream, a, now);
  else
    answer(stream, ExchangeError{ExchangeErrorKind::stalled}, now, true);
}

void ExchangeResults::stream_closed(std::uint64_t stream, StreamMark mark, CloseReason closed, std::int64_t now) {
  links_.exchanges.end_stream(stream);
  links_.parking.take_probe(stream);
  if (closed == CloseReason::resend) {
    links_.requests.requeue(stream);
    return;
  }
  const CloseReason reason = mark.close_reason.value_or(closed);
  if (reason == CloseReason::cancelled) {
    answer(stream, Cancelled{}, now);
    return;
  }
  answer(stream, ExchangeError{closed_exchange_kind(reason, mark.sent)}, now);
}

void ExchangeResults::answer(std::uint64_t id, const ExchangeResult& answer, std::int64_t now, bool elsewhere) {
  links_.exchanges.answered(id, answer, now);
  if (links_.race.on_answer(id, answer, now)) return;
  const auto served = links_.requests.on_answer(id, answer, now, elsewhere);
  if (served == client::endpoint::access_edges && links_.own_network)
    links_.edges.answer(std::get<HttpAnswer>(answer), now);
}

// After a backend answer on a stream: keeps the connection for the next
// request to the same host over the same dial. A probe's connection is kept
// the same way; the country is the one its answer names, when it names one.
bool ExchangeResults::park(std::uint64_t stream, const HttpAnswer& answer, const std::optional<SentProbe>& probe,
                           std::int64_t now) {
  std::optional<ParkedConnection> candidate;
  if (probe) {
    auto country = client::parse_ok_cc_reply(answer.body);
    if (!country) country = links_.facts.current_country();
    if (probe->generation == links_.race.generation() &&
        connection_parkable(probe->dial, probe->host, country_listed(country)))
      candidate = ParkedConnection{probe->host, probe->dial, stream, links_.race.generation(), now};
  } else {
    candidate = links_.requests.parkable(stream, country_listed(links_.facts.current_country()), now);
  }
  if (!candidate) return false;
  links_.parking.park(std::move(*candidate));
  return true;
}

}  // namespace qorv::access
