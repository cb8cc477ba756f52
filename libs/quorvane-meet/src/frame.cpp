/*
 * Turns each Frame alternative into a type byte, a four-byte big-endian payload length and a
 * payload, and parses such a buffer back. Encoding visits the variant and appends fields in a
 * fixed order: fixed-size arrays go in raw, and the variable data comes last with no inner length.
 * Decoding checks the type byte, then requires the remaining byte count to equal the length
 * prefix. It then takes fixed-size fields from the front with take<>() and treats what is left as
 * the variable part. Every failure comes back as a FrameError, never an exception. accept_frames()
 * splits an id list into AcceptFrom frames that stay within the decoder's per-frame id limit.
 */
#include "quorvane-meet/frame.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qorv::meet {

namespace {

constexpr std::string_view kServerKeyMagic = "DIZEZUDI";

// These values are the wire type bytes; 11 and 12 are unassigned, so decode_frame() rejects them
// as unknown types.
enum Type : std::uint8_t {
  kServerKey = 1,
  kClientHello = 2,
  kPacketTo = 3,
  kPacketFrom = 4,
  kEmpty = 5,
  kToken8 = 6,
  kTokenReply8 = 7,
  kPeerKeyA = 8,
  kPeerKeyB = 9,
  kServerHello = 10,
  kAcceptFrom = 13,
};

void put32(Bytes& out, std::uint32_t v) {
  // Most significant byte first: 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

template <std::size_t N>
void put(Bytes& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

void put(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

std::unexpected<FrameError> short_input(std::size_t expected, std::size_t present) {
  return std::unexpected(FrameError{FrameError::Kind::short_input, expected, present, {}});
}
std::unexpected<FrameError> invalid(std::string text) {
  return std::unexpected(FrameError{FrameError::Kind::invalid, 0, 0, std::move(text)});
}

// Takes N bytes from the front of `rest`.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, FrameError> take(std::span<const std::uint8_t>& rest) {
  // On a short read `rest` is left untouched and the error reports the count wanted against the
  // count present.
  if (rest.size() < N) return short_input(N, rest.size());
  std::array<std::uint8_t, N> out{};
  std::copy_n(rest.begin(), N, out.begin());
  rest = rest.subspan(N);
  return out;
}

Bytes rest_of(std::span<const std::uint8_t> rest) { return Bytes(rest.begin(), rest.end()); }

}  // namespace

// unknown_type and too_large both carry their number in `expected`.
std::string to_string(const FrameError& e) {
  switch (e.kind) {
    case FrameError::Kind::short_input:
      return "short frame: expected " + std::to_string(e.expected) + " bytes, " + std::to_string(e.present) + " present";
    case FrameError::Kind::unknown_type: return "unknown frame type " + std::to_string(e.expected);
    case FrameError::Kind::too_large: return "hello data too large: " + std::to_string(e.expected) + " bytes";
    case FrameError::Kind::invalid: return e.text;
  }
  return "frame error";
}

Bytes encode_frame(const Frame& f) {
  Bytes payload;
  std::uint8_t type = 0;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, frame::ServerKey>) {
          type = kServerKey;
          payload.insert(payload.end(), kServerKeyMagic.begin(), kServerKeyMagic.end());
          put(payload, v.key);
        } else if constexpr (std::is_same_v<T, frame::ClientHello>) {
          type = kClientHello;
          put(payload, v.key);
          put(payload, v.nonce);
          put(payload, v.data);
        } else if constexpr (std::is_same_v<T, frame::ServerHello>) {
          type = kServerHello;
          put(payload, v.nonce);
          put(payload, v.data);
        } else if constexpr (std::is_same_v<T, frame::PacketTo>) {
          type = kPacketTo;
          put(payload, v.key);
          put(payload, v.data);
        } else if constexpr (std::is_same_v<T, frame::PacketFrom>) {
          type = kPacketFrom;
          put(payload, v.key);
          put(payload, v.data);
        } else if constexpr (std::is_same_v<T, frame::Empty>) {
          type = kEmpty;
        } else if constexpr (std::is_same_v<T, frame::Token8>) {
          type = kToken8;
          put(payload, v.bytes);
        } else if constexpr (std::is_same_v<T, frame::TokenReply8>) {
          type = kTokenReply8;
          put(payload, v.bytes);
        } else if constexpr (std::is_same_v<T, frame::PeerKeyA>) {
          type = kPeerKeyA;
          put(payload, v.key);
        } else if constexpr (std::is_same_v<T, frame::PeerKeyB>) {
          type = kPeerKeyB;
          put(payload, v.key);
        } else {
          type = kAcceptFrom;
          payload.push_back(static_cast<std::uint8_t>(v.op));
          for (const auto& id : v.ids) put(payload, id);
        }
      },
      f);
  Bytes out;
  out.reserve(5 + payload.size());
  out.push_back(type);
  // The header is 5 bytes, so an empty payload such as Empty encodes to exactly 5 bytes.
  put32(out, static_cast<std::uint32_t>(payload.size()));
  put(out, payload);
  return out;
}

