/*
 * Keeps two small, bounded caches for name resolution. DnsAnswerCache holds the vetted addresses
 * of each host, with an expiry derived from the record TTLs. LaneMemory holds one entry per
 * network key and drops entries that sit idle. The answer cache is tied to a generation number: a
 * lookup or store that carries a different generation wipes every entry first, so an answer is
 * never served under a later generation. Both caches evict their front entry when they are full.
 */
#include "qorv-access/dns/memory.hpp"

#include <algorithm>
#include <limits>

namespace qorv::access::dns {

void DnsAnswerCache::take_generation(std::uint64_t generation) {
  // Only an equal generation keeps the entries. Any other value, higher or lower, clears them all.
  if (generation_ == generation) return;
  entries_.clear();
  generation_ = generation;
}

std::optional<std::vector<core::IpAddress>> DnsAnswerCache::lookup(std::string_view host, std::uint64_t generation,
                                                                   std::int64_t now) {
  take_generation(generation);
  for (const auto& e : entries_)
    if (e.host == host && e.expires_at > now) return e.addresses;
  return std::nullopt;
}

void DnsAnswerCache::store(std::string_view host, std::span<const TtlAddress> answer, std::span<const core::IpAddress> known,
                           std::uint64_t generation, std::int64_t now, const VettingData& data) {
  // Used when the answer has no records.
  std::int64_t ttl = 60;
  if (!answer.empty()) {
    std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
    for (const auto& r : answer) smallest = std::min(smallest, r.ttl);
    // The smallest record TTL wins and is held to 60..3600 seconds. For example, TTLs of 30 and
    // 900 give 60, and a single TTL of 7200 gives 3600.
    ttl = std::clamp<std::int64_t>(smallest, 60, 3600);
  }
  const std::int64_t span_ms = ttl * 1000;
  // Saturates at the int64 maximum instead of overflowing when now is near the top of the range.
  const std::int64_t expires_at =
      now > std::numeric_limits<std::int64_t>::max() - span_ms ? std::numeric_limits<std::int64_t>::max() : now + span_ms;
  take_generation(generation);
  std::erase_if(entries_, [&](const Entry& e) { return e.host == host; });
  // The host's old entry is already gone, so the size check counts only other hosts. The front
  // entry is dropped if the cache is still at its cap.
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  Entry entry{std::string(host), {}, expires_at};
  for (const auto& r : answer)
    if (address_verdict(host, known, r.address, data) != AddressVerdict::unusable) entry.addresses.push_back(r.address);
  entries_.push_back(std::move(entry));
}

void LaneMemory::network_changed(const std::optional<std::string>& name, std::uint8_t flag) {
  // Without a name there is no key, and entry returns null until a named network is reported.
  has_key_ = name.has_value();
  key_ = name ? access::fnv1a64(*name) : 0;
  class_ = flag;
}

LaneMemoryEntry* LaneMemory::entry(std::int64_t now) {
  if (!has_key_) return nullptr;
  // Entries idle for kUnusedMs or longer are dropped before the search, so a stale key gets a
  // fresh entry.
  std::erase_if(entries_, [&](const LaneMemoryEntry& e) { return now - e.last_used >= kUnusedMs; });
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const LaneMemoryEntry& e) { return e.key == key_; });
  LaneMemoryEntry* found = nullptr;
  if (it != entries_.end()) {
    found = &*it;
  } else {
    if (entries_.size() >= kMaxEntries) entries_.pop_front();
    entries_.push_back(LaneMemoryEntry{{}, key_, now, false, std::nullopt});
    found = &entries_.back();
  }
  found->last_used = now;
  return found;
}

}  // namespace qorv::access::dns
