// What the daemon remembers about reaching its backend across restarts.
//
// - Control-plane address memory ("cp-addrs.json"): the socket addresses at
//   which the API, session and catalogue hosts last answered, each kept
//   until the start of the UTC day seven days on. Newest first, at most 48
//   entries, written compactly ({"host","addr","expiry"} objects in one
//   array). The list is loaded once, kept in memory, and every change is
//   written through the state-file writer while the list's lock is held, so
//   two saves never overlap. A corrupt file reads as empty.
// - Engine memory slots: opaque JSON that the backend access engines ask to
//   keep, one file per slot ("reach.json", "access_<name>.json"), written
//   through the state-file writer under one lock for all slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-transport/tcp.hpp"

namespace qorv::service::access {

// True exactly for the API, session and catalogue host names (byte-exact).
bool is_cp_host(std::string_view host);

class CpAddressMemory {
 public:
  // Expiries are whole Unix seconds of `clock`'s wall time.
  explicit CpAddressMemory(std::string state_dir, const core::Clock& clock = core::Clock::system(),
                           std::function<bool(std::string_view)> is_cp = is_cp_host);

  // Records that `host` answered at `address` (nothing for other hosts; no
  // write when the host's newest entry already says the same).
  void remember(const std::string& host, const core::SocketAddress& address);
  // The host's unexpired addresses, newest first.
  std::vector<core::SocketAddress> addresses_for(const std::string& host);

  static constexpr std::size_t kMaxEntries = 48;

 private:
  struct Entry {
    std::string host;
    core::SocketAddress address;
    std::uint64_t expiry;
  };
  void load_locked();
  void save_locked() const;

  std::mutex mu_;
  std::string state_dir_;
  std::uint64_t unix_now() const;

  const core::Clock& clock_;
  std::function<bool(std::string_view)> is_cp_;
  bool loaded_ = false;
  std::vector<Entry> entries_;
};

// Called after a connector connected for `host`: when this thread's last
// resolution was of that host and the connected address was one of its
// answers, remembers it in `memory` (none: nowhere). Clears this thread's
// notes either way.
void note_connected_cp_addr(const std::string& host, CpAddressMemory* memory);

// Whether the host routes `family` (AF_INET/AF_INET6) with the control-plane
// mark: `ip -j -4|-6 route get <public resolver> mark 1711279991` within
// 250 ms.
bool family_has_route(int family);
// Stable: the family that has a route first when exactly one has.
std::vector<core::SocketAddress> prefer_routed_family(std::vector<core::SocketAddress> addresses,
                                                      bool v4_route, bool v6_route);

// ---- engine memory slots ---------------------------------------------------

struct SavedSlot {
  std::string bytes;
  std::uint8_t slot;
};

// "reach.json" for 0, "access_<name>.json" for 1 to 6, none otherwise.
std::optional<std::string> slot_file_name(std::uint8_t slot);
// One entry per slot whose file exists and reads, in the order asked for.
std::vector<SavedSlot> load_saved_slots(const std::string& state_dir, std::span<const std::uint8_t> slots);
// The reach engine's saves: always "reach.json"; none forgets it.
void persist_reach_memory(const std::string& state_dir, std::optional<std::string_view> bytes);
// The access engine's saves: the slot's file; nothing when `skip`.
void persist_access_memory(const std::string& state_dir, std::uint8_t slot, bool skip,
                           std::optional<std::string_view> bytes);

}  // namespace qorv::service::access
