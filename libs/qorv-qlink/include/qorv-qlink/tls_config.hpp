// The one TLS client configuration that every "wss://" leg of a carrier
// shim uses, built once and shared by all legs of all shims that use it.
//
// Two kinds: URL roads verify the server's chain against a root store and
// send the server name; a tcp road accepts exactly one server key, named by
// its pin, whatever the certificate's names, dates or issuer, and sends no
// server name. Both offer only "http/1.1", speak TLS 1.3 and 1.2, never
// resume a session and send no early data (see qorv-transport/tls.hpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qorv-transport/tls.hpp"

namespace qorv::qlink {

// Chain and host name verification against these anchors (PEM); empty: the
// build's trust anchors (qorv-transport/trust_anchors.hpp).
struct RootStore {
  std::string ca_pem;
};

// The SHA-256 digest of the expected server certificate's
// SubjectPublicKeyInfo (DER).
struct PinnedKey {
  transport::SpkiPin pin;
};

using CarrierTrust = std::variant<RootStore, PinnedKey>;

// Fails only when a root store's PEM holds no certificate.
std::expected<std::shared_ptr<const transport::TlsContext>, transport::TransportError> carrier_tls_config(
    const CarrierTrust& trust, bool send_server_name);

// A tcp road's pin text: standard base64 of exactly 32 bytes.
std::optional<transport::SpkiPin> carrier_pin_parse(std::string_view text);

}  // namespace qorv::qlink
