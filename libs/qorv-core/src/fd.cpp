/*
 * Owns a file descriptor that is closed on reset, and writes a whole buffer to a descriptor,
 * retrying after short writes and EINTR.
 */
#include "qorv-core/fd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qorv::core {

// Closes the descriptor held before, if any, then takes ownership of fd.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, WriteError> write_all(int fd, std::span<const std::uint8_t> bytes, BrokenPipe on_broken_pipe) {
  // send with MSG_NOSIGNAL turns a broken pipe into an EPIPE error instead of a SIGPIPE. It works
  // on sockets only.
  bool use_send = on_broken_pipe == BrokenPipe::error;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint8_t* p = bytes.data() + done;
    const std::size_t left = bytes.size() - done;
    ssize_t n = use_send ? ::send(fd, p, left, MSG_NOSIGNAL) : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Falls back to write for the rest of the call once the descriptor turns out not to be a
      // socket.
      if (errno == ENOTSOCK && use_send) {
        use_send = false;  // a pipe or file in place of a socket
        continue;
      }
      // The error reports how many bytes were already written before the failure.
      return std::unexpected(WriteError{std::error_code(errno, std::generic_category()), done});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, WriteError> write_all(int fd, std::string_view text, BrokenPipe on_broken_pipe) {
  return write_all(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                   on_broken_pipe);
}

}  // namespace qorv::core
