/*
 * Keeps per-host lists of bytes that expire after a fixed lifetime, plus a failure count that sets
 * a hold once failures repeat. It also keeps one marked name that is never resolved.
 * should_resolve reads the hold and the marked name, record_failure sets the hold, and clear
 * resets everything together.
 */
#include "qorv-transport/host_cache.hpp"

#include <limits>

namespace qorv::transport {

std::optional<std::vector<std::uint8_t>> HostCache::lookup(std::string_view host, std::int64_t now) const {
  auto it = entries_.find(std::string(host));
  // An entry counts as expired at exactly expires_at, not one tick later. A hit returns a copy of
  // the stored list.
  if (it == entries_.end() || now >= it->second.expires_at) return std::nullopt;
  return it->second.list;
}

void HostCache::insert(std::string_view host, std::span<const std::uint8_t> list, std::int64_t now) {
  // Re-inserting a host replaces its list and restarts its lifetime from now.
  entries_[std::string(host)] = Entry{{list.begin(), list.end()}, now + kEntryLifetime};
}

void HostCache::mark_name(std::string_view text) { marked = std::string(text); }

bool HostCache::should_resolve(std::string_view text, std::int64_t now) const {
  // The marked name is refused even when no hold is active.
  if (marked && *marked == text) return false;
  return !hold || now >= *hold;
}

void HostCache::clear() {
  failures = 0;
  hold.reset();
  marked.reset();
  entries_.clear();
}

void HostCache::record_failure(std::int64_t now) {
  // The first failure only counts. From the second on, each failure pushes the hold to now plus
  // kHoldAfterFailures. The counter stops at its maximum rather than wrapping back to zero, which
  // would lose the "again" state.
  const bool again = failures >= 1;
  if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  if (again) hold = now + kHoldAfterFailures;
}

}  // namespace qorv::transport
