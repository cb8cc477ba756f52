/*
 * Builds a carrier leg's TLS client context, offering http/1.1 by ALPN and trusting either one
 * pinned key or the given CA roots; a pin parses only from base64 text decoding to exactly 32
 * bytes.
 */
#include "qorv-qlink/tls_config.hpp"

#include "qorv-core/encoding.hpp"

namespace qorv::qlink {

std::expected<std::shared_ptr<const transport::TlsContext>, transport::TransportError> carrier_tls_config(
    const CarrierTrust& trust, bool send_server_name) {
  transport::TlsClientConfig config;
  config.alpn = {"http/1.1"};
  config.send_server_name = send_server_name;
  if (const auto* pinned = std::get_if<PinnedKey>(&trust)) {
    config.pins = {pinned->pin};
  } else {
    config.ca_pem = std::get<RootStore>(trust).ca_pem;
  }
  return transport::TlsContext::create(config);
}

std::optional<transport::SpkiPin> carrier_pin_parse(std::string_view text) {
  return core::base64_decode_exact<32>(text);
}

}  // namespace qorv::qlink
