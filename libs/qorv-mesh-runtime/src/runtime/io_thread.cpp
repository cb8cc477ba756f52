#include "qorv-mesh-runtime/runtime/io_thread.hpp"

// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>

#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::mesh {

namespace asio = boost::asio;

struct MeshIoThread::Io {
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Declared after the context, so destroyed before it: a call's completion
  // the pool still holds goes into a living context.
  asio::thread_pool blocking{1};
};

MeshIoThread::MeshIoThread() : io_(std::make_unique<Io>()) {}

asio::io_context& MeshIoThread::context() { return io_->context; }

asio::thread_pool& MeshIoThread::blocking() { return io_->blocking; }

void MeshIoThread::post(std::function<void()> fn) { asio::post(io_->context, std::move(fn)); }

std::unique_ptr<MeshIoThread> MeshIoThread::start() {
  std::unique_ptr<MeshIoThread> t(new MeshIoThread());
  t->io_->work.emplace(t->io_->context.get_executor());
  asio::io_context* io = &t->io_->context;
  auto thread = core::spawn(
      "qorvm-io",
      [io] {
        // A handler that throws is logged and the executor runs on: run()
        // may be called again after an exception without a restart.
        while (!qorv::log::run_pass("mesh I/O handler", [io] { io->run(); })) {
        }
      },
      kMeshIoStackSize);
  if (!thread) {
    QORV_WARN("qorv::net::meshsock", "mesh: the I/O thread did not start; no port mapping or meet bridges",
              {"error", thread.error().message()});
    return nullptr;
  }
  t->thread_ = std::move(*thread);
  t->running_ = true;
  return t;
}

void MeshIoThread::stop() {
  if (!running_) return;
  running_ = false;
  io_->work.reset();
  io_->context.stop();
  thread_.join();
  // A blocking call in progress ends here; its completion is queued in the
  // stopped context, which destroys the waiting task when it goes.
  io_->blocking.stop();
  io_->blocking.join();
}

MeshIoThread::~MeshIoThread() { stop(); }

}  // namespace qorv::mesh
