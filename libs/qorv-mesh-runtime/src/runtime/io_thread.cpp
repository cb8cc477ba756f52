#include "qorv-mesh-runtime/runtime/io_thread.hpp"

#include "quorvane-log/log.hpp"

namespace qorv::mesh {

MeshIoThread::MeshIoThread() : io_(std::make_unique<asio::io_context>(1)) {}

std::unique_ptr<MeshIoThread> MeshIoThread::start() {
  std::unique_ptr<MeshIoThread> t(new MeshIoThread());
  t->work_.emplace(t->io_->get_executor());
  asio::io_context* io = t->io_.get();
  auto thread = core::spawn("qorvm-io", [io] { io->run(); }, kMeshIoStackSize);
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
  work_.reset();
  io_->stop();
  thread_.join();
}

MeshIoThread::~MeshIoThread() { stop(); }

}  // namespace qorv::mesh
