// The meet plan: which meet connections to keep open and to which hosts.
// The welcome offers the candidates; while the device keeps meets open it
// keeps all of them, else one home meet in turn, plus the home meet another
// member asked this device to be at. The choice asks for the connections,
// and each is remembered with its host (a peer's home meet need not be a
// candidate). Every call takes the runtime clock in ms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv-mesh-runtime/messages/records.hpp"
#include "qorv-mesh-runtime/runtime/meet_sessions.hpp"
#include "quorvane-meet/choice.hpp"

namespace qorv::mesh {

class MeetPlan {
 public:
  explicit MeetPlan(meet::MeetChoice::Random random) : choice_(std::move(random)) {}

  // The welcome's meet hosts: the connections are chosen again and the
  // home meet rotation starts over.
  void welcome(std::vector<MeetHost> candidates);
  // A network change: the connections are chosen again.
  void rebuild_soon() { rebuild_ = true; }
  const std::vector<MeetHost>& candidates() const { return candidates_; }
  const MeetHost* candidate(std::string_view host_id) const;
  meet::MeetChoice& choice() { return choice_; }
  const std::optional<std::string>& home_meet() const { return choice_.home_meet(); }

  // The connection to a meet host, asked for when there is none (never
  // without a ticket for the day); the host is remembered for the open.
  std::optional<std::uint32_t> connect(const MeetHost& host, bool have_ticket, std::int64_t now_ms);
  const MeetHost* host_of(std::uint32_t conn) const;
  void remember_host(std::uint32_t conn, const MeetHost& host) { hosts_.insert_or_assign(conn, host); }
  void forget(std::uint32_t conn) { hosts_.erase(conn); }
  // The transport lost `conn`: its host is forgotten, and a home meet that
  // closes while no meets are kept open moves on to the next candidate. A
  // `failed` connection counts against its host.
  void closed(std::uint32_t conn, bool failed, bool keeps_meets, std::int64_t now_ms);

  // Which connections to keep open; `sessions` says which are up and
  // whether there is a ticket. True when the home meet changed (the note
  // says where this device is).
  bool choose(bool sync_up, bool stopped, bool keeps_meets, const MeetSessions& sessions, std::int64_t now_ms);
  // Another member asked, through the sync server, to reach this device at
  // `host`: the connection is opened at once, past any backoff, and kept
  // wanted for a while.
  void want_home(const HostId& host, bool have_ticket, std::int64_t now_ms);
  // The earliest time a wanted connection opens again or the wanted home
  // meet expires; `keeps_open` when the device keeps meets open.
  std::optional<std::int64_t> next_deadline(bool keeps_open, std::int64_t now_ms) const;

 private:
  void keep_wanted(bool sync_up, const MeetSessions& sessions, std::int64_t now_ms);

  std::vector<MeetHost> candidates_;
  meet::MeetChoice choice_;
  std::map<std::uint32_t, MeetHost> hosts_;  // by connection
  bool rebuild_ = false;
  std::uint64_t home_rotation_ = 0;
  // The home meet another member asked for, kept wanted until a time.
  struct WantedHome {
    std::string host;
    std::int64_t until = 0;
  };
  std::optional<WantedHome> wanted_home_;
};

}  // namespace qorv::mesh
