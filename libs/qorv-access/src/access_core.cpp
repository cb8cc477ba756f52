/*
 * The engine core that decides how the backend is reached. AccessCore owns the race, reach memory,
 * request table, exchanges, outboxes and the other parts, and it is driven only through handle.
 * Each call advances the core's clock, gives the command to one part through CommandIntake, and
 * then runs one poll over all parts in a fixed order. After that it filters answers, records
 * memory events, queues a persist action and answers any refused request. Effects queue up for
 * next_effect, and next_deadline gathers the parts' earliest timer in host time. Reach memory is
 * kept in boot-clock time and saved in Unix time.
 */
#include "qorv-access/access_core.hpp"

#include "access_core/access_edges.hpp"
#include "access_core/access_status.hpp"
#include "access_core/catalogue_hints.hpp"
#include "access_core/common.hpp"
#include "access_core/core_time.hpp"
#include "access_core/country_questions.hpp"
#include "access_core/exchange_results.hpp"
#include "access_core/exchanges.hpp"
#include "access_core/network_changes.hpp"
#include "access_core/network_facts.hpp"
#include "access_core/outboxes.hpp"
#include "access_core/parked_connections.hpp"
#include "access_core/request_table.hpp"
#include "access_core/route_list_questions.hpp"
#include "access_core/session_streams.hpp"
#include "qorv-client/catalog.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/text.hpp"
#include "qorv-access/backoff.hpp"
#include "qorv-access/race.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::access {

namespace {

using core::saturating_add;
using core::saturating_sub;

// Unix milliseconds of the clock's wall time; only used to measure the offset between Unix time
// and the core's boot-clock time.
std::int64_t unix_ms(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
}

// A host request with an id of the core's own range: answered after the poll.
using Refused = std::optional<std::pair<std::uint64_t, std::string>>;

// Hands one command, at `now`, to the part of the core it concerns.
struct CommandIntake {
  // `now` is the core's advanced time, not the host's. The references are AccessCore's own parts,
  // and the intake lives only for one handle call.
  std::int64_t now;
  Refused& refused;
  Race& race;
  HostBackoff& backoff;
  AnswerWatch& watch;
  const CoreTime& time;
  CatalogueHints& catalogue;
  RequestTable& requests;
  RouteListQuestions& route_lists;
  CountryQuestions& countries;
  SessionStreams& sessions;
  Outboxes& outboxes;
  NetworkChanges& network;
  ExchangeResults& results;

  // An id with the own bit belongs to the core's range, so a host request carrying one is not
  // admitted; it is only noted in `refused` and answered after the poll. A request to a backend
  // host clears that host's backoff (except for the session WebSocket) and is watched for its
  // answer. The deadline is turned from host time into core time.
  void operator()(RequestCommand& c) {
    if (c.id & OwnRequestIds::kOwnBit) {
      refused = std::pair{c.id, request_host(c.request)};
      return;
    }
    if (const auto* row = client::backend_host_lookup(request_host(c.request))) {
      if (c.request.endpoint != client::endpoint::session_ws) backoff.clear(row->role);
      watch.add(c.id, row->role);
    }
    if (c.request.endpoint == client::endpoint::tokens_issue) outboxes.issue_seen(now);
    requests.admit(c.id, std::move(c.request), time.from_host(c.deadline_ms));
  }

  // When take returns false the catalogue changes nothing. Otherwise the race, outboxes and race
  // inputs all get the new catalogue, and the race is told its inputs changed at `now`.
  void operator()(CatalogCommand& c) {
    if (!catalogue.take(c)) return;
    catalogue.apply(race);
    outboxes.set_catalogue(*catalogue.catalog());
    race.inputs().catalog = catalogue.catalog();
    race.inputs_changed(now);
  }

  void operator()(SwitchCommand& c) {
    switch (c.which) {
      case EngineSwitch::route_hints: catalogue.set_route_hints(c.on, race); return;
      case EngineSwitch::reports: outboxes.set_reports(c.on); return;
    }
  }

