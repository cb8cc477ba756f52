// The mesh I/O thread: the few pieces of mesh work that wait on the network
// (the port-mapping task and its driver, the meet bridges) run as
// coroutines on one thread,
// "qorvm-io", with a single-threaded executor of its own. Results reach the
// runtime only through shared records it reads in its drive step.
//
// Beside it, one helper thread for the tasks' blocking calls (the gateway
// calls of port mapping). A task waiting on such a call is held by that
// helper, not by the executor, so the helper never outlives the executor:
// stop() stops the executor, joins its thread, then lets a call in progress
// finish and joins the helper (the call's completion lands in the stopped
// executor). Dropping the object then destroys every task still on it where
// it stands (a mapping held at that moment is not released and runs out on
// the gateway). Objects bound to the executor (timers, queues) must go
// before the object does.
#pragma once

#include <functional>
#include <memory>

#include "qorv-core/thread.hpp"
#include "qorv-mesh-runtime/runtime/device.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}

namespace qorv::mesh {

inline constexpr std::size_t kMeshIoStackSize = 262144;

class MeshIoThread {
 public:
  // None when the thread cannot be started: the runtime then runs without
  // port mapping and meet bridges.
  static std::unique_ptr<MeshIoThread> start();
  ~MeshIoThread();
  MeshIoThread(const MeshIoThread&) = delete;
  MeshIoThread& operator=(const MeshIoThread&) = delete;

  // The executor's context: the code that starts the thread's coroutines
  // (the bridge tasks, the port-mapping task) includes Asio and co_spawns
  // on it.
  boost::asio::io_context& context();
  // The helper for blocking calls (one thread): what a task on the executor
  // hands a blocking call to.
  boost::asio::thread_pool& blocking();
  // Runs fn on the I/O thread; callable from any thread.
  void post(std::function<void()> fn);
  void stop();

 private:
  struct Io;
  MeshIoThread();
  std::unique_ptr<Io> io_;
  core::Thread thread_;
  bool running_ = false;
};

}  // namespace qorv::mesh
