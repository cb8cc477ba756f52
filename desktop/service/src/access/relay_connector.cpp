/*
 * Carries a control-plane connection through an HTTP CONNECT relay. connect_through_relay takes
 * the relay's literal addresses from resolve_relay, connects over TCP and opens TLS to the relay.
 * It then asks the relay for a tunnel to the target and hands that tunnel to open_cp_tls for the
 * inner session. Each stage advances the caller's Probe phase, so a failure shows how far the
 * attempt got. The target is checked by relay_target_allowed before any socket and again before
 * the relay TLS, and every refusal sets the probe's refused_target.
 */
#include "access/relay_connector.hpp"

#include "access/cp_request.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-transport/http.hpp"

namespace qorv::service::access {
namespace {

using transport::TransportError;
using transport::TransportErrorKind;

// Every refusal of the target goes through here, so the probe records it as a refusal rather than
// as a network failure.
TransportError not_allowed(Probe& probe) {
  probe.refused_target = true;
  return TransportError::of(TransportErrorKind::refused, "target not allowed");
}

}  // namespace

bool relay_target_allowed(const std::string& host, std::optional<std::uint16_t> port) {
  // A port other than 443 refuses even a backend host, while no port at all passes.
  if (port && *port != 443) return false;
  for (std::string_view known :
       {build_config::backend_host_api, build_config::backend_host_session, build_config::backend_host_catalog,
        build_config::backend_host_report, build_config::backend_host_sync, build_config::backend_host_route,
        build_config::backend_host_mirror})
    if (host == known) return true;
  return false;
}

std::expected<std::vector<core::SocketAddress>, TransportError> resolve_relay(
    const RelayEndpoint& relay, const std::string& target_host, std::optional<std::uint16_t> target_port,
    Probe& probe) {
  probe.phase = ProbePhase::resolving;
  if (!relay_target_allowed(target_host, target_port)) return std::unexpected(not_allowed(probe));
  std::vector<core::SocketAddress> out;
  // Only literal addresses are used and nothing is looked up; text whose family does not match its
  // field (IPv6 text in ip4, say) is dropped.
  if (relay.ip4)
    if (auto a = core::SocketAddress::from_ip(*relay.ip4, relay.port); a && a->family() == AF_INET)
      out.push_back(*a);
  if (relay.ip6)
    if (auto a = core::SocketAddress::from_ip(*relay.ip6, relay.port); a && a->family() == AF_INET6)
      out.push_back(*a);
  if (out.empty()) return std::unexpected(TransportError::of(TransportErrorKind::host_not_found));
  probe.phase = ProbePhase::resolved;
  return out;
}

std::expected<std::unique_ptr<transport::TlsClientSession>, TransportError> connect_through_relay(
    const RelayEndpoint& relay, const std::string& target_host, std::optional<std::uint16_t> target_port,
    std::shared_ptr<const transport::TlsContext> target_context, Probe& probe, const RelayAttempt& attempt,
    transport::Deadline deadline) {
  auto addresses = resolve_relay(relay, target_host, target_port, probe);
  if (!addresses) return std::unexpected(addresses.error());
  auto tcp = connect_any_within(*addresses, attempt.connect_timeout, attempt.bind);
  if (!tcp) return std::unexpected(tcp.error());
  probe.phase = ProbePhase::handshaking;
  // The target is checked once more after the TCP connect, before any byte goes to the relay.
  if (!relay_target_allowed(target_host, target_port)) return std::unexpected(not_allowed(probe));

  transport::TlsClientConfig config;
  config.alpn = {"http/1.1"};
  // A pin replaces the CA check; without one the attempt's roots apply.
  if (relay.spki_pin)
    config.pins = {*relay.spki_pin};
  else
    config.ca_pem = attempt.relay_roots_pem;
  auto context = transport::TlsContext::create(config);
  if (!context) return std::unexpected(context.error());
  auto relay_name = transport::ServerName::parse(relay.host);
  if (!relay_name) return std::unexpected(relay_name.error());
  // The relay leg's waits end when the connect running it is called off.
  transport::StreamPtr stream = std::move(*tcp);
  if (const auto* cancel = access_cancel_flag().get())
    stream = std::make_unique<transport::CancellableStream>(std::move(stream), *cancel);
  auto relay_tls = transport::open_tls(std::move(stream), *context, *relay_name, deadline);
  if (!relay_tls) return std::unexpected(relay_tls.error());

  probe.phase = ProbePhase::relay_tunnel;
  // The port is always 443 here, since the check passed only no port or 443; a host that cannot be
  // a header value counts as a refused target.
  auto authority = transport::HeaderValue::make(target_host + ":443");
  if (!authority) return std::unexpected(not_allowed(probe));
  if (auto tunnel = transport::open_connect_tunnel(**relay_tls, *authority, deadline); !tunnel)
    return std::unexpected(tunnel.error());
  return open_cp_tls(std::move(*relay_tls), std::move(target_context), target_host, probe, attempt.memory,
                     deadline);
}

}  // namespace qorv::service::access
