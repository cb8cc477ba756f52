/*
 * Builds client TLS settings for the backend: HTTP/1.1 by ALPN, the server name sent, TLS 1.3
 * only, and trust taken from one of three kinds of roots. backend_tls_config_build first proves
 * that the settings make a context, then returns the roots and the context together.
 */
#include "qorv-access-host/tls_config.hpp"

#include "qorv-core/encoding.hpp"

namespace qorv::accesshost {
namespace {

transport::TlsClientConfig settings() {
  transport::TlsClientConfig c;
  c.alpn = {"http/1.1"};
  c.send_server_name = true;
  c.tls13_only = true;
  return c;
}

transport::TlsClientConfig with_roots(const TlsRoots& roots) {
  auto c = settings();
  // A store supplies CA roots in PEM, Pinned a single SPKI pin, and BuiltIn its own pin list.
  if (const auto* store = std::get_if<TlsRoots::Store>(&roots.trust)) c.ca_pem = store->pem;
  if (const auto* pinned = std::get_if<TlsRoots::Pinned>(&roots.trust)) c.pins = {pinned->pin};
  if (const auto* built_in = std::get_if<TlsRoots::BuiltIn>(&roots.trust)) c.pins = built_in->pins;
  return c;
}

}  // namespace

// Rebuilt from the stored roots on each call.
transport::TlsClientConfig EngineTls::client_config() const { return with_roots(roots); }

std::expected<EngineTls, transport::TransportError> backend_tls_config_build(TlsRoots roots) {
  auto context = transport::TlsContext::create(with_roots(roots));
  if (!context) return std::unexpected(context.error());
  return EngineTls{std::move(roots), std::move(*context)};
}

std::expected<std::shared_ptr<const transport::TlsContext>, transport::TransportError> pinned_tls_config(
    const transport::SpkiPin& pin) {
  return transport::TlsContext::create(with_roots(TlsRoots{TlsRoots::Pinned{pin}}));
}

std::optional<transport::SpkiPin> decode_pin(std::string_view text) {
  // 44 characters is the padded base64 length of 32 bytes; any other length is refused before
  // decoding.
  if (text.size() != 44) return std::nullopt;
  return core::base64_decode_exact<32>(text);
}

}  // namespace qorv::accesshost
