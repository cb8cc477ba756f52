// The TLS client configuration of the engine's own connections: TLS 1.3
// only, ALPN exactly "http/1.1", server name indication on, no client
// certificate, no session resumption and no early data (the transport's
// contexts never resume). Trust is the caller's choice; relays and access
// edges are pinned to the SHA-256 of their server key instead.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv-transport/tls.hpp"

namespace qorv::accesshost {

// The caller's choice of trust.
struct TlsRoots {
  struct BuiltIn {             // the build's trust anchors (never the host's
    std::vector<transport::SpkiPin> pins;  // store); with pins, these keys only
  };
  struct Store {               // these PEM trust anchors only
    std::string pem;
  };
  struct Pinned {              // the server key with this SPKI digest only
    transport::SpkiPin pin{};
  };
  std::variant<BuiltIn, Store, Pinned> trust;
};

// The ordinary configuration and the roots it was built from, so that
// variants (ECH) are built with the same trust.
struct EngineTls {
  TlsRoots roots;
  std::shared_ptr<const transport::TlsContext> context;

  // The client settings of the ordinary configuration.
  transport::TlsClientConfig client_config() const;
};

// Fails only when the given anchors hold no certificate.
std::expected<EngineTls, transport::TransportError> backend_tls_config_build(TlsRoots roots);

// The same settings, trusting only the key with this pin.
std::expected<std::shared_ptr<const transport::TlsContext>, transport::TransportError> pinned_tls_config(
    const transport::SpkiPin& pin);

// Standard base64 with canonical padding that decodes to exactly 32 bytes.
std::optional<transport::SpkiPin> decode_pin(std::string_view text);

}  // namespace qorv::accesshost
