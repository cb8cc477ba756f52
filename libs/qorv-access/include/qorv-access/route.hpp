// Access routes and the request and answer records that travel through
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv-client/requests.hpp"

namespace qorv::access {

// The backend host itself; `use_ech` lets the owner offer Encrypted Client
// Hello with a configuration list it passes beside the route.
struct DirectRoute {
  std::string host;
  bool use_ech = false;
  bool operator==(const DirectRoute&) const = default;
};

// A fronting host standing in for the backend host.
struct FrontedRoute {
  std::string host;
  bool operator==(const FrontedRoute&) const = default;
};

// An HTTP CONNECT relay reached over TLS at `address`:`port`.
struct RelayedRoute {
  std::string address;
  std::string tls_name;
  std::string target;               // "host:port"
  std::optional<std::string> pin;   // standard base64 of 32 bytes
  std::uint16_t port = 443;
  bool operator==(const RelayedRoute&) const = default;
};

// A WebSocket endpoint on `host`:443 behind which a pinned relay accepts
// HTTP CONNECT; the relay's TLS runs inside the WebSocket messages.
struct EdgeRoute {
  std::string host;
  std::string path;
  std::string inner_name;
  std::string target;               // "host:port"
  std::optional<std::string> pin;   // required
  bool operator==(const EdgeRoute&) const = default;
};

using DialRoute = std::variant<DirectRoute, FrontedRoute, RelayedRoute, EdgeRoute>;

// The text before the last ':' of a CONNECT target (the whole target
// without one).
std::string_view target_host(std::string_view target);

// One backend request as the engine core hands it out. Texts are unchecked
// here: the dial builds checked HTTP values from them and refuses what does
// not pass.
struct EngineRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  client::ApiEndpoint endpoint = client::not_backend;
  bool operator==(const EngineRequest&) const = default;
};

// Whether a connection that carried a request to `host` over `dial` may
// wait for the next one: only to backend hosts other than the session and
// mirror hosts, and only where a long-lived connection gives nothing away
// (through a relay or an edge, or in a country that is not listed). The
// core decides with it when it sends and when the answer comes; a stream
// thread parks only what the core allowed.
bool connection_parkable(const DialRoute& dial, std::string_view host, bool country_listed);

struct HttpAnswer {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const HttpAnswer&) const = default;
};

// Why one dial ended without an answer. Sent to the engine core, which
// turns it into its reachability verdicts.
enum class DialFailure : std::uint8_t {
  deadline = 1,          // the caller's deadline passed first
  refused = 2,           // the TCP connection was refused
  tls = 3,               // a TLS session failed or the server's key was refused
  relay_refused = 4,     // the relay (or an edge's upgrade) refused
  idle = 5,              // no bytes for the dial's idle time-out
  connection = 6,        // the connection failed or closed early
  protocol = 7,          // a bad server name, a malformed answer, ...
  too_large = 8,         // the answer (or a message) is over its cap
  unformable = 10,       // the request cannot be formed, or an edge has no pin
};

}  // namespace qorv::access
