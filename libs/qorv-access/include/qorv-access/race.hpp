// The reachability race: short health probes over the candidate access
// routes, staggered in time; the first that answers "ok" wins and the rest
// are cancelled. Per network it remembers which route won, which answered
// too late and which failed, so the next race there tries the promising
// routes first and leaves failing ones out. Retry races look for a better
// route later, within a per-network back-off.
//
// Sans I/O: the race is driven with the current time and leaves its probe
// sends and cancellations in an outbox for its owner (the engine core).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv-client/reason.hpp"
#include "qorv-access/access_route.hpp"
#include "qorv-access/backoff.hpp"
#include "qorv-access/core.hpp"
#include "qorv-access/reach_memory.hpp"

namespace qorv::access {

// Failures seen while a race ran (or while a request waited).
struct RaceTally {
  std::uint32_t failures = 0;
  std::uint32_t dns_failures = 0;  // the name did not resolve
  std::uint8_t kinds = 0;          // bit per route kind that failed
  bool interfered = false;         // a reset or a refused handshake
  void add(AccessRoute::Kind route, ExchangeErrorKind error_kind);
  // cp.dns_blocked, cp.access_blocked or cp.unreachable.
  client::ClientReasonCode verdict() const;
  bool operator==(const RaceTally&) const = default;
};

// Outcomes of memory updates, as reports name them.
enum class ReachOutcome : std::uint8_t {
  works = 0, blocked_handshake = 1, blocked_after_handshake = 2, stalled = 3, reset = 4, timeout = 5, slow = 6,
};

struct ReachEvent {
  MemoryRoute route;
  NetworkKey network = 0;
  bool changed = false;  // the route's rank on the network changed
  bool ech = false;      // a direct dial with Encrypted Client Hello
  ReachOutcome outcome = ReachOutcome::works;
  bool operator==(const ReachEvent&) const = default;
};

// What the memory says about one route on the current network.
struct RouteVerdict {
  enum class Kind : std::uint8_t { won, unknown, worked, held_back };
  Kind kind = Kind::unknown;
  std::int64_t at = 0;  // won
  int rank() const { return static_cast<int>(kind); }
};

struct RaceProbe {
  enum class State : std::uint8_t { queued, in_flight };
  State state = State::queued;
  std::uint64_t request_id = 0;
  AccessRoute route;
  DialRoute dial;
  std::int64_t start_at = 0;
  std::int64_t sent_at = 0;
  std::int64_t deadline = 0;
  bool keep_running = false;  // survives the race's end and a winner
  bool upgrade = false;       // its success replaces a current winner
  bool keep_country = false;  // a win keeps the winner's earlier country
  bool verify = false;        // re-checks the current winner's route
};

struct RaceWinner {
  AccessRoute route;
  std::string host;
  std::int64_t won_at = 0;
  std::uint64_t generation = 0;
  std::optional<std::string> country;
};

enum class RacePhase : std::uint8_t { racing = 0, retrying = 1, settled = 2 };

// A probe sent at once, outside a race's stagger.
enum class ProbeKind : std::uint8_t {
  keep_country,  // a win keeps the winner's earlier country
  upgrade,       // as keep_country, and its success replaces a current winner
  verify,        // re-checks the current winner's route
};

// Which candidate routes a list holds.
enum class CandidateList : std::uint8_t {
  full,   // every route the catalogue and the edges give
  retry,  // a retry race's: relays and edges only where the hints or a win call for them, and routes held
          // back left out unless every route is
};

struct RaceBackoff {
  std::optional<std::int64_t> last_retry_at;
  std::int64_t window_start = 0;
  std::int64_t until = 0;
  std::uint32_t retries_in_window = 0;
  std::uint32_t failures = 0;
};

// A probe the owner sends: GET /healthz on `host` over `dial`. With
// `own_deadline` the exchange has an answer deadline of its own and is
// not cancelled when the probe times out.
struct ProbeSend {
  DialRoute dial;
  std::string host;
  std::uint64_t id = 0;
  std::uint32_t timeout_ms = 0;
  bool own_deadline = false;
};
struct ProbeCancel {
  std::uint64_t id = 0;
};
using RaceOutput = std::variant<ProbeSend, ProbeCancel>;

// The race's side of its probe exchanges: the ids it takes, the sends and
// cancels it leaves for its owner, and the route failures its probes met,
// for the tallies of the owner's waiting requests.
class ProbeOutbox {
 public:
  // Request ids come from one counter shared with the owner's exchanges.
  std::uint64_t next_request_id();
  // Sends `probe` at `now` under a fresh id; with `own_deadline` its
  // exchange has an answer deadline of its own.
  void send(RaceProbe& probe, const std::string& host, std::int64_t now, bool own_deadline);
  void cancel(std::uint64_t id) { out_.push_back(ProbeCancel{id}); }
  void note_failure(AccessRoute::Kind route, ExchangeErrorKind kind) { failures_.emplace_back(route, kind); }

