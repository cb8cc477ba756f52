// Small socket helpers for the traffic tests: every check sends a real
// packet and looks for it where it should arrive.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "qorv-core/fd.hpp"
#include "qorv-testkit/testkit.hpp"

namespace hostnet_test {

// A socket the test cannot go on without: a failed socket() throws.
struct Socket {
  qorv::core::UniqueFd owned;
  int fd;
  explicit Socket(int f) : owned(f), fd(f) {
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
};

inline sockaddr_storage address(const std::string& ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

inline int family_of(const std::string& ip) { return ip.find(':') == std::string::npos ? AF_INET : AF_INET6; }

inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// A UDP socket bound to `port` on every address, inside `host` (or here).
inline Socket udp_listener(std::uint16_t port, const qorv::testkit::TestHost* host = nullptr, int family = AF_INET,
                           std::optional<std::uint32_t> mark = std::nullopt) {
  std::optional<qorv::testkit::EnterNetns> in;
  if (host) in.emplace(*host);
  Socket s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (mark) ::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &*mark, sizeof *mark);
  socklen_t len;
  auto ss = address(family == AF_INET ? "0.0.0.0" : "::", port, len);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind udp");
  return s;
}

inline Socket tcp_listener(std::uint16_t port, const qorv::testkit::TestHost* host = nullptr) {
  std::optional<qorv::testkit::EnterNetns> in;
  if (host) in.emplace(*host);
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len;
  auto ss = address("0.0.0.0", port, len);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s.fd, 16) != 0)
    throw std::runtime_error("bind tcp");
  return s;
}

// Sends one datagram from this namespace (with an optional socket mark) and
// reports whether `listener` received it.
inline bool udp_delivered(const std::string& ip, std::uint16_t port, const Socket& listener,
                          std::optional<std::uint32_t> mark = std::nullopt, int wait_ms = 400) {
  Socket s(::socket(family_of(ip), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (mark) ::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &*mark, sizeof *mark);
  socklen_t len;
  auto ss = address(ip, port, len);
  ::sendto(s.fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len);
  if (!readable(listener.fd, wait_ms)) return false;
  char buf[64];
  return ::recv(listener.fd, buf, sizeof buf, 0) == 5;
}

// A TCP connection from this namespace; true when the handshake completed
// (so the reply came back in as well).
inline bool tcp_connects(const std::string& ip, std::uint16_t port, std::optional<std::uint32_t> mark = std::nullopt,
                         int wait_ms = 1500) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (mark) ::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &*mark, sizeof *mark);
  socklen_t len;
  auto ss = address(ip, port, len);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  if (::poll(&p, 1, wait_ms) != 1) return false;
  int err = 0;
  socklen_t el = sizeof err;
  ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &el);
  return err == 0;
}

// A plain TUN device named like the daemon's, held open by the test.
class Tun {
 public:
  explicit Tun(const std::string& name) {
    fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd_) throw std::runtime_error("open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_.get(), TUNSETIFF, &ifr) != 0) throw std::runtime_error("TUNSETIFF");
  }

  // True when a UDP packet to `port` shows up on the device.
  bool saw_udp_to(std::uint16_t port, int wait_ms = 600) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    unsigned char pkt[2048];
    while (std::chrono::steady_clock::now() < until) {
      if (!readable(fd_.get(), 50)) continue;
      ssize_t n = ::read(fd_.get(), pkt, sizeof pkt);
      if (n < 1) continue;
      int version = pkt[0] >> 4;
      std::size_t off;
      int proto;
      if (version == 4 && n >= 28) {
        off = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
        proto = pkt[9];
      } else if (version == 6 && n >= 48) {
        off = 40;
        proto = pkt[6];
      } else {
        continue;
      }
      if (proto != IPPROTO_UDP || static_cast<std::size_t>(n) < off + 8) continue;
      if (((pkt[off + 2] << 8) | pkt[off + 3]) == port) return true;
    }
    return false;
  }

 private:
  qorv::core::UniqueFd fd_;
};

}  // namespace hostnet_test
