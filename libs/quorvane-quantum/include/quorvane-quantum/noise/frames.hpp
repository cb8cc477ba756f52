// Inner frames: the type-length-value plaintext of a data message on a
// session where both sides frame (data, padded keepalives, ledgers, probes,
// post-quantum fragments), and the 40-byte ledger record. Integers are
// big-endian.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quorvane-quantum/noise/messages.hpp"

namespace qorv::quantum {

enum class FrameType : std::uint8_t {
  Data = 1,
  Keepalive = 2,
  Ledger = 3,
  ChainLedger = 4,
  Probe = 5,
  ProbeReply = 6,
  PqFragment = 7,
  Unknown = 0,  // decoded only: a type outside 1..7, or a keepalive with a value
};

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kLedgerSize = 40;
inline constexpr std::size_t kProbePayloadSize = 8;

enum class FrameError : std::uint8_t { ValueTooLong, BufferTooSmall, Truncated, TooShort };

struct Frame {
  FrameType type = FrameType::Unknown;
  std::uint8_t raw_type = 0;
  std::size_t value_offset = kFrameHeaderSize;  // into the decoded plaintext
  std::size_t value_length = 0;
};

// Writes version 1, the type, the length and the value; answers L + 4.
std::expected<std::size_t, FrameError> encode_frame(FrameType type, std::span<const std::uint8_t> value,
                                                    std::span<std::uint8_t> out);
// Writes only the 4-byte header of a frame whose value is `length` bytes.
void write_frame_header(FrameType type, std::size_t length, std::uint8_t* out);
std::expected<Frame, FrameError> decode_frame(std::span<const std::uint8_t> plaintext);

struct LedgerRecord {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint32_t initiations_received = 0;
  std::uint16_t source_port = 0;
  std::uint8_t flags = 0;  // bit 0 egress ok, bit 2 exit ledger
  bool operator==(const LedgerRecord&) const = default;
};
inline constexpr std::uint8_t kLedgerEgressOk = 0x01;
inline constexpr std::uint8_t kLedgerExit = 0x04;

void encode_ledger(const LedgerRecord& record, std::span<std::uint8_t, kLedgerSize> out);
std::optional<LedgerRecord> decode_ledger(std::span<const std::uint8_t> value);

}  // namespace qorv::quantum
