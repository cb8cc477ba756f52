/*
 * Writes and reads the optional extension blocks that follow a handshake message. A capability
 * block (3-byte magic, version character, 32-bit capability bits, 16-byte tag) may be followed by
 * a port-range block. Each tag is a keyed BLAKE2s over the message's first 8 bytes and the block's
 * clear bytes. Version 1 blocks are sent in clear. Version 2 headers and port data are XORed by
 * apply_trailer with a keystream drawn from the key and the first 40 message bytes, while the tags
 * stay in clear. Writers must therefore compute tags before applying the trailer, and readers
 * remove the keystream before checking the tags.
 */
#include "quorvane-quantum/noise/extensions.hpp"

#include <algorithm>
#include <cstring>

#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/messages.hpp"

namespace qorv::quantum {

namespace c = crypto;

namespace {

constexpr std::uint8_t kMagicCap[3] = {'Q', 'O', 'B'};
constexpr std::string_view kTrailerLabel = "qorv trailer v2";

std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Reads n ranges (clear bytes) and validates them as a port set.
std::optional<std::vector<PortRange>> read_ranges(const std::uint8_t* p, std::size_t n) {
  std::vector<PortRange> ranges;
  ranges.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ranges.emplace_back(load_le16(p + 4 * i), load_le16(p + 4 * i + 2));
  // A returned message means the set is invalid; on success the ranges come back sorted.
  if (validate_port_ranges(ranges)) return std::nullopt;
  return ranges;
}

}  // namespace

// Returns an error message, or nullopt when the set is valid. The vector is sorted in place, even
// when the overlap check then fails. Ranges must not share a port: (1,5),(5,9) is rejected, while
// (1,5),(6,9) passes.
std::optional<std::string_view> validate_port_ranges(std::vector<PortRange>& ranges) {
  if (ranges.empty()) return "port set cannot be empty";
  for (const auto& [a, b] : ranges) {
    if (a == 0 || b == 0) return "ports must be greater than zero";
    if (a > b) return "port range start must be less than or equal to the end";
  }
  // Sorting lets overlap be checked between neighbours only, giving a linear pass after the sort.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i - 1].second >= ranges[i].first) return "port intervals must not overlap";
  return std::nullopt;
}

// A 16-byte tag that binds a block to the start of the message it travels in, so the block cannot
// be moved into another message.
ExtensionTag extension_tag(const c::Secret32& key, std::span<const std::uint8_t> head8,
                           std::span<const std::uint8_t> block) {
  ExtensionTag tag{};
  c::keyed_blake2s(key.span(), {head8, block}, tag);
  return tag;
}

// Fills out in 16-byte chunks. Chunk i is the keyed hash of the 15-byte label with counter byte i,
// followed by the 40-byte prefix. For a 40-byte output, chunks 0, 1 and 2 are used, and the last
// is cut to 8 bytes. Because the output is deterministic, a longer call repeats a shorter call's
// bytes.
void trailer_keystream(const c::Secret32& key, std::span<const std::uint8_t, 40> prefix, std::span<std::uint8_t> out) {
  std::uint8_t label[16];
  std::memcpy(label, kTrailerLabel.data(), 15);
  for (std::size_t i = 0, at = 0; at < out.size(); ++i, at += 16) {
    label[15] = static_cast<std::uint8_t>(i);
    ExtensionTag block{};
    c::keyed_blake2s(key.span(), {std::span<const std::uint8_t>(label, 16), prefix}, block);
    std::memcpy(out.data() + at, block.data(), std::min<std::size_t>(16, out.size() - at));
  }
}

// Returns the new end offset. It stays at base when bits is zero or the capability block does not
// fit. It becomes the end of the capability block when there are no ports, too many ports, or no
// room for the port block.
std::size_t write_extension_blocks(std::span<std::uint8_t> msg, std::size_t base, const c::Secret32& key, bool v2,
                                   std::uint32_t bits, const std::vector<PortRange>* ports) {
  if (bits == 0 || msg.size() < base + kCapabilityBlockSize) return base;
  std::uint8_t* b = msg.data() + base;
  std::memcpy(b, kMagicCap, 3);
  b[3] = v2 ? '2' : '1';
  store_le32(b + 4, bits);
  // The tag covers the clear header, so it must be computed before apply_trailer changes these
  // bytes.
  auto tag = extension_tag(key, msg.first(8), std::span<const std::uint8_t>(b, 8));
  std::memcpy(b + 8, tag.data(), 16);
  std::size_t end = base + kCapabilityBlockSize;

  if (!ports || ports->empty() || ports->size() > 65535) return end;
  const std::size_t n = ports->size();
  if (v2 && n > kMaxV2PortRanges) return end;
  // Port block: 4-byte magic, 16-bit count, 2 zero bytes, a start/end pair per range, then a
  // 16-byte tag. Two ranges give 8 + 8 + 16 = 32 bytes.
  const std::size_t block = 8 + 4 * n + 16;
  if (msg.size() < end + block) return end;
  std::uint8_t* p = msg.data() + end;
  std::memcpy(p, v2 ? "QPR2" : "QPRT", 4);
  store_le16(p + 4, static_cast<std::uint16_t>(n));
  store_le16(p + 6, 0);
  for (std::size_t i = 0; i < n; ++i) {
    store_le16(p + 8 + 4 * i, (*ports)[i].first);
    store_le16(p + 10 + 4 * i, (*ports)[i].second);
  }
  auto ptag = extension_tag(key, msg.first(8), std::span<const std::uint8_t>(p, 8 + 4 * n));
  std::memcpy(p + 8 + 4 * n, ptag.data(), 16);
  return end + block;
}

// Does nothing unless a capability block lies between base and end. m is the port block length
// including its tag, and only m - 16 bytes are XORed. With one range, m = 28 and n = 12, so 20
// keystream bytes are drawn: 8 for the capability header and 12 for the port header and data.
void apply_trailer(std::span<std::uint8_t> msg, std::size_t base, std::size_t end, const c::Secret32& key) {
  // The keystream needs a 40-byte message prefix to be derived from.
  if (msg.size() < 40 || end < base + kCapabilityBlockSize) return;
  const std::size_t m = end - (base + kCapabilityBlockSize);
  const std::size_t n = m > 16 ? m - 16 : 0;
  std::vector<std::uint8_t> k(n + 8);
  trailer_keystream(key, std::span<const std::uint8_t, 40>(msg.data(), 40), k);
  for (std::size_t i = 0; i < 8; ++i) msg[base + i] ^= k[i];
  if (m > 16)
    for (std::size_t i = 0; i < n; ++i) msg[base + kCapabilityBlockSize + i] ^= k[8 + i];
}

// Any failure returns what was verified so far: nothing, or the capability bits without ports.
// Ports are set only when their tag verifies and the ranges form a valid set.
ExtensionsRead read_extension_blocks(std::span<const std::uint8_t> msg, std::size_t o, const c::Secret32& key) {
  ExtensionsRead r;
  if (msg.size() < o + kCapabilityBlockSize) return r;
  const auto head8 = msg.first(8);
  const std::uint8_t* cap = msg.data() + o;
  auto tag_ok = [&](std::span<const std::uint8_t> clear, const std::uint8_t* tag) {
    auto want = extension_tag(key, head8, clear);
    return c::equal_ct(std::span<const std::uint8_t>(want), std::span<const std::uint8_t>(tag, 16));
  };

  // Version 1 is recognised by its clear magic. A message that is not version 1 is tried as
  // version 2.
  if (std::memcmp(cap, kMagicCap, 3) == 0 && cap[3] == '1') {
    if (!tag_ok(std::span<const std::uint8_t>(cap, 8), cap + 8)) return r;
    r.block = true;
    r.bits = load_le32(cap + 4);
    // 48 bytes past o covers the capability block plus the smallest port block: an 8-byte header
    // and a 16-byte tag.
    if (msg.size() >= o + 48 && std::memcmp(cap + 24, "QPRT", 4) == 0) {
      const std::size_t n = load_le16(cap + 28);
      if (msg.size() >= o + 48 + 4 * n && tag_ok(std::span<const std::uint8_t>(cap + 24, 8 + 4 * n), cap + 32 + 4 * n))
        r.ports = read_ranges(cap + 32, n);
    }
    return r;
  }

  if (msg.size() < 40) return r;
  const auto prefix = std::span<const std::uint8_t, 40>(msg.data(), 40);
  // kMaxV2PortRanges bounds this stack buffer, so n is checked against it before the keystream is
  // extended.
  std::uint8_t k[16 + 4 * kMaxV2PortRanges];
  // Sixteen keystream bytes are enough to decrypt both the capability header and the port header
  // before n is known.
  trailer_keystream(key, prefix, std::span<std::uint8_t>(k, 16));
  std::uint8_t clear[8];
  for (int i = 0; i < 8; ++i) clear[i] = cap[i] ^ k[i];
  if (std::memcmp(clear, kMagicCap, 3) != 0 || clear[3] != '2' || !tag_ok(clear, cap + 8)) return r;
  r.block = true;
  r.v2 = true;
  r.bits = load_le32(clear + 4);
  if (msg.size() < o + 48) return r;
  const std::uint8_t* p = cap + kCapabilityBlockSize;
  std::uint8_t header[8];
  for (int i = 0; i < 8; ++i) header[i] = p[i] ^ k[8 + i];
  if (std::memcmp(header, "QPR2", 4) != 0) return r;
  const std::size_t n = load_le16(header + 4);
  if (n > kMaxV2PortRanges || msg.size() < o + 48 + 4 * n) return r;
  // The keystream is regenerated at full length once n is known; its first 16 bytes are the same
  // as before.
  trailer_keystream(key, prefix, std::span<std::uint8_t>(k, 16 + 4 * n));
  std::vector<std::uint8_t> block(8 + 4 * n);
  std::memcpy(block.data(), header, 8);
  for (std::size_t i = 0; i < 4 * n; ++i) block[8 + i] = p[8 + i] ^ k[16 + i];
  if (!tag_ok(block, p + 8 + 4 * n)) return r;
  r.ports = read_ranges(block.data() + 8, n);
  return r;
}

}  // namespace qorv::quantum
