/*
 * Named threads on raw pthreads, whose exceptions are caught and reported instead of escaping the
 * thread function. spawn packs the name and function into a heap Start that trampoline owns on the
 * new thread: it sets the name, frees Start, and runs the function through run_contained. That
 * path sends failures to the reporter installed by set_thread_failure_reporter, or writes a line
 * to stderr. A Thread joins on destruction, or detaches when destroyed on its own thread.
 * ThreadGroup pairs each thread with a flag set as its function returns, joins finished threads at
 * each spawn, and joins the rest in join_all.
 */
#include "qorv-core/thread.hpp"

#include <cxxabi.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "qorv-core/thread_failure.hpp"

namespace qorv::core {
namespace {

// Set only by set_current_thread_name; each thread has its own copy.
thread_local std::optional<std::string> t_name;
// Loaded with acquire at each report, pairing with the release store in
// set_thread_failure_reporter. Null means the report goes to stderr.
constinit std::atomic<ThreadFailureReporter> g_failure_reporter{nullptr};

struct Start {
  std::string name;
  std::function<void()> fn;
};

// A thread without a name reaches the reporter as an empty view; the stderr line says "(unnamed)"
// instead.
void report_failure(std::string_view what) noexcept {
  const char* raw = current_thread_name_raw();
  const std::string_view thread = raw ? raw : "";
  if (auto reporter = g_failure_reporter.load(std::memory_order_acquire)) return reporter(thread, what);
  std::string line = "thread ";
  line.append(thread.empty() ? "(unnamed)" : thread);
  line.append(" ended by an exception: ");
  line.append(what);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The thread's function, its exceptions caught: the thread's work ends and
// the process goes on. A cancellation's unwind passes through.
void run_contained(std::function<void()>& fn) {
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    // The runtime aborts the process if this unwind is caught and not resumed, so it is rethrown.
    throw;
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("not a standard exception");
  }
}

void* trampoline(void* arg) {
  // Takes ownership of the Start that spawn allocated; spawn frees it itself only when
  // pthread_create fails.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // An empty name leaves the thread unnamed, so current_thread_name returns nothing for it.
  if (!start->name.empty()) set_current_thread_name(std::move(start->name));
  auto fn = std::move(start->fn);
  // Start is freed before the function runs, so only fn lives on for the thread's lifetime.
  start.reset();
  run_contained(fn);
  return nullptr;
}

}  // namespace

std::size_t stack_size_from_env(const char* value) {
  // An unset or empty value gives the default. "1048576" gives 1048576, while "1M" or "-1" gives
  // the default.
  if (!value || !*value) return kDefaultStackSize;
  std::size_t v = 0;
  for (const char* p = value; *p; ++p) {
    if (*p < '0' || *p > '9') return kDefaultStackSize;
    std::size_t next = v * 10 + static_cast<std::size_t>(*p - '0');
    // When v * 10 + digit wraps, dividing by 10 no longer gives v back, so a wrapped value is
    // never accepted.
    if (next / 10 != v) return kDefaultStackSize;  // overflow: not a usable number
    v = next;
  }
  // 0 is returned as it is; spawn raises it to PTHREAD_STACK_MIN.
  return v;
}

std::size_t default_stack_size() {
  // Read once, on the first call; later changes to QORV_MIN_STACK are not seen.
  static const std::size_t size = stack_size_from_env(std::getenv("QORV_MIN_STACK"));
  return size;
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // The thread held before is joined, or detached if it is the caller, before o's is taken.
    release();
    id_ = o.id_;
    joinable_ = o.joinable_;
    // o keeps its id_ but is no longer joinable, so its destructor does nothing.
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() { release(); }

void Thread::release() noexcept {
  if (!joinable_) return;
  // A thread cannot join itself, so an object destroyed on its own thread detaches instead.
  if (pthread_equal(id_, pthread_self()) != 0) {
    detach();
    return;
  }
  join();
}

void Thread::join() {
  if (!joinable_) return;
  // pthread_join's result is not checked; joinable_ is cleared either way, so a second join is a
  // no-op.
  pthread_join(id_, nullptr);
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  pthread_detach(id_);
  joinable_ = false;
}

std::expected<Thread, std::error_code> spawn(std::string name, std::function<void()> fn,
                                             std::optional<std::size_t> stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t stack = stack_size.value_or(default_stack_size());
  // pthread_attr_setstacksize refuses sizes below the platform minimum, so smaller requests are
  // raised to it.
  if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack);
  auto* start = new Start{std::move(name), std::move(fn)};
  Thread t;
  // The new thread may start before t is returned; it touches only start, never t.
  int rc = pthread_create(&t.id_, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took start, so it is freed here.
    delete start;
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  t.joinable_ = true;
  return t;
}

ThreadGroup::~ThreadGroup() {
  // join_all returns with only the calling thread's entry left, if the caller is one of the
  // group's threads.
  join_all();
  // Only a group destroyed by one of its own threads still holds that
  // thread here; it cannot wait for itself.
  std::lock_guard l(mu_);
  for (auto& e : entries_) e.thread.detach();
}

std::expected<void, std::error_code> ThreadGroup::spawn(std::string name, std::function<void()> fn,
                                                        std::optional<std::size_t> stack_size) {
  // Shared by the entry and the lambda, so the flag lives as long as whichever holds it longer.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = core::spawn(
      std::move(name),
      [fn = std::move(fn), ended]() mutable {
        // Ended also when fn throws (the trampoline reports it).
        struct MarkEnded {
          std::atomic<bool>& ended;
          // Stored as the lambda returns, so a true flag means joining will not wait for fn.
          ~MarkEnded() { ended.store(true); }
        } mark{*ended};
        fn();
      },
      stack_size);
  if (!started) return std::unexpected(started.error());
  std::vector<Entry> done;
  {
    std::lock_guard l(mu_);
    // Running entries go first; the ended ones from finished onward are moved out and joined below
    // without the lock, so a group that spawns often does not pile up finished threads.
    auto finished = std::partition(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.ended->load(); });
    std::move(finished, entries_.end(), std::back_inserter(done));
    entries_.erase(finished, entries_.end());
    // The new thread is recorded even if it has already ended; a later spawn or join_all reaps it.
    entries_.push_back(Entry{std::move(*started), std::move(ended)});
  }
  for (auto& e : done) e.thread.join();  // each has returned from its function
  return {};
}