std::expected<Frame, FrameError> decode_frame(std::span<const std::uint8_t> bytes) {
  // 5 is the header size: the type byte plus the length.
  if (bytes.empty()) return short_input(5, 0);
  const std::uint8_t type = bytes[0];
  // Accepts types 1 to 10 and 13, matching the cases handled below.
  if (!((type >= kServerKey && type <= kServerHello) || type == kAcceptFrom)) {
    return std::unexpected(FrameError{FrameError::Kind::unknown_type, type, 0, {}});
  }
  auto rest = bytes.subspan(1);
  if (rest.size() < 4) return short_input(4, rest.size());
  const std::uint32_t length = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                               (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
  rest = rest.subspan(4);
  // The length must match exactly, so trailing bytes also come back as short_input, with
  // `expected` below `present`. Example: a length of 3 followed by 5 bytes gives short_input(3,
  // 5).
  if (rest.size() != length) return short_input(length, rest.size());

  switch (type) {
    case kServerKey: {
      // 40 is the 8 magic bytes plus the 32-byte key.
      if (rest.size() < kServerKeyMagic.size()) return short_input(40, rest.size());
      if (!std::equal(kServerKeyMagic.begin(), kServerKeyMagic.end(), rest.begin())) {
        return invalid("ServerKey magic mismatch");
      }
      rest = rest.subspan(kServerKeyMagic.size());
      auto key = take<32>(rest);
      if (!key) return std::unexpected(key.error());
      return frame::ServerKey{*key};
    }
    case kClientHello: {
      auto key = take<32>(rest);
      if (!key) return std::unexpected(key.error());
      auto nonce = take<24>(rest);
      if (!nonce) return std::unexpected(nonce.error());
      // The 4096-byte cap counts only the data after the key and nonce, so a ClientHello payload
      // can reach 4152 bytes.
      if (rest.size() > kMaxHelloData) return std::unexpected(FrameError{FrameError::Kind::too_large, rest.size(), 0, {}});
      return frame::ClientHello{*key, *nonce, rest_of(rest)};
    }
    case kServerHello: {
      auto nonce = take<24>(rest);
      if (!nonce) return std::unexpected(nonce.error());
      if (rest.size() > kMaxHelloData) return std::unexpected(FrameError{FrameError::Kind::too_large, rest.size(), 0, {}});
      return frame::ServerHello{*nonce, rest_of(rest)};
    }
    case kPacketTo:
    case kPacketFrom: {
      auto key = take<32>(rest);
      if (!key) return std::unexpected(key.error());
      // The packet data is whatever follows the key and may be empty.
      if (type == kPacketTo) return frame::PacketTo{*key, rest_of(rest)};
      return frame::PacketFrom{*key, rest_of(rest)};
    }
    case kEmpty: return frame::Empty{};
    case kToken8:
    case kTokenReply8: {
      // Token payloads must be exactly 8 bytes; any other size is reported as short_input(8,
      // size).
      if (rest.size() != 8) return short_input(8, rest.size());
      std::array<std::uint8_t, 8> b{};
      std::copy_n(rest.begin(), 8, b.begin());
      if (type == kToken8) return frame::Token8{b};
      return frame::TokenReply8{b};
    }
    case kPeerKeyA:
    case kPeerKeyB: {
      auto key = take<32>(rest);
      if (!key) return std::unexpected(key.error());
      if (type == kPeerKeyA) return frame::PeerKeyA{*key};
      return frame::PeerKeyB{*key};
    }
    default: break;
  }
  // AcceptFrom
  auto op = take<1>(rest);
  if (!op) return std::unexpected(op.error());
  // Only 0 (replace) and 1 (add) are defined.
  if ((*op)[0] > 1) return invalid("unknown AcceptFrom op");
  // Example: 65 bytes after the op byte is rejected, not truncated.
  if (rest.size() % 32 != 0) return invalid("AcceptFrom payload is not a whole number of ids");
  // At most 64 ids per frame, which is the same limit accept_frames() uses when splitting.
  if (rest.size() / 32 > kMaxAcceptFromFrame) return invalid("AcceptFrom carries more than MAX_ACCEPT_FROM_FRAME ids");
  frame::AcceptFrom out;
  out.op = static_cast<frame::AcceptOp>((*op)[0]);
  for (std::size_t i = 0; i < rest.size(); i += 32) {
    Key32 id{};
    std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(i), 32, id.begin());
    out.ids.push_back(id);
  }
  return out;
}

std::vector<frame::AcceptFrom> accept_frames(std::span<const Key32> ids, frame::AcceptOp first) {
  std::vector<frame::AcceptFrom> out;
  // An empty replacing list still needs one frame so the relay clears its list; an empty adding
  // list changes nothing and sends no frame.
  if (ids.empty() && first == frame::AcceptOp::replace) out.push_back({{}, first});
  for (std::size_t i = 0; i < ids.size(); i += kMaxAcceptFromFrame) {
    auto part = ids.subspan(i, std::min(kMaxAcceptFromFrame, ids.size() - i));
    // Example: 130 ids with replace give frames of 64 (replace), 64 (add) and 2 (add).
    out.push_back({{part.begin(), part.end()}, i == 0 ? first : frame::AcceptOp::add});
  }
  return out;
}

}  // namespace qorv::meet
