/*
 * Defines the wire side of discovery: address normalization and classification, the 18-byte
 * address encoding, per-day tags, the plaintext layouts of ping, pong and endpoints messages, the
 * pair key, and sealing. A sealed datagram is an 8-byte day tag, a 24-byte random nonce and the
 * AEAD output, with the tag authenticated as associated data, so the engine can pick the peer by
 * tag before trying to open.
 */
#include "quorvane-disco/messages.hpp"

#include <algorithm>

#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::disco {

namespace crypto = quantum::crypto;

namespace {

enum Type : std::uint8_t { kPing = 1, kPong = 2, kEndpoints = 3 };
// A pong is exactly 1 type byte, a 12-byte txid and an 18-byte address, 31 in all; a ping's
// padding of at least 18 bytes makes it that long too.
constexpr std::size_t kMinMessage = 31;  // more than 30 bytes

// True for ::ffff:a.b.c.d, the IPv6 form carrying an IPv4 address in its last four bytes.
bool is_v4_mapped(const IpAddress& ip) {
  static constexpr std::array<std::uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return ip.v6 && std::equal(prefix.begin(), prefix.end(), ip.bytes.begin());
}

}  // namespace

// Converts a v4-mapped address to plain IPv4 with the same port, so both forms compare equal
// downstream; any other address is returned as it is.
SocketAddress normalized(const SocketAddress& a) {
  if (!is_v4_mapped(a.ip)) return a;
  SocketAddress out;
  out.ip.v6 = false;
  std::copy_n(a.ip.bytes.begin() + 12, 4, out.ip.bytes.begin());
  out.port = a.port;
  return out;
}

AddressClass address_class(const IpAddress& raw) {
  const IpAddress ip = normalized(SocketAddress{raw, 0, 0}).ip;
  const auto& b = ip.bytes;
  if (!ip.v6) {
    if (b[0] == 127) return AddressClass::loopback;
    if (b[0] == 169 && b[1] == 254) return AddressClass::link_local;
    const bool all_zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool all_ones = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    if (all_zero || all_ones || (b[0] & 0xF0) == 224) return AddressClass::unusable;
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) {
      return AddressClass::private_net;
    }
    return AddressClass::public_net;
  }
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_prefix && b[15] == 1) return AddressClass::loopback;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::link_local;
  if ((zero_prefix && b[15] == 0) || b[0] == 0xFF) return AddressClass::unusable;
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::private_net;
  return AddressClass::public_net;
}

// Only private or public addresses with a non-zero port qualify; loopback and link-local are
// refused here though decode_message lets them through.
bool candidate_accepted(const SocketAddress& a) {
  const auto c = address_class(a.ip);
  return a.port != 0 && (c == AddressClass::private_net || c == AddressClass::public_net);
}

std::array<std::uint8_t, 18> wire_address(const SocketAddress& raw) {
  const SocketAddress a = normalized(raw);
  std::array<std::uint8_t, 18> out{};
  if (a.ip.v6) {
    std::copy(a.ip.bytes.begin(), a.ip.bytes.end(), out.begin());
  } else {
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::copy_n(a.ip.bytes.begin(), 4, out.begin() + 12);
  }
  out[16] = static_cast<std::uint8_t>(a.port >> 8);
  out[17] = static_cast<std::uint8_t>(a.port);
  return out;
}

// Reads the bytes back as IPv6 and normalizes, so an IPv4 address written by wire_address comes
// back as IPv4.
SocketAddress read_wire_address(std::span<const std::uint8_t, 18> bytes) {
  SocketAddress a;
  a.ip.v6 = true;
  std::copy_n(bytes.begin(), 16, a.ip.bytes.begin());
  a.port = static_cast<std::uint16_t>((bytes[16] << 8) | bytes[17]);
  return normalized(a);
}

// The day goes in big-endian with a counter byte; counters are tried from 0 until the 8-byte
// result has a non-zero byte among positions 1 to 3, so is_discovery_datagram holds for datagrams
// starting with it. The tag depends only on key and day, so both sides derive the same one.
Tag day_tag(const crypto::Secret32& key, std::uint32_t day) {
  const std::array<std::uint8_t, 4> d{static_cast<std::uint8_t>(day >> 24), static_cast<std::uint8_t>(day >> 16),
                                      static_cast<std::uint8_t>(day >> 8), static_cast<std::uint8_t>(day)};
  Tag tag{};
  for (unsigned c = 0; c < 256; ++c) {
    const std::uint8_t counter = static_cast<std::uint8_t>(c);
    auto h = crypto::hmac_blake2s(key.span(), {crypto::as_span("tag"), d, std::span(&counter, 1)});
    std::copy_n(h.bytes().begin(), 8, tag.begin());
    if (is_discovery_datagram(tag)) break;
  }
  return tag;
}

// Looks only at bytes 1 to 3: any non-zero one marks the datagram as discovery.
bool is_discovery_datagram(std::span<const std::uint8_t> datagram) {
  return datagram.size() > 3 && (datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0);
}

