// The control-socket server: one accept thread, one thread per accepted
// connection. The accept loop caps connections per caller uid and in all;
// each connection thread identifies its caller, answers a refused caller
// once and hangs up, and otherwise serves requests one at a time through the
// owner gate until the peer goes, or streams events after a Subscribe.
//
//   auto handlers = std::make_shared<IpcHandlers>(...);     // router, confirmer, hub
//   ControlServer server(kControlSocketPath, handlers);
//   if (auto b = server.bind(); !b) return "binding the IPC socket: " + b.error().text();
//   if (auto s = server.start(); !s) ...                    // the accept thread
//   ...
//   server.stop();   // no new connections; open ones are shut down and joined
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ipc/caller.hpp"
#include "ipc/handlers.hpp"
#include "ipc/socket_error.hpp"
#include "qorv-core/run_dir.hpp"

namespace qorv::service::ipc {

using core::kControlSocketPath;

struct ServerLimits {
  std::uint64_t per_uid = 16;
  std::uint64_t total = 256;
  std::uint64_t refused_at_once = 32;
  std::chrono::milliseconds refused_deadline{10000};  // a refused caller's time to send its one request
  std::size_t refused_read_cap = 1048576;              // bytes read from a refused caller, header included
  std::chrono::milliseconds backoff{100};              // after a failed accept or thread start
  std::chrono::milliseconds send_timeout{10000};       // a reply or event write that stalls this long ends the connection
  std::chrono::milliseconds stream_probe{2000};        // idle time after which a streaming peer is probed
};

// Creates "/run/qorv"-style parent directories (mode 0755), removes a stale
// socket file, binds and listens with the largest backlog, and makes the
// socket file mode 0666. Returns the listening descriptor.
std::expected<int, SocketError> bind_control_socket(const std::string& path);

class ControlServer {
 public:
  ControlServer(std::string socket_path, std::shared_ptr<const IpcHandlers> handlers, ServerLimits limits = {},
                HostPaths paths = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // bind_control_socket on the path given at construction.
  std::expected<void, SocketError> bind();
  // Starts the accept thread; bind() first.
  std::expected<void, SocketError> start();
  // Stops accepting, shuts the open connections down and waits for their
  // threads. Idempotent.
  void stop();

  const std::string& path() const { return path_; }
  // Open connections (counted ones), for tests and diagnostics.
  std::uint64_t open_connections() const;

  struct State;

 private:
  std::string path_;
  std::shared_ptr<State> state_;
  int listen_fd_ = -1;
  // The socket file bind() made, removed again by stop() unless another
  // has taken its place since.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> socket_file_;  // device, inode
};

}  // namespace qorv::service::ipc
