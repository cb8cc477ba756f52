// The parts of the log subscriber, for tests and benchmarks: the filter,
// the per-statement rate limiter, line formatting with address hiding, and
// the log file with its rotation. Everyday code uses only log.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-core/fd.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::log {

enum class LogTag : std::uint8_t { app, ne, net, ctrl };
std::string_view tag_text(LogTag tag);  // "APP", "NE", "NET", "CTRL"

// Filter directives: "LEVEL" (every target) or "TARGET=LEVEL", where a
// target matches itself and every target it is a prefix of; the directive
// with the longest matching target decides. LEVEL is trace, debug, info,
// warn, error or off (any case); a bare TARGET allows every level.
class Filter {
 public:
  // From the variable's value (null when unset): unset, not valid UTF-8 or
  // any piece that does not parse gives "info"; empty or commas only give no
  // directive (nothing passes but the fixed caps). The fixed caps for the
  // HTTP and TLS library targets are always added.
  static Filter from_env_value(const char* value);
  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int min_level;       // Level as int; 5 = off
  };
  static std::optional<Directive> parse_directive(std::string_view piece);
  std::vector<Directive> directives_;  // longest target first
};

// Targets of the HTTP and TLS libraries, capped at WARN whatever the
// variable says.
inline constexpr std::string_view kHttpLibraryTarget = "boost_beast";
inline constexpr std::string_view kTlsLibraryTarget = "openssl";

// At most 5 TRACE/DEBUG/INFO lines per statement per 5 s; up to 128
// statements are tracked, the one whose window started first is evicted.
class RateLimiter {
 public:
  static constexpr auto kWindow = std::chrono::seconds(5);
  static constexpr std::uint32_t kBurst = 5;
  static constexpr std::size_t kMaxEntries = 128;

  explicit RateLimiter(const core::Clock& clock);
  // True when the statement may write now.
  bool admit(const void* callsite);

 private:
  struct Entry {
    core::MonoTime started;
    const void* callsite;
    std::uint32_t remaining;
    std::uint32_t suppressed;
  };
  const core::Clock& clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// "[NET] noise: handshake done peer=abc" (before address hiding).
std::string format_body(std::string_view target, std::string_view message, std::initializer_list<Field> fields);
// Replaces IPv4/IPv6 addresses and socket addresses by "ip4…"/"ip6…",
// keeping a port (":51820") and a prefix length ("/16").
std::string hide_addresses(std::string_view body);
// "2026-12-13T07:45:52Z"; times before 1970 give the epoch.
std::string format_timestamp(std::int64_t unix_seconds);

inline constexpr std::uint64_t kLogFileCap = 1048576;
inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::string_view kLogFileName = "qorv-service.log";

// The open log file: appends whole lines, rotates to ".1" before a line
// would take it past kLogFileCap. The directory is created 0750, the file
// 0640, without following a symbolic link; anything but a regular file is
// refused. Failures are swallowed (a later line tries to open again).
class LogFile {
 public:
  explicit LogFile(std::string dir);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write_line(std::string_view line);
  bool is_open();
  std::uint64_t size();
  // For the fatal-signal path: the descriptor, or -1 (no locking).
  int raw_fd() const { return fd_.get(); }

 private:
  void open_locked();
  std::string dir_;
  std::mutex mu_;
  core::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// One subscriber: filter, limiter, line format, file and console copy.
class Subscriber {
 public:
  Subscriber(const LogConfig& config, Filter filter, const core::Clock& clock = core::Clock::system());
  bool allows(Level level, std::string_view target) const { return filter_.allows(level, target); }
  // Formats and writes one event that passed the filter.
  void handle(const Callsite& site, std::string_view message, std::initializer_list<Field> fields);
  // Writes a finished line (newline included), cutting it to kMaxLineBytes.
  void write_line(std::string line);
  LogFile* file() { return file_.get(); }
  bool console() const { return console_; }

 private:
  Filter filter_;
  const core::Clock& clock_;
  RateLimiter limiter_;
  std::unique_ptr<LogFile> file_;
  bool console_;
};

// Makes `s` the process-wide subscriber (nullptr: back to the default
// standard-error one) and returns the previous one; the caller keeps
// ownership. Callsite filter verdicts are recomputed. For tests and for
// install_log_subscriber().
Subscriber* swap_subscriber(Subscriber* s);
// The subscriber events go to now (the default one before any install).
Subscriber& active_subscriber();

}  // namespace qorv::log
