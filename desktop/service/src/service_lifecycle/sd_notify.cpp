/*
 * Delivers a service-manager notice as one datagram. sd_notify reads NOTIFY_SOCKET and hands its
 * value to notify_socket_send, which builds the AF_UNIX address, opens a socket, sends once and
 * closes it.
 */
#include "service_lifecycle/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "quorvane-log/log.hpp"

namespace qorv::service {

std::expected<void, std::error_code> notify_socket_send(std::string_view name, std::string_view state) {
  if (name.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  // Abstract address: sun_path starts with a zero byte, and len counts exactly that byte plus the
  // name, with no terminator.
  if (name.front() == '@') {
    std::string_view abstract = name.substr(1);
    // The leading zero byte takes one slot, so with a 108-byte sun_path the longest abstract name
    // is 107 bytes.
    if (abstract.size() > sizeof(addr.sun_path) - 1)
      return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  } else {
    // A path needs room for its terminating NUL, so one as long as sun_path is refused; addr was
    // zeroed, so the byte after the copy is that NUL.
    if (name.size() >= sizeof(addr.sun_path)) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    // An embedded NUL would silently cut the path short.
    if (name.find('\0') != std::string_view::npos)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::memcpy(addr.sun_path, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  // errno is saved here because close may overwrite it.
  int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

void sd_notify(std::string_view state) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  // Outside a service manager the variable is unset or empty, and nothing is sent.
  if (value == nullptr || *value == '\0') return;
  if (auto r = notify_socket_send(value, state); !r) {
    QORV_WARN("qorv_service::service_lifecycle", "sd_notify failed", {"error", r.error().message()}, {"state", state});
  }
}

}  // namespace qorv::service
