// The wire forms of endpoint discovery: address classes, the 18-byte wire
// address, the per-day tags that tell a receiver which peer pair a datagram
// belongs to, the sealed datagram and the three discovery messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quorvane-quantum/crypto/secret.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::disco {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, 8>;
using TxId = std::array<std::uint8_t, 12>;
using IpAddress = quantum::device::IpAddress;
using SocketAddress = quantum::device::SocketAddress;

inline constexpr std::size_t kMinDatagram = 48;
inline constexpr std::size_t kMaxExtra = 64;
inline constexpr std::size_t kMaxEndpoints = 8;

enum class AddressClass : std::uint8_t { loopback = 0, link_local = 1, unusable = 2, private_net = 3, public_net = 4 };
AddressClass address_class(const IpAddress& ip);
// An IPv4-mapped IPv6 address as IPv4; everything else unchanged.
SocketAddress normalized(const SocketAddress& a);
// Private or public, with a port.
bool candidate_accepted(const SocketAddress& a);

// 16 address bytes (IPv4 as ::ffff:a.b.c.d), then the port, big-endian.
std::array<std::uint8_t, 18> wire_address(const SocketAddress& a);
SocketAddress read_wire_address(std::span<const std::uint8_t, 18> bytes);

// The first 8 bytes of HMAC-BLAKE2s(key, "tag" | day | c) with the smallest
// counter c that leaves bytes 1 to 3 not all zero, so that a tag never reads
// as a tunnel message header.
Tag day_tag(const quantum::crypto::Secret32& key, std::uint32_t day);
// A datagram that opens with a tag: one whose bytes 1 to 3 are not all
// zero, as they are in a tunnel message header.
bool is_discovery_datagram(std::span<const std::uint8_t> datagram);

struct Ping {
  TxId txid{};
  bool operator==(const Ping&) const = default;
};
struct Pong {
  TxId txid{};
  SocketAddress seen;  // where the sender saw this side
  bool operator==(const Pong&) const = default;
};
struct Endpoint {
  std::uint8_t kind = 1;  // 1 to 4; lower is preferred
  SocketAddress addr;
  bool operator==(const Endpoint&) const = default;
};
struct Endpoints {
  std::vector<Endpoint> entries;
  bool operator==(const Endpoints&) const = default;
};
using Message = std::variant<Ping, Pong, Endpoints>;

// The plaintext of a message: a ping gets 18 to 64 random padding bytes;
// `extra` (at most 64 bytes) follows the body. None for more than 8
// endpoints or too much extra.
std::optional<Bytes> encode_message(const Message& m, std::span<const std::uint8_t> extra = {});
std::optional<Message> decode_message(std::span<const std::uint8_t> plain);

// The discovery key of a pair of devices: HMAC-BLAKE2s over their X25519
// secret and both public keys in byte order, so both sides derive the same.
// None when the secret is all zero.
std::optional<quantum::crypto::Secret32> pair_key(const quantum::crypto::Secret32& own_secret, const Key32& own_public,
                                                  const Key32& peer_public);

// tag | random nonce | XChaCha20-Poly1305(message, key, ad = tag).
Bytes seal_datagram(const quantum::crypto::Secret32& key, const Tag& tag, std::span<const std::uint8_t> plain);
std::optional<Bytes> open_datagram(const quantum::crypto::Secret32& key, std::span<const std::uint8_t> datagram);

}  // namespace qorv::disco
