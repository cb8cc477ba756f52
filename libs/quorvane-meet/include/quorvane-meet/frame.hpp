// The frames of a meet relay connection: a type byte, a big-endian 32-bit
// payload length and the payload. decode_frame() reads exactly one frame and
// nothing else; encode_frame() never fails.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qorv::meet {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce24 = std::array<std::uint8_t, 24>;

inline constexpr std::size_t kMaxHelloData = 4096;
inline constexpr std::size_t kMaxAcceptFromFrame = 64;

namespace frame {
struct ServerKey {
  Key32 key{};
  bool operator==(const ServerKey&) const = default;
};
struct ClientHello {
  Key32 key{};
  Nonce24 nonce{};
  Bytes data;
  bool operator==(const ClientHello&) const = default;
};
struct ServerHello {
  Nonce24 nonce{};
  Bytes data;
  bool operator==(const ServerHello&) const = default;
};
struct PacketTo {
  Key32 key{};
  Bytes data;
  bool operator==(const PacketTo&) const = default;
};
struct PacketFrom {
  Key32 key{};
  Bytes data;
  bool operator==(const PacketFrom&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Token8 {
  std::array<std::uint8_t, 8> bytes{};
  bool operator==(const Token8&) const = default;
};
struct TokenReply8 {
  std::array<std::uint8_t, 8> bytes{};
  bool operator==(const TokenReply8&) const = default;
};
struct PeerKeyA {
  Key32 key{};
  bool operator==(const PeerKeyA&) const = default;
};
struct PeerKeyB {
  Key32 key{};
  bool operator==(const PeerKeyB&) const = default;
};
enum class AcceptOp : std::uint8_t { replace = 0, add = 1 };
struct AcceptFrom {
  std::vector<Key32> ids;
  AcceptOp op = AcceptOp::replace;
  bool operator==(const AcceptFrom&) const = default;
};
}  // namespace frame

using Frame = std::variant<frame::ServerKey, frame::ClientHello, frame::ServerHello, frame::PacketTo, frame::PacketFrom,
                           frame::Empty, frame::Token8, frame::TokenReply8, frame::PeerKeyA, frame::PeerKeyB,
                           frame::AcceptFrom>;

struct FrameError {
  enum class Kind : std::uint8_t { short_input, unknown_type, too_large, invalid } kind;
  std::size_t expected = 0;  // short_input: the count wanted; unknown_type: the type byte; too_large: the length
  std::size_t present = 0;   // short_input: the count there
  std::string text;          // invalid
  bool operator==(const FrameError&) const = default;
};

std::string to_string(const FrameError& e);

Bytes encode_frame(const Frame& f);
std::expected<Frame, FrameError> decode_frame(std::span<const std::uint8_t> bytes);

// The ids split into AcceptFrom frames of at most 64 ids, in list order: the
// first with `first`, the others adding. An empty list gives one empty frame
// when `first` replaces, none when it adds.
std::vector<frame::AcceptFrom> accept_frames(std::span<const Key32> ids, frame::AcceptOp first);

}  // namespace qorv::meet
