// The optional blocks after a handshake message's base bytes: the
// authenticated capability block, the port-range block, and the trailer
// that hides both under a keystream in the v2 form. All of it is keyed with
// the static-static secret of the peer pair.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane-quantum/crypto/secret.hpp"

namespace qorv::quantum {

enum class ObfuscationMode : std::uint8_t { Off = 0, Auto = 1, Required = 2 };

namespace capability {
inline constexpr std::uint32_t kInnerFrames = 0x01;
inline constexpr std::uint32_t kRotationSignal = 0x04;  // also: probes are echoed
inline constexpr std::uint32_t kRotationMoved = 0x08;   // the sender is off its home port
inline constexpr std::uint32_t kPqResponds = 0x10;  // responses only
inline constexpr std::uint32_t kPqRequires = 0x20;  // initiations only
inline constexpr std::uint32_t kPqHoldsKey = 0x40;  // initiations only
}  // namespace capability

inline constexpr std::size_t kCapabilityBlockSize = 24;
inline constexpr std::size_t kMaxV2PortRanges = 64;

using PortRange = std::pair<std::uint16_t, std::uint16_t>;
using ExtensionTag = std::array<std::uint8_t, 16>;

// Sorts the ranges and checks them as a port set; the error text when they
// are not one.
std::optional<std::string_view> validate_port_ranges(std::vector<PortRange>& ranges);

// Keyed BLAKE2s-128 under the static-static secret over head8 || block.
ExtensionTag extension_tag(const crypto::Secret32& key, std::span<const std::uint8_t> head8,
                           std::span<const std::uint8_t> block);

// The first out.size() bytes of the trailer keystream of a message whose
// first 40 bytes are `prefix`.
void trailer_keystream(const crypto::Secret32& key, std::span<const std::uint8_t, 40> prefix,
                       std::span<std::uint8_t> out);

// Writes the capability block (and the port-range block when `ports` is
// given and fits the form) at `base`; answers the end of what was written
// (base when nothing fits). The trailer is not applied.
std::size_t write_extension_blocks(std::span<std::uint8_t> msg, std::size_t base, const crypto::Secret32& key, bool v2,
                                   std::uint32_t bits, const std::vector<PortRange>* ports);

// XORs the keystream over the magic and bits of the capability block and
// over the port block's header and ranges (the tags stay clear).
void apply_trailer(std::span<std::uint8_t> msg, std::size_t base, std::size_t end, const crypto::Secret32& key);

struct ExtensionsRead {
  bool block = false;  // a capability block with a good tag
  bool v2 = false;
  std::uint32_t bits = 0;
  std::optional<std::vector<PortRange>> ports;  // a usable port set
};
// Reads the blocks of a received initiation or response of base size `base`.
ExtensionsRead read_extension_blocks(std::span<const std::uint8_t> msg, std::size_t base, const crypto::Secret32& key);

}  // namespace qorv::quantum
