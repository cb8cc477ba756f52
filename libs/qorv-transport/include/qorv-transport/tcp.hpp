// TCP client sockets for the transports. Every socket takes the caller's
// firewall mark (SO_MARK) before it connects, so the routing decision that
// the mark selects (the daemon's bypass of its own tunnel, for example)
// already applies to the SYN. The mark value is the caller's: this library
// knows no host constants.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv-core/fd.hpp"
#include "qorv-core/ip_address.hpp"
#include "qorv-transport/stream.hpp"

namespace qorv::transport {

struct TcpOptions {
  std::optional<std::uint32_t> mark;  // SO_MARK, set before connect
  bool no_delay = true;               // TCP_NODELAY
  // When given, the connect waits in slices of 50 ms and gives up with
  // ECANCELED once the flag is raised. It must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}

  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override;
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override;
  void shutdown_send() override;

  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

// A stream its owner may call off from another thread: reads wait in
// slices of 50 ms, and once the owner says so (a raised flag, or its own
// test) a read or a write ends with ECANCELED. A write that began goes out
// whole or fails on its own deadline. The flag must outlive the stream.
class CancellableStream final : public ByteStream {
 public:
  using Cancelled = std::function<bool()>;
  CancellableStream(StreamPtr inner, Cancelled cancelled) : inner_(std::move(inner)), cancelled_(std::move(cancelled)) {}
  CancellableStream(StreamPtr inner, const std::atomic<bool>& cancel)
      : CancellableStream(std::move(inner), [&cancel] { return cancel.load(); }) {}

  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override;
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override;
  void shutdown_send() override { inner_->shutdown_send(); }

 private:
  StreamPtr inner_;
  Cancelled cancelled_;
};

// The error of an operation its cancel flag ended.
TransportError cancelled_error();
bool is_cancelled_error(const TransportError& error);

// A connected, non-blocking socket to `address`, or the connect's error
// (timed_out when `deadline` passes first).
std::expected<std::unique_ptr<TcpStream>, TransportError> connect_tcp(const core::SocketAddress& address,
                                                                      const TcpOptions& options, Deadline deadline);

}  // namespace qorv::transport
