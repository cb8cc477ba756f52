// The engine host's own TCP connections: a connect that carries the
// routing-bypass mark while the bypass is active (so the connection leaves
// beside the tunnel), and a socket stream whose reads and writes never
// block for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-transport/tcp.hpp"

namespace qorv::accesshost {

// A connected TCP socket with a write time-out. It is also a ByteStream, so
// TLS sessions run over it.
class TimedStream final : public transport::ByteStream {
 public:
  TimedStream(std::unique_ptr<transport::TcpStream> tcp, std::chrono::nanoseconds write_timeout);

  // Waits at most `timeout` (1 ms when it is below that: a zero time-out
  // must not mean "for ever") and reads once; 0 at the end of the stream,
  // timed_out when nothing came.
  std::expected<std::size_t, transport::TransportError> read(std::span<std::uint8_t> out,
                                                             std::chrono::nanoseconds timeout);
  // All of `data`; fails with timed_out only when no byte could be sent for
  // the write time-out (a slow peer that keeps taking bytes may take
  // longer in total).
  std::expected<void, transport::TransportError> write(std::span<const std::uint8_t> data);

  std::expected<std::size_t, transport::TransportError> read_some(std::span<std::uint8_t> out,
                                                                  transport::Deadline deadline) override;
  std::expected<void, transport::TransportError> write_all(std::span<const std::uint8_t> data,
                                                           transport::Deadline deadline) override;
  void shutdown_send() override { tcp_->shutdown_send(); }

  int fd() const { return tcp_->fd(); }

 private:
  std::expected<void, transport::TransportError> write_until(std::span<const std::uint8_t> data,
                                                             transport::Deadline deadline);
  std::unique_ptr<transport::TcpStream> tcp_;
  std::chrono::nanoseconds write_timeout_;
};

// TCP to `address` with TCP_NODELAY: while the bypass is active the socket
// carries `bypass_mark` and the address's family must have an underlay
// (else "address not available" before any socket exists), unless it is a
// loopback address, which never leaves the host; otherwise it carries
// `ordinary_mark`. A raised `cancel` ends the connect (ECANCELED).
std::expected<std::unique_ptr<transport::TcpStream>, transport::TransportError> connect_bypass_tcp(
    const hostnet::BindState& state, std::uint32_t bypass_mark, std::uint32_t ordinary_mark,
    const core::SocketAddress& address, std::chrono::nanoseconds timeout,
    const std::atomic<bool>* cancel = nullptr);

// The addresses without their ports, in order.
std::vector<std::string> socket_addrs_to_ips(std::span<const core::SocketAddress> addresses);

}  // namespace qorv::accesshost
