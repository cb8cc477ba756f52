// File descriptors: one owner type (UniqueFd) and a write that finishes
// (write_all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace qorv::core {

// Owns one descriptor and closes it when it goes; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What write_all does when `fd` is a socket whose peer has gone.
enum class BrokenPipe : std::uint8_t {
  signal,  // as write(2) does: SIGPIPE
  error,   // the write fails with EPIPE (sent with MSG_NOSIGNAL); other descriptors are written normally
};

struct WriteError {
  std::error_code code;  // of the write that failed
  std::size_t written;   // bytes that went out before it
};

// Writes every byte, continuing after short writes and EINTR. A blocking
// descriptor is expected: EAGAIN is an error like any other.
std::expected<void, WriteError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                          BrokenPipe on_broken_pipe = BrokenPipe::signal);
std::expected<void, WriteError> write_all(int fd, std::string_view text,
                                          BrokenPipe on_broken_pipe = BrokenPipe::signal);

}  // namespace qorv::core
