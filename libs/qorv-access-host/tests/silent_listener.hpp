// A listening TCP socket that never accepts nor answers: a peer that
// connects and then hears nothing. On loopback at a free port, or at the
// given IPv4 address and port.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qorv-transport/tcp.hpp"

namespace qorv::accesshost {

struct SilentListener {
  SilentListener() : SilentListener(htonl(INADDR_LOOPBACK), 0) {}
  SilentListener(in_addr_t ip, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = *core::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a));
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  core::SocketAddress address;
};

}  // namespace qorv::accesshost
