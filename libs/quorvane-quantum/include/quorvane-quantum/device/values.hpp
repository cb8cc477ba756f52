// Value syntaxes of the engine's configuration text, shared by the set
// request, the get reply and the reply parser. A value that does not read is
// a DeviceError of its own kind (value_error_text words it).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv-core/ip_address.hpp"
#include "quorvane-quantum/device/error.hpp"
#include "quorvane-quantum/noise/handshake.hpp"

namespace qorv::quantum::device {

using Key32 = std::array<std::uint8_t, 32>;

using IpAddress = core::IpAddress;

// An address and a prefix length whose host bits are zero.
struct IpNetwork {
  IpAddress addr;
  std::uint8_t prefix = 0;
  // Clears the host bits.
  static IpNetwork masked(const IpAddress& addr, std::uint8_t prefix);
  std::string to_string() const;  // address "/" prefix
  auto operator<=>(const IpNetwork&) const = default;
};

using SocketAddress = core::SocketAddress;

// Sorted, non-overlapping closed intervals of non-zero ports.
struct PortSet {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> intervals;
  std::string to_string() const;  // "1, 5-9"
  std::size_t count() const;
  bool operator==(const PortSet&) const = default;
};

struct Padding {
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  std::string to_string() const;
  bool operator==(const Padding&) const = default;
};

using PqMode = ::qorv::quantum::PqMode;
using ObfuscationMode = ::qorv::quantum::ObfuscationMode;

// A duration value: "off", "auto" or a length in milliseconds.
struct DurationValue {
  enum class Kind : std::uint8_t { Off, Auto, Millis } kind = Kind::Off;
  std::uint64_t millis = 0;
  bool operator==(const DurationValue&) const = default;
};

// The device's remembered server ports (good, bad), hold day and MTU.
struct DialMemory {
  struct Item {
    std::uint16_t port = 0;
    std::uint32_t day = 0;
    bool operator==(const Item&) const = default;
  };
  std::vector<Item> good;  // at most 2
  std::vector<Item> bad;   // at most 6; day is the last day the port is avoided
  std::vector<Item> failures;  // today's failed ports other than home, at most 3; not in the text form
  std::uint32_t hold_day = 0;
  std::optional<std::pair<std::uint16_t, std::uint32_t>> mtu;  // MTU, day
  bool operator==(const DialMemory&) const = default;

  // Reads a set-request value with today's day number; never fails (a value
  // that does not parse gives an empty memory).
  static DialMemory parse(std::string_view text, std::uint32_t today);
  // The get-reply form with today's day number.
  std::string to_string(std::uint32_t today) const;
};

std::uint32_t unix_day_today();

// Unsigned decimal with an optional leading "+", no white space, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max);
inline std::optional<std::uint16_t> parse_u16(std::string_view s) {
  auto v = parse_unsigned(s, 0xFFFF);
  return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_unsigned(s, 0xFFFFFFFFu);
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned(s, ~std::uint64_t{0}); }
std::optional<bool> parse_bool(std::string_view s);

// Set-request key: 64 hex digits or base64 of 43 (unpadded) or 44 characters.
std::expected<Key32, DeviceError> parse_key32(std::string_view s);
// Get-reply key (trimmed; hex, or canonical padded base64).
std::expected<Key32, DeviceError> parse_reply_key(std::string_view s);
std::string key_hex(const Key32& key);

std::expected<PortSet, DeviceError> parse_port_set(std::string_view s);
std::expected<Padding, DeviceError> parse_padding(std::string_view s);
std::expected<DurationValue, DeviceError> parse_duration(std::string_view s);
std::expected<PqMode, DeviceError> parse_pq_mode(std::string_view s);
std::expected<ObfuscationMode, DeviceError> parse_obfuscation_mode(std::string_view s);
std::string_view pq_mode_name(PqMode m);
std::string_view obfuscation_mode_name(ObfuscationMode m);
// ADDRESS "/" PREFIX; host bits allowed (returned as given, not masked).
std::optional<std::pair<IpAddress, std::uint8_t>> parse_allowed_ip(std::string_view s);

}  // namespace qorv::quantum::device
