#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace qorv::service::ipc {

// Why the control socket could not be bound or served: the step that
// failed and the system's error.
struct SocketError {
  enum class Step : std::uint8_t {
    parent_directory,  // creating the parent directory or setting its mode
    stale_file,        // removing a socket file left behind
    bind,              // the socket, its bind and listen, the socket file's mode
    not_bound,         // start() before bind() (no system error)
    wake,              // the accept loop's wake descriptor
    accept_thread,     // the accept thread did not start
  };
  Step step = Step::bind;
  std::error_code error;
  // The system's text of `error`; "the control socket is not bound".
  std::string text() const;
};

}  // namespace qorv::service::ipc
