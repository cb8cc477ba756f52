// The engine core: one state machine, without I/O, that keeps the backend
// requests handed to it in a table of at most 16, finds a working access
// route with the reachability race, sends each request over the route it
// picks and answers the host when a request is served, fails for good or
// runs out of time. Its time never runs backwards even when the host's
// clock does.
//
// Route reports and the support report go out through the outboxes
// (outbox.hpp); their days are UTC days of the wall clock given here.
//
// Not carried yet: route-list and country questions, session streams,
// parked connections, the check of a stream's peer address, the
// access-edges fetch and the saved memory beyond the reach memory; their
// commands log that and are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-engine/core.hpp"

namespace qorv::engine {

struct AccessCoreSettings {
  bool own_network = false;  // the host engine: streams and access edges
  bool memory_on = true;
  std::uint64_t seed = 0;    // of the core's random generator
  std::int64_t built_at = 0; // the host's time when the core is built
  // Keys that may sign the catalogue; empty: the build's keys.
  std::vector<std::string> catalog_keys;
  // The reach memory saved earlier ("reach.json"), when there is one.
  std::optional<std::string> reach_memory;
  // The wall clock of report days and saved times; the core's own time is
  // the host's (boot) time handed to each command.
  const core::Clock* clock = &core::Clock::system();
};

std::unique_ptr<EngineCore> make_access_core(AccessCoreSettings settings);

// The access status notice (2): kind 0 no usable route yet, 1 a winner
// (value: its route kind), 2 network unknown after a change, 3 the last
// race ended without a winner (value: its reason code).
inline constexpr std::uint8_t kAccessStatusNotice = 2;

}  // namespace qorv::engine
