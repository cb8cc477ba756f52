#include "qorv-proto/frame.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <poll.h>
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

FrameError unexpected_end() { return FrameError{FrameErrorKind::unexpected_end, 0, std::string(kUnexpectedEnd)}; }

// The bytes of one peer, read plainly or held to bounds.
class Source {
 public:
  Source(int fd, FrameReadBounds* bounds) : fd_(fd), bounds_(bounds) {}

  // Up to `len` bytes into `out`; 0 at end of stream or when the budget is
  // spent.
  std::expected<std::size_t, FrameError> read_some(std::uint8_t* out, std::size_t len) {
    for (;;) {
      if (bounds_) {
        if (bounds_->budget == 0) return 0;
        if (auto w = wait_readable(); !w) return std::unexpected(w.error());
        else if (!*w) continue;
        len = std::min(len, bounds_->budget);
      }
      ssize_t n = ::read(fd_, out, len);
      if (n < 0) {
        // After poll said readable, EAGAIN is spurious, not a time-out.
        if (errno == EINTR || (bounds_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        return std::unexpected(io_error(errno));
      }
      if (bounds_) bounds_->budget -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

  // Exactly `len` bytes into `out`.
  std::expected<void, FrameError> read_exact(std::uint8_t* out, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
      auto n = read_some(out + got, len - got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(unexpected_end());
      got += *n;
    }
    return {};
  }

  // A body of `length` bytes; the buffer grows with what arrives.
  std::expected<std::string, FrameError> read_body(std::uint32_t length) {
    std::string buf;
    std::size_t filled = 0;
    while (filled < length) {
      if (filled == buf.size()) {
        std::size_t grow = std::min<std::size_t>(length - filled, std::max<std::size_t>(4096, filled));
        buf.resize(buf.size() + grow);
      }
      auto n = read_some(reinterpret_cast<std::uint8_t*>(buf.data()) + filled, buf.size() - filled);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(unexpected_end());
      filled += *n;
    }
    return buf;
  }

  std::expected<std::string, FrameError> read_frame() {
    std::uint8_t hdr[4];
    if (auto r = read_exact(hdr, sizeof hdr); !r) return std::unexpected(r.error());
    std::uint32_t length = static_cast<std::uint32_t>(hdr[0]) | (static_cast<std::uint32_t>(hdr[1]) << 8) |
                           (static_cast<std::uint32_t>(hdr[2]) << 16) | (static_cast<std::uint32_t>(hdr[3]) << 24);
    if (length > FRAME_CAP)
      return std::unexpected(
          FrameError{FrameErrorKind::invalid_data, 0,
                     fmt::format("peer announced a {}-byte frame, over the {}-byte cap", length, FRAME_CAP)});
    // A frame longer than the budget has left can never complete.
    if (bounds_ && length > bounds_->budget) return std::unexpected(unexpected_end());
    return read_body(length);
  }

 private:
  // True when the socket is readable, false to look again (interrupted, or
  // the wait was cut short); timed_out once the deadline has passed.
  std::expected<bool, FrameError> wait_readable() {
    auto now = std::chrono::steady_clock::now();
    if (now >= bounds_->deadline)
      return std::unexpected(FrameError{FrameErrorKind::timed_out, ETIMEDOUT, "timed out waiting for the peer"});
    auto left = std::chrono::ceil<std::chrono::milliseconds>(bounds_->deadline - now).count();
    struct pollfd p {fd_, POLLIN, 0};
    // Capped so the count fits poll's int; the deadline check ends a long wait.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r < 0) {
      if (errno == EINTR) return false;
      return std::unexpected(io_error(errno));
    }
    return r > 0;
  }

  int fd_;
  FrameReadBounds* bounds_;
};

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

std::expected<std::string, FrameError> read_frame(int fd) { return Source(fd, nullptr).read_frame(); }

std::expected<std::string, FrameError> read_frame(int fd, FrameReadBounds& bounds) {
  return Source(fd, &bounds).read_frame();
}

std::expected<void, FrameError> write_frame(int fd, std::string_view body) {
  auto hdr = frame_header(body.size());
  if (!hdr) return std::unexpected(hdr.error());
  if (auto r = write_all(fd, hdr->data(), hdr->size()); !r) return r;
  return write_all(fd, reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
}

}  // namespace qorv::proto
