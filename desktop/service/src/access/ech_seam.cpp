#include "access/ech_seam.hpp"

namespace qorv::service::access {

namespace {

class Unavailable final : public EchTls {
 public:
  bool available() const override { return false; }
  std::optional<Config> config_from_bytes(std::span<const std::uint8_t>) const override { return std::nullopt; }
  std::optional<Config> config_from_base64(std::string_view) const override { return std::nullopt; }
  std::expected<Context, transport::TransportError> context(const transport::TlsClientConfig&,
                                                            const Config&) const override {
    return std::unexpected(transport::TransportError::of(transport::TransportErrorKind::tls, "ECH not available"));
  }
  std::expected<std::unique_ptr<transport::TlsClientSession>, EchHandshakeFailure> open(
      transport::StreamPtr, const Context&, const transport::ServerName&, transport::Deadline) const override {
    return std::unexpected(EchHandshakeFailure{
        transport::TransportError::of(transport::TransportErrorKind::tls, "ECH not available"), std::nullopt});
  }
};

}  // namespace

const EchTls& ech_unavailable() {
  static const Unavailable seam;
  return seam;
}

}  // namespace qorv::service::access