// Layouts: ping is type, 12-byte txid, padding; pong is type, txid, 18-byte seen address;
// endpoints is type, count, then 19 bytes per entry (kind, address). The extra bytes, at most
// kMaxExtra, follow and are not read by decode_message.
std::optional<Bytes> encode_message(const Message& m, std::span<const std::uint8_t> extra) {
  if (extra.size() > kMaxExtra) return std::nullopt;
  Bytes out;
  if (const auto* ping = std::get_if<Ping>(&m)) {
    out.push_back(kPing);
    out.insert(out.end(), ping->txid.begin(), ping->txid.end());
    std::uint8_t r = 0;
    crypto::fill_random(std::span(&r, 1));
    // r % 47 is 0 to 46, so the padding is 18 to 64 random bytes and pings vary in size.
    Bytes padding(static_cast<std::size_t>(r % 47 + 18));
    crypto::fill_random(padding);
    out.insert(out.end(), padding.begin(), padding.end());
  } else if (const auto* pong = std::get_if<Pong>(&m)) {
    out.push_back(kPong);
    out.insert(out.end(), pong->txid.begin(), pong->txid.end());
    auto w = wire_address(pong->seen);
    out.insert(out.end(), w.begin(), w.end());
  } else {
    const auto& eps = std::get<Endpoints>(m);
    if (eps.entries.size() > kMaxEndpoints) return std::nullopt;
    out.push_back(kEndpoints);
    out.push_back(static_cast<std::uint8_t>(eps.entries.size()));
    for (const auto& e : eps.entries) {
      out.push_back(e.kind);
      auto w = wire_address(e.addr);
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Bytes after the fixed fields are ignored. An endpoints count above kMaxEndpoints refuses the
// message; otherwise entries are read while 19 bytes remain, and the first with a kind outside 1
// to 4 or an unusable address ends the list, keeping those before it.
std::optional<Message> decode_message(std::span<const std::uint8_t> plain) {
  if (plain.empty()) return std::nullopt;
  switch (plain[0]) {
    case kPing:
    case kPong: {
      if (plain.size() < kMinMessage) return std::nullopt;
      TxId txid{};
      std::copy_n(plain.begin() + 1, 12, txid.begin());
      if (plain[0] == kPing) return Ping{txid};
      return Pong{txid, read_wire_address(plain.subspan<13, 18>())};
    }
    case kEndpoints: {
      if (plain.size() < 2 || plain[1] > kMaxEndpoints) return std::nullopt;
      Endpoints eps;
      auto rest = plain.subspan(2);
      for (std::size_t i = 0; i < plain[1] && rest.size() >= 19; ++i) {
        const std::uint8_t kind = rest[0];
        const SocketAddress addr = read_wire_address(rest.subspan<1, 18>());
        if (kind < 1 || kind > 4 || address_class(addr.ip) == AddressClass::unusable) break;
        eps.entries.push_back({kind, addr});
        rest = rest.subspan(19);
      }
      return eps;
    }
    default: return std::nullopt;
  }
}

// Both sides derive the same key: the X25519 result is hashed with the two public keys in
// ascending order, whichever side calls. Fails when x25519 yields no shared secret.
std::optional<crypto::Secret32> pair_key(const crypto::Secret32& own_secret, const Key32& own_public,
                                         const Key32& peer_public) {
  auto shared = crypto::x25519(own_secret, peer_public);
  if (!shared) return std::nullopt;
  const bool own_first = own_public < peer_public;
  const Key32& low = own_first ? own_public : peer_public;
  const Key32& high = own_first ? peer_public : own_public;
  return crypto::hmac_blake2s(crypto::as_span("bglj vrxva y5"), {shared->span(), low, high});
}

// Output is tag, then a 24-byte random nonce, then the ciphertext with its AEAD tag from offset
// 32; the day tag is the associated data, so altering it makes opening fail.
Bytes seal_datagram(const crypto::Secret32& key, const Tag& tag, std::span<const std::uint8_t> plain) {
  Bytes out(8 + 24 + plain.size() + crypto::kAeadTagSize);
  std::copy(tag.begin(), tag.end(), out.begin());
  auto nonce = std::span(out).subspan<8, 24>();
  crypto::fill_random(nonce);
  if (!crypto::xchacha_seal(key.span(), nonce, plain, tag, std::span(out).subspan(32))) return {};
  return out;
}

// Mirrors seal_datagram: nonce from bytes 8 to 31, ciphertext from 32, the first 8 bytes as
// associated data.
std::optional<Bytes> open_datagram(const crypto::Secret32& key, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kMinDatagram) return std::nullopt;
  Bytes plain(datagram.size() - 32 - crypto::kAeadTagSize);
  if (!crypto::xchacha_open(key.span(), datagram.subspan<8, 24>(), datagram.subspan(32), datagram.subspan(0, 8),
                            plain)) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace qorv::disco