  void operator()(ExchangeAnswerCommand& c) { results.answer(c.id, c.result, now); }
  void operator()(NetworkCommand& c) { network.event(c.event, now); }
  // A tick does nothing itself; the poll that follows in handle does the timed work.
  void operator()(TickCommand&) {}
  void operator()(StreamCommand& c) { results.stream_event(c.stream, c.event, now); }
  void operator()(SupportReportCommand& c) { outboxes.accept_support_report(c, now); }
  void operator()(TokenHandInCommand& c) { outboxes.hand_in_token(c, now); }
  void operator()(TokenSignaturesCommand& c) { outboxes.fill_tokens(c, now); }
  void operator()(RouteListCommand& c) { route_lists.ask(c.key, now); }
  void operator()(RouteOutcomeCommand& c) { route_lists.outcome(c.key, c.failure, c.index, now); }
  void operator()(CountryQuestionCommand& c) { countries.ask(c.fallback, c.request_id, now); }
  void operator()(SessionWriteCommand& c) { sessions.write(c.bytes, c.request_id); }
  void operator()(CancelRequestCommand& c) {
    // The core's own requests end only by the core's own say.
    if (!(c.request_id & OwnRequestIds::kOwnBit)) requests.cancel(c.request_id);
  }
};

// The owner of the core's parts: it hands each command to the part it
// concerns (CommandIntake), then runs one poll over all of them in a fixed
// order.
class AccessCore final : public EngineCore {
 public:
  // The race gets its own random source, derived from the seed, only when the core runs its own
  // network; otherwise it gets none.
  explicit AccessCore(AccessCoreSettings settings)
      : settings_(std::move(settings)),
        race_(Race::Settings{settings_.memory_on, settings_.own_network,
                             std::string(client::backend_host(client::BackendRole::api).host),
                             settings_.own_network ? std::optional(CoreRandom(settings_.seed ^ 0x9e3779b97f4a7c15ULL))
                                                   : std::nullopt}),
        random_(settings_.seed),
        backoff_(settings_.own_network),
        time_(settings_.built_at),
        catalogue_(settings_.catalog_keys),
        facts_(race_, effects_, settings_.own_network, settings_.seed),
        parking_(effects_),
        exchanges_({settings_.own_network, race_, catalogue_, facts_, parking_, effects_}),
        requests_(settings_.own_network, race_, exchanges_, effects_),
        route_lists_(race_, effects_),
        countries_(race_, effects_),
        sessions_(effects_),
        edges_(race_, random_, effects_),
        outboxes_({race_, requests_, network_, effects_, random_, backoff_, time_}, settings_.seed != 0),
        network_({race_, requests_, outboxes_, parking_, backoff_, catalogue_, facts_}),
        results_({settings_.own_network, settings_.allow_private_peers, race_, exchanges_, requests_, sessions_,
                  parking_, facts_, edges_, effects_}) {
    // The saved memory holds Unix times; the core keeps the host's boot time.
    const std::int64_t unix_at_build = settings_.clock ? unix_ms(*settings_.clock) : settings_.built_at;
    // The offset is Unix time minus boot time at build. For example, built_at 5,000 with Unix time
    // 905,000 gives 900,000. Without a clock the offset is zero.
    time_.set_wall_offset(saturating_sub(unix_at_build, settings_.built_at));
    // Loading and the hint both work in Unix time, using unix_at_build as now. Only then is the
    // whole memory moved into boot time by subtracting the offset.
    if (settings_.reach_memory || settings_.hint) {
      if (settings_.reach_memory) race_.memory().networks() = load_reach_memory(*settings_.reach_memory, unix_at_build);
      if (settings_.hint) apply_hint(*settings_.hint, race_.memory().networks(), unix_at_build);
      shift_reach_memory(race_.memory().networks(), -time_.wall_offset());
    }
    race_.set_modes(settings_.memory_on, settings_.front_fallback);
    facts_.restore(settings_.ech_gate, settings_.net_cc);
    outboxes_.restore(settings_.report_outbox, settings_.route_outbox, settings_.built_at, unix_at_build);
    if (settings_.edges) edges_.restore(*settings_.edges);
    // Edges are first scheduled only when the core runs its own network.
    if (settings_.own_network) edges_.schedule_first(settings_.built_at);
  }

  void handle(EngineCommand command, std::int64_t t) override {
    // The offset is measured again on every command, so changes of the wall clock are followed.
    // Without a clock it is now minus now, which is zero.
    const std::int64_t now = time_.advance(t);
    time_.set_wall_offset(saturating_sub(settings_.clock ? unix_ms(*settings_.clock) : now, now));
    // Only effects from this index on come from this command, so AnswerFilter looks at nothing
    // older.
    const std::size_t start = effects_.size();
    Refused refused;
    std::visit(CommandIntake{now, refused, race_, backoff_, watch_, time_, catalogue_, requests_, route_lists_,
                             countries_, sessions_, outboxes_, network_, results_},
               command);
    poll(now);
    AnswerFilter{backoff_, watch_, outboxes_.own_ids(), random_, outboxes_.owners()}.run(effects_, start, now);
    outboxes_.record(race_.memory().take_events(), now);
    if (auto p = outboxes_.take_persist()) effects_.push_back(std::move(*p));
    // A refused request is answered last, as an internal-reason error on a direct route to its own
    // host.
    if (refused) {
      AnswerNotice n;
      n.id = refused->first;
      n.route = DirectRoute{refused->second, false};
      n.result = AnswerError{reason_byte(client::ClientReasonCode::CpInternal)};
      effects_.push_back(std::move(n));
    }
  }

  // Effects leave in the order they were pushed; none when the queue is empty.
  std::optional<EngineEffect> next_effect() override {
    if (effects_.empty()) return std::nullopt;
    auto e = std::move(effects_.front());
    effects_.pop_front();
    return e;
  }

