// What the integrity watcher compares and puts back: the kill-switch table,
// the guard, policy routing with its route-mark table, the bridged-frame
// mark and the tunnel's DNS, always in that order. Each check is split in a
// read-only inspection and a repair with the routine that installed the
// piece, so the caller decides which locks each half runs under.
//
// Also the watch thread "qorv-integritywatch", which turns bursts of
// nftables, link, address, route and rule events into wake-ups of the
// worker, the notice limiter and the pass schedule.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-core/json.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/watch_thread.hpp"
#include "qorv-proto/reason_code.hpp"

namespace qorv::hostnet {

enum class IntegrityKind : std::uint8_t { KillSwitch = 0, Guard = 1, Routing = 2, BridgeMark = 3, Dns = 4 };
inline constexpr std::array<IntegrityKind, 5> kIntegrityKinds = {IntegrityKind::KillSwitch, IntegrityKind::Guard,
                                                                 IntegrityKind::Routing, IntegrityKind::BridgeMark,
                                                                 IntegrityKind::Dns};
// "the kill switch", "the guard", "our routing", "the bridged-frame mark",
// "our DNS".
std::string_view integrity_what(IntegrityKind kind);

// What the session says should be on the host.
struct IntegrityExpectation {
  std::optional<KillSwitchConfig> kill_switch;  // armed when present
  std::optional<RoutePlan> route_plan;          // policy routing installed
  // The forward chains of both tables as the session applied them.
  ExitServing exit_serving = ExitServing::Off;
  bool guard_applied = false;
  // The session's DNS as it was applied. Held by the daemon rather than
  // read from the snapshot file, which a recovery verb removes while the
  // session runs; a repair writes the file again.
  std::optional<DnsSnapshot> dns;
  bool operator==(const IntegrityExpectation&) const = default;
};
bool integrity_check_runs(IntegrityKind kind, const IntegrityExpectation& expected);

struct IntegrityError {
  std::string text;
  // The DNS check reports its read failures as failed repairs.
  bool counts_as_repair = false;
};

// Whether a check needs qorvd0: routing always, DNS on systemd-resolved.
// Nothing can be put back into a device that no longer exists.
bool integrity_check_needs_tunnel(IntegrityKind kind, const IntegrityExpectation& expected);

// The read-only half: how the host compares with the expectation.
std::expected<TableState, IntegrityError> inspect_integrity(AppliedTables& applied, IntegrityKind kind,
                                                            const IntegrityExpectation& expected);
// A repair that failed: what it was putting back, and the failed step's
// own text for the log.
struct RepairError {
  IntegrityKind kind = IntegrityKind::KillSwitch;
  std::string detail;
  const std::string& text() const { return detail; }
};

// Puts the piece back (Changed) or renders it again (Rerender); the DNS
// repair writes its snapshot to `state_dir` again.
std::expected<void, RepairError> repair_integrity(AppliedTables& applied, IntegrityKind kind,
                                                  const IntegrityExpectation& expected, TableState state,
                                                  const std::string& state_dir);

// Helpers of the routing and DNS checks.
bool policy_rules_in_place(const core::Json& rules);
bool route_table_in_place(const RoutePlan& plan, IpFamily family, const core::Json& routes);
// The words after the link header of `resolvectl` output.
std::vector<std::string> resolvectl_link_values(std::string_view output);
// Server values as resolvectl prints them ("1.1.1.1#name", "fe80::1%3",
// "[::1]:53") compare with the snapshot's servers as sets.
bool resolvectl_servers_match(const std::vector<std::string>& values, const std::vector<std::string>& expected);

// True before the first pass and once 5 whole seconds have passed.
bool integrity_pass_due(std::optional<core::MonoTime> last, core::MonoTime now);

// At most one notice a minute per reason code.
class NoticeLimiter {
 public:
  struct Result {
    enum class Kind : std::uint8_t { Published, HeldBack, NoNotice };
    Kind kind = Kind::NoNotice;
    std::uint32_t held = 0;  // Published: held back before it; HeldBack: so far
    proto::ReasonCode code{};
  };
  // A repair of `kind` happened at `now`; Published means the caller sends
  // the notice.
  Result note_put_back(IntegrityKind kind, core::MonoTime now);

 private:
  struct Record {
    core::MonoTime time;
    proto::ReasonCode code;
    std::uint32_t held = 0;
  };
  std::vector<Record> records_;
};

inline constexpr std::chrono::milliseconds kIntegrityQuietTime{250};
inline constexpr std::chrono::seconds kIntegrityBurstLimit{1};

// When a burst of events has settled: 250 ms after the last event, and at
// the latest 1 s after the first one of a continuous stream.
class EventDebounce {
 public:
  void event(core::MonoTime now);
  // True once when the pass is due; the next event starts a new burst.
  bool fire(core::MonoTime now);

 private:
  bool armed_ = false;
  core::MonoTime deadline_{};
  core::MonoTime burst_start_{};
};

// The watch thread: wake() once events have been quiet for 250 ms, or once
// a second during a continuous stream.
std::expected<StoppableThread, WatcherStartError> start_integrity_watch(std::function<void()> wake,
                                                                        const core::Clock& clock = core::Clock::system());

}  // namespace qorv::hostnet
