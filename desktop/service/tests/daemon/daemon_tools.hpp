// The system tools a daemon under test meets: systemctl says the unit is not
// running and the system is up, and resolvectl records its calls.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "qorv-testkit/testkit.hpp"

namespace qorv::service::testing {

inline void install_daemon_tools(qorv::testkit::FakeTools& tools) {
  tools.add("systemctl", "case \"$1\" in\n  is-active) exit 3 ;;\n  is-system-running) echo running ;;\nesac\n");
  tools.add_recorder("resolvectl");
  tools.install();
}

// A raw control-socket client, for what qorvctl does not do (subscribe);
// a read waits at most `read_timeout_s` seconds.
inline int connect_control_socket(long read_timeout_s = 20) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/run/qorv/qorv.sock");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{read_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

}  // namespace qorv::service::testing