  std::optional<RaceOutput> next_output();
  // The failures noted since the last call: (route kind, exchange error kind).
  std::vector<std::pair<AccessRoute::Kind, ExchangeErrorKind>> take_failures();

 private:
  std::uint64_t request_seq_ = 1;
  std::deque<RaceOutput> out_;
  std::vector<std::pair<AccessRoute::Kind, ExchangeErrorKind>> failures_;
};

// One round of the race and the probes still out: those of the round, the
// ones that outlive it and the single probes sent outside a round.
struct RaceRound {
  RacePhase phase = RacePhase::settled;
  std::int64_t started_at = 0;
  std::vector<RaceProbe> probes;
  RaceTally tally;
  client::ClientReasonCode verdict = client::ClientReasonCode::CpUnreachable;  // of the last round that ended
  std::optional<std::int64_t> ended_at;  // the last round ended here without a winner
};

// The winner, and the route of a remembered winner that still awaits its
// verify probe.
struct RaceLead {
  std::optional<RaceWinner> winner;
  std::optional<AccessRoute> pending_verify;
};

// Front-fallback mode: while the memory is off, direct and the fronts are
// probed one at a time.
struct FrontFallback {
  bool on = false;
  bool upgrade_requested = false;  // a request failed over the winner's route
  std::vector<AccessRoute> tried;  // the routes probed since the last win or full turn
};

// What the owner tells each poll about its waiting work.
struct RaceWork {
  bool waiting = false;        // a deferred request or a queued API request (endpoint below 42)
  bool fresh_route_waiting = false;  // a queued API request that wants a fresh route
  // An exchange with an answer deadline of its own is outstanding, or one
  // failed before its deadline, which is still ahead: no upgrade probe yet.
  bool registered_busy = false;
};

// The bits of RaceInputs::hint_t0, the route kinds the market's hints
// start at once.
inline constexpr std::uint8_t kFrontsAtOnce = 1;
inline constexpr std::uint8_t kRelaysAtOnce = 2;
inline constexpr std::uint8_t kEdgesAtOnce = 4;

// What the race works from, kept current by its owner: the catalogue, the
// access edges, the market's hints and the network's switches.
struct RaceInputs {
  bool own_network = false;  // access edges may be used
  std::string api_host;
  std::string probe_host;    // the host the probes ask
  const client::Catalog* catalog = nullptr;
  std::vector<client::AccessEdge> edges;
  std::uint8_t hint_t0 = 0;  // the route kinds that start at once: kFrontsAtOnce and the others
  bool hint_ech_first = false;
  bool use_relay = false;
  bool net_allowed = true;
  bool conserve = false;  // the network asks for frugal behaviour
  std::optional<std::string> country;

  void set_hints(std::uint8_t t0, bool ech_first, bool relay) {
    hint_t0 = t0;
    hint_ech_first = ech_first;
    use_relay = relay;
  }
  DialRouteInputs dial_inputs() const { return DialRouteInputs{catalog, edges, own_network, country}; }
  std::optional<DialRoute> dial_for(const AccessRoute& route, const std::string& host) const {
    return dial_route_for(dial_inputs(), route, host);
  }
};

// The race's memory of the networks it ran on: per network which route
// won, which worked only too late and which were held back, and the reach
// events each change leaves for the reports. Nothing is kept while the
// memory is off or the network is unknown.
class RouteMemory {
 public:
  explicit RouteMemory(bool on) : on_(on) {}

  bool on() const { return on_; }
  void set_on(bool on) { on_ = on; }
  const std::optional<NetworkKey>& network() const { return network_; }
  void set_network(std::optional<NetworkKey> network) { network_ = network; }
  bool active() const { return on_ && network_.has_value(); }

  // What the memory says about one route on the current network.
  RouteVerdict verdict(const AccessRoute& route) const;
  void mark_won(const AccessRoute& route, std::int64_t now, bool ech = false);
  void mark_worked(const AccessRoute& route, std::int64_t now, bool ech = false);
  void mark_held_back(const AccessRoute& route, ExchangeErrorKind kind, std::int64_t now, bool ech = false);
  void note_direct_try(std::int64_t now);
  // Marks the current network's record used today (making room for it).
  NetMemory* touch(std::int64_t now);
  // When direct was last tried on the current network.
  std::optional<std::int64_t> direct_tried_at() const;

  ReachMemory& networks() { return memory_; }
  const ReachMemory& networks() const { return memory_; }
  bool changed() const { return changed_; }
  void clear_changed() { changed_ = false; }
  std::vector<ReachEvent> take_events();

 private:
  void record(const AccessRoute& route, ReachOutcome outcome, bool ech, const RouteVerdict& before);

