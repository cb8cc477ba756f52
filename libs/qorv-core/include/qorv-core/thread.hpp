// Named threads.
//
//   auto t = qorv::core::spawn("qorv-netwatch", [] { ... });
//   if (!t) { /* t.error(): the pthread error */ }
//   t->join();
//
// The kernel keeps at most 15 bytes of a thread's name (what ps and top
// show); the full name is kept as well and current_thread_name() returns
// it, so log lines and crash reports show "qorv-integritywatch" in full.
//
// Stack size: an explicit `stack_size` wins; otherwise the decimal value of
// the environment variable QORV_MIN_STACK (bytes, read once per process),
// else 2 MiB.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <pthread.h>

namespace qorv::core {

inline constexpr std::size_t kDefaultStackSize = 2 * 1024 * 1024;

// The stack size for a thread started without an explicit one.
std::size_t default_stack_size();
// The rule behind default_stack_size(), for a given variable value (null
// when unset).
std::size_t stack_size_from_env(const char* value);

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept : id_(o.id_), joinable_(o.joinable_) { o.joinable_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A handle still joinable when it goes (destroyed, or assigned over)
  // waits for its thread, so a thread never outlives the frame it may
  // borrow from; the owner makes the thread's waits end first. A thread
  // dropping its own handle cannot wait for itself: that one is detached.
  ~Thread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();
  pthread_t native_handle() const { return id_; }

 private:
  friend std::expected<Thread, std::error_code> spawn(std::string, std::function<void()>, std::optional<std::size_t>);
  // What a handle that goes while joinable does (see ~Thread).
  void release() noexcept;
  pthread_t id_{};
  bool joinable_ = false;
};

// Starts fn on a new thread named `name` (empty: unnamed). An exception that escapes fn ends that thread alone:
// it is told to the thread failure reporter (thread_failure.hpp), fn is released, and the process goes on.
std::expected<Thread, std::error_code> spawn(std::string name, std::function<void()> fn,
                                             std::optional<std::size_t> stack_size = std::nullopt);

// Threads with one owner that waits for them: every thread the group
// starts is joined by join_all() or by the group's destructor, never left
// to run on its own. Threads that have ended are joined when the next one
// starts, so a long-lived group holds only what still runs. The owner makes
// the threads' waits end (a stop flag, a closed channel) before it joins.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Starts fn on a thread of the group (see spawn()).
  std::expected<void, std::error_code> spawn(std::string name, std::function<void()> fn,
                                             std::optional<std::size_t> stack_size = std::nullopt);
  // Joins every thread of the group, those started meanwhile included. A
  // thread of the group that calls it is not waited for (no thread can
  // join itself); the next join_all() from elsewhere, or the destructor,
  // joins it.
  void join_all();
  // Threads started and not yet joined.
  std::size_t size() const;

 private:
  struct Entry {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // under mu_
};

// The full name of the calling thread: the name given to spawn() or
// set_current_thread_name(), "main" on the process's first thread, else
// nullopt.
std::optional<std::string> current_thread_name();
void set_current_thread_name(std::string name);
// The same without allocating, for crash handlers: the full name, "main",
// or nullptr.
const char* current_thread_name_raw() noexcept;

}  // namespace qorv::core
