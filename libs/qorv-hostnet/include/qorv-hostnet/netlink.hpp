// Listening netlink sockets. Netlink is only listened to: a datagram tells
// the watchers that something changed, nothing is ever sent and no message
// is parsed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct mnl_socket;

namespace qorv::hostnet {

// Group bitmasks (the legacy nl_groups form).
// Links, IPv4/IPv6 addresses and routes.
inline constexpr std::uint32_t kRouteWatchGroups = 0x551;
// NFNLGRP_NFTABLES (group 7).
inline constexpr std::uint32_t kNftablesWatchGroups = 0x40;
// kRouteWatchGroups plus the IPv4 and IPv6 policy rules (group 19 for IPv6).
inline constexpr std::uint32_t kRouteAndRuleWatchGroups = 0x405d1;

struct NetlinkError {
  enum class Step : std::uint8_t { Socket, Bind, ReceiveTimeout };
  Step step;
  int error = 0;  // errno
  // "socket(AF_NETLINK) failed: ...", "bind(AF_NETLINK) failed: ...",
  // "SO_RCVTIMEO failed: ...".
  std::string text() const;
};

class NetlinkSocket {
 public:
  NetlinkSocket() = default;
  NetlinkSocket(NetlinkSocket&&) noexcept = default;
  NetlinkSocket& operator=(NetlinkSocket&&) noexcept = default;

  int fd() const;
  explicit operator bool() const { return socket_ != nullptr; }
  // A receive call returns after at most `ms` milliseconds.
  std::expected<void, NetlinkError> set_receive_timeout(int ms);
  // Receives one datagram into `buffer`; true when one arrived. A time-out,
  // an interruption or an overrun count as nothing received.
  bool receive(std::span<std::uint8_t> buffer);

 private:
  friend std::expected<NetlinkSocket, NetlinkError> netlink_open(int protocol, std::uint32_t groups);
  struct Close {
    void operator()(mnl_socket* s) const;
  };
  std::unique_ptr<mnl_socket, Close> socket_;
};

// A blocking socket of `protocol` bound to `groups` (the kernel picks the
// port id).
std::expected<NetlinkSocket, NetlinkError> netlink_open(int protocol, std::uint32_t groups);

}  // namespace qorv::hostnet
