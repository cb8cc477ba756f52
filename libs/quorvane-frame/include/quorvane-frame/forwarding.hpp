// The forwarding header of a chain frame: the plaintext of a data message
// that carries a packet for a chain of peers instead of an IP packet.
//
//   0  marker 0x7F (no IP packet starts with it)
//   1  version 0x01
//   2  two bytes ignored on receipt
//   4  chain id, big-endian
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qorv::frame {

struct ForwardingHeader {
  static constexpr std::size_t kSize = 8;
  static constexpr std::uint8_t kMarker = 0x7F;
  static constexpr std::uint8_t kVersion = 0x01;
  std::uint32_t chain_id = 0;
};

// The header of a chain frame; none when `plaintext` is not one (too short
// for the header, or another marker or version).
std::optional<ForwardingHeader> read_forwarding_header(std::span<const std::uint8_t> plaintext);
// Writes the header into the first 8 bytes of `out` (at least 8 long).
void write_forwarding_header(const ForwardingHeader& header, std::span<std::uint8_t> out);

}  // namespace qorv::frame
