// A byte stream with deadlines: what every transport layer reads from and
// writes to. A TCP socket is one; a TLS session is one and runs over any
// other (TLS inside a relay's TLS inside a WebSocket is just three layers).
//
// Every call takes an absolute deadline on the steady clock; an operation
// that starts when no time is left fails at once with timed_out. A read of
// 0 bytes means the peer closed its side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "qorv-transport/error.hpp"

namespace qorv::transport {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadline_after(std::chrono::milliseconds d) { return Clock::now() + d; }
inline constexpr Deadline kNoDeadline = Deadline::max();

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte, or 0 at the end of the stream.
  virtual std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) = 0;
  // All of `data`, or an error.
  virtual std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) = 0;
  // Ends our sending direction where the layer has one (TLS close_notify,
  // TCP FIN); errors are ignored.
  virtual void shutdown_send() {}
};

using StreamPtr = std::unique_ptr<ByteStream>;

}  // namespace qorv::transport
