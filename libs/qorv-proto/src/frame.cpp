#include "qorv-proto/frame.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

#include <fmt/format.h>

#include "qorv-core/fd.hpp"

namespace qorv::proto {
namespace {

constexpr std::string_view kUnexpectedEnd = "failed to fill whole buffer";

FrameError io_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK)
    return FrameError{FrameErrorKind::timed_out, err, "timed out waiting for the peer"};
  return FrameError{FrameErrorKind::io, err, std::strerror(err)};
}

// Reads exactly `len` bytes into `out`.
std::expected<void, FrameError> read_exact(int fd, std::uint8_t* out, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, out + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) return std::unexpected(FrameError{FrameErrorKind::unexpected_end, 0, std::string(kUnexpectedEnd)});
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// A peer that went away is an EPIPE error, never a signal that ends the
// process.
std::expected<void, FrameError> write_all(int fd, const std::uint8_t* data, std::size_t len) {
  if (auto w = core::write_all(fd, std::span<const std::uint8_t>(data, len), core::BrokenPipe::error); !w)
    return std::unexpected(io_error(w.error().code.value()));
  return {};
}

}  // namespace

std::expected<std::array<std::uint8_t, 4>, FrameError> frame_header(std::size_t body_length) {
  if (body_length > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(FrameError{FrameErrorKind::invalid_data, 0, "frame body too large to frame"});
  if (body_length > FRAME_CAP)
    return std::unexpected(FrameError{
        FrameErrorKind::invalid_data, 0,
        fmt::format("refusing to write a {}-byte frame over the {}-byte cap", body_length, FRAME_CAP)});
  auto n = static_cast<std::uint32_t>(body_length);
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::expected<std::string, FrameError> read_frame_body(int fd, std::uint32_t length) {
  std::string buf;
  std::size_t filled = 0;
  while (filled < length) {
    if (filled == buf.size()) {
      std::size_t grow = std::min<std::size_t>(length - filled, std::max<std::size_t>(4096, filled));
      buf.resize(buf.size() + grow);
    }
    ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) return std::unexpected(FrameError{FrameErrorKind::unexpected_end, 0, std::string(kUnexpectedEnd)});
    filled += static_cast<std::size_t>(n);
  }
  return buf;
}

std::expected<std::string, FrameError> read_frame(int fd) {
  std::uint8_t hdr[4];
  if (auto r = read_exact(fd, hdr, sizeof hdr); !r) return std::unexpected(r.error());
  std::uint32_t length = static_cast<std::uint32_t>(hdr[0]) | (static_cast<std::uint32_t>(hdr[1]) << 8) |
                         (static_cast<std::uint32_t>(hdr[2]) << 16) | (static_cast<std::uint32_t>(hdr[3]) << 24);
  if (length > FRAME_CAP)
    return std::unexpected(
        FrameError{FrameErrorKind::invalid_data, 0,
                   fmt::format("peer announced a {}-byte frame, over the {}-byte cap", length, FRAME_CAP)});
  return read_frame_body(fd, length);
}

std::expected<void, FrameError> write_frame(int fd, std::string_view body) {
  auto hdr = frame_header(body.size());
  if (!hdr) return std::unexpected(hdr.error());
  if (auto r = write_all(fd, hdr->data(), hdr->size()); !r) return r;
  return write_all(fd, reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
}

}  // namespace qorv::proto
