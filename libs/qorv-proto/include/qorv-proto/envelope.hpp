// Envelopes and the frames of the owner re-auth exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv-proto/codec.hpp"
#include "qorv-proto/frame.hpp"

namespace qorv::proto {

// {"id", "body"} around every request and reply. The service copies the id
// of a request into its reply; nobody tracks ids otherwise.
template <typename Body>
struct Envelope {
  std::uint64_t id = 0;
  Body body;

  bool operator==(const Envelope&) const = default;
};

namespace detail {
// Reads the id and the body value of an envelope (object, or [id, body]).
std::expected<std::pair<std::uint64_t, const Json*>, JsonError> read_envelope(const Json& v);
}  // namespace detail

template <typename Body>
struct Codec<Envelope<Body>> {
  static std::expected<Envelope<Body>, JsonError> read(const Json& v) {
    auto parts = detail::read_envelope(v);
    if (!parts) return std::unexpected(parts.error());
    auto body = Codec<Body>::read(*parts->second);
    if (!body) {
      JsonError e = body.error();
      e.message = "field `body`: " + e.message;
      return std::unexpected(std::move(e));
    }
    return Envelope<Body>{parts->first, std::move(*body)};
  }
  static OrderedJson write(const Envelope<Body>& e) {
    OrderedJson out = OrderedJson::object();
    out["id"] = e.id;
    out["body"] = Codec<Body>::write(e.body);
    return out;
  }
  static void debug(std::string& out, const Envelope<Body>& e) {
    out += "Envelope { id: ";
    detail::debug_unsigned(out, e.id);
    out += ", body: ";
    Codec<Body>::debug(out, e.body);
    out += " }";
  }
};

// Sent by the service, without an envelope, when it needs the owner's proof.
struct ReauthChallenge {
  std::string nonce;
  std::uint64_t ttl_ms = 0;
  bool credential_required = false;  // written only when true

  bool operator==(const ReauthChallenge&) const = default;
};

QORV_PROTO_DECLARE_CODEC(ReauthChallenge);

// The client's answer to a challenge. The credential buffer is a secret: it
// never appears in debug text.
struct ReauthEvidence {
  enum class Kind : std::uint8_t { HelloClaimed, PasswordBuffer, Declined };
  Kind kind = Kind::Declined;
  std::string nonce;
  std::vector<std::uint8_t> auth_buffer;  // PasswordBuffer only

  bool operator==(const ReauthEvidence&) const = default;
};

QORV_PROTO_DECLARE_CODEC(ReauthEvidence);

// How a client tells the frames from the service apart.
enum class ReplyFrameShape : std::uint8_t {
  envelope,      // an object with "id" and "body"
  challenge,     // otherwise an object with "nonce" and "ttl_ms"
  unrecognized,  // "unrecognized frame shape from qorv-service"
};
ReplyFrameShape classify_reply_frame(const Json& body);

// Service side of the re-auth exchange: writes the challenge, waits at most
// ttl_ms for one evidence frame and decodes it. The socket's receive
// time-out is cleared again before returning, whatever the outcome. A zero
// ttl_ms is refused before anything is read.
std::expected<ReauthEvidence, FrameError> send_reauth_challenge(int fd, const ReauthChallenge& challenge);

}  // namespace qorv::proto

template <>
struct fmt::formatter<qorv::proto::ReauthEvidence> : fmt::formatter<std::string_view> {
  auto format(const qorv::proto::ReauthEvidence& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qorv::proto::debug_text(e), ctx);
  }
};
