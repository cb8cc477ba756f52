// The four tunnel messages (initiation, response, cookie reply, transport
// data), their parsing with the per-peer strictness rule, reply padding, and
// the protocol's error vocabulary. All integers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>

#include "quorvane-quantum/bytes.hpp"

namespace qorv::quantum {

// The one error enumeration of the tunnel protocol; the numeric value is the
// code the engine logs and counts.
enum class TunnelError : std::uint8_t {
  DestinationBufferTooSmall = 0,
  IncorrectPacketLength = 1,
  UnexpectedPacket = 2,
  WrongPacketType = 3,
  WrongIndex = 4,
  WrongKey = 5,
  InvalidTai64nTimestamp = 6,
  WrongTai64nTimestamp = 7,
  InvalidMac = 8,
  InvalidAeadTag = 9,
  InvalidCounter = 10,
  DuplicateCounter = 11,
  InvalidPacket = 12,
  NoCurrentSession = 13,
  LockFailed = 14,
  ConnectionExpired = 15,
  UnderLoad = 16,
  PqUnsupported = 17,
};
inline constexpr std::size_t kTunnelErrorCount = 18;

// Snake-case name ("wrong_index", "invalid_mac", ...).
std::string_view tunnel_error_name(TunnelError e);

enum class MessageType : std::uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Data = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kDataOverhead = 32;  // header + tag
inline constexpr std::size_t kDataMinSize = 32;   // a keepalive

// Base size of a message type (148, 92, 64, 32).
std::size_t base_size(MessageType t);

// How handshake parsing treats bytes after a handshake message's base size.
enum class Strictness : std::uint8_t {
  BaseOnly = 0,      // refused
  Either = 1,        // allowed
  ExtendedOnly = 2,  // required
};

// Slices of a received handshake initiation.
struct InitiationView {
  std::span<std::uint8_t> bytes;  // the whole datagram
  std::uint32_t sender_index = 0;
  std::span<const std::uint8_t, 32> ephemeral() const { return std::span<const std::uint8_t, 32>(bytes.data() + 8, 32); }
  std::span<const std::uint8_t, 48> encrypted_static() const {
    return std::span<const std::uint8_t, 48>(bytes.data() + 40, 48);
  }
  std::span<const std::uint8_t, 28> encrypted_timestamp() const {
    return std::span<const std::uint8_t, 28>(bytes.data() + 88, 28);
  }
  std::span<const std::uint8_t> up_to_mac1() const { return bytes.first(116); }
  std::span<const std::uint8_t> up_to_mac2() const { return bytes.first(132); }
  std::span<const std::uint8_t, 16> mac1() const { return std::span<const std::uint8_t, 16>(bytes.data() + 116, 16); }
  std::span<const std::uint8_t, 16> mac2() const { return std::span<const std::uint8_t, 16>(bytes.data() + 132, 16); }
};

struct ResponseView {
  std::span<std::uint8_t> bytes;
  std::uint32_t sender_index = 0;
  std::uint32_t receiver_index = 0;
  std::span<const std::uint8_t, 32> ephemeral() const { return std::span<const std::uint8_t, 32>(bytes.data() + 12, 32); }
  std::span<const std::uint8_t, 16> encrypted_empty() const {
    return std::span<const std::uint8_t, 16>(bytes.data() + 44, 16);
  }
  std::span<const std::uint8_t> up_to_mac1() const { return bytes.first(60); }
  std::span<const std::uint8_t> up_to_mac2() const { return bytes.first(76); }
  std::span<const std::uint8_t, 16> mac1() const { return std::span<const std::uint8_t, 16>(bytes.data() + 60, 16); }
  std::span<const std::uint8_t, 16> mac2() const { return std::span<const std::uint8_t, 16>(bytes.data() + 76, 16); }
};

struct CookieReplyView {
  std::span<std::uint8_t> bytes;
  std::uint32_t receiver_index = 0;
  std::span<const std::uint8_t, 24> nonce() const { return std::span<const std::uint8_t, 24>(bytes.data() + 8, 24); }
  std::span<const std::uint8_t, 32> encrypted_cookie() const {
    return std::span<const std::uint8_t, 32>(bytes.data() + 32, 32);
  }
};

struct DataView {
  std::span<std::uint8_t> bytes;
  std::uint32_t receiver_index = 0;
  std::uint64_t counter = 0;
  // Encrypted payload followed by its 16-byte tag (decrypted in place).
  std::span<std::uint8_t> encrypted() const { return bytes.subspan(kDataHeaderSize); }
};

struct ParsedMessage {
  std::variant<InitiationView, ResponseView, CookieReplyView, DataView> msg;
  // A handshake message (types 1 to 3) longer than its base size.
  bool extended = false;

  MessageType type() const { return static_cast<MessageType>(msg.index() + 1); }
  std::span<std::uint8_t> bytes() const;
};

// Recognises one datagram (header mask already removed) and splits it into
// fields under the peer's strictness mode.
std::expected<ParsedMessage, TunnelError> parse_message(std::span<std::uint8_t> datagram, Strictness strictness);

// Reply padding setting: enabled flag and an inclusive length range.
struct PaddingSetting {
  bool enabled = false;
  std::uint16_t min = 0;
  std::uint16_t max = 0;
};

// 0 when disabled; min when min >= max; else min + random % (max - min + 1).
std::size_t draw_padding_length(const PaddingSetting& padding);

// Appends random padding to a reply answering `answered` (its type and
// length) when the strictness and the setting ask for it; returns the final
// reply as a slice of `buffer` (the first reply_length bytes are the reply).
std::span<std::uint8_t> pad_reply(Strictness strictness, const PaddingSetting& padding, MessageType answered_type,
                                  std::size_t answered_length, std::span<std::uint8_t> buffer,
                                  std::size_t reply_length);

}  // namespace qorv::quantum
