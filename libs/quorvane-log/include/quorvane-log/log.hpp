// Structured logging: every event has a level, a target ("qorv::net::noise",
// "qorv_service::session::connect", ...), a message and key=value fields.
//
//   QORV_INFO("qorv::net::noise", "handshake done", {"peer", key_for_log(pk)}, {"index", idx});
//
// The filter is checked before anything is formatted: a filtered-out event
// costs two loads and a compare. Messages are plain text; format them with
// fmt::format inside the macro call when needed (only evaluated when the
// event passes the filter).
//
// Targets: "qorv::app|ne|net|ctrl::NAME" (tag APP, NE, NET, CTRL, name NAME),
// "qorv_service::..." (tag APP, name qorv_service), "quorvane_quantum::..."
// (tag NET, name quantum); any other first segment gives tag APP and that
// segment as the name.
//
// The daemon installs the subscriber once at start-up:
//
//   qorv::log::install_log_subscriber({.log_dir = qorv::log::log_dir_path(), .console = console});
//   qorv::log::install_panic_hook();
//
// It reads the filter from QORV_LOG ("info", "debug,qorv::net=trace",
// "qorv_service=warn", "off"), writes lines to "qorv-service.log" in the log
// directory (rotated to "qorv-service.log.1" before it would pass 1 MiB),
// and in a console run copies them to standard error. Before any install,
// INFO and above go to standard error (tests and tools).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qorv::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// A field value: strings as they are, integers in decimal, booleans as
// true/false, anything else already rendered to its debug text.
struct Debug {
  std::string text;
};

class Value {
 public:
  Value(std::string_view v) : v_(v) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(Debug v) : v_(std::move(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}

  // Appends the rendered value.
  void append_to(std::string& out) const;

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double, Debug> v_;
};

struct Field {
  std::string_view name;
  Value value;
};

// One event statement. Lives in a function-local static made by the macros;
// its address identifies the statement (rate limiting works per callsite).
struct Callsite {
  Level level;
  std::string_view target;
  const char* file;
  int line;
  // Cached filter verdict: 0 unknown, 1 off, 2 on; tagged with the filter
  // generation it was computed for.
  mutable std::atomic<std::uint32_t> cache{0};
};

// True when the event passes the installed filter.
bool enabled(const Callsite& site);
// Formats and writes one event (the filter already passed).
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields);

struct LogConfig {
  // Directory of "qorv-service.log"; empty: no log file.
  std::string log_dir;
  // Copy every line to standard error (console run).
  bool console = false;
};

// The daemon's log directory, "/var/log/qorv".
std::string log_dir_path();

// Builds the filter (from QORV_LOG), opens the log file and makes them the
// process-wide subscriber. Only the first call in a process does anything;
// it returns whether this call installed.
bool install_log_subscriber(const LogConfig& config);

// Turns an uncaught exception (std::terminate) and a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) into a last ERROR line
// "PANIC: ... — the process aborts now (panic = abort)" with the fields
// location and thread, then lets the process abort.
void install_panic_hook();

// For a catch block at a thread's work boundary: the text of the exception
// being handled (what() of a standard exception, a thrown string), else
// "<non-string panic payload>".
std::string current_exception_text();
// The calling thread's name for a log field: its full name, or "<unnamed>".
std::string current_thread_label();

// Log text of a 32-byte key: "<zero>" for all-zero keys, else the first four
// and last four characters of its base64 around an ellipsis.
std::string key_for_log(const std::array<std::uint8_t, 32>& key);

}  // namespace qorv::log

#define QORV_LOG_AT(lvl, target, message, ...)                                              \
  do {                                                                                      \
    static const ::qorv::log::Callsite qorv_log_site_{lvl, target, __FILE__, __LINE__};     \
    if (::qorv::log::enabled(qorv_log_site_))                                               \
      ::qorv::log::emit(qorv_log_site_, message, {__VA_ARGS__});                            \
  } while (0)

#define QORV_TRACE(target, message, ...) QORV_LOG_AT(::qorv::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QORV_DEBUG(target, message, ...) QORV_LOG_AT(::qorv::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QORV_INFO(target, message, ...) QORV_LOG_AT(::qorv::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QORV_WARN(target, message, ...) QORV_LOG_AT(::qorv::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QORV_ERROR(target, message, ...) QORV_LOG_AT(::qorv::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
