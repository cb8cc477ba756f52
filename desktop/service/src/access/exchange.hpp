// One HTTPS exchange with the control plane over one route of the access
// ladder, how its failure is classified, and the ECH attempt in front of it.
//
// Classification follows how far the connection got (the Probe): a failure
// before the name resolved is dns_resolution; during the TCP connect a
// time-out or an unreachable network is connect_timeout, anything else
// connection_refused; during a TLS handshake tls_handshake, during a
// relay's CONNECT proxy_handshake; after TLS request_timeout (the request
// may have reached the server). Once the answer began, a failure is still a
// failed attempt for read requests, but for any other kind the request did
// reach the server: the attempt succeeded without an answer. A dial that a
// connector refused because the target is not a backend host is
// inconclusive (cp.internal) and moves nothing.
//
// ECH: an exchange is first tried with Encrypted Client Hello when the
// ladder's catalogue carries an ECH configuration and knows the host, at
// least 10 s remain, and the ECH memory allows it (the text is not the one
// known bad and no hold lies ahead). The configuration is the host's
// remembered retry list, else the catalogue's. The try and its one retry
// with the server's retry configurations share a 3 s connect window. Every
// ECH problem ends in a plain exchange, except a failure that may have
// reached the server for a kind that must not be sent twice: that failure
// is the attempt's result. Two failed ECH tries in a row hold ECH off for
// 30 minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "access/connectors.hpp"
#include "access/cp_request.hpp"
#include "access/ech_seam.hpp"
#include "access/ladder.hpp"

namespace qorv::service::access {

inline constexpr std::chrono::milliseconds kConnectLimit{4000};
inline constexpr std::chrono::seconds kEchWindow{3};
inline constexpr std::chrono::seconds kEchMinTimeLeft{10};

// How the ladder's exchanges connect.
struct LadderTransport {
  DirectAccess direct;          // direct and front routes
  std::string relay_roots_pem;  // trust of a relay without a pin; empty: the system's
  const EchTls* ech = &ech_unavailable();
};

// The host an attempt of `kind` goes to on `route`: a front's API or
// session host for those roles, the backend's own host otherwise.
std::string attempt_host(const AccessRoute& route, CpKind kind);

// The outcome of an exchange that ended with `error` after the connection
// reached `phase` (`answer_began`: some of the answer had arrived).
ExchangeOutcome classify_failure(ProbePhase phase, bool refused_target, bool answer_began, bool read_request,
                                 const transport::TransportError& error);

// One prepared HTTP request over `route` and how far its connection got.
// `bind`: the routing bypass a direct or front connection follows (null:
// the plain control-plane mark).
struct RouteExchange {
  std::expected<transport::HttpResponse, transport::TransportError> answer;
  ProbePhase phase = ProbePhase::resolving;
  bool refused_target = false;
  bool answer_began = false;  // some of the answer had arrived
  std::optional<std::vector<std::uint8_t>> ech_retry_configs;
};
RouteExchange route_exchange(const LadderTransport& transport, const AccessRoute& route, const std::string& host,
                             const transport::HttpRequest& request, const hostnet::BindState* bind,
                             transport::Deadline deadline, const EchTls::Context* ech,
                             std::chrono::milliseconds connect_limit);

// One exchange. `ech` is the ECH context to offer (none: plain TLS).
ExchangeOutcome ladder_exchange(const LadderTransport& transport, const AccessRoute& route, const std::string& host,
                                const CpRequest& request, transport::Deadline deadline, const EchTls::Context* ech,
                                std::chrono::milliseconds connect_limit);

using Exchange = std::function<ExchangeOutcome(const AccessRoute& route, const std::string& host,
                                               const CpRequest& request, transport::Deadline deadline,
                                               const EchTls::Context* ech, std::chrono::milliseconds connect_limit)>;

// What the ECH attempt reads and changes besides its exchanges.
struct EchAttempt {
  AccessLadder& ladder;  // its catalogue copy and ECH memory
  const EchTls& ech;
  transport::TlsClientConfig tls;  // trust and ALPN the ECH context shares
  const core::Clock& clock;
  Exchange exchange;
};

// One ladder attempt: an ECH try first when allowed, else (or after it) the
// plain exchange.
ExchangeOutcome request_with_ech(const EchAttempt& attempt, const AccessRoute& route, const CpRequest& request,
                                 transport::Deadline deadline);

}  // namespace qorv::service::access
