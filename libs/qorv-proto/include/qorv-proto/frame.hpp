// Control-socket frames: a 4-byte little-endian body length, then a JSON body
// of that many bytes, at most FRAME_CAP. The daemon and the control tool use
// this one codec, so both sides refuse the same frames with the same texts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qorv::proto {

inline constexpr std::size_t FRAME_CAP = 16777216;  // 0x1000000; a body of exactly this size is allowed

enum class FrameErrorKind : std::uint8_t {
  invalid_data,    // cap exceeded, body too large, undecodable content
  unexpected_end,  // the peer closed before a whole frame arrived
  timed_out,       // a receive time-out on the socket elapsed
  io,              // any other read or write error (see error_number)
};

struct FrameError {
  FrameErrorKind kind;
  int error_number = 0;  // errno for timed_out and io, else 0
  std::string message;

  bool operator==(const FrameError&) const = default;
};

// Checks a body length and gives the 4 header bytes. Fails with
// invalid_data: "frame body too large to frame" when the length does not fit
// 32 bits, "refusing to write a N-byte frame over the 16777216-byte cap" when
// it exceeds the cap.
std::expected<std::array<std::uint8_t, 4>, FrameError> frame_header(std::size_t body_length);

// Reads one frame from a blocking socket and returns its body. A length over
// the cap fails before any body byte is read ("peer announced a N-byte frame,
// over the 16777216-byte cap"); end of stream inside a frame fails with
// unexpected_end "failed to fill whole buffer". The body buffer grows with the
// data received, never up front to the announced length. Interrupted reads
// are retried; a receive time-out set on the socket ends the read with
// timed_out.
std::expected<std::string, FrameError> read_frame(int fd);

// What a peer that is not trusted to finish may cost: everything it sends
// must arrive before `deadline`, and at most `budget` bytes (headers
// included) are taken from it. Reading lowers `budget` by what was read, so
// one budget can span several frames.
struct FrameReadBounds {
  std::chrono::steady_clock::time_point deadline;
  std::size_t budget = 0;
};

// read_frame held to `bounds`. Waits for data only until the deadline
// (timed_out, ETIMEDOUT). Past the budget the peer counts as ended: a header
// announcing more than the budget has left fails at once with unexpected_end,
// before any body byte is read.
std::expected<std::string, FrameError> read_frame(int fd, FrameReadBounds& bounds);

// Writes one frame: the header, then the body, each completely. Nothing is
// written when the length check fails. Never raises SIGPIPE.
std::expected<void, FrameError> write_frame(int fd, std::string_view body);

}  // namespace qorv::proto
