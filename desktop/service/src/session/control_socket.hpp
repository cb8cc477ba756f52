// The control socket as the session start sees it: bind it (before the
// watchers start) and start serving it (after them).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "session/session.hpp"

namespace qorv::service::session {

inline constexpr std::string_view kControlSocketPath = "/run/qorv/qorv.sock";

class ControlSocket {
 public:
  virtual ~ControlSocket() = default;
  // Creates the parent directory (0755), removes a stale socket file, binds,
  // listens and makes the socket file 0666. The error is the system's text.
  virtual std::expected<void, std::string> bind() = 0;
  // Starts the accept thread (detached; it runs for the life of the process).
  virtual std::expected<void, std::string> start() = 0;
};

struct ControlSocketContext {
  RunnerHandle runner;
  std::shared_ptr<std::atomic<bool>> stop;
  EventSink event_sink;
  std::string path;
};

using ControlSocketFactory = std::function<std::unique_ptr<ControlSocket>(const ControlSocketContext&)>;

// The daemon's control socket server.
std::unique_ptr<ControlSocket> make_control_socket(const ControlSocketContext& context);

// Binds a listening Unix stream socket at `path` as described above; the
// descriptor or the system's error text.
std::expected<int, std::string> bind_listening_socket(const std::string& path);

}  // namespace qorv::service::session
