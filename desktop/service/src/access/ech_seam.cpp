/*
 * Provides the two EchTls implementations the control-plane exchange can be given: one that
 * forwards every call to the transport layer's ECH functions, and one that fails every call.
 * Configurations and contexts cross the EchTls interface as type-erased shared pointers. The
 * forwarding implementation wraps the transport's EchConfig in such a pointer and casts it back
 * with static_pointer_cast when it builds a context or opens a session, so the handles it is given
 * must come from its own config_from_* and context calls. Each implementation is a function-local
 * static, built once on first use and shared by every caller.
 */
#include "access/ech_seam.hpp"

#include "qorv-transport/ech.hpp"

namespace qorv::service::access {

namespace {

// Reports itself unavailable and fails every step: no configuration parses, and both context and
// open return a TLS-kind error, open with no retry configurations.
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

// The transport layer's ECH sessions (NSS).
class Sessions final : public EchTls {
 public:
  bool available() const override { return true; }
  std::optional<Config> config_from_bytes(std::span<const std::uint8_t> list) const override {
    return wrap(transport::ech_config_from_bytes(list));
  }
  std::optional<Config> config_from_base64(std::string_view text) const override {
    return wrap(transport::ech_config_from_base64(text));
  }
  std::expected<Context, transport::TransportError> context(const transport::TlsClientConfig& base,
                                                            const Config& config) const override {
    // The handle holds a transport EchConfig made by wrap, so this cast is valid only for configs
    // this class produced.
    auto made = transport::EchTlsContext::create(base, *std::static_pointer_cast<const transport::EchConfig>(config));
    if (!made) return std::unexpected(made.error());
    return Context(std::move(*made));
  }
  std::expected<std::unique_ptr<transport::TlsClientSession>, EchHandshakeFailure> open(
      transport::StreamPtr inner, const Context& context, const transport::ServerName& name,
      transport::Deadline deadline) const override {
    auto session = transport::open_tls_ech(std::move(inner), std::static_pointer_cast<const transport::EchTlsContext>(context),
                                           name, deadline);
    // Keeps the retry list a rejecting server sent, if any, so the caller can try again with it.
    if (!session) return std::unexpected(EchHandshakeFailure{session.error().error, std::move(session.error().retry_configs)});
    return std::move(*session);
  }

 private:
  static std::optional<Config> wrap(std::optional<transport::EchConfig> config) {
    if (!config) return std::nullopt;
    return Config(std::make_shared<const transport::EchConfig>(std::move(*config)));
  }
};

}  // namespace

const EchTls& ech_sessions() {
  static const Sessions seam;
  return seam;
}

const EchTls& ech_unavailable() {
  static const Unavailable seam;
  return seam;
}

}  // namespace qorv::service::access
