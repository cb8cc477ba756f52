/*
 * Wraps a libmnl netlink socket in an owning handle. netlink_open opens and binds it; the handle
 * can then set a receive timeout and read one message into a caller's buffer. Failures carry the
 * failing step and errno, which text() turns into a message.
 */
#include "qorv-hostnet/netlink.hpp"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace qorv::hostnet {

std::string NetlinkError::text() const {
  const char* what = step == Step::Socket ? "socket(AF_NETLINK) failed: "
                     : step == Step::Bind ? "bind(AF_NETLINK) failed: "
                                          : "SO_RCVTIMEO failed: ";
  return what + std::string(std::strerror(error));
}

void NetlinkSocket::Close::operator()(mnl_socket* s) const { mnl_socket_close(s); }

// Returns -1 for an empty handle, so setsockopt on it fails and reports an error.
int NetlinkSocket::fd() const { return socket_ ? mnl_socket_get_fd(socket_.get()) : -1; }

std::expected<void, NetlinkError> NetlinkSocket::set_receive_timeout(int ms) {
  // Milliseconds are split into seconds and microseconds, so 2500 ms becomes 2 s and 500000 µs.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(NetlinkError{NetlinkError::Step::ReceiveTimeout, errno});
  return {};
}

// Returns false for an empty handle, on any receive error including a timeout, and on a
// zero-length read.
bool NetlinkSocket::receive(std::span<std::uint8_t> buffer) {
  if (!socket_) return false;
  return mnl_socket_recvfrom(socket_.get(), buffer.data(), buffer.size()) > 0;
}

std::expected<NetlinkSocket, NetlinkError> netlink_open(int protocol, std::uint32_t groups) {
  mnl_socket* raw = mnl_socket_open(protocol);
  if (!raw) return std::unexpected(NetlinkError{NetlinkError::Step::Socket, errno});
  NetlinkSocket s;
  // Ownership passes to s before bind, so a bind failure still closes the socket when s is
  // destroyed.
  s.socket_.reset(raw);
  if (mnl_socket_bind(raw, groups, MNL_SOCKET_AUTOPID) != 0)
    return std::unexpected(NetlinkError{NetlinkError::Step::Bind, errno});
  return s;
}

}  // namespace qorv::hostnet
