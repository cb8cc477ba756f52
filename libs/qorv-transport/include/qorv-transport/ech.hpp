// Encrypted Client Hello (ECH): choosing a configuration from an
// ECHConfigList, and TLS 1.3 client sessions that offer it. The sessions run
// on NSS (OpenSSL 3 has no ECH) over any ByteStream, like open_tls(), with
// the same server verification (pins, or anchors and name; see tls.hpp).
//
//   auto ech = ech_config_from_base64(catalogue_text);     // or _from_bytes
//   auto ctx = EchTlsContext::create({.alpn = {"http/1.1"}, .ca_pem = ca}, *ech);
//   auto tls = open_tls_ech(std::move(tcp), *ctx, *name, deadline);
//   if (!tls && tls.error().retry_configs)                 // the server's newer keys
//     ... ech_config_from_bytes(*tls.error().retry_configs), then a new connection
//
// A session from open_tls_ech() always has ECH accepted: when the server
// declines it (an unknown key, or no ECH at all) the handshake fails after
// the server has proven itself for the configuration's public name, and the
// failure carries the server's retry configurations when it sent usable
// ones. The caller decides whether to retry with them or go without ECH.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qorv-transport/tls.hpp"

namespace qorv::transport {

// The HPKE suite that seals the inner ClientHello: always DHKEM(X25519,
// HKDF-SHA256) and HKDF-SHA256, with this AEAD. Considered in this order.
enum class EchProvider : std::uint8_t { aes128gcm, chacha20poly1305 };

// One ECHConfig chosen from a list, and the suite it was chosen for.
struct EchConfig {
  std::vector<std::uint8_t> entry;  // the whole ECHConfig (version, length, contents) as received
  EchProvider provider = EchProvider::aes128gcm;

  // An ECHConfigList holding only `entry`.
  std::vector<std::uint8_t> as_list() const;
};

// The first usable configuration of an ECHConfigList, or none (the list does
// not parse, or no entry is usable). Usable: version 0xfe0d, no mandatory
// extension (type with bit 0x8000; none is known here), no extension type
// twice, and among its KDF/AEAD pairs, taken in the entry's order, one that
// with the entry's KEM forms a suite of EchProvider.
std::optional<EchConfig> ech_config_from_bytes(std::span<const std::uint8_t> list);
// The same from standard base64 (padding required, canonical).
std::optional<EchConfig> ech_config_from_base64(std::string_view text);

// The configuration of ECH sessions: the client configuration (pins or
// anchors, ALPN, SNI) and the ECH configuration. Immutable, shared.
class EchTlsContext {
 public:
  // Fails when the TLS library refuses the ECH configuration (tls) or the
  // client configuration (as TlsContext::create would).
  static std::expected<std::shared_ptr<const EchTlsContext>, TransportError> create(const TlsClientConfig& config,
                                                                                    const EchConfig& ech);
  ~EchTlsContext();
  EchTlsContext(const EchTlsContext&) = delete;
  EchTlsContext& operator=(const EchTlsContext&) = delete;

  const TlsClientConfig& config() const { return config_; }
  const EchConfig& ech() const { return ech_; }

  struct State;  // library state (NSS and OpenSSL's verifier)
  const State& state() const { return *state_; }

 private:
  EchTlsContext() = default;
  TlsClientConfig config_;
  EchConfig ech_;
  std::unique_ptr<State> state_;
};

struct EchTlsFailure {
  TransportError error;
  // The ECHConfigList the server sent with its refusal of ECH, when it sent
  // one the TLS library can use; present only after the server proved
  // itself for the configuration's public name.
  std::optional<std::vector<std::uint8_t>> retry_configs;
};

// Runs a TLS 1.3 handshake offering ECH over `inner` (which the session then
// owns). The inner ClientHello carries `name` (SNI for a DNS name when the
// configuration sends it); the outer one the configuration's public name.
// Errors as open_tls(); a declined ECH is a tls error.
std::expected<std::unique_ptr<TlsClientSession>, EchTlsFailure> open_tls_ech(StreamPtr inner,
                                                                             std::shared_ptr<const EchTlsContext> context,
                                                                             const ServerName& name, Deadline deadline);

}  // namespace qorv::transport
