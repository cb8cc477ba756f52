#include "qorv-transport/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "qorv-core/text.hpp"

namespace qorv::transport {
namespace {

// Milliseconds left until `deadline` for poll(): -1 for none, 0 when past.
int poll_timeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

constexpr auto kCancelSlice = std::chrono::milliseconds(50);

// Waits until fd is ready for `events`; timed_out when the deadline passes,
// ECANCELED once `cancel` (when given) is raised.
std::expected<void, TransportError> wait_ready(int fd, short events, Deadline deadline,
                                               const std::atomic<bool>* cancel = nullptr) {
  for (;;) {
    if (deadline != kNoDeadline && Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
    if (cancel && cancel->load()) return std::unexpected(cancelled_error());
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, cancel ? poll_timeout(std::min(deadline, Clock::now() + kCancelSlice)) : poll_timeout(deadline));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(TransportError::from_errno(errno));
  }
}

}  // namespace

std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
  SocketAddress a;
  std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage_);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.size_ = sizeof(sockaddr_in);
    return a;
  }
  a.storage_ = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.size_ = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto parts = core::split_host_port(text);
  // Brackets are for IPv6 addresses only.
  if (!parts || (parts->bracketed && parts->host.find(':') == std::string_view::npos)) return std::nullopt;
  const std::string_view host = parts->host, port = parts->port;
  std::uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  return from_ip(host, p);
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress a;
  a.size_ = std::min<socklen_t>(len, sizeof(a.storage_));
  std::memcpy(&a.storage_, sa, a.size_);
  return a;
}

SocketAddress SocketAddress::of(const core::SocketAddress& address) {
  SocketAddress a;
  a.size_ = address.to_sockaddr(a.storage_);
  return a;
}

std::optional<core::SocketAddress> SocketAddress::address() const {
  if (size_ == 0) return std::nullopt;
  return core::SocketAddress::from_sockaddr(get());
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string SocketAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  else if (family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
  return buf;
}

bool SocketAddress::is_loopback() const {
  if (family() == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr) >> 24) == 127;
  if (family() == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
  return false;
}

std::string SocketAddress::to_string() const {
  if (family() == AF_INET6) return "[" + ip_text() + "]:" + std::to_string(port());
  return ip_text() + ":" + std::to_string(port());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
  return a.family() == b.family() && a.port() == b.port() && a.ip_text() == b.ip_text();
}

// A deadline that has passed still takes what is already there, so a
// caller can look without waiting.
std::expected<std::size_t, TransportError> TcpStream::read_some(std::span<std::uint8_t> out, Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(TransportError::from_errno(errno));
    if (auto w = wait_ready(fd_.get(), POLLIN, deadline); !w) return std::unexpected(w.error());
  }
}

std::expected<void, TransportError> TcpStream::write_all(std::span<const std::uint8_t> data, Deadline deadline) {
  if (Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(TransportError::from_errno(errno));
    if (auto w = wait_ready(fd_.get(), POLLOUT, deadline); !w) return std::unexpected(w.error());
  }
  return {};
}

void TcpStream::shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }

TransportError cancelled_error() { return TransportError::from_errno(ECANCELED); }

bool is_cancelled_error(const TransportError& error) {
  return error.kind == TransportErrorKind::io && error.sys.value() == ECANCELED;
}

std::expected<std::size_t, TransportError> CancellableStream::read_some(std::span<std::uint8_t> out,
                                                                       Deadline deadline) {
  for (;;) {
    if (cancelled_()) return std::unexpected(cancelled_error());
    const auto slice = std::min(deadline, Clock::now() + kCancelSlice);
    auto n = inner_->read_some(out, slice);
    if (n || n.error().kind != TransportErrorKind::timed_out || slice >= deadline) return n;
  }
}

std::expected<void, TransportError> CancellableStream::write_all(std::span<const std::uint8_t> data,
                                                                 Deadline deadline) {
  if (cancelled_()) return std::unexpected(cancelled_error());
  return inner_->write_all(data, deadline);
}

std::expected<std::unique_ptr<TcpStream>, TransportError> connect_tcp(const SocketAddress& address,
                                                                      const TcpOptions& options, Deadline deadline) {
  if (Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(TransportError::from_errno(errno));
  auto stream = std::make_unique<TcpStream>(fd);
  if (options.mark) {
    std::uint32_t mark = *options.mark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return std::unexpected(TransportError::from_errno(errno));
  }
  if (options.no_delay) {
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      return std::unexpected(TransportError::from_errno(errno));
  }
  if (::connect(fd, address.get(), address.size()) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(TransportError::from_errno(errno));
    if (auto w = wait_ready(fd, POLLOUT, deadline, options.cancel); !w) return std::unexpected(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(TransportError::from_errno(errno));
    if (err != 0) return std::unexpected(TransportError::from_errno(err));
  }
  return stream;
}

}  // namespace qorv::transport
