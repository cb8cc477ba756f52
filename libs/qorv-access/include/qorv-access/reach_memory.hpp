// What the engine remembers per network about reaching its backend: the
// way that last won there, other ways that worked, ways held back after
// failing, when the direct way was last tried and the day the network was
// last used; its saved form ("reach.json") and the one-winner hint slot.
// Networks are known by the FNV-1a hash of a checked name. Reading drops
// silently whatever is malformed, stale or surplus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/json.hpp"

namespace qorv::access {

using NetworkKey = std::uint64_t;

// The kinds "wifi", "cell", "eth", "wired", "other", optionally with "." or
// ":" and an id of 1 to 16 of a-z and 0-9 (not 12 hex digits, which looks
// like a hardware address); any other name counts as "other".
std::string checked_network_name(std::string_view name);
std::optional<NetworkKey> network_key_of_name(const std::optional<std::string>& name);
// At most 64 bits of hexadecimal, either case, an optional "+".
std::optional<NetworkKey> parse_network_key_text(std::string_view text);
std::string network_key_text(NetworkKey key);

struct MemoryRoute {
  enum class Kind : std::uint8_t { direct, front, relay, edge };
  Kind kind = Kind::direct;
  std::string id;  // front and edge
  bool operator==(const MemoryRoute& o) const {
    return kind == o.kind && ((kind != Kind::front && kind != Kind::edge) || id == o.id);
  }
};
// "d", "f:<id>", "r", "c:<id>".
std::string route_text(const MemoryRoute& route);
std::optional<MemoryRoute> parse_route_text(std::string_view text);

struct TimedRoute {
  MemoryRoute route;
  std::int64_t at = 0;  // Unix ms
  bool operator==(const TimedRoute&) const = default;
};
struct HeldRoute {
  MemoryRoute route;
  std::int64_t until = 0;  // Unix ms
  std::uint32_t count = 0;
  bool operator==(const HeldRoute&) const = default;
};

struct NetMemory {
  std::optional<std::int64_t> direct_tried_at;
  std::optional<TimedRoute> winner;
  std::vector<TimedRoute> worked;
  std::vector<HeldRoute> held_back;
  std::uint64_t used_day = 0;
  std::map<std::string, core::Json> extra;  // keys this program does not know, kept as they were
  bool operator==(const NetMemory&) const = default;
};

using ReachMemory = std::map<NetworkKey, NetMemory>;

std::string write_reach_memory(const ReachMemory& memory);
// Moves every time of the memory (and its used days) by `delta_ms`: from
// the engine's boot-clock time to Unix time before saving, and back after
// loading.
void shift_reach_memory(ReachMemory& memory, std::int64_t delta_ms);
// Empty for an unusable text.
ReachMemory load_reach_memory(std::string_view text, std::int64_t now);

// `route` won on `key` at `at`: the network's entry is made when missing,
// and the route leaves the worked and held-back lists.
void mark_won(ReachMemory& memory, NetworkKey key, const MemoryRoute& route, std::int64_t at);
// The hint slot's winner, unless the route is held back on its network or
// the network's winner is as recent. True when the memory changed.
bool apply_hint(std::string_view text, ReachMemory& memory, std::int64_t now);

}  // namespace qorv::access
