// The engine core: one state machine, without I/O, that keeps the backend
// requests handed to it in a table of at most 16, finds a working access
// route with the reachability race, sends each request over the route it
// picks and answers the host when a request is served, fails for good or
// runs out of time. Its time never runs backwards even when the host's
// clock does.
//
// Route reports and the support report go out through the outboxes
// (outbox.hpp); their days are UTC days of the wall clock given here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-access/core.hpp"

namespace qorv::access {

struct AccessCoreSettings {
  bool own_network = false;  // the host engine: streams and access edges
  bool memory_on = true;
  // Without the memory: probe direct and the fronts one at a time and send
  // requests one at a time (NetworkEventKind::memory_flags switches both:
  // kMemoryOnFlag the memory, kFrontFallbackFlag this mode).
  bool front_fallback = false;
  // Streams may reach backend hosts at private or loopback addresses (test
  // set-ups); otherwise such a connection is closed before its request.
  bool allow_private_peers = false;
  std::uint64_t seed = 0;    // of the core's random generator
  std::int64_t built_at = 0; // the host's time when the core is built
  // Keys that may sign the catalogue; empty: the build's keys.
  std::vector<std::string> catalog_keys;
  // The reach memory saved earlier ("reach.json"), when there is one.
  std::optional<std::string> reach_memory;
  // One remembered winner (kHintSlot, {"net", "rung", "at"}) taken into the
  // reach memory unless that memory knows better.
  std::optional<std::string> hint;
  // The access edges saved earlier (kEdgesSlot), when there are any.
  std::optional<std::string> edges;
  // The per-network ECH gate (kEchGateSlot) and countries (kNetCountrySlot) saved earlier.
  std::optional<std::string> ech_gate;
  std::optional<std::string> net_cc;
  // A support report (kSupportOutboxSlot) and the report state (kRouteOutboxSlot) handed out
  // earlier, when a caller keeps them.
  std::optional<std::string> report_outbox;
  std::optional<std::string> route_outbox;
  // The wall clock of report days and saved times; the core's own time is
  // the host's (boot) time handed to each command.
  const core::Clock* clock = &core::Clock::system();
};

std::unique_ptr<EngineCore> make_access_core(AccessCoreSettings settings);

// What the access status notice (kAccessStatusNotice) reports.
enum class AccessStatusKind : std::uint8_t {
  no_route = 0,         // no usable route yet
  winner = 1,           // a winner; detail: its route kind
  network_unknown = 2,  // the network is unknown after a change
  race_failed = 3,      // the last race ended without a winner; detail: its reason code
};
struct AccessStatusReport {
  AccessStatusKind kind = AccessStatusKind::no_route;
  std::uint8_t detail = 0;
  bool operator==(const AccessStatusReport&) const = default;
};
// The notice's value: the status kind shifted left by 8 bits, or'ed with
// its detail; and that value read back.
constexpr std::uint64_t pack_access_status(AccessStatusReport report) {
  return static_cast<std::uint64_t>(report.kind) << 8 | report.detail;
}
constexpr AccessStatusReport unpack_access_status(std::uint64_t value) {
  return {static_cast<AccessStatusKind>(value >> 8 & 0xff), static_cast<std::uint8_t>(value & 0xff)};
}
// The access edges the core hands out after a kEdgesWantedNotice's fetch.
inline constexpr std::uint8_t kEdgesSlot = 4;
// The host engine's per-network facts: the ECH gate (kept) and the
// country each network's winner reported (handed out to be discarded).
inline constexpr std::uint8_t kEchGateSlot = 2;
inline constexpr std::uint8_t kNetCountrySlot = 3;
// Read at start only; the engine never hands it out.
inline constexpr std::uint8_t kHintSlot = 5;
// The reach memory ("reach.json"), handed out when a race settled with news.
inline constexpr std::uint8_t kReachMemorySlot = 0;

}  // namespace qorv::access
