// The network events (NetworkCommand) as the access core applies them: the
// memory switches, whether network work is allowed, the current network's
// label, and network changes. A change is applied at once when the core
// already knows a network, else a second later (unless the memory switches
// came just before); then requests of the old network go again, and the race
// takes the network's remembered winner or looks for a route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "access_core/catalogue_hints.hpp"
#include "access_core/common.hpp"
#include "access_core/network_facts.hpp"
#include "access_core/outboxes.hpp"
#include "access_core/parked_connections.hpp"
#include "access_core/request_table.hpp"
#include "qorv-access/backoff.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class NetworkChanges {
 public:
  struct Links {
    Race& race;
    RequestTable& requests;
    Outboxes& outboxes;
    ParkedConnections& parking;
    HostBackoff& backoff;
    const CatalogueHints& catalogue;
    const NetworkFacts& facts;
  };
  explicit NetworkChanges(Links links) : links_(links) {}

  void event(const NetworkEvent& event, std::int64_t now);
  // Applies a change whose time came.
  void step(std::int64_t now);
  // A network change has been applied since the core was built.
  bool applied() const { return applied_; }
  void deadlines(EarliestDeadline& earliest) const;

 private:
  struct Pending {
    std::optional<std::string> name;
    std::int64_t due = 0;
    bool conserve = false;
    bool applied = false;
    bool first_key = false;
  };
  void change(std::optional<NetworkKey> key, bool conserve, std::int64_t now);
  // The first known network takes its remembered winner when it won there
  // within ten minutes and still may; true when it did.
  bool adopt_remembered_winner(NetworkKey key, std::int64_t now);

  Links links_;
  std::optional<Pending> pending_;
  std::optional<std::int64_t> memory_flags_at_;
  bool applied_ = false;
  bool key_applied_ = false;
};

}  // namespace qorv::access
