/*
 * Turns a transport error into readable text, naming its kind and then the most useful detail. For
 * an io error that carries a nonzero system code, the system's message is used and any detail is
 * dropped. For example, closed with detail "before the whole answer" reads "closed: before the
 * whole answer".
 */
#include "qorv-transport/error.hpp"

namespace qorv::transport {

std::string_view kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::io: return "io";
    case TransportErrorKind::timed_out: return "timed out";
    case TransportErrorKind::closed: return "closed";
    case TransportErrorKind::host_not_found: return "host not found";
    case TransportErrorKind::invalid_dns_name: return "invalid dns name";
    case TransportErrorKind::tls: return "tls";
    case TransportErrorKind::pin_mismatch: return "server key not pinned";
    case TransportErrorKind::bad_certificate: return "bad certificate";
    case TransportErrorKind::http: return "http";
    case TransportErrorKind::head_too_large: return "answer head too large";
    case TransportErrorKind::body_too_large: return "answer body too large";
    case TransportErrorKind::websocket: return "websocket";
    case TransportErrorKind::refused: return "refused";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a stray
  // integer.
  return "unknown";
}

std::string TransportError::message() const {
  std::string out(kind_name(kind));
  if (kind == TransportErrorKind::io && sys) return out + ": " + sys.message();
  if (!detail.empty()) out += ": " + detail;
  return out;
}

}  // namespace qorv::transport
