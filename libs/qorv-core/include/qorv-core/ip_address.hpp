// IP and socket addresses as bytes. Every layer (tunnel engine, discovery,
// mesh, transports, host network) keeps addresses in these two types and
// hands them to each other as they are; text is made only for a log line, a
// configuration line or a message field, and read back only from outside
// input.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace qorv::core {

// An IPv4 or IPv6 address; IPv4 uses the first four bytes (the rest zero).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_of(std::array<std::uint8_t, 4> b);
  static IpAddress v6_of(std::array<std::uint8_t, 16> b);
  static IpAddress v4_from(std::uint32_t host_order);
  std::uint32_t v4_host_order() const;

  // A dotted quad (four decimal parts, no leading zeros) or an IPv6 text form,
  // nothing around it. parse() takes either family.
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> parse_v4(std::string_view text);
  static std::optional<IpAddress> parse_v6(std::string_view text);
  // Dotted quad, or the compressed IPv6 form.
  std::string to_string() const;
  // 127.0.0.0/8 or ::1: an address of this host that no route takes away.
  bool is_loopback() const;
  auto operator<=>(const IpAddress&) const = default;
};

// Which forms SocketAddress::parse() reads besides "192.0.2.1:443" and
// "[2001:db8::1]:443".
enum class SocketText : std::uint8_t {
  // Also a scope after a bracketed IPv6 address, by index or interface name
  // ("[fe80::1%2]:443", "[fe80::1%eth0]:443"), and a "+" before the port.
  scoped,
  // Nothing more: no scope, the port one to five decimal digits.
  plain,
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  static std::optional<SocketAddress> parse(std::string_view text, SocketText form = SocketText::scoped);
  // An address text as IpAddress::parse() reads it, with `port`.
  static std::optional<SocketAddress> from_ip(std::string_view ip, std::uint16_t port);
  // None for a family other than IPv4 and IPv6.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);
  // Fills `out`; returns the length to pass to the socket call.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  // AF_INET or AF_INET6, for socket().
  int family() const;
  // "192.0.2.1:443", "[2001:db8::1]:443", with "%index" inside the brackets
  // when there is a scope.
  std::string to_string() const;
  auto operator<=>(const SocketAddress&) const = default;
};

}  // namespace qorv::core