  // Every part offers its earliest deadline in core time. The race is asked with whether API work
  // waits or any exchange awaits an answer. The result is none when no part has one, and otherwise
  // it is turned into host time.
  std::optional<std::int64_t> next_deadline() const override {
    const std::int64_t now = time_.now();
    EarliestDeadline earliest{now, std::nullopt};
    network_.deadlines(earliest);
    route_lists_.deadlines(earliest);
    countries_.deadlines(earliest);
    parking_.deadlines(earliest);
    edges_.deadlines(earliest, network_.applied());
    if (auto r = race_.next_deadline(now, requests_.api_work_waiting() || exchanges_.any_awaited())) earliest.take(*r);
    requests_.deadlines(earliest);
    exchanges_.deadlines(earliest);
    outboxes_.deadlines(earliest);
    if (!earliest.best) return std::nullopt;
    return time_.to_host(*earliest.best);
  }

  // The sum of both generations, so a change in either one changes the value.
  std::uint64_t hint_generation() const override { return catalogue_.generation() + edges_.generation(); }
  std::pair<std::uint32_t, std::int64_t> ech_gate() const override { return facts_.ech_gate(); }
  void set_ech_gate(std::uint32_t failures, std::int64_t hold_until) override {
    facts_.set_ech_gate(failures, hold_until);
  }
  ResolverHints hints() const override { return catalogue_.resolver_hints(edges_.edges()); }
  std::optional<std::string> winner_country() const override { return outboxes_.winner_country(); }

 private:
  // The order is fixed. Stale exchanges and expired requests go before anything is sent, and the
  // country is set just before the race is polled. The race's outbox is drained right after its
  // poll and before requests are dispatched, and reach memory is persisted only after all of these
  // steps.
  void poll(std::int64_t now) {
    exchanges_.forget_passed(now);
    requests_.expire(now);
    route_lists_.due(now);
    countries_.due(now);
    network_.step(now);
    route_lists_.forget_stale();
    parking_.drop(false, race_.generation(), now);
    requests_.send_timeouts(now);
    const RaceWork work{requests_.api_work_waiting(), requests_.fresh_route_waiting(), exchanges_.busy()};
    race_.inputs().country = facts_.current_country();
    race_.poll(now, work);
    drain_race();
    outboxes_.poll(now);
    edges_.timer(now, network_.applied());
    requests_.dispatch(now, network_.applied());
    route_lists_.settled();
    countries_.settled();
    persist_reach_memory();
    facts_.step();
    if (auto p = edges_.take_persist()) effects_.push_back(std::move(*p));
    status_.step(race_, network_.applied(), effects_);
  }

  // Failures are tallied first. Each output then either cancels an exchange or sends a GET
  // /healthz probe on its dial. A probe with its own deadline is awaited until 31,000 ms past now.
  // Memory events raised meanwhile are recorded at the end.
  void drain_race() {
    const std::int64_t now = time_.now();
    requests_.tally(race_.outbox().take_failures());
    while (auto o = race_.outbox().next_output()) {
      if (const auto* c = std::get_if<ProbeCancel>(&*o)) {
        exchanges_.cancel(c->id);
        continue;
      }
      const auto& s = std::get<ProbeSend>(*o);
      // The value saturates rather than overflowing near the top of int64.
      if (s.own_deadline) exchanges_.await_answer(s.id, saturating_add(now, 31000));
      EngineRequest probe{"GET", "/healthz", {}, {}, client::endpoint::health};
      exchanges_.send(ExchangeSend{s.dial, std::move(probe), s.id, s.timeout_ms, s.own_deadline,
                                   client::endpoint::health, true, s.host},
                      now);
    }
    outboxes_.record(race_.memory().take_events(), now);
  }

  // Nothing is saved while a race round is still running or when memory has not changed. The flag
  // is cleared first. A copy is shifted into Unix time so the live memory keeps its boot-clock
  // times.
  void persist_reach_memory() {
    if (race_.round().phase != RacePhase::settled || !race_.memory().changed()) return;
    race_.memory().clear_changed();
    auto saved = race_.memory().networks();
    shift_reach_memory(saved, time_.wall_offset());
    effects_.push_back(PersistAction{kReachMemorySlot, false, write_reach_memory(saved)});
  }

  AccessCoreSettings settings_;
  Race race_;
  CoreRandom random_;
  HostBackoff backoff_;
  AnswerWatch watch_;
  EffectQueue effects_;
  CoreTime time_;
  CatalogueHints catalogue_;
  NetworkFacts facts_;
  ParkedConnections parking_;
  Exchanges exchanges_;
  RequestTable requests_;
  RouteListQuestions route_lists_;
  CountryQuestions countries_;
  SessionStreams sessions_;
  AccessEdges edges_;
  Outboxes outboxes_;
  NetworkChanges network_;
  ExchangeResults results_;
  AccessStatus status_;
};

}  // namespace

// The only way to build the core; the caller owns it through the EngineCore interface.
std::unique_ptr<EngineCore> make_access_core(AccessCoreSettings settings) {
  return std::make_unique<AccessCore>(std::move(settings));
}

}  // namespace qorv::access
