// What the engine's resolver remembers between resolutions: the answers
// DNS-over-HTTPS lanes won (per network generation, bounded TTLs), and per
// network the lane that answered last and the hosts whose system answers
// failed there. Pure values; the resolver object puts each behind its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-access/access_route.hpp"
#include "qorv-access/dns/message.hpp"
#include "qorv-access/vetting.hpp"

namespace qorv::access::dns {

class DnsAnswerCache {
 public:
  static constexpr std::size_t kMaxEntries = 64;

  // The addresses of the host's first live entry. A cache of another
  // generation is emptied first.
  std::optional<std::vector<core::IpAddress>> lookup(std::string_view host, std::uint64_t generation, std::int64_t now);
  // A lane's winning answer, kept for its smallest TTL bounded to 60 s ..
  // 3600 s (60 s without records), with its usable addresses only.
  void store(std::string_view host, std::span<const TtlAddress> answer, std::span<const core::IpAddress> known,
             std::uint64_t generation, std::int64_t now, const VettingData& data = VettingData::build());
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string host;
    std::vector<core::IpAddress> addresses;
    std::int64_t expires_at = 0;
  };
  void take_generation(std::uint64_t generation);
  std::uint64_t generation_ = 0;
  std::deque<Entry> entries_;  // oldest first
};

struct LaneMemoryEntry {
  std::vector<std::string> failed_hosts;  // whose system answer failed on this network
  std::uint64_t key = 0;
  std::int64_t last_used = 0;
  bool lane_ok = false;  // the remembered lane answered
  std::optional<core::IpAddress> lane_address;
};

class LaneMemory {
 public:
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::int64_t kUnusedMs = 7LL * 24 * 3600 * 1000;

  // The network changed: a named one is remembered by the hash of its name;
  // without a name nothing is remembered until a named one comes.
  void network_changed(const std::optional<std::string>& name, std::uint8_t flag);
  // The engine's network work is allowed (true) or held.
  void set_allowed(bool allowed) { hedge_off_ = allowed ? 0 : 1; }
  // The current network's entry (made when missing), or none without a
  // named network. Entries unused for 7 days are dropped first.
  LaneMemoryEntry* entry(std::int64_t now);

  std::uint8_t network_class() const { return class_; }
  bool hedge_off() const { return hedge_off_ != 0; }

 private:
  bool has_key_ = false;
  std::uint64_t key_ = 0;
  std::uint8_t class_ = 0;
  std::uint8_t hedge_off_ = 0;
  std::deque<LaneMemoryEntry> entries_;  // oldest first
};

}  // namespace qorv::access::dns
