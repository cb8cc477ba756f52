// A thread that runs until its stop flag is set; the owner sets the flag
// and joins. Shared by the network and integrity watchers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "qorv-core/thread.hpp"
#include "qorv-hostnet/netlink.hpp"

namespace qorv::hostnet {

// Why a watcher did not start.
struct WatcherStartError {
  enum class Kind : std::uint8_t { Netlink, Spawn };
  Kind kind;
  std::optional<NetlinkError> netlink;  // Netlink
  std::string thread;                   // Spawn: which thread
  std::error_code spawn;                // Spawn: the pthread error
  // The netlink error's text, or "spawning {thread} failed: {error}".
  std::string text() const;
};

class StoppableThread {
 public:
  StoppableThread() = default;
  StoppableThread(StoppableThread&&) noexcept = default;
  // Stops a thread this one still runs before taking the other's.
  StoppableThread& operator=(StoppableThread&& o) noexcept;
  // Stops and joins a thread that still runs.
  ~StoppableThread();

  // Starts `body` on the thread `name`; the body returns once the flag it
  // is given is set. `label` names the thread in a start error.
  static std::expected<StoppableThread, WatcherStartError> start(
      std::string name, std::string label, std::function<void(const std::atomic<bool>& stop)> body);

  bool running() const { return thread_.joinable(); }
  // Sets the stop flag and waits for the thread to end.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  core::Thread thread_;
};

}  // namespace qorv::hostnet
