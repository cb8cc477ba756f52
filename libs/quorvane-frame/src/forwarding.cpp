/*
 * Reads and writes the 8-byte chain-frame header at the front of a message plaintext. Reading
 * needs the length, the marker and the version to match, takes the chain id big-endian from bytes
 * 4 to 7 and ignores bytes 2 and 3; writing sets those two bytes to zero.
 */
#include "quorvane-frame/forwarding.hpp"

namespace qorv::frame {

std::optional<ForwardingHeader> read_forwarding_header(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() < ForwardingHeader::kSize) return std::nullopt;
  if (plaintext[0] != ForwardingHeader::kMarker || plaintext[1] != ForwardingHeader::kVersion) return std::nullopt;
  ForwardingHeader h;
  // Bytes A1 B2 C3 D4 at offsets 4 to 7 give chain_id 0xA1B2C3D4.
  h.chain_id = (std::uint32_t{plaintext[4]} << 24) | (std::uint32_t{plaintext[5]} << 16) |
               (std::uint32_t{plaintext[6]} << 8) | plaintext[7];
  return h;
}

void write_forwarding_header(const ForwardingHeader& header, std::span<std::uint8_t> out) {
  // Nothing here checks the size of `out`, so the caller must pass at least kSize bytes.
  out[0] = ForwardingHeader::kMarker;
  out[1] = ForwardingHeader::kVersion;
  out[2] = 0;
  out[3] = 0;
  out[4] = static_cast<std::uint8_t>(header.chain_id >> 24);
  out[5] = static_cast<std::uint8_t>(header.chain_id >> 16);
  out[6] = static_cast<std::uint8_t>(header.chain_id >> 8);
  out[7] = static_cast<std::uint8_t>(header.chain_id);
}

}  // namespace qorv::frame
