/*
 * Runs TCP over nonblocking POSIX sockets. Each operation tries the system call first and, on
 * EAGAIN, waits with poll until the socket is ready or the deadline passes. connect_tcp creates
 * the socket, applies the mark and no-delay options, and waits for a nonblocking connect to
 * finish, optionally watching a cancel flag. CancellableStream wraps another stream and cuts long
 * reads into 50 ms slices so a cancel request is noticed. Cancellation surfaces as an io error
 * carrying ECANCELED, which is_cancelled_error recognises.
 */
#include "qorv-transport/tcp.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace qorv::transport {
namespace {

// Milliseconds left until `deadline` for poll(): -1 for none, 0 when past.
int poll_timeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  // Rounding up means a deadline 0.3 ms away gives a 1 ms poll, not a zero-timeout busy loop.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Capped at 2^30 ms so the value fits poll's int argument.
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// How long one wait may run before the cancel flag or callback is checked again.
constexpr auto kCancelSlice = std::chrono::milliseconds(50);

// Waits until fd is ready for `events`; timed_out when the deadline passes,
// ECANCELED once `cancel` (when given) is raised.
std::expected<void, TransportError> wait_ready(int fd, short events, Deadline deadline,
                                               const std::atomic<bool>* cancel = nullptr) {
  for (;;) {
    // A poll that timed out returns 0 and loops back here, where the passed deadline becomes
    // timed_out.
    if (deadline != kNoDeadline && Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
    if (cancel && cancel->load()) return std::unexpected(cancelled_error());
    pollfd p{fd, events, 0};
    // With a cancel flag, each poll waits at most one slice, so a raised flag is seen within about
    // 50 ms.
    int r = ::poll(&p, 1, cancel ? poll_timeout(std::min(deadline, Clock::now() + kCancelSlice)) : poll_timeout(deadline));
    if (r > 0) return {};
    // EINTR and a sliced timeout both simply retry.
    if (r < 0 && errno != EINTR) return std::unexpected(TransportError::from_errno(errno));
  }
}

}  // namespace

// A deadline that has passed still takes what is already there, so a
// caller can look without waiting.
std::expected<std::size_t, TransportError> TcpStream::read_some(std::span<std::uint8_t> out, Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    // 0 means the peer closed its side, or that out was empty.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(TransportError::from_errno(errno));
    if (auto w = wait_ready(fd_.get(), POLLIN, deadline); !w) return std::unexpected(w.error());
  }
}

std::expected<void, TransportError> TcpStream::write_all(std::span<const std::uint8_t> data, Deadline deadline) {
  // Unlike read_some, a write whose deadline has already passed is refused before any byte is
  // sent.
  if (Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A partial send advances the span, and the rest is sent on the next round.
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(TransportError::from_errno(errno));
    if (auto w = wait_ready(fd_.get(), POLLOUT, deadline); !w) return std::unexpected(w.error());
  }
  return {};
}

// Half-closes the connection: the peer sees end of stream while this side can still read. The
// result of shutdown is ignored.
void TcpStream::shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }

TransportError cancelled_error() { return TransportError::from_errno(ECANCELED); }

bool is_cancelled_error(const TransportError& error) {
  // Matches exactly the shape that cancelled_error produces.
  return error.kind == TransportErrorKind::io && error.sys.value() == ECANCELED;
}

std::expected<std::size_t, TransportError> CancellableStream::read_some(std::span<std::uint8_t> out,
                                                                       Deadline deadline) {
  // The inner read gets at most one slice. For example, with 200 ms left, each timed_out from a 50
  // ms slice loops back to check cancellation. Once the slice reaches the real deadline, the
  // timeout is returned as real. Data and every other error return at once.
  for (;;) {
    if (cancelled_()) return std::unexpected(cancelled_error());
    const auto slice = std::min(deadline, Clock::now() + kCancelSlice);
    auto n = inner_->read_some(out, slice);
    if (n || n.error().kind != TransportErrorKind::timed_out || slice >= deadline) return n;
  }
}

std::expected<void, TransportError> CancellableStream::write_all(std::span<const std::uint8_t> data,
                                                                 Deadline deadline) {
  // Cancellation is checked once only; the write then runs to the full deadline.
  if (cancelled_()) return std::unexpected(cancelled_error());
  return inner_->write_all(data, deadline);
}

std::expected<std::unique_ptr<TcpStream>, TransportError> connect_tcp(const core::SocketAddress& address,
                                                                      const TcpOptions& options, Deadline deadline) {
  if (Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
  // Nonblocking from creation, so connect returns EINPROGRESS instead of blocking, and
  // close-on-exec.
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
  sockaddr_storage to{};
  const socklen_t to_len = address.to_sockaddr(to);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len) != 0) {
    // Any error other than EINPROGRESS, such as an unreachable network reported at once, fails
    // immediately.
    if (errno != EINPROGRESS) return std::unexpected(TransportError::from_errno(errno));
    // Writability signals that the connect finished, whether it succeeded or failed. SO_ERROR then
    // gives the outcome, such as ECONNREFUSED.
    if (auto w = wait_ready(fd, POLLOUT, deadline, options.cancel); !w) return std::unexpected(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(TransportError::from_errno(errno));
    if (err != 0) return std::unexpected(TransportError::from_errno(err));
  }
  return stream;
}

}  // namespace qorv::transport
