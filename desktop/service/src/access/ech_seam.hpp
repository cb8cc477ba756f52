// The transport layer's Encrypted Client Hello, as the control-plane
// exchange uses it: read a configuration (from the list a server sent or
// the catalogue's base64 text), build a TLS context offering it, and run a
// handshake that, when the server rejects ECH, hands back the retry
// configurations it sent. Configurations and contexts are the TLS layer's
// own objects, held here as opaque shared handles.
//
// The daemon uses ech_sessions(), the transport layer's NSS sessions;
// ech_unavailable() offers nothing, so every exchange goes plain.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qorv-transport/tls.hpp"

namespace qorv::service::access {

struct EchHandshakeFailure {
  transport::TransportError error;
  // The ECHConfigList a server that rejected ECH sent instead, if any.
  std::optional<std::vector<std::uint8_t>> retry_configs;
};

class EchTls {
 public:
  using Config = std::shared_ptr<const void>;
  using Context = std::shared_ptr<const void>;

  virtual ~EchTls() = default;
  virtual bool available() const = 0;
  virtual std::optional<Config> config_from_bytes(std::span<const std::uint8_t> list) const = 0;
  virtual std::optional<Config> config_from_base64(std::string_view text) const = 0;
  // A context with the trust and ALPN of `base` that offers `config`; an
  // error when the TLS library refuses the configuration.
  virtual std::expected<Context, transport::TransportError> context(const transport::TlsClientConfig& base,
                                                                    const Config& config) const = 0;
  virtual std::expected<std::unique_ptr<transport::TlsClientSession>, EchHandshakeFailure> open(
      transport::StreamPtr inner, const Context& context, const transport::ServerName& name,
      transport::Deadline deadline) const = 0;
};

const EchTls& ech_sessions();
const EchTls& ech_unavailable();

}  // namespace qorv::service::access
