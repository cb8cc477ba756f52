// A listening TCP socket on loopback that never accepts nor answers: a
// peer that connects and then hears nothing.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qorv-transport/tcp.hpp"

namespace qorv::enginehost {

struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = *transport::SocketAddress::from_ip("127.0.0.1", ntohs(a.sin_port));
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  transport::SocketAddress address;
};

}  // namespace qorv::enginehost
