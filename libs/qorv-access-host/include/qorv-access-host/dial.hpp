// One attempt to reach a backend host for one request over one access
// route. start() fixes the plan from the route (the TCP endpoint, the TLS
// sessions and their configurations and server names, whether a WebSocket
// or a CONNECT leg comes first, the idle time-out); the owner opens the TCP
// connection to connect_host():connect_port() and hands it to exchange(),
// which layers the sessions on it and runs the request:
//
//   Direct / Fronted  TLS(host) -> request
//   Relayed           TLS(relay, pinned or ordinary) -> CONNECT target -> TLS(target host) -> request
//   Edge              TLS(edge) -> WebSocket upgrade -> TLS(relay, pinned) in binary messages
//                     -> CONNECT target -> TLS(target host) -> request
//
// The backend session always uses the ordinary configuration: a relay is
// authenticated by its pin, the backend by the engine's trust. A dial
// never retries and never falls back to another route.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-access-host/tls_config.hpp"
#include "qorv-access/route.hpp"
#include "qorv-transport/ech.hpp"
#include "qorv-transport/http.hpp"
#include "qorv-transport/stream.hpp"
#include "qorv-transport/websocket.hpp"

namespace qorv::accesshost {

using access::DialFailure;

// What a dial that offered Encrypted Client Hello learnt about it.
enum class EchOutcome : std::uint8_t {
  not_offered,
  accepted,
  not_rejected,           // the session failed for another reason
  rejected_without_list,  // the server declined and offered nothing usable
  rejected_with_list,     // the server declined and sent newer configurations
};

struct DialError {
  DialFailure code = DialFailure::connection;
  EchOutcome ech = EchOutcome::not_offered;
  std::vector<std::uint8_t> retry_list;  // rejected_with_list: an ECHConfigList
  std::string detail;
  bool written = false;  // the request was written before it failed: it may have reached the server
};

struct DialAnswer {
  access::HttpAnswer answer;
  EchOutcome ech = EchOutcome::not_offered;
};

class Dial {
 public:
  static constexpr std::size_t kEdgeMessageMax = 65536;

  // `ech_list`: standard base64 of an ECHConfigList, used on a Direct route
  // that allows ECH; a list that yields no configuration means no ECH.
  // Fails with protocol (a server name that is not a DNS name or address),
  // tls (a pin that is not 32 bytes), unformable (an Edge without a pin).
  static std::expected<Dial, DialFailure> start(const access::DialRoute& route, const access::EngineRequest& request,
                                                const EngineTls& tls, const std::optional<std::string>& ech_list);

  const std::string& connect_host() const { return connect_host_; }
  std::uint16_t connect_port() const { return connect_port_; }
  std::chrono::milliseconds idle_timeout() const { return idle_; }
  bool offers_ech() const { return ech_context_ != nullptr; }

  // Runs the sessions and the one request over `tcp`. A read that waits
  // longer than the idle time-out since the last received bytes fails with
  // idle; `deadline` bounds the whole exchange (deadline). `written` is
  // called once the request has been written; from then on a request the
  // backend acts on once (client::sent_once) waits for its answer until the
  // deadline, without the idle time-out.
  using Written = std::function<void()>;
  std::expected<DialAnswer, DialError> exchange(transport::StreamPtr tcp, transport::Deadline deadline,
                                                const Written& written = {});
  // The same in two steps, for a caller that races two dials: connect()
  // runs the sessions over `tcp` (every handshake, nothing of the request),
  // send() then the request on them.
  std::expected<EchOutcome, DialError> connect(transport::StreamPtr tcp, transport::Deadline deadline);
  std::expected<DialAnswer, DialError> send(EchOutcome ech, transport::Deadline deadline,
                                            const Written& written = {});

  // The session channel: the sessions as above, then a WebSocket upgrade to
  // the request's path inside the backend session (messages and frames up
  // to the request's answer cap; exact reads, so that its owner can wait
  // for a message without breaking it). A server that refuses the upgrade
  // gives its answer (status, headers, body) instead of a channel. An open
  // channel has no idle time-out.
  using Channel = std::variant<std::unique_ptr<transport::WebSocketClient>, access::HttpAnswer>;
  std::expected<Channel, DialError> open_channel(transport::StreamPtr tcp, transport::Deadline deadline);
  // The upgrade alone, on the sessions connect() ran; they go with it.
  std::expected<Channel, DialError> upgrade(transport::Deadline deadline);

  // Whether the last answer left the connection open for another request.
  bool can_reuse() const { return session_ != nullptr; }
  // The next request on the same sessions (the answer cap of its kind);
  // the idle time-out counts again from now.
  std::expected<DialAnswer, DialError> reuse(const access::EngineRequest& request, transport::Deadline deadline,
                                             const Written& written = {});

  // Shared with the connection's idle guard.
  struct IdleState {
    bool fired = false;    // the idle time-out, not the deadline, ended a read
    bool active = true;    // off while an answered connection or an open channel waits
    bool restart = false;  // count from the next read
  };

 private:
  Dial() = default;
  std::expected<transport::StreamPtr, DialError> open_layers(transport::StreamPtr tcp, transport::Deadline deadline,
                                                             EchOutcome& ech);
  std::expected<transport::HttpRequest, DialError> http_request() const;
  std::expected<DialAnswer, DialError> send_request(const transport::HttpRequest& http, EchOutcome ech,
                                                    transport::Deadline deadline, const Written& written);

  access::DialRoute route_;
  access::EngineRequest request_;
  std::uint32_t answer_cap_ = 65536;
  std::string connect_host_;
  std::uint16_t connect_port_ = 443;
  std::chrono::milliseconds idle_{5000};
  // Server names, checked at start.
  std::optional<transport::ServerName> outer_name_;    // Edge: the edge host
  std::optional<transport::ServerName> relay_name_;    // Relayed, Edge
  std::optional<transport::ServerName> backend_name_;  // everyone
  std::shared_ptr<const transport::TlsContext> ordinary_;
  std::shared_ptr<const transport::TlsContext> relay_context_;
  std::shared_ptr<const transport::EchTlsContext> ech_context_;
  std::shared_ptr<IdleState> idle_state_ = std::make_shared<IdleState>();
  transport::StreamPtr session_;  // after an answer that keeps the connection open
};

// How an error of an open session channel ends its stream: the channel
// closed (by a close message or the connection's end) 6, a message over
// its cap 8, a protocol violation 7.
DialFailure channel_failure(const transport::TransportError& error);

}  // namespace qorv::accesshost
