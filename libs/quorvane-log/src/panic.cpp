// Last words: an uncaught exception or a fatal signal becomes one ERROR line
// in the log before the process aborts.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "qorv-core/clock.hpp"
#include "qorv-core/thread.hpp"
#include "quorvane-log/subscriber.hpp"

namespace qorv::log {
namespace {

// Set by whichever of the terminate handler and the signal handler runs first, so the other writes
// nothing. The abort in on_terminate raises SIGABRT, and the signal handler then skips, leaving a
// single line.
std::atomic<bool> g_last_line_written{false};
// Captured by install_panic_hook so the signal handler only loads a pointer; a subscriber
// installed later is not seen here.
std::atomic<Subscriber*> g_panic_subscriber{nullptr};

// format_body gives this target the tag APP and the name "qorv_service", which the signal path
// writes out literally.
constexpr const char* kTarget = "qorv_service::logging";

}  // namespace

std::string current_exception_text() {
  auto e = std::current_exception();
  // With no exception in flight, as when std::terminate is called directly, the fallback text is
  // used.
  if (!e) return "<non-string panic payload>";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<non-string panic payload>";
  } catch (...) {
  }
  return "<non-string panic payload>";
}

std::string current_thread_label() {
  const char* thread = core::current_thread_name_raw();
  return thread ? thread : "<unnamed>";
}

namespace {

[[noreturn]] void on_terminate() {
  // Goes through the normal QORV_ERROR path, so the line gets the usual time stamp, filter and
  // address hiding; ERROR is never rate-limited.
  if (!g_last_line_written.exchange(true)) {
    const char* thread = core::current_thread_name_raw();
    QORV_ERROR(kTarget, fmt::format("PANIC: {} \u2014 the process aborts now (panic = abort)", current_exception_text()),
               {"location", "<unknown>"}, {"thread", thread ? thread : "<unnamed>"});
  }
  std::abort();
}

// Async-signal-safe formatting into a fixed buffer.
struct Buf {
  char data[1024];
  std::size_t len = 0;
  void put(const char* s) {
    while (*s && len < sizeof data - 1) data[len++] = *s++;
  }
  // Negative values print as 0 and at most 20 digits are kept; width pads with leading zeros, so
  // num(7, 2) writes "07".
  void num(long v, int width) {
    char tmp[24];
    int n = 0;
    if (v < 0) v = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && n < 20);
    while (n < width && n < 20) tmp[n++] = '0';
    while (n > 0 && len < sizeof data - 1) data[len++] = tmp[--n];
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

void on_fatal_signal(int sig) {
  if (!g_last_line_written.exchange(true)) {
    Subscriber* s = g_panic_subscriber.load();
    // The filter can silence even this line; allows reads the filter without taking a lock.
    if (s && s->allows(Level::error, kTarget)) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      // Date arithmetic by whole days: at 1'700'000'000 s, secs / 86400 is day 19675, and rem
      // 80000 gives 22:13:20.
      long secs = ts.tv_sec < 0 ? 0 : ts.tv_sec;
      long rem = secs % 86400;
      const core::CivilDate date = core::civil_from_days(secs / 86400);
      Buf b;
      b.num(static_cast<long>(date.year), 4); b.put("-"); b.num(date.month, 2); b.put("-");
      b.num(date.day, 2); b.put("T");
      b.num(rem / 3600, 2); b.put(":"); b.num(rem / 60 % 60, 2); b.put(":"); b.num(rem % 60, 2);
      b.put("Z ERROR [APP] qorv_service: PANIC: fatal signal ");
      b.put(signal_name(sig));
      b.put(" \u2014 the process aborts now (panic = abort) location=<unknown> thread=");
      const char* thread = core::current_thread_name_raw();
      b.put(thread ? thread : "<unnamed>");
      b.data[b.len++] = '\n';
      // No locks here: the crashing thread may hold them.
      if (s->console()) (void)!write(STDERR_FILENO, b.data, b.len);
      if (s->file() && s->file()->raw_fd() >= 0) (void)!write(s->file()->raw_fd(), b.data, b.len);
    }
  }
  // Restores the default action and raises the signal again, so the process dies of the original
  // signal; SA_NODEFER lets that raise be delivered at once inside the handler.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void install_panic_hook() {
  std::set_terminate(on_terminate);
  // The subscriber in force now; the signal handler must not allocate.
  g_panic_subscriber = &active_subscriber();
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  // SA_RESETHAND makes a second fault during the handler take the default action.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace qorv::log
