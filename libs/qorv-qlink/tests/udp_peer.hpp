// The tunnel engine's side of a carrier shim in the tests: a UDP socket on
// loopback that sends a datagram until the same bytes come back.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "qorv-core/fd.hpp"
#include "qorv-transport/tcp.hpp"

namespace qorv::qlink::test {

struct UdpPeer {
  core::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  core::SocketAddress address;

  UdpPeer() {
    sockaddr_storage bound{};
    socklen_t len = core::SocketAddress::from_ip("127.0.0.1", 0)->to_sockaddr(bound);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), len);
    len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    address = *core::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound));
    timeval tv{0, 200000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Sends `text` to `to` until it comes back (or 15 s pass).
  bool round_trip(const core::SocketAddress& to, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      sockaddr_storage kernel{};
      const socklen_t kernel_len = to.to_sockaddr(kernel);
      ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&kernel), kernel_len);
      for (;;) {
        auto n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        if (std::string(buf, n) == text) return true;
      }
    }
    return false;
  }
};

}  // namespace qorv::qlink::test
