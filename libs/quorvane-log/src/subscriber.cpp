/*
 * Carries one event from the subscriber to its outputs. handle drops rate-limited TRACE/DEBUG/INFO
 * lines, builds the body, and prefixes a UTC time stamp and a padded level. It hides addresses and
 * passes the line to write_line, which caps the length and copies the line to standard error and
 * the log file. RateLimiter keeps per-statement budgets in a flat vector, searched linearly under
 * its mutex.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorvane-log/subscriber.hpp"

namespace qorv::log {

RateLimiter::RateLimiter(const core::Clock& clock) : clock_(clock) { entries_.reserve(64); }

bool RateLimiter::admit(const void* callsite) {
  auto now = clock_.monotonic();
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.callsite == callsite; });
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) {
      // Evict the entry whose window started first (the first of equals),
      // moving the last entry into its place.
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.started < b.started; });
      *oldest = entries_.back();
      entries_.pop_back();
    }
    entries_.push_back({now, callsite, kBurst, 0});
    it = entries_.end() - 1;
  }
  // The window runs from its first admitted line: started at 0, a call at 4999 ms is still
  // limited, and one at 5000 ms gets a fresh budget of kBurst.
  if (now - it->started >= kWindow) {
    it->started = now;
    it->remaining = kBurst;
    it->suppressed = 0;
  }
  if (it->remaining > 0) {
    --it->remaining;
    return true;
  }
  // Suppressed calls are only counted, saturating at UINT32_MAX.
  if (it->suppressed != UINT32_MAX) ++it->suppressed;
  return false;
}

// With no log directory there is no LogFile, so write_line reaches only the console.
Subscriber::Subscriber(const LogConfig& config, Filter filter, const core::Clock& clock)
    : filter_(std::move(filter)),
      clock_(clock),
      limiter_(clock),
      file_(config.log_dir.empty() ? nullptr : std::make_unique<LogFile>(config.log_dir)),
      console_(config.console) {}

void Subscriber::handle(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) {
  // Keyed by the Callsite's address, so each statement has its own budget; WARN and ERROR skip the
  // limiter.
  if (site.level <= Level::info && !limiter_.admit(&site)) return;
  std::string body = format_body(site.target, message, fields);
  std::string line = format_timestamp(clock_.unix_seconds());
  line.push_back(' ');
  auto level = level_name(site.level);
  line.append(level);
  // Pads the level to five characters, so "INFO" is followed by two spaces and "ERROR" by one.
  line.append(5 - std::min<std::size_t>(5, level.size()), ' ');
  line.push_back(' ');
  line.append(hide_addresses(body));
  line.push_back('\n');
  write_line(std::move(line));
}

namespace {
std::mutex g_stderr_mu;
}  // namespace

void Subscriber::write_line(std::string line) {
  if (line.size() > kMaxLineBytes) {
    // Cut at a character boundary, keep the newline, so the size cap holds.
    std::size_t cut = kMaxLineBytes - 1;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
    line.resize(cut);
    line.push_back('\n');
  }
  if (console_) {
    std::lock_guard lock(g_stderr_mu);
    core::write_all(STDERR_FILENO, line);  // a closed or broken standard error is ignored
  }
  if (file_) file_->write_line(line);
}

}  // namespace qorv::log
