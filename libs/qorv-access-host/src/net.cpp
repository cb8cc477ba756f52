/*
 * Wraps a TCP stream so that writes give up when no bytes move for a set time, and dials peers
 * with a socket mark chosen by whether a tunnel is up. Reads pass straight to the stream with a
 * deadline. Writes loop over non-blocking sends and poll for writability between them.
 */
#include "qorv-access-host/net.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qorv::accesshost {

using transport::TransportError;
using transport::TransportErrorKind;

TimedStream::TimedStream(std::unique_ptr<transport::TcpStream> tcp, std::chrono::nanoseconds write_timeout)
    : tcp_(std::move(tcp)), write_timeout_(write_timeout) {}

std::expected<std::size_t, TransportError> TimedStream::read(std::span<std::uint8_t> out,
                                                            std::chrono::nanoseconds timeout) {
  // Clamps the timeout to at least 1 ms, so a zero or negative timeout still gives the read a
  // deadline slightly in the future.
  timeout = std::max<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1));
  return tcp_->read_some(out, transport::Clock::now() + timeout);
}

std::expected<std::size_t, TransportError> TimedStream::read_some(std::span<std::uint8_t> out,
                                                                 transport::Deadline deadline) {
  return tcp_->read_some(out, deadline);
}

std::expected<void, TransportError> TimedStream::write(std::span<const std::uint8_t> data) {
  return write_until(data, transport::kNoDeadline);
}

std::expected<void, TransportError> TimedStream::write_all(std::span<const std::uint8_t> data,
                                                          transport::Deadline deadline) {
  return write_until(data, deadline);
}

// Each send that moves bytes restarts the no-progress clock; the caller's
// deadline bounds the whole write.
std::expected<void, TransportError> TimedStream::write_until(std::span<const std::uint8_t> data,
                                                            transport::Deadline deadline) {
  auto progress = transport::Clock::now();
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the failure comes back
    // through errno instead.
    ssize_t n = ::send(tcp_->fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      progress = transport::Clock::now();
      continue;
    }
    if (n == 0) return std::unexpected(TransportError::of(TransportErrorKind::io, "write zero"));
    // EAGAIN and EWOULDBLOCK mean the send buffer is full and EINTR means an interrupted call; all
    // three fall through to the wait below, and any other error fails the write.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(TransportError::from_errno(errno));
    auto now = transport::Clock::now();
    // The write stops at whichever comes first: the caller's deadline, or write_timeout_ after the
    // last progress. E.g. with write_timeout_ at 20 s and bytes last sent at t, a stall fails at
    // t+20 s unless the deadline is earlier.
    auto until = std::min(deadline, progress + std::chrono::duration_cast<transport::Clock::duration>(write_timeout_));
    if (now >= until) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
    // Wake at least every 250 ms to look at the clocks again.
    auto wait = std::min<transport::Clock::duration>(until - now, std::chrono::milliseconds(250));
    pollfd p{tcp_->fd(), POLLOUT, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    // A poll timeout, POLLOUT or EINTR all just loop back to try send again.
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return std::unexpected(TransportError::from_errno(errno));
  }
  return {};
}

std::expected<std::unique_ptr<transport::TcpStream>, TransportError> connect_bypass_tcp(
    const hostnet::BindState& state, std::uint32_t bypass_mark, std::uint32_t ordinary_mark,
    const core::SocketAddress& address, std::chrono::nanoseconds timeout, const std::atomic<bool>* cancel) {
  transport::TcpOptions options;
  options.cancel = cancel;
  // While the tunnel is up, a non-loopback dial needs a known original interface for its address
  // family and takes the bypass mark; otherwise the ordinary mark is used.
  if (state.tunnel_up.load()) {
    const auto underlay = address.ip.v6 ? state.original_if_v6.load() : state.original_if_v4.load();
    if (underlay == 0 && !address.ip.is_loopback()) return std::unexpected(TransportError::from_errno(EADDRNOTAVAIL));
    options.mark = bypass_mark;
  } else {
    options.mark = ordinary_mark;
  }
  options.no_delay = true;
  return transport::connect_tcp(address, options,
                                transport::Clock::now() + std::chrono::duration_cast<transport::Clock::duration>(timeout));
}

std::vector<std::string> socket_addrs_to_ips(std::span<const core::SocketAddress> addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(a.ip.to_string());
  return out;
}

}  // namespace qorv::accesshost
