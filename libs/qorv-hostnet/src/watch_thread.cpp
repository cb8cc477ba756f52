/*
 * Wraps a named thread with a shared stop flag that its body polls. start spawns the thread; stop
 * sets the flag and joins; the destructor and move assignment stop the current thread first. The
 * body's lambda owns a copy of the flag pointer, so the flag lives as long as the thread.
 */
#include "qorv-hostnet/watch_thread.hpp"

namespace qorv::hostnet {

std::string WatcherStartError::text() const {
  // A Netlink kind without netlink detail falls back to the spawn text.
  if (kind == Kind::Netlink && netlink) return netlink->text();
  return "spawning " + thread + " failed: " + spawn.message();
}

StoppableThread::~StoppableThread() { stop(); }

StoppableThread& StoppableThread::operator=(StoppableThread&& o) noexcept {
  if (this != &o) {
    stop();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

std::expected<StoppableThread, WatcherStartError> StoppableThread::start(
    std::string name, std::string label, std::function<void(const std::atomic<bool>& stop)> body) {
  StoppableThread t;
  t.stop_ = std::make_shared<std::atomic<bool>>(false);
  auto spawned = core::spawn(std::move(name), [flag = t.stop_, body = std::move(body)] { body(*flag); });
  if (!spawned)
    return std::unexpected(WatcherStartError{WatcherStartError::Kind::Spawn, std::nullopt, std::move(label),
                                             spawned.error()});
  t.thread_ = std::move(*spawned);
  return t;
}

void StoppableThread::stop() {
  if (!thread_.joinable()) return;
  stop_->store(true);
  thread_.join();
}

}  // namespace qorv::hostnet
