/*
 * Names tunnel errors for logs and classifies a raw datagram by its little-endian 32-bit type word
 * into a view over the same bytes, with the fields at offsets 4 and 8 loaded. A handshake message
 * longer than its base size counts as extended, and Strictness decides whether the base form, the
 * extended form or either is accepted; data messages are exempt from that check. Padding lengths
 * are drawn at random within a configured range, and pad_reply appends random bytes to a reply
 * only where strictness and the answered message allow it.
 */
#include "quorvane-quantum/noise/messages.hpp"

#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::quantum {

std::string_view tunnel_error_name(TunnelError e) {
  switch (e) {
    case TunnelError::DestinationBufferTooSmall: return "destination_buffer_too_small";
    case TunnelError::IncorrectPacketLength: return "incorrect_packet_length";
    case TunnelError::UnexpectedPacket: return "unexpected_packet";
    case TunnelError::WrongPacketType: return "wrong_packet_type";
    case TunnelError::WrongIndex: return "wrong_index";
    case TunnelError::WrongKey: return "wrong_key";
    case TunnelError::InvalidTai64nTimestamp: return "invalid_tai64n_timestamp";
    case TunnelError::WrongTai64nTimestamp: return "wrong_tai64n_timestamp";
    case TunnelError::InvalidMac: return "invalid_mac";
    case TunnelError::InvalidAeadTag: return "invalid_aead_tag";
    case TunnelError::InvalidCounter: return "invalid_counter";
    case TunnelError::DuplicateCounter: return "duplicate_counter";
    case TunnelError::InvalidPacket: return "invalid_packet";
    case TunnelError::NoCurrentSession: return "no_current_session";
    case TunnelError::LockFailed: return "lock_failed";
    case TunnelError::ConnectionExpired: return "connection_expired";
    case TunnelError::UnderLoad: return "under_load";
    case TunnelError::PqUnsupported: return "pq_unsupported";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::size_t base_size(MessageType t) {
  switch (t) {
    case MessageType::Initiation: return kInitiationSize;
    case MessageType::Response: return kResponseSize;
    case MessageType::CookieReply: return kCookieReplySize;
    case MessageType::Data: return kDataMinSize;
  }
  return 0;
}

std::span<std::uint8_t> ParsedMessage::bytes() const {
  // Every view alternative holds the same bytes span, so the visit returns it whichever
  // alternative is held.
  return std::visit([](const auto& m) { return m.bytes; }, msg);
}

std::expected<ParsedMessage, TunnelError> parse_message(std::span<std::uint8_t> d, Strictness strictness) {
  if (d.size() < 4) return std::unexpected(TunnelError::InvalidPacket);
  std::uint32_t type = load_le32(d.data());
  // Types outside 1..4 are refused before the cast, so base_size only ever sees a listed type
  // here.
  if (type < 1 || type > 4) return std::unexpected(TunnelError::InvalidPacket);
  auto t = static_cast<MessageType>(type);
  std::size_t base = base_size(t);
  // A data message needs at least its minimum size; handshake messages need their full base size.
  if (d.size() < base) return std::unexpected(TunnelError::InvalidPacket);
  ParsedMessage out;
  if (t != MessageType::Data) {
    // Any byte past the base length makes the message extended.
    out.extended = d.size() > base;
    if (strictness == Strictness::BaseOnly && out.extended) return std::unexpected(TunnelError::InvalidPacket);
    if (strictness == Strictness::ExtendedOnly && !out.extended) return std::unexpected(TunnelError::InvalidPacket);
  }
  switch (t) {
    case MessageType::Initiation:
      out.msg = InitiationView{d, load_le32(d.data() + 4)};
      break;
    case MessageType::Response:
      // A response carries two 32-bit indices at offsets 4 and 8; a data message carries an index
      // at 4 and a 64-bit counter at 8.
      out.msg = ResponseView{d, load_le32(d.data() + 4), load_le32(d.data() + 8)};
      break;
    case MessageType::CookieReply:
      out.msg = CookieReplyView{d, load_le32(d.data() + 4)};
      break;
    case MessageType::Data:
      out.msg = DataView{d, load_le32(d.data() + 4), load_le64(d.data() + 8)};
      break;
  }
  return out;
}

std::size_t draw_padding_length(const PaddingSetting& p) {
  if (!p.enabled) return 0;
  // Equal or inverted bounds give min without drawing.
  if (p.min >= p.max) return p.min;
  // The range is inclusive: min 10 and max 13 take the random value modulo 4, giving 10 to 13.
  return p.min + crypto::random_u32() % (std::uint32_t(p.max) - p.min + 1);
}

std::span<std::uint8_t> pad_reply(Strictness strictness, const PaddingSetting& padding, MessageType answered_type,
                                  std::size_t answered_length, std::span<std::uint8_t> buffer,
                                  std::size_t reply_length) {
  auto unpadded = buffer.first(reply_length);
  // BaseOnly replies, disabled padding and a zero maximum all send the reply as built.
  if (strictness == Strictness::BaseOnly || !padding.enabled || padding.max == 0) return unpadded;
  if (strictness == Strictness::Either) {
    // Under Either, padding is added only when the answered handshake message was itself extended;
    // an answered data message never counts.
    bool longer = answered_type != MessageType::Data && answered_length > base_size(answered_type);
    if (!longer) return unpadded;
  }
  std::size_t n = draw_padding_length(padding);
  // When the buffer cannot hold the reply plus the drawn padding, the reply goes out unpadded
  // rather than truncated.
  if (n == 0 || buffer.size() < reply_length + n) return unpadded;
  crypto::fill_random(buffer.subspan(reply_length, n));
  return buffer.first(reply_length + n);
}

}  // namespace qorv::quantum
