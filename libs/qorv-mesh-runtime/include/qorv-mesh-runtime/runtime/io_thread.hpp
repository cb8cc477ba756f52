// The mesh I/O thread: the few pieces of mesh work that wait on the network
// (the port-mapping task and its driver, the meet bridges) run as
// coroutines on one thread,
// "qorvm-io", with a single-threaded executor of its own. Results reach the
// runtime only through shared records it reads in its drive step.
//
// stop() stops the executor and joins the thread; dropping the object then
// destroys every task still on it where it stands (a mapping held at that
// moment is not released and runs out on the gateway). Objects bound to the
// executor (timers, queues) must go before the object does.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "qorv-core/thread.hpp"
#include "qorv-mesh-runtime/runtime/device.hpp"

namespace qorv::mesh {

namespace asio = boost::asio;

inline constexpr std::size_t kMeshIoStackSize = 262144;

class MeshIoThread {
 public:
  // None when the thread cannot be started: the runtime then runs without
  // port mapping and meet bridges.
  static std::unique_ptr<MeshIoThread> start();
  ~MeshIoThread();
  MeshIoThread(const MeshIoThread&) = delete;
  MeshIoThread& operator=(const MeshIoThread&) = delete;

  asio::io_context::executor_type executor() { return io_->get_executor(); }
  // Schedules a task from any thread.
  template <typename Awaitable>
  void spawn(Awaitable&& task) {
    asio::co_spawn(*io_, std::forward<Awaitable>(task), asio::detached);
  }
  // Runs fn on the I/O thread.
  template <typename F>
  void post(F&& fn) {
    asio::post(*io_, std::forward<F>(fn));
  }
  void stop();

 private:
  MeshIoThread();
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  core::Thread thread_;
  bool running_ = false;
};

}  // namespace qorv::mesh