  bool on_;
  std::optional<NetworkKey> network_;
  ReachMemory memory_;
  bool changed_ = false;
  std::vector<ReachEvent> events_;
};

// The per-network back-off of retry races: a gap between two retries, a
// limit per window, and a hold after each retry race that grows with the
// retries that ended without a better route.
class RetryPacing {
 public:
  // With a generator the hold is jittered; else it steps 30 s, 120 s, 600 s.
  explicit RetryPacing(std::optional<CoreRandom> rng) : rng_(rng) {}
  // The network changed to `key`: its hold starts over.
  void network_changed(NetworkKey key);
  // Whether a retry race may start on `key` now; one that may is counted.
  bool take(NetworkKey key, std::int64_t now, bool conserve);
  // A retry race on `key` ended: the time before which the next one waits.
  std::int64_t after_retry(NetworkKey key, std::int64_t now);
  // The earliest time after `now` a retry may go on `key`; none for a
  // network without retries.
  std::optional<std::int64_t> next_at(NetworkKey key, std::int64_t now, bool conserve) const;
  // When the race next looks at starting a retry race: after a win, after
  // a retry race, and when the back-off next allows one; none for now.
  std::optional<std::int64_t> due() const { return due_; }
  void set_due(std::optional<std::int64_t> at) { due_ = at; }

 private:
  RaceBackoff& entry(NetworkKey key);

  std::map<NetworkKey, RaceBackoff> backoff_;
  std::optional<CoreRandom> rng_;
  std::optional<std::int64_t> due_;
};

class Race {
 public:
  struct Settings {
    bool memory_on = true;
    bool own_network = false;  // access edges may be used
    std::string api_host;
    std::optional<CoreRandom> backoff_rng;  // jitters the retry back-off
  };
  explicit Race(Settings settings);

  // Inputs the owner keeps current.
  RaceInputs& inputs() { return inputs_; }
  const RaceInputs& inputs() const { return inputs_; }
  // The memory switch and the front-fallback mode (probing direct and fronts
  // one at a time while the memory is off).
  void set_modes(bool memory_on, bool front_fallback);
  bool front_fallback() const { return fallback_.on; }
  // A request failed over the winner's route in front-fallback mode: look
  // for a better route without dropping the winner.
  void request_upgrade() { fallback_.upgrade_requested = true; }

  // The network changed (`network` none when unknown); the winner stays
  // but is no longer current while the memory is on.
  void network_changed(std::optional<NetworkKey> network, bool conserve);

  // The race's steps of one poll at `now`.
  void poll(std::int64_t now, RaceWork work);
  // True when `id` was one of the race's probes; the answer is consumed.
  bool on_answer(std::uint64_t id, const ExchangeResult& answer, std::int64_t now);
  // Cancels the probes out and ends the round, leaving no ended race behind.
  void abort();
  // Starts a retry race unless the network's back-off holds it; true when
  // one started.
  bool try_retry(std::int64_t now);
  // Rebuilds the dials of non-direct probes after the catalogue or the
  // edges changed; drops (and cancels) those that no longer build the same.
  void revalidate();
  // Re-seeds a running race and drops a winner whose dial no longer builds.
  void inputs_changed(std::int64_t now);

  std::optional<RaceWinner> current_winner() const;
  // Whether the current winner's route carries a request to `host`: direct
  // always; the others while the memory is on; a front also without the
  // front-fallback mode, and in that mode only while it awaits its verify
  // probe and the host is not the report host.
  bool winner_serves(std::string_view host) const;
  std::vector<AccessRoute> candidates(CandidateList list) const;
  // The route (and its dial) for a request to `host` that has none yet.
  std::pair<AccessRoute, std::optional<DialRoute>> default_route(const std::string& host) const;

  ProbeOutbox& outbox() { return outbox_; }
  const RaceRound& round() const { return round_; }
  std::uint64_t generation() const { return generation_; }
  RouteMemory& memory() { return memory_; }
  const RouteMemory& memory() const { return memory_; }
  void set_pending_verify(std::optional<AccessRoute> route) { lead_.pending_verify = std::move(route); }
  // Makes `route` the winner without a race (a remembered winner adopted
  // at a network change).
  void adopt_winner(const AccessRoute& route, std::int64_t won_at, std::optional<std::string> country,
                    std::int64_t now);
  void clear_winner();
  // The earliest time after `now` at which the race has work.
  std::optional<std::int64_t> next_deadline(std::int64_t now, bool api_work_waiting) const;

 private:
  void start(std::int64_t now, RacePhase phase);
  void seed(std::int64_t now);
  void end(std::int64_t now, bool work_waiting);
  void fallback_probe(std::int64_t now, const RaceWork& work);
  // Sends one probe at once.
  void push_probe(const AccessRoute& route, const DialRoute& dial, std::int64_t now, ProbeKind kind);
  void send_probe(RaceProbe& probe, std::int64_t now, bool own_deadline);

  RaceInputs inputs_;
  RouteMemory memory_;
  RetryPacing pacing_;
  std::uint64_t generation_ = 0;
  RaceRound round_;
  RaceLead lead_;
  FrontFallback fallback_;
  ProbeOutbox outbox_;
};

}  // namespace qorv::access
