/*
 * Encodes and decodes the envelope and re-authentication messages, and runs one re-authentication
 * exchange over a socket. read_envelope decodes only the id and returns the body as an undecoded
 * pointer, so the caller decodes it as its own type. ReauthChallenge is a plain record.
 * ReauthEvidence is a named variant whose payload always holds a nonce, and only PasswordBuffer
 * also carries credential bytes. send_reauth_challenge writes a challenge frame, sets the socket's
 * receive time-out from ttl_ms, reads one frame back as evidence, and then clears the time-out.
 */
#include "qorv-proto/envelope.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>

#include "record_io.hpp"

namespace qorv::proto {
namespace detail {

// Record::of checks v as a two-field record. The id is decoded as an unsigned 64-bit value, and
// body is located with find but not decoded. A missing body gives missing_field even when id
// decoded.
std::expected<std::pair<std::uint64_t, const Json*>, JsonError> read_envelope(const Json& v) {
  auto rec = Record::of(v, "struct Envelope", 2);
  if (!rec) return std::unexpected(rec.error());
  std::uint64_t id = 0;
  QORV_TRY(rec->req(0, "id", id));
  const Json* body = rec->find(1, "body");
  if (!body) return std::unexpected(JsonError{core::JsonErrorKind::missing_field, "missing field `body`"});
  return std::pair{id, body};
}

}  // namespace detail

using detail::Record;

std::expected<ReauthChallenge, JsonError> Codec<ReauthChallenge>::read(const Json& v) {
  auto rec = Record::of(v, "struct ReauthChallenge", 3);
  if (!rec) return std::unexpected(rec.error());
  ReauthChallenge c;
  // nonce and ttl_ms are required, so a challenge lacking either is rejected with the error from
  // req.
  QORV_TRY(rec->req(0, "nonce", c.nonce));
  QORV_TRY(rec->req(1, "ttl_ms", c.ttl_ms));
  QORV_TRY(rec->opt(2, "credential_required", c.credential_required));
  return c;
}

OrderedJson Codec<ReauthChallenge>::write(const ReauthChallenge& c) {
  OrderedJson out = OrderedJson::object();
  out["nonce"] = c.nonce;
  out["ttl_ms"] = c.ttl_ms;
  // Written only when true. A false flag is left out, and on reading opt leaves the
  // default-constructed value of the field in place.
  if (c.credential_required) out["credential_required"] = true;
  return out;
}

std::expected<ReauthEvidence, JsonError> Codec<ReauthEvidence>::read(const Json& v) {
  auto t = detail::read_tagged(v, "enum ReauthEvidence");
  if (!t) return std::unexpected(t.error());
  ReauthEvidence e;
  if (t->name == "HelloClaimed") {
    e.kind = ReauthEvidence::Kind::HelloClaimed;
  } else if (t->name == "PasswordBuffer") {
    e.kind = ReauthEvidence::Kind::PasswordBuffer;
  } else if (t->name == "Declined") {
    e.kind = ReauthEvidence::Kind::Declined;
  } else {
    // Any tag other than the three known names is refused, and the error lists the accepted names.
    return std::unexpected(detail::unknown_variant(t->name, {"HelloClaimed", "PasswordBuffer", "Declined"}));
  }
  auto payload = detail::expect_payload(*t);
  if (!payload) return std::unexpected(payload.error());
  // PasswordBuffer's payload is checked as a two-field record (nonce, auth_buffer). The other two
  // kinds carry only nonce, so they are checked as one-field records.
  const bool with_buffer = e.kind == ReauthEvidence::Kind::PasswordBuffer;
  auto rec = Record::of(**payload, fmt::format("struct variant ReauthEvidence::{}", t->name), with_buffer ? 2 : 1);
  if (!rec) return std::unexpected(rec.error());
  QORV_TRY(rec->req(0, "nonce", e.nonce));
  if (with_buffer) QORV_TRY(rec->req(1, "auth_buffer", e.auth_buffer));
  return e;
}

OrderedJson Codec<ReauthEvidence>::write(const ReauthEvidence& e) {
  OrderedJson inner = OrderedJson::object();
  inner["nonce"] = e.nonce;
  switch (e.kind) {
    case ReauthEvidence::Kind::HelloClaimed: return detail::tagged("HelloClaimed", std::move(inner));
    case ReauthEvidence::Kind::PasswordBuffer:
      inner["auth_buffer"] = Codec<std::vector<std::uint8_t>>::write(e.auth_buffer);
      return detail::tagged("PasswordBuffer", std::move(inner));
    // Declined breaks out to the shared return below, so a kind value outside the three
    // enumerators is also written as Declined.
    case ReauthEvidence::Kind::Declined: break;
  }
  return detail::tagged("Declined", std::move(inner));
}

void Codec<ReauthChallenge>::debug(std::string& out, const ReauthChallenge& c) {
  out += "ReauthChallenge { nonce: ";
  detail::debug_quoted(out, c.nonce);
  out += fmt::format(", ttl_ms: {}, credential_required: {} }}", c.ttl_ms, c.credential_required);
}

// The credential buffer never reaches debug text, only its length.
void Codec<ReauthEvidence>::debug(std::string& out, const ReauthEvidence& e) {
  switch (e.kind) {
    case ReauthEvidence::Kind::HelloClaimed: out += "HelloClaimed { nonce: "; break;
    case ReauthEvidence::Kind::PasswordBuffer: out += "PasswordBuffer { nonce: "; break;
    case ReauthEvidence::Kind::Declined: out += "Declined { nonce: "; break;
  }
  detail::debug_quoted(out, e.nonce);
  if (e.kind == ReauthEvidence::Kind::PasswordBuffer)
    out += fmt::format(", auth_buffer: <redacted {} bytes>", e.auth_buffer.size());
  out += " }";
}

// The envelope test runs first, so an object holding id, body, nonce and ttl_ms at once classifies
// as envelope. A body that is not an object is unrecognized.
ReplyFrameShape classify_reply_frame(const Json& body) {
  if (!body.is_object()) return ReplyFrameShape::unrecognized;
  if (body.contains("id") && body.contains("body")) return ReplyFrameShape::envelope;
  if (body.contains("nonce") && body.contains("ttl_ms")) return ReplyFrameShape::challenge;
  return ReplyFrameShape::unrecognized;
}

namespace {

// Splits milliseconds into a timeval: 2500 ms gives tv_sec 2 and tv_usec 500000. Passing 0 gives a
// zeroed timeval, which the kernel treats as no time-out; the exchange uses this to clear the
// limit afterwards.
std::expected<void, FrameError> set_receive_timeout(int fd, std::uint64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(FrameError{FrameErrorKind::io, errno, std::strerror(errno)});
  return {};
}

}  // namespace

std::expected<ReauthEvidence, FrameError> send_reauth_challenge(int fd, const ReauthChallenge& challenge) {
  if (auto w = write_frame(fd, to_text(challenge)); !w) return std::unexpected(w.error());

  // A zero time-out would mean "wait forever" to the kernel; it is refused.
  if (challenge.ttl_ms == 0) return std::unexpected(FrameError{FrameErrorKind::io, EINVAL, "cannot set a 0 duration timeout"});
  // SO_RCVTIMEO limits each blocking read call, so ttl_ms bounds every wait for more bytes rather
  // than the frame as a whole.
  if (auto s = set_receive_timeout(fd, challenge.ttl_ms); !s) return std::unexpected(s.error());

  std::expected<ReauthEvidence, FrameError> result = std::unexpected(FrameError{});
  // This unbounded read_frame blocks in read. When the receive time-out passes, read fails with
  // EAGAIN or EWOULDBLOCK, and the frame reader's io_error reports that as timed_out.
  auto body = read_frame(fd);
  if (!body) {
    result = std::unexpected(body.error());
  } else {
    // A frame that does not decode as evidence becomes invalid_data with errno 0 and the JSON
    // error's message.
    auto evidence = from_text<ReauthEvidence>(*body);
    if (evidence)
      result = std::move(*evidence);
    else
      result = std::unexpected(FrameError{FrameErrorKind::invalid_data, 0, evidence.error().message});
  }
  // The time-out is cleared even after a failed read. A failure to clear it replaces only a
  // successful result, so an earlier read or decode error stays the one reported.
  if (auto c = set_receive_timeout(fd, 0); !c && result) result = std::unexpected(c.error());
  return result;
}

}  // namespace qorv::proto
