// Server certificate checks on OpenSSL's X.509 code, shared by the OpenSSL
// sessions and by sessions of other TLS libraries, so that every session
// accepts exactly the same servers (see tls.hpp for the two kinds).
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-transport/tls.hpp"

namespace qorv::transport::detail {

// SHA-256 of the certificate's SubjectPublicKeyInfo (DER).
std::optional<SpkiPin> pin_of(X509* cert);

// Adds the certificates of a PEM text to `store`; how many were added.
int add_trust_anchors(X509_STORE* store, std::string_view pem);
// Adds the configuration's anchors (ca_pem, else the build's set); how many.
int add_configured_anchors(X509_STORE* store, const TlsClientConfig& config);

// For a TLS library that hands over the peer's chain as DER (end-entity
// first) and leaves the decision to us. The handshake signature is that
// library's to check.
class ChainVerifier {
 public:
  static std::expected<ChainVerifier, TransportError> create(const TlsClientConfig& config);

  // pins: the end-entity key must be pinned (pin_mismatch; bad_certificate
  // when it does not parse). Otherwise the chain must lead to an anchor and
  // the end-entity certificate must name `name` (tls with OpenSSL's reason).
  std::expected<void, TransportError> verify(std::span<const std::vector<std::uint8_t>> chain,
                                             const std::string& name, bool name_is_ip) const;

 private:
  std::vector<SpkiPin> pins_;
  std::shared_ptr<X509_STORE> store_;  // none with pins
};

}  // namespace qorv::transport::detail
