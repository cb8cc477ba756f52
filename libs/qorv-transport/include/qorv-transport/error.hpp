// The one error type of the transports. It keeps what failed (the kind),
// the operating system's error where there is one, and for TLS the
// library's reason text, so that callers can classify an attempt without
// parsing messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qorv::transport {

enum class TransportErrorKind : std::uint8_t {
  io,                 // a socket call failed: `sys` holds the error
  timed_out,          // the deadline passed before the operation finished
  closed,             // the peer closed the stream before the operation finished
  host_not_found,     // no address to connect to
  invalid_dns_name,   // a server name that is neither a DNS name nor an address
  tls,                // the TLS library refused: `detail` holds its reason
  pin_mismatch,       // the server's key is not one of the pinned keys
  bad_certificate,    // the server's certificate could not be parsed
  http,               // a malformed HTTP answer
  head_too_large,     // an answer head over its bound
  body_too_large,     // an answer body over its bound
  websocket,          // the WebSocket handshake or a frame was refused
  refused,            // a relay or server refused the request: `detail` says how
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::io;
  std::error_code sys;
  std::string detail;

  static TransportError from_errno(int e) {
    return {TransportErrorKind::io, std::error_code(e, std::generic_category()), {}};
  }
  static TransportError of(TransportErrorKind kind, std::string detail = {}) { return {kind, {}, std::move(detail)}; }

  // "timed out", "tls: {detail}", "io: {system message}", ...
  std::string message() const;
};

std::string_view kind_name(TransportErrorKind kind);

}  // namespace qorv::transport
