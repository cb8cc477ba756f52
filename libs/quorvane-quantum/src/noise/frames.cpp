/*
 * Encodes and decodes type-length-value frames and a fixed-layout counter record. A frame header
 * holds version byte 1, a type byte and a big-endian 16-bit value length. Decoding maps known type
 * bytes to FrameType, rejects frames whose declared value runs past the buffer, and enforces
 * minimum lengths for probe and post-quantum fragment frames.
 */
#include "quorvane-quantum/noise/frames.hpp"

#include <cstring>

namespace qorv::quantum {

namespace {
std::uint64_t load_be64(const std::uint8_t* p) { return (std::uint64_t(load_be32(p)) << 32) | load_be32(p + 4); }
void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}
}  // namespace

// The length is cut to 16 bits, so callers must keep it below 65536, as encode_frame does.
void write_frame_header(FrameType type, std::size_t length, std::uint8_t* out) {
  out[0] = 1;
  out[1] = static_cast<std::uint8_t>(type);
  store_be16(out + 2, static_cast<std::uint16_t>(length));
}

std::expected<std::size_t, FrameError> encode_frame(FrameType type, std::span<const std::uint8_t> value,
                                                    std::span<std::uint8_t> out) {
  if (value.size() >= 65536) return std::unexpected(FrameError::ValueTooLong);
  if (out.size() < value.size() + kFrameHeaderSize) return std::unexpected(FrameError::BufferTooSmall);
  // memmove allows the value to already sit inside out. The header is written afterwards so that
  // an in-place value is not overwritten.
  if (!value.empty()) std::memmove(out.data() + kFrameHeaderSize, value.data(), value.size());
  write_frame_header(type, value.size(), out.data());
  return value.size() + kFrameHeaderSize;
}

std::expected<Frame, FrameError> decode_frame(std::span<const std::uint8_t> p) {
  // A version byte other than 1 is reported as Truncated.
  if (p.size() < kFrameHeaderSize || p[0] != 1) return std::unexpected(FrameError::Truncated);
  Frame f;
  f.raw_type = p[1];
  f.value_length = load_be16(p.data() + 2);
  // Bytes beyond the declared value are allowed and left for the caller.
  if (f.value_length + kFrameHeaderSize > p.size()) return std::unexpected(FrameError::Truncated);
  switch (f.raw_type) {
    case 1: f.type = FrameType::Data; break;
    // Type 2 is a keepalive only when empty. A non-empty type-2 frame decodes as Unknown.
    case 2: f.type = f.value_length == 0 ? FrameType::Keepalive : FrameType::Unknown; break;
    case 3: f.type = FrameType::Ledger; break;
    case 4: f.type = FrameType::ChainLedger; break;
    case 5: f.type = FrameType::Probe; break;
    case 6: f.type = FrameType::ProbeReply; break;
    case 7: f.type = FrameType::PqFragment; break;
    default: f.type = FrameType::Unknown; break;
  }
  if ((f.type == FrameType::Probe || f.type == FrameType::ProbeReply) && f.value_length < kProbePayloadSize)
    return std::unexpected(FrameError::TooShort);
  // A post-quantum fragment needs at least 12 value bytes.
  if (f.type == FrameType::PqFragment && f.value_length < 12) return std::unexpected(FrameError::TooShort);
  return f;
}

// Layout: four 64-bit counters at offsets 0 to 31, initiations at 32, source port at 36, a zero
// byte at 38 and flags at 39. All values are big-endian.
void encode_ledger(const LedgerRecord& r, std::span<std::uint8_t, kLedgerSize> out) {
  std::uint8_t* p = out.data();
  store_be64(p, r.packets_sent);
  store_be64(p + 8, r.bytes_sent);
  store_be64(p + 16, r.packets_received);
  store_be64(p + 24, r.bytes_received);
  store_be32(p + 32, r.initiations_received);
  store_be16(p + 36, r.source_port);
  p[38] = 0;
  p[39] = r.flags;
}

// Bytes past kLedgerSize, and the reserved byte 38, are ignored.
std::optional<LedgerRecord> decode_ledger(std::span<const std::uint8_t> v) {
  if (v.size() < kLedgerSize) return std::nullopt;
  const std::uint8_t* p = v.data();
  LedgerRecord r;
  r.packets_sent = load_be64(p);
  r.bytes_sent = load_be64(p + 8);
  r.packets_received = load_be64(p + 16);
  r.bytes_received = load_be64(p + 24);
  r.initiations_received = load_be32(p + 32);
  r.source_port = load_be16(p + 36);
  r.flags = p[39];
  return r;
}

}  // namespace qorv::quantum