void ThreadGroup::join_all() {
  const pthread_t self = pthread_self();
  // Repeats because threads being joined may spawn more into the group; it stops once only the
  // calling thread's entry, if any, remains.
  for (;;) {
    std::vector<Entry> taken;
    {
      std::lock_guard l(mu_);
      // The calling thread's entry is put first; everything from own onward belongs to other
      // threads and is joined after the lock is released.
      auto own = std::partition(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return pthread_equal(e.thread.native_handle(), self) != 0; });
      std::move(own, entries_.end(), std::back_inserter(taken));
      entries_.erase(own, entries_.end());
    }
    if (taken.empty()) return;
    for (auto& e : taken) e.thread.join();
  }
}

std::size_t ThreadGroup::size() const {
  // Includes threads that have ended but have not been joined yet.
  std::lock_guard l(mu_);
  return entries_.size();
}

void set_thread_failure_reporter(ThreadFailureReporter reporter) noexcept {
  // Passing nullptr returns reporting to stderr.
  g_failure_reporter.store(reporter, std::memory_order_release);
}

std::optional<std::string> current_thread_name() {
  if (t_name) return t_name;
  // Without a set name, only the thread whose kernel id equals the process id (the initial thread)
  // is called "main".
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return std::string("main");
  return std::nullopt;
}

const char* current_thread_name_raw() noexcept {
  if (t_name) return t_name->c_str();
  // Same rule as current_thread_name, but the pointer goes into this thread's t_name and stays
  // valid until the name is set again.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  return nullptr;
}

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 bytes; cut on a byte boundary (names are ASCII).
  std::string kernel = name.substr(0, 15);
  // The kernel gets the cut name, while t_name keeps the full one for current_thread_name.
  pthread_setname_np(pthread_self(), kernel.c_str());
  t_name = std::move(name);
}

}  // namespace qorv::core
