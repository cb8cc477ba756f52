// Event entry points (enabled/emit), value rendering, key_for_log and the
// process-wide subscriber.
#include "quorvane-log/log.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "qorv-core/encoding.hpp"
#include "qorv-core/thread_failure.hpp"
#include "quorvane-log/subscriber.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

void Value::append_to(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) out.append(v);
        else if constexpr (std::is_same_v<T, bool>) out.append(v ? "true" : "false");
        else if constexpr (std::is_same_v<T, Debug>) out.append(v.text);
        else fmt::format_to(std::back_inserter(out), "{}", v);
      },
      v_);
}

namespace {

std::atomic<Subscriber*> g_subscriber{nullptr};
// Generation of the installed subscriber; callsite verdicts carry it.
std::atomic<std::uint32_t> g_generation{1};

Subscriber& default_subscriber() {
  // Before the daemon installs its subscriber (tests, tools): the same
  // filter and line format, to standard error only. Never destroyed:
  // detached threads may still log while the process runs its exit handlers.
  static Subscriber* s = new Subscriber(LogConfig{"", true}, Filter::from_env_value(std::getenv("QORV_LOG")));
  return *s;
}

Subscriber& current() {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s ? *s : default_subscriber();
}

}  // namespace

Subscriber& active_subscriber() { return current(); }

Subscriber* swap_subscriber(Subscriber* s) {
  Subscriber* old = g_subscriber.exchange(s, std::memory_order_acq_rel);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return old;
}

bool enabled(const Callsite& site) {
  std::uint32_t gen = g_generation.load(std::memory_order_acquire) & 0x3fffffffu;
  std::uint32_t cached = site.cache.load(std::memory_order_relaxed);
  if ((cached >> 2) == gen) return (cached & 3u) == 2u;
  bool on = current().allows(site.level, site.target);
  site.cache.store((gen << 2) | (on ? 2u : 1u), std::memory_order_relaxed);
  return on;
}

void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) {
  current().handle(site, message, fields);
}

namespace {
// An exception that escaped a thread's function (qorv-core's spawn caught
// it): a failure of that thread's work, logged like any other.
void log_thread_failure(std::string_view thread, std::string_view what) noexcept {
  try {
    QORV_ERROR("qorv::thread", "a thread's work ended by an exception", {"thread", thread.empty() ? "-" : thread},
               {"error", what});
  } catch (...) {
    // Nothing is left to tell it with.
  }
}
// Every program that logs through this library reports such failures here.
[[maybe_unused]] const bool g_thread_failures_logged = (core::set_thread_failure_reporter(&log_thread_failure), true);
}  // namespace

void log_failed_pass(std::string_view pass) noexcept {
  try {
    QORV_ERROR("qorv::thread", "a pass of a thread's loop ended by an exception; the next one runs",
               {"thread", current_thread_label()}, {"pass", pass}, {"error", current_exception_text()});
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

std::string log_dir_path() { return "/var/log/qorv"; }

bool install_log_subscriber(const LogConfig& config) {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    // Lives until the process ends: events may come from any thread at any time.
    auto* s = new Subscriber(config, Filter::from_env_value(std::getenv("QORV_LOG")));
    swap_subscriber(s);
    installed = true;
  });
  return installed;
}

std::string key_for_log(const std::array<std::uint8_t, 32>& key) {
  bool zero = true;
  for (auto b : key) zero = zero && b == 0;
  if (zero) return "<zero>";
  std::string b64 = core::base64_encode(key);
  return b64.substr(0, 4) + "\u2026" + b64.substr(b64.size() - 4);
}

}  // namespace qorv::log
