// TLS client sessions over any ByteStream (OpenSSL 3, memory BIOs: the
// library never touches a socket, so a session runs as well over TCP as
// inside another session or a WebSocket).
//
//   auto ctx = TlsContext::create({.alpn = {"http/1.1"}, .ca_pem = ca});
//   auto name = ServerName::parse("api.example.net");
//   auto tls = open_tls(std::move(tcp), *ctx, *name, deadline);
//   (*tls)->write_all(...);
//
// Server verification is one of two kinds, fixed in the context:
// - pins given: the SHA-256 digest of the end-entity certificate's
//   SubjectPublicKeyInfo (DER) must equal one of the pins. No chain, host
//   name or validity check; intermediates are ignored. The handshake
//   signature itself is still verified, so only the pinned key's holder
//   passes.
// - no pins: the chain must lead to one of the trust anchors (the given PEM
//   certificates, else the build's set, built_in_trust_anchors(), trust_anchors.hpp) and the
//   certificate must name the server (DNS name or IP address). The host's
//   trust store (and SSL_CERT_FILE, SSL_CERT_DIR) is never consulted.
//
// Sessions are never resumed: no session is cached and no TLS 1.2 ticket is
// asked for, so every handshake is a full one (and no early data is sent).
//
// TlsClientSession is the interface other TLS libraries implement too (a
// session that needs Encrypted Client Hello comes from one); callers hold
// the interface, never the OpenSSL type.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-transport/stream.hpp"

namespace qorv::transport {

using SpkiPin = std::array<std::uint8_t, 32>;

// A TLS server name: a DNS name (letters, digits, hyphens and dots; labels
// of 1 to 63 characters not starting or ending with a hyphen; at most 253
// characters; one trailing dot dropped) or an IPv4/IPv6 address literal.
// Made only through parse(), which refuses anything else with
// invalid_dns_name.
class ServerName {
 public:
  static std::expected<ServerName, TransportError> parse(std::string_view text);
  const std::string& text() const { return text_; }
  bool is_ip() const { return is_ip_; }

 private:
  ServerName(std::string text, bool is_ip) : text_(std::move(text)), is_ip_(is_ip) {}
  std::string text_;
  bool is_ip_ = false;
};

struct TlsClientConfig {
  std::vector<std::string> alpn;  // offered in this order; empty offers none
  std::vector<SpkiPin> pins;      // non-empty: pin verification (see above)
  std::string ca_pem;             // trust anchors; empty: the build's set
  bool send_server_name = true;   // SNI for DNS names (never for addresses)
  bool tls13_only = false;        // refuse servers that offer only TLS 1.2
};

// The shared configuration of many sessions (an SSL_CTX); immutable once
// made, shared by reference counting.
class TlsContext {
 public:
  static std::expected<std::shared_ptr<const TlsContext>, TransportError> create(const TlsClientConfig& config);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const TlsClientConfig& config() const { return config_; }
  void* native() const { return ctx_; }  // SSL_CTX*

 private:
  TlsContext() = default;
  TlsClientConfig config_;
  void* ctx_ = nullptr;
};

class TlsClientSession : public ByteStream {
 public:
  // The protocol the server chose, empty when none.
  virtual std::string alpn() const = 0;
  // The layer below (the session owns it).
  virtual ByteStream& inner() = 0;
  // True only when the server accepted Encrypted Client Hello on this
  // session (see ech.hpp); a session of a library without it says false.
  virtual bool ech_accepted() const { return false; }
};

// Runs the handshake to its end over `inner` (which the session then owns).
// A refused key gives pin_mismatch, an unparsable certificate
// bad_certificate, any other refusal tls.
std::expected<std::unique_ptr<TlsClientSession>, TransportError> open_tls(StreamPtr inner,
                                                                          std::shared_ptr<const TlsContext> context,
                                                                          const ServerName& name, Deadline deadline);

// The pin of a certificate (PEM or DER); none when it does not parse.
std::optional<SpkiPin> spki_pin_of_certificate(std::string_view pem_or_der);

}  // namespace qorv::transport
