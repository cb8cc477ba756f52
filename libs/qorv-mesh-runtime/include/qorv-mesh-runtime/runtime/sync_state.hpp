// The runtime's clock and what the sync session told it: the welcome, the
// map, the members' presence and the data cap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qorv-mesh-runtime/messages/records.hpp"
#include "qorv-mesh-runtime/messages/server.hpp"

namespace qorv::mesh {

// Wall-clock ms since the Unix epoch that never goes back, and how far the
// sync server's clock is from it.
struct MeshClock {
  std::int64_t ms = 0;
  std::int64_t server_offset = 0;  // server minus local, seconds

  void advance(std::int64_t now_ms) { ms = std::max(ms, now_ms); }
  std::int64_t secs() const;
  std::int64_t server_seconds() const;
  // Server seconds to the runtime clock in ms.
  std::int64_t local_ms(std::int64_t server_secs) const;
};

struct SyncState {
  bool up = false;
  bool map_present = false;
  bool first_map_seen = false;
  MeshMap map{};
  std::optional<MemberId> own_member;
  std::optional<MeshAddr> own_addr4;
  std::optional<std::string> mesh_name;
  std::optional<std::string> dns_search;
  std::optional<std::int64_t> data_cap_until;
  std::optional<std::int64_t> resync_at;
  WelcomeCaps caps;
  std::map<MemberId, bool> presence;
  // The last presence of each member, for what the view shows of its exit.
  std::map<MemberId, Presence> presence_shown;

  // The welcome: the device's names and address, whether it is admitted,
  // and the server's clock. True when the capabilities changed.
  bool welcome(const server::Welcome& w, MeshClock& clock);
  // The sync connection ended: presence and the map are not known until it
  // is back.
  void down();
  // What a member's presence changed.
  struct PresenceNews {
    bool shown_changed = false;  // what the view shows of it
    bool came_online = false;
    bool healthy = false;  // online, and its exit not paused
  };
  PresenceNews seen(const Presence& p);
  enum class Patched : std::uint8_t { applied, resync, removed_self };
  // A patch to the map; one on another generation is not applied, and one
  // that removes the own member leaves the map as it was.
  Patched patch(const MapPatch& p);
  // A ticket came: the month's cap lifted. True when there was one.
  bool cap_lifted();

  const Member* member(const MemberId& id) const;
  // The own member as the map lists it.
  const Member* self() const { return own_member ? member(*own_member) : nullptr; }
  // The device's mesh address: the map's, else the welcome's until the map
  // lists the own member.
  std::optional<MeshAddr> own_mesh_addr() const;
  // A device that exits for others, or that shares itself with another
  // account, must be reachable: it keeps meets open.
  bool keeps_meets() const;
  // The sync server refused tickets for the month: none until the first
  // day of the next one (server seconds). True when that is news.
  bool data_cap_reached(std::int64_t server_now);
  // Tickets stay refused until the month's cap lifts.
  bool capped(std::int64_t server_now) const { return data_cap_until && server_now < *data_cap_until; }
};

}  // namespace qorv::mesh
