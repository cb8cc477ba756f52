// Control-plane connections through an HTTP CONNECT relay: TCP to the
// relay (bound like every control-plane socket), TLS to the relay (pinned
// to its key when a pin is given, else verified against the system's
// roots), a CONNECT to the backend host on port 443, then TLS to that host
// inside the tunnel. The relay sees only the inner TLS bytes.
//
// Only the backend's own hosts on port 443 may be relayed; anything else is
// refused before a socket is opened ("target not allowed").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/connectors.hpp"
#include "qorv-transport/tls.hpp"

namespace qorv::service::access {

struct RelayEndpoint {
  std::string host;  // the TLS server name towards the relay
  std::uint16_t port = 443;
  std::optional<transport::SpkiPin> spki_pin;
  std::optional<std::string> ip4;
  std::optional<std::string> ip6;
};

// True for the backend's hosts with no port or port 443.
bool relay_target_allowed(const std::string& host, std::optional<std::uint16_t> port);

// The relay's one or two addresses (IPv4 first; unparsable text skipped).
std::expected<std::vector<core::SocketAddress>, transport::TransportError> resolve_relay(
    const RelayEndpoint& relay, const std::string& target_host, std::optional<std::uint16_t> target_port,
    Probe& probe);

struct RelayAttempt {
  const hostnet::BindState* bind = nullptr;
  std::chrono::milliseconds connect_timeout{4000};
  // Where the address that answered is remembered; none: nowhere.
  CpAddressMemory* memory = nullptr;
  // Trust anchors of the relay's TLS when it has no pin; empty: the system's.
  std::string relay_roots_pem;
};

// The TLS session to `target_host` through the relay, handshake done.
std::expected<std::unique_ptr<transport::TlsClientSession>, transport::TransportError> connect_through_relay(
    const RelayEndpoint& relay, const std::string& target_host, std::optional<std::uint16_t> target_port,
    std::shared_ptr<const transport::TlsContext> target_context, Probe& probe, const RelayAttempt& attempt,
    transport::Deadline deadline);

}  // namespace qorv::service::access
