/*
 * Runs the access core behind EngineCore. handle() moves a never-backwards core clock, routes the
 * command to an arm() overload, then runs poll() and queues effects that the host drains with
 * next_effect(). Host requests live in requests_ and move from queued to sent (or timed_out) and
 * back to queued on retryable failures. dispatch() picks each request's route from the race winner
 * or the race default, and send() turns it into an HTTP action or, on the own network, an opened
 * stream tracked in streams_. Every answer ends in on_answer(), where the race claims probe
 * answers before table entries are settled or re-queued.
 */
#include "qorv-engine/access_core.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>

#include "qorv-client/catalog.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-client/signed_document.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "qorv-engine/backoff.hpp"
#include "qorv-engine/dns/message.hpp"
#include "qorv-engine/net_caps.hpp"
#include "qorv-engine/outbox.hpp"
#include "qorv-engine/race.hpp"
#include "qorv-engine/vetting.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::engine {

namespace {

using core::saturating_add;
using Kind = AccessRoute::Kind;
using Reason = client::ClientReasonCode;

constexpr const char* kLog = "qorv::engine::core";
// Cap on the request table: admit() refuses a seventeenth entry with CpUnreachable.
constexpr std::size_t kMaxRequests = 16;
// Marks a time that is never reached. It is used for the edges timer outside the host engine and
// for the send deadline of mode-2 requests.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// How long a dial that failed for a request is skipped for that request. For example, a failure at
// 10000 keeps that dial out until 13000.
constexpr std::int64_t kDialFailureMemoryMs = 3000;
// Cap on waiting route-list and country questions, and on the answered route lists kept for
// outcomes.
constexpr std::size_t kMaxQuestions = 16;
// At most four idle connections stay parked; park() closes the oldest beyond that.
constexpr std::size_t kMaxParked = 4;
// Only the last eight probe sends are remembered. An answer on an older probe stream finds no
// SentProbe and so cannot be parked as a probe.
constexpr std::size_t kMaxSentProbes = 8;
// A parked connection this old is closed rather than reused. Its expiry also counts as a deadline
// in next_deadline().
constexpr std::int64_t kParkedMs = 30000;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) { return core::saturating_sub(a, b); }

// The host comes from the request shape built for the endpoint; the request's own path plays no
// part.
std::string host_of(const EngineRequest& request) {
  return std::string(client::build_api_request(request.endpoint).host);
}

// Gives the backend table's spelling of a host. It returns nullopt for unknown hosts or rows
// without a host, which turns off the per-host failed-route bookkeeping.
std::optional<std::string> canonical_host(const std::string& host) {
  const auto* row = client::backend_host_lookup(host);
  if (!row || row->host.empty()) return std::nullopt;
  return std::string(row->host);
}

// Upper-cases ASCII letters only, so catalogue market keys match however the country was cased;
// every other byte passes unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::uint8_t reason_byte(Reason r) { return static_cast<std::uint8_t>(r); }

// The catalogue's market for a country (then "default"): which route
// kinds start at once, and whether ECH goes first.
std::pair<std::uint8_t, bool> market_hints(std::string_view document, const std::string& country) {
  // A malformed document or a missing markets object gives {0, false}: no route kind starts at
  // once and ECH does not go first.
  auto json = core::parse_strict(document);
  if (!json || !json->is_object() || !json->contains("markets") || !(*json)["markets"].is_object()) return {0, false};
  const auto& markets = (*json)["markets"];
  const core::Json* market = nullptr;
  // The upper-cased country is tried before "default". For example, "de" looks up "DE", and
  // "default" applies only if "DE" is absent or is not an object.
  for (const std::string& key : {ascii_upper(country), std::string("default")}) {
    if (markets.contains(key) && markets[key].is_object()) {
      market = &markets[key];
      break;
    }
  }
  if (!market) return {0, false};
  // Bit set of the kinds that start at once: front 1, relay 2, cdn 4. Unknown names and
  // non-strings are skipped, so ["front","cdn"] gives 5.
  std::uint8_t t0 = 0;
  if (market->contains("t0") && (*market)["t0"].is_array()) {
    for (const auto& e : (*market)["t0"]) {
      if (!e.is_string()) continue;
      const auto& s = e.get_ref<const std::string&>();
      if (s == "front") t0 |= 1;
      if (s == "relay") t0 |= 2;
      if (s == "cdn") t0 |= 4;
    }
  }
  bool ech_first = false;
  if (market->contains("ech_first")) {
    const auto& v = (*market)["ech_first"];
    // Only true or the integer 1 turn it on; 1.0, "1" or any other value leave it false.
    ech_first = (v.is_boolean() && v.get<bool>()) || (v.is_number_integer() && v.get<std::int64_t>() == 1);
  }
  return {t0, ech_first};
}

// Written the way the edges answer is read: an edge with the default path
// and no relay is its host alone.
std::string write_edges(const std::vector<client::AccessEdge>& edges) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& e : edges) {
    // For example, {host "a", path "/r", no relay} is written as the bare string "a", while the
    // same edge with path "/x" becomes an object.
    if (e.path == "/r" && !e.relay && !e.relay_host) {
      list.push_back(e.host);
      continue;
    }
    core::OrderedJson o = core::OrderedJson::object();
    o["host"] = e.host;
    o["path"] = e.path;
    if (e.relay) o["relay"] = *e.relay;
    if (e.relay_host) o["relay_host"] = *e.relay_host;
    if (e.pin) o["pin"] = *e.pin;
    list.push_back(std::move(o));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["edges"] = std::move(list);
  return core::dump_compact(out);
}

// "address:port" or "[address]:port"; false when it does not read.
// The texts that read as IPv4 or IPv6 addresses, in order.
std::vector<std::string> parsed_ips(const std::vector<std::string>& texts) {
  // Keeps the original text of each entry that parse_ip accepts. Hostnames and bad entries drop
  // out, so the result may be empty.
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (parse_ip(t)) out.push_back(t);
  return out;
}

bool peer_not_public(std::string_view peer) {
  std::string_view host = peer;
  if (peer.starts_with('[')) {
    const auto end = peer.find(']');
    // An opening bracket with no closing one counts as public, so the stream is not closed for it.
    if (end == std::string_view::npos) return false;
    host = peer.substr(1, end - 1);
  } else if (const auto colon = peer.rfind(':'); colon != std::string_view::npos) {
    host = peer.substr(0, colon);
  }
  const auto address = parse_ip(host);
  // Text that does not parse as an address also counts as public.
  return address && is_not_public(*address);
}

// Milliseconds since the Unix epoch on the clock's wall time; this is the base that wall_offset_
// is measured from.
std::int64_t unix_ms(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
}

// One host request in the table. It keeps the route and dial it was last sent on and the failures
// it met, and it is matched to answers by exchange_id while the host knows it by request_id.
struct ApiRequest {
  std::optional<AccessRoute> route;
  std::optional<DialRoute> dial;
  EngineRequest request;
  // Race generation at the time of sending. Failures from an older generation neither hold routes
  // back nor record dial failures.
  std::uint64_t generation = 0;
  // Set only in send mode 0: a failure of kind 5 or less then re-queues the request.
  bool retry_on_failure = false;
  // Set only in mode 2: a failure then checks whether the winner must go.
  bool winner_check = false;
  std::vector<std::pair<DialRoute, std::int64_t>> failures;
  std::vector<AccessRoute> tried_routes;
  RaceTally tally;
  // queued means waiting for dispatch; sent means an exchange is out; timed_out means the exchange
  // was cancelled and its closing answer is still awaited.
  enum class State : std::uint8_t { queued, sent, timed_out } state = State::queued;
  // What a timed_out entry does when its exchange ends without an HTTP answer: 0 counts a kind 5
  // failure, 1 goes back to queued in place.
  std::uint8_t late_rule = 0;
  std::uint64_t exchange_id = 0;
  std::uint64_t request_id = 0;
  // Core time by which the host must be answered; expire() fails the entry once now reaches it.
  std::int64_t answer_deadline = 0;
  // Core time after which send_timeouts() cancels the exchange. It is the chosen timeout plus 1000
  // ms, or kNever in mode 2.
  std::int64_t send_deadline = kNever;
  std::int64_t sent_at = 0;
  client::ApiEndpoint endpoint = client::not_backend;
  std::string host;
};

// What the core knows of one open stream. close_reason is set when the core closed the stream
// itself, and it overrides the reason the host reports.
struct StreamMark {
  bool sent = false;
  bool check_peer = false;
  std::optional<CloseReason> close_reason;
  client::ApiEndpoint endpoint = client::not_backend;
  bool probe = false;
};

// An idle connection kept after a backend answer, with the race generation and the core time at
// which it was parked.
struct Parked {
  std::string host;
  DialRoute dial;
  std::uint64_t stream = 0;
  std::uint64_t generation = 0;
  std::int64_t at = 0;
};

// A probe stream sent for the race, remembered so that its answer may park the connection.
struct SentProbe {
  std::uint64_t id = 0;
  DialRoute dial;
  std::string host;
  std::uint64_t generation = 0;
};

// A country question waiting for a verify probe; fallback is the country answered when the engine
// knows none.
struct CountryQuestion {
  std::string fallback;
  std::uint64_t id = 0;
  std::int64_t due = 0;
};

// A network change waiting until due. applied means the race already switched on arrival;
// first_key means no network key had been applied before it.
struct PendingNetwork {
  std::optional<std::string> name;
  std::int64_t due = 0;
  bool conserve = false;
  bool applied = false;
  bool first_key = false;
};

// Implements EngineCore for the host and passes itself to the outboxes and to AnswerFilter, which
// call back through the private overrides near the end.
class AccessCore final : public EngineCore, private OutboxHost, private OwnAnswers {
 public:
  // The race is told the first backend host, and random_ and caps_ take the seed. clock_last_
  // starts at built_at, so core time begins equal to host time with a zero offset.
  explicit AccessCore(AccessCoreSettings settings)
      : settings_(std::move(settings)),
        race_(Race::Settings{settings_.memory_on, settings_.own_network,
                             std::string(client::backend_hosts()[0].host)}),
        random_(settings_.seed),
        backoff_(settings_.own_network),
        caps_(settings_.own_network ? std::optional<std::uint64_t>(settings_.seed) : std::nullopt),
        route_outbox_(settings_.seed != 0),
        clock_last_(settings_.built_at) {
    // The saved memory holds Unix times; the core keeps the host's boot time.
    const std::int64_t unix_at_build = settings_.clock ? unix_ms(*settings_.clock) : settings_.built_at;
    // Unix ms minus host ms; it stays 0 when no clock is given.
    wall_offset_ = saturating_sub(unix_at_build, settings_.built_at);
    // Saved memory and the hint are read in Unix time and then shifted by -wall_offset_ into core
    // time; poll() shifts by +wall_offset_ before saving.
    if (settings_.reach_memory || settings_.hint) {
      if (settings_.reach_memory) race_.memory() = load_reach_memory(*settings_.reach_memory, unix_at_build);
      if (settings_.hint) apply_hint(*settings_.hint, race_.memory(), unix_at_build);
      shift_reach_memory(race_.memory(), -wall_offset_);
    }
    // The race's backoff generator is seeded with the settings seed XORed with a constant, so it
    // does not start from random_'s seed.
    if (settings_.own_network) race_.set_backoff_rng(CoreRandom(settings_.seed ^ 0x9e3779b97f4a7c15ULL));
    race_.set_modes(settings_.memory_on, settings_.front_fallback);
    // A view that does not parse loads as empty JSON. take_dirty() clears the flag so that views
    // just loaded are not written back at once.
    if (settings_.ech_gate || settings_.net_cc) {
      const auto gate = core::parse_strict(settings_.ech_gate.value_or(""));
      const auto countries = core::parse_strict(settings_.net_cc.value_or(""));
      caps_.load_views(gate ? *gate : core::Json(), countries ? *countries : core::Json());
      caps_.take_dirty();
    }
    if (settings_.report_outbox && !support_outbox_.restore(*settings_.report_outbox, settings_.built_at, wall_offset_))
      QORV_INFO(kLog, "the saved support report is not usable; dropped");
    if (settings_.route_outbox && !route_outbox_.restore(*settings_.route_outbox, unix_at_build))
      QORV_INFO(kLog, "the saved report state is not usable; starting afresh");
    // An unreadable or empty saved edge list leaves edges_ empty and the race without edges.
    if (settings_.edges)
      if (auto edges = client::parse_access_edges(*settings_.edges); edges && !edges->empty()) {
        edges_ = std::move(*edges);
        race_.set_edges(edges_);
      }
    // The first edges request is asked for 60 to 75 s after build: 60000 plus a draw below 15000.
    if (settings_.own_network) next_edges_fetch_ = saturating_add(settings_.built_at, 60000 + draw_below(15000));
  }

  // Order matters here. The clock moves first so that every step sees one now, and wall_offset_ is
  // refreshed because the host wall clock may jump. The filter sees only the effects this call
  // added, and the refused notice comes after it, so that notice is never filtered.
  void handle(EngineCommand command, std::int64_t t) override {
    const std::int64_t now = advance_clock(t);
    wall_offset_ = saturating_sub(settings_.clock ? unix_ms(*settings_.clock) : now, now);
    const std::size_t start = effects_.size();
    std::optional<std::pair<std::uint64_t, std::string>> refused;
    std::visit([&](auto& c) { arm(c, now, refused); }, command);
    poll(now);
    // Runs from start onward, so effects left over from earlier calls are not filtered twice.
    AnswerFilter{backoff_, watch_, own_ids_, random_, *this}.run(effects_, start, now);
    persist_outboxes();
    // A host id carrying the own bit is answered at once with CpInternal on a direct route to its
    // host and never enters the table.
    if (refused) {
      AnswerNotice n;
      n.id = refused->first;
      n.route = DirectRoute{refused->second, false};
      n.result = AnswerError{0, reason_byte(Reason::CpInternal)};
      effects_.push_back(std::move(n));
    }
  }

  // Effects leave in the order they were queued.
  std::optional<EngineEffect> next_effect() override {
    if (effects_.empty()) return std::nullopt;
    auto e = std::move(effects_.front());
    effects_.pop_front();
    return e;
  }

  // Gathers the earliest core time after clock_last_ over every timer. Times at or before now are
  // left out because poll() already handled them.
  std::optional<std::int64_t> next_deadline() const override {
    const std::int64_t now = clock_last_;
    std::optional<std::int64_t> best;
    auto take = [&](std::int64_t at) {
      if (at > now && (!best || at < *best)) best = at;
    };
    if (pending_network_) take(pending_network_->due);
    for (const auto& q : route_list_requests_) take(q.second);
    for (const auto& q : country_questions_) take(q.due);
    for (const auto& p : parked_) take(saturating_add(p.at, kParkedMs));
    // Counted only under the same conditions that let edges_timer() fire.
    if (next_edges_fetch_ != kNever && race_.memory_on() && (race_.network() || !network_applied_))
      take(next_edges_fetch_);
    // The race's deadline depends on whether queued API work or own-deadline exchanges are
    // waiting.
    if (auto r = race_.next_deadline(now, api_work_waiting() || !answer_deadlines_.empty())) take(*r);
    for (const auto& e : requests_) {
      take(e.answer_deadline);
      if (e.state == ApiRequest::State::queued)
        for (const auto& f : e.failures) take(saturating_add(f.second, kDialFailureMemoryMs));
      if (e.state == ApiRequest::State::sent) take(e.send_deadline);
    }
    for (const auto& [id, at] : answer_deadlines_) take(at);
    for (auto at : failed_deadlines_) take(at);
    // The route outbox works in wall time, so its due time is turned back into core time.
    if (auto due = route_outbox_.next_due(wall(now), *this)) take(saturating_sub(*due, wall_offset_));
    if (auto due = support_outbox_.next_due(backoff_.report_due_at())) take(*due);
    if (!best) return std::nullopt;
    // Converts back to host time. For example, with clock_offset_ 100 a core deadline of 2000
    // becomes host time 1900.
    return saturating_sub(*best, clock_offset_);
  }

  std::uint64_t hint_generation() const override { return hint_generation_; }

  // The ECH failure count and hold time stored for the current network; {0, 0} with no network or
  // no stored entry.
  std::pair<std::uint32_t, std::int64_t> ech_gate() const override {
    if (!race_.network()) return {0, 0};
    const auto* e = caps_.lookup(network_key_text(*race_.network()));
    if (!e) return {0, 0};
    return {e->ech_failures, e->ech_hold_until};
  }

  // Only the host engine stores the gate; every other setting ignores it.
  void set_ech_gate(std::uint32_t failures, std::int64_t hold_until) override {
    if (settings_.own_network && race_.network())
      caps_.set_ech_gate(network_key_text(*race_.network()), failures, hold_until);
  }

  ResolverHints hints() const override {
    ResolverHints h;
    // The catalogue's bootstrap records: its known addresses (its own, then
    // each front's) and its DNS-over-HTTPS rows, the fallback of name
    // resolution when the local DNS cannot be trusted.
    auto add_pairs = [&h](const client::AddressMap& map) {
      for (const auto& [name, texts] : map) {
        auto ips = parsed_ips(texts);
        if (!ips.empty()) h.addresses.emplace_back(dns::normalize_host(name), std::move(ips));
      }
    };
    add_pairs(dns_keys_.addrs);
    for (const auto& front : dns_keys_.fronts) add_pairs(front.addrs);
    for (const auto& row : dns_keys_.resolvers) {
      // A row needs a host, a path starting with "/" and at least one address that parses.
      if (row.host.empty() || !row.path.starts_with('/')) continue;
      auto ips = parsed_ips(row.ips);
      if (ips.empty()) continue;
      h.rows.push_back(ResolverHints::Row{dns::normalize_host(row.host), std::move(ips), row.path, row.markets, row.ip_san});
    }
    h.country = ascii_upper(catalogue_country_);
    for (const auto& e : edges_) h.edge_hosts.push_back(e.host);
    return h;
  }

 private:
  // Host time into core time, which never goes back.
  std::int64_t advance_clock(std::int64_t t) {
    // Example: with clock_last_ 1000 and offset 0, host time 900 gives c = 900. The offset becomes
    // 100 and 1000 is returned, so a later host time of 950 reads as 1050.
    const std::int64_t c = saturating_add(t, clock_offset_);
    if (c < clock_last_) {
      clock_offset_ = saturating_sub(clock_last_, t);
      return clock_last_;
    }
    clock_last_ = c;
    return c;
  }

  using Refused = std::optional<std::pair<std::uint64_t, std::string>>;

  // Host ids must not carry the own bit, which marks the ids the core mints for its own requests.
  void arm(RequestCommand& c, std::int64_t now, Refused& refused) {
    if (c.id & OwnRequestIds::kOwnBit) {
      refused = std::pair{c.id, host_of(c.request)};
      return;
    }
    // A known backend host clears that role's backoff, except for session streams, and its id is
    // watched by role for the answer filter.
    if (const auto* row = client::backend_host_lookup(host_of(c.request))) {
      if (c.request.endpoint != client::endpoint::session_ws) backoff_.clear(row->role);
      watch_.add(c.id, row->role);
    }
    if (c.request.endpoint == client::endpoint::tokens_issue) route_outbox_.issue_seen(wall(now));
    // The host's deadline is in host time; clock_offset_ turns it into core time.
    admit(c.id, std::move(c.request), saturating_add(c.deadline_ms, clock_offset_), now);
  }

  void arm(CatalogCommand& c, std::int64_t now, Refused&) {
    // A signature that is not valid UTF-8 is dropped without a log line.
    if (!core::is_valid_utf8(c.signature)) return;
    std::vector<std::string_view> keys(settings_.catalog_keys.begin(), settings_.catalog_keys.end());
    // With no configured keys the build's keys verify; otherwise only the given keys do.
    auto decoded = keys.empty() ? client::verify_and_decode_catalog(c.document, c.signature)
                                : client::verify_and_decode_catalog(c.document, c.signature, keys);
    if (!decoded) {
      QORV_WARN(kLog, "catalogue refused", {"reason", client::client_reason_name(decoded.error())});
      return;
    }
    const std::string country = c.country;
    // Market hints are read from the raw document, apart from the decoded catalogue.
    std::tie(market_t0_, market_ech_first_) = market_hints(c.document, country);
    catalogue_country_ = country;
    catalog_ = std::make_unique<client::Catalog>(std::move(*decoded));
    auto dns_keys = client::read_dns_keys(c.document);
    dns_keys_ = dns_keys ? std::move(*dns_keys) : client::DnsKeys{};
    const auto* market = client::market_for_country(catalog_->markets, country);
    use_relay_ = market && market->use_relay;
    // Hints, outbox keys and the race catalogue are all set before inputs_changed(), so the race
    // restarts with all of them. hint_generation_ tells the host that the resolver hints changed.
    apply_hints();
    route_outbox_.set_catalogue(catalog_->report_keys, catalog_->report_policy, *this);
    race_.set_catalog(catalog_.get());
    race_.inputs_changed(now);
    ++hint_generation_;
  }

  void arm(SwitchCommand& c, std::int64_t, Refused&) {
    // Switching hints off makes apply_hints() send no start-at-once kinds and no ECH-first, but
    // use_relay_ is kept.
    if (c.number == CommandNumber::route_hints) {
      route_hints_on_ = c.on;
      if (catalog_) apply_hints();
    } else if (c.number == CommandNumber::reports) {
      route_outbox_.set_enabled(c.on, *this);
    }
  }

  void arm(ExchangeAnswerCommand& c, std::int64_t now, Refused&) { on_answer(c.id, c.result, now); }

  void arm(NetworkCommand& c, std::int64_t now, Refused&) {
    const auto& ev = c.event;
    switch (ev.kind) {
      case NetworkEventKind::memory_flags: {
        // Bit 0 turns the memory on and bit 1 turns on front fallback. A change in either aborts
        // the running race and clears its end.
        const bool memory_on = (ev.flag & 1) != 0;
        const bool front_fallback = (ev.flag & 2) != 0;
        // Remembered so that a first network change arriving within about 2 s after these flags
        // does not switch the race; see pending_network_step().
        memory_flags_at_ = saturating_add(now, 1000);
        if (memory_on != race_.memory_on() || front_fallback != race_.front_fallback()) {
          race_.abort();
          race_.clear_race_ended();
        }
        race_.set_modes(memory_on, front_fallback);
        break;
      }
      case NetworkEventKind::changed: {
        std::optional<std::string> name;
        if (ev.name) name = checked_network_name(*ev.name);
        const auto key = network_key_of_name(name);
        // Before the first change is stepped, the change is due at once and is not applied here.
        // Afterwards it applies now if the key differs, and its follow-up runs 1 s later.
        PendingNetwork p{name, now, ev.flag != 0, false, key.has_value() && !key_applied_};
        if (network_applied_) {
          p.due = saturating_add(now, 1000);
          if (key != race_.network()) {
            apply_network_change(key, p.conserve, now);
            p.applied = true;
          }
        }
        pending_network_ = p;
        break;
      }
      case NetworkEventKind::allowed:
        // Allowing the network hurries the support upload. Disallowing it forgets sent probes and
        // closes every parked connection.
        if (ev.flag != 0) support_outbox_.hurry(now);
        if (ev.flag == 0) {
          sent_probes_.clear();
          drop_parked(true, now);
        }
        race_.set_net_allowed(ev.flag != 0);
        break;
      case NetworkEventKind::label:
        if (ev.name) route_outbox_.set_label(*ev.name, ev.asn, *this);
        break;
    }
  }

  void arm(TickCommand&, std::int64_t, Refused&) {}

  void arm(StreamCommand& c, std::int64_t now, Refused&) {
    // Upgraded session streams take their own events and are never in streams_.
    if (session_event(c.stream, c.event)) return;
    auto it = streams_.find(c.stream);
    // Events of streams not in streams_ are ignored; this includes streams already answered or
    // closed.
    if (it == streams_.end()) return;
    auto& mark = it->second;
    switch (c.event.kind) {
      case StreamEvent::Kind::connected:
        // A backend reached at an address that is not public is not the
        // backend: the exchange ends before its request goes out.
        if (mark.check_peer && !settings_.allow_private_peers && !mark.close_reason &&
            peer_not_public(c.event.peer)) {
          mark.close_reason = CloseReason{};  // as a connection that found nothing to dial
          effects_.push_back(StreamCloseAction{c.stream});
        }
        break;
      case StreamEvent::Kind::sent: mark.sent = true; break;
      case StreamEvent::Kind::data: break;
      case StreamEvent::Kind::answer: {
        const auto endpoint = mark.endpoint;
        const bool probe = mark.probe;
        streams_.erase(it);
        const auto& a = c.event.answer;
        // When no sent table entry owns the stream, the stream is closed, yet on_answer() still
        // runs for its id.
        if (endpoint == client::endpoint::session_ws && a.status == 101) {
          // The session channel stays open as a stream of the host request.
          auto entry = std::find_if(requests_.begin(), requests_.end(), [&](const ApiRequest& e) {
            return e.exchange_id == c.stream && e.state == ApiRequest::State::sent;
          });
          if (entry != requests_.end())
            session_streams_[c.stream] = entry->request_id;
          else
            effects_.push_back(StreamCloseAction{c.stream});
          on_answer(c.stream, a, now);
          break;
        }
        // An answer counts as from the backend when its status is below 400 or its body reads as
        // an API error.
        const bool backend = a.status < 400 || client::is_api_error_body(a.status, a.body);
        // A connection the backend answered on may wait for the next request.
        const auto sent_probe = take_sent_probe(c.stream);
        // Parking keeps the stream open; every other answered stream is closed here.
        if (!(backend && park(c.stream, a, sent_probe, now))) effects_.push_back(StreamCloseAction{c.stream});
        // Uploads, route batches and probes take even a non-backend answer. Other requests see
        // kind 5 with elsewhere set, so a sent-once request may still go out again.
        if (backend || endpoint == client::endpoint::support_report || endpoint == client::endpoint::route_batch ||
            probe)
          on_answer(c.stream, a, now);
        else
          on_answer(c.stream, ExchangeError{5}, now, true);
        break;
      }
      case StreamEvent::Kind::closed: {
        const auto m = mark;
        streams_.erase(it);
        take_sent_probe(c.stream);
        // A resend close puts the sent entry back in the queue with no failure and no tally.
        if (c.event.reason == CloseReason::resend) {
          for (auto& e : requests_)
            if (e.exchange_id == c.stream && e.state == ApiRequest::State::sent) e.state = ApiRequest::State::queued;
          return;
        }
        // A reason the core set when it closed the stream wins over the host's reason.
        const CloseReason reason = m.close_reason.value_or(c.event.reason);
        if (reason == CloseReason::cancelled) {
          on_answer(c.stream, Cancelled{}, now);
          return;
        }
        static constexpr std::uint32_t kBeforeSent[] = {0, 1, 2, 3, 4, 1, 2, 3};
        std::uint32_t kind = 8;
        // Reasons 0 to 7 map through the table while nothing was sent, and each becomes kind 5
        // once the request left; any other reason is kind 8.
        if (const auto number = static_cast<std::uint8_t>(reason); number < 8) kind = m.sent ? 5 : kBeforeSent[number];
        on_answer(c.stream, ExchangeError{kind}, now);
        break;
      }
    }
  }

  void arm(OpaqueCommand& c, std::int64_t now, Refused&) {
    switch (c.number) {
      case CommandNumber::support_report:
        if (auto report = read_support_report_command(c)) {
          support_outbox_.accept(std::move(*report), now, backoff_, *this);
        } else if (!c.fields.empty()) {
          QORV_WARN(kLog, "a support report command that cannot be read; dropped");
        }
        return;
      case CommandNumber::token_hand_in: {
        // The token text (after a "1", or "0" for none), then the minted time.
        std::optional<std::string> text;
        std::optional<std::uint64_t> minted;
        // A field 0 starting with "1" carries the token after that digit; anything else means no
        // token. A minted time is taken only if it parses and is not negative.
        if (!c.fields.empty() && c.fields[0].starts_with("1")) text = c.fields[0].substr(1);
        if (c.fields.size() > 1)
          if (auto m = core::parse_decimal_i64(c.fields[1]); m && *m >= 0) minted = static_cast<std::uint64_t>(*m);
        route_outbox_.hand_in(std::move(text), minted, wall(now), *this);
        return;
      }
      case CommandNumber::token_signatures:
        if (c.fields.empty()) return;
        route_outbox_.fill_tokens(c.fields[0], {c.fields.begin() + 1, c.fields.end()}, wall(now));
        return;
      case CommandNumber::route_list:
        if (auto key = field_u64(c, 0)) route_list_question(*key, now);
        return;
      case CommandNumber::route_outcome: {
        const auto key = field_u64(c, 0);
        const auto outcome = field_u64(c, 1);
        const auto index = field_u64(c, 2);
        if (key && outcome && index) route_outcome(*key, *outcome, *index, now);
        return;
      }
      case CommandNumber::country_question:
        // field_u64(c, 1) succeeds only with at least two fields, so fields[0] exists here.
        if (auto id = field_u64(c, 1)) country_question(c.fields[0], *id, now);
        return;
      case CommandNumber::session_write:
        if (auto id = field_u64(c, 1)) session_write(c.fields[0], *id);
        return;
      default: break;
    }
    if (c.number == CommandNumber::cancel_request) {
      // The request id as a signed number: a negative one names nothing.
      if (c.fields.empty()) return;
      const auto id = core::parse_decimal_i64(c.fields[0]);
      if (!id || *id < 0) return;
      cancel_request(static_cast<std::uint64_t>(*id));
      return;
    }
    QORV_INFO(kLog, "engine command not carried yet; dropped", {"command", static_cast<int>(c.number)});
  }

  // The whole field must be decimal digits. "12" gives 12, while "", "12a", "-1" or a value above
  // 2^64−1 give nullopt.
  static std::optional<std::uint64_t> field_u64(const OpaqueCommand& c, std::size_t i) {
    if (c.fields.size() <= i) return std::nullopt;
    std::uint64_t v = 0;
    const auto& f = c.fields[i];
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc{} || end != f.data() + f.size() || f.empty()) return std::nullopt;
    return v;
  }

  // ---- route lists and country questions ----

  void route_list_question(std::uint64_t key, std::int64_t now) {
    // A key that is already waiting is not queued twice.
    if (std::any_of(route_list_requests_.begin(), route_list_requests_.end(),
                    [&](const auto& q) { return q.first == key; }))
      return;
    // With the memory on and no winner yet, a question waits up to 20 s for one. Otherwise, or
    // when 16 are already waiting, it is answered now.
    if (!race_.current_winner() && race_.memory_on() && route_list_requests_.size() < kMaxQuestions) {
      route_list_requests_.emplace_back(key, saturating_add(now, 20000));
      return;
    }
    route_list_answer(key);
  }

  // At most two routes for the session host, the winner's first; no edges.
  void route_list_answer(std::uint64_t key) {
    // Routes are kept only if they can dial backend_hosts()[1].
    const std::string session(client::backend_hosts()[1].host);
    std::vector<AccessRoute> routes;
    std::vector<DialRoute> dials;
    auto consider = [&](const AccessRoute& r) {
      // Edge routes, duplicates, routes without a dial for the host and any third route are
      // skipped.
      if (routes.size() >= 2 || r.kind == Kind::edge || std::find(routes.begin(), routes.end(), r) != routes.end())
        return;
      if (auto d = race_.dial_for(r, session)) {
        routes.push_back(r);
        dials.push_back(std::move(*d));
      }
    };
    if (const auto w = race_.current_winner()) consider(w->route);
    for (const auto& r : race_.candidates(0)) consider(r);
    // The list is stored with the race generation, so a later outcome applies only within the same
    // generation. Above 16 lists, the smallest keys go first.
    route_lists_[key] = {routes, race_.generation()};
    while (route_lists_.size() > kMaxQuestions) route_lists_.erase(route_lists_.begin());
    effects_.push_back(RouteListNotice{key, std::move(dials)});
  }

  // The service's outcome of a route it took from a list: none (all ones)
  // makes it the network's winner, an error kind holds it back.
  void route_outcome(std::uint64_t key, std::uint64_t outcome, std::uint64_t index, std::int64_t now) {
    auto it = route_lists_.find(key);
    if (it == route_lists_.end() || it->second.second != race_.generation() || index >= it->second.first.size() ||
        !race_.network())
      return;
    const auto& route = it->second.first[index];
    // Exactly the all-ones 32-bit value marks the route won, and 0 to 5 hold it back with that
    // kind; any other value is ignored.
    if (outcome == std::numeric_limits<std::uint32_t>::max())
      race_.mark_won(route, now);
    else if (outcome < 6)
      race_.mark_held_back(route, static_cast<std::uint32_t>(outcome), now);
  }

  bool verify_probe_running() const {
    return std::any_of(race_.probes().begin(), race_.probes().end(), [](const RaceProbe& p) { return p.verify; });
  }

  void country_question(const std::string& fallback, std::uint64_t id, std::int64_t now) {
    // While a verify probe runs, up to 16 questions wait up to 2 s for the country it finds.
    if (verify_probe_running() && country_questions_.size() < kMaxQuestions) {
      country_questions_.push_back({fallback, id, saturating_add(now, 2000)});
      return;
    }
    country_answer(fallback, id);
  }

  void country_answer(const std::string& fallback, std::uint64_t id) {
    const auto w = race_.current_winner();
    const auto [country, from_engine] = engine_country_code(w ? w->country : std::nullopt, fallback);
    // The second field is "1" when the country came from the engine and "0" when it is the
    // fallback.
    effects_.push_back(CoreNotice{kCountryNotice, {country, from_engine ? "1" : "0"}, id});
  }

  // Questions whose wait ran out are taken out first and then answered with what is known now.
  void questions_due(std::int64_t now) {
    std::vector<std::uint64_t> lists;
    std::erase_if(route_list_requests_, [&](const auto& q) {
      if (q.second > now) return false;
      lists.push_back(q.first);
      return true;
    });
    for (auto key : lists) route_list_answer(key);
    std::vector<CountryQuestion> countries;
    std::erase_if(country_questions_, [&](const CountryQuestion& q) {
      if (q.due > now) return false;
      countries.push_back(q);
      return true;
    });
    for (const auto& q : countries) country_answer(q.fallback, q.id);
  }

  // Waiting questions are answered early once what they wait for is there: a winner or the memory
  // off for lists, no verify probe for countries.
  void questions_settled() {
    if (race_.current_winner() || !race_.memory_on()) {
      auto pending = std::move(route_list_requests_);
      route_list_requests_.clear();
      for (const auto& q : pending) route_list_answer(q.first);
    }
    if (!verify_probe_running()) {
      auto pending = std::move(country_questions_);
      country_questions_.clear();
      for (const auto& q : pending) country_answer(q.fallback, q.id);
    }
  }

  // ---- session streams ----

  void session_write(const std::string& bytes, std::uint64_t request_id) {
    auto it = std::find_if(session_streams_.begin(), session_streams_.end(),
                           [&](const auto& s) { return s.second == request_id; });
    if (it == session_streams_.end()) return;
    // A write larger than the session answer cap ends the session: the stream is closed and the
    // end notice "10" goes to the request.
    if (bytes.size() <= client::build_api_request(client::endpoint::session_ws).answer_cap) {
      effects_.push_back(StreamWriteAction{it->first, bytes});
      return;
    }
    const auto stream = it->first;
    session_streams_.erase(it);
    effects_.push_back(StreamCloseAction{stream});
    effects_.push_back(CoreNotice{kSessionEndNotice, {"10"}, request_id});
  }

  // Events of an upgraded session stream; true when the stream is one.
  bool session_event(std::uint64_t stream, const StreamEvent& event) {
    auto it = session_streams_.find(stream);
    if (it == session_streams_.end()) return false;
    if (event.kind == StreamEvent::Kind::data) {
      effects_.push_back(CoreNotice{kSessionDataNotice, {event.data}, it->second});
    } else if (event.kind == StreamEvent::Kind::closed) {
      const auto id = it->second;
      session_streams_.erase(it);
      effects_.push_back(CoreNotice{kSessionEndNotice, {"10"}, id});
    }
    return true;
  }

  void apply_hints() {
    // With hints off there are no start-at-once kinds and no ECH first; relay use follows the
    // market either way.
    race_.set_hints(route_hints_on_ ? market_t0_ : 0, market_ech_first_ && route_hints_on_, use_relay_);
  }

  // ---- request table ----

  void fail(const ApiRequest& e, Reason code) {
    // Answers a host request with an error of the given reason, on its last dial or on a direct
    // route to its host if it was never sent. The entry must already be out of the table, or never
    // have entered it.
    AnswerNotice n;
    n.id = e.request_id;
    n.route = e.dial ? *e.dial : DialRoute{DirectRoute{e.host, false}};
    n.result = AnswerError{0, reason_byte(code)};
    effects_.push_back(std::move(n));
  }

  // Fails at once with CpInternal for a path not starting with "/", a non-backend endpoint, an
  // unknown host, role 6, or an id already in the table; a full table gives CpUnreachable. Only
  // then does the entry join the table as queued.
  void admit(std::uint64_t id, EngineRequest request, std::int64_t deadline, std::int64_t) {
    ApiRequest e;
    e.request_id = id;
    e.endpoint = request.endpoint;
    e.host = host_of(request);
    e.answer_deadline = deadline;
    const auto* row = client::backend_host_lookup(e.host);
    const bool known = request.endpoint != client::not_backend && row && row->role != 6;
    const bool duplicate = std::any_of(requests_.begin(), requests_.end(),
                                       [&](const ApiRequest& r) { return r.request_id == id; });
    e.request = std::move(request);
    if (!e.request.path.starts_with("/") || !known || duplicate) return fail(e, Reason::CpInternal);
    if (requests_.size() >= kMaxRequests) return fail(e, Reason::CpUnreachable);
    requests_.push_back(std::move(e));
  }

  // Swap and pop: the last entry takes slot i, so table order is not kept.
  void remove_at(std::size_t i) {
    if (i + 1 != requests_.size()) requests_[i] = std::move(requests_.back());
    requests_.pop_back();
  }

  void exchange_cancel(std::uint64_t id) {
    // Exchanges with their own answer deadline are not cancelled; they run until that deadline.
    if (answer_deadlines_.contains(id)) return;
    // Streams the core opened are closed; any other exchange gets a cancel action.
    if (streams_.contains(id))
      effects_.push_back(StreamCloseAction{id});
    else
      effects_.push_back(CancelAction{id});
  }

  void cancel_request(std::uint64_t request_id) {
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      if (requests_[i].request_id != request_id) continue;
      // timed_out also counts as sent, because its exchange may still be open.
      const bool sent = requests_[i].state != ApiRequest::State::queued;
      const auto exchange = requests_[i].exchange_id;
      remove_at(i);
      if (sent) exchange_cancel(exchange);
      return;
    }
  }

  // Entries at or past their answer deadline fail with their tally's verdict, and any exchange
  // still out is cancelled first. Survivors keep their order.
  void expire(std::int64_t now) {
    std::vector<ApiRequest> kept;
    for (auto& e : requests_) {
      if (e.answer_deadline > now) {
        kept.push_back(std::move(e));
        continue;
      }
      if (e.state != ApiRequest::State::queued) exchange_cancel(e.exchange_id);
      fail(e, e.tally.verdict());
    }
    requests_ = std::move(kept);
  }

  // A sent entry past its send deadline becomes timed_out with late_rule 0, so its closing answer
  // counts as a kind 5 failure. It stays in the table until that answer arrives.
  void send_timeouts(std::int64_t now) {
    for (auto& e : requests_) {
      if (e.state != ApiRequest::State::sent || now < e.send_deadline) continue;
      e.state = ApiRequest::State::timed_out;
      e.late_rule = 0;
      exchange_cancel(e.exchange_id);
    }
  }

  // The request's route unless it failed for the host on this network.
  std::pair<AccessRoute, std::optional<DialRoute>> route_for_request(const std::string& host, AccessRoute route,
                                                                     std::optional<DialRoute> dial) const {
    // Only the host engine keeps failed routes, and only for hosts with a canonical spelling.
    const auto canon = canonical_host(host);
    if (!settings_.own_network || !canon) return {route, dial};
    auto failed = [&](const AccessRoute& r) {
      return std::any_of(failed_routes_.begin(), failed_routes_.end(),
                         [&](const auto& p) { return p.first == r && p.second == *canon; });
    };
    if (!failed(route)) return {route, dial};
    // A failed route is swapped for the first race candidate that has not failed for this host and
    // has a dial. If there is none, the failed route is kept.
    for (const auto& c : race_.candidates(0)) {
      if (failed(c)) continue;
      if (auto d = race_.dial_for(c, host)) return {c, d};
    }
    return {route, dial};
  }

  // 0 with the memory on; without it 1, or 2 in front-fallback mode, where
  // requests go one at a time with answer deadlines of their own.
  int send_mode() const { return race_.memory_on() ? 0 : race_.front_fallback() ? 2 : 1; }
  // True while a mode-2 exchange awaits its answer or a failed one's deadline has not passed; mode
  // 2 sends nothing else meanwhile.
  bool registered_busy() const { return !answer_deadlines_.empty() || !failed_deadlines_.empty(); }

  void dispatch(std::int64_t now) {
    // Once a network change has been applied and there is no network, nothing is sent.
    if (!race_.network() && network_applied_) return;
    const auto winner = race_.current_winner();
    const int mode = send_mode();
    // Mode 2 first fails, with their tally verdict, the queued requests whose host is not allowed
    // to fall back.
    if (mode == 2) {
      // Only the hosts that may go without the memory are served.
      std::vector<ApiRequest> kept;
      for (auto& e : requests_) {
        const auto* row = client::backend_host_lookup(e.host);
        if (e.state == ApiRequest::State::queued && !(row && row->fallback_allowed))
          fail(e, e.tally.verdict());
        else
          kept.push_back(std::move(e));
      }
      requests_ = std::move(kept);
    }
    for (auto& e : requests_) {
      if (e.state != ApiRequest::State::queued) continue;
      if (mode == 2 && registered_busy()) break;
      const auto shape = client::build_api_request(e.endpoint);
      std::pair<AccessRoute, std::optional<DialRoute>> chosen;
      bool from_winner = false;
      // Only endpoints ordered before catalog use the winner, and only when it serves the host and
      // can dial it.
      if (e.endpoint < client::endpoint::catalog && winner && race_.winner_serves(e.host)) {
        if (auto d = race_.dial_for(winner->route, e.host)) {
          chosen = {winner->route, d};
          from_winner = true;
        }
      }
      if (!from_winner) chosen = race_.default_route(e.host);
      chosen = route_for_request(e.host, chosen.first, chosen.second);
      // With no dial the request stays queued for a later poll.
      if (!chosen.second) continue;
      // A winner won at least 60 s ago is not used for retry class 3, and the request waits rather
      // than taking the default route.
      if (from_winner && shape.retry_class == 3 && now - winner->won_at >= 60000) continue;
      const auto& dial = *chosen.second;
      // A dial that failed for this request less than 3 s ago is skipped.
      if (std::any_of(e.failures.begin(), e.failures.end(), [&](const auto& f) {
            return f.first == dial && now < saturating_add(f.second, kDialFailureMemoryMs);
          }))
        continue;
      // Retry class 2 never returns to a route on which it timed out after sending.
      if (shape.retry_class == 2 &&
          std::find(e.tried_routes.begin(), e.tried_routes.end(), chosen.first) != e.tried_routes.end())
        continue;
      const std::int64_t remaining = saturating_sub(e.answer_deadline, now);
      // A request the backend acts on once is not sent again after a time-out,
      // so its one exchange may wait for the answer as long as its caller does.
      const bool once = client::sent_once(e.endpoint);
      // Example with 8000 ms left and a shape timeout of 5000: a first send gets 5000, a resend
      // (route already set) gets 7000, and a sent-once or timeout-less endpoint gets 8000.
      // send_deadline adds 1000 to the chosen value.
      std::int64_t timeout = e.route ? remaining - 1000
                             : once || !shape.timeout_ms ? remaining
                                                         : std::min<std::int64_t>(remaining, *shape.timeout_ms);
      if (timeout <= 0) continue;
      // Capped so the timeout fits the 32-bit field it is sent in.
      timeout = std::min<std::int64_t>(timeout, std::numeric_limits<std::uint32_t>::max());
      e.exchange_id = race_.next_request_id();
      e.send_deadline = saturating_add(now, timeout + 1000);
      // Mode 2 uses a fixed 30 s exchange with a 31 s answer deadline of its own, and
      // send_timeouts() then never fires (kNever).
      if (mode == 2) {
        answer_deadlines_[e.exchange_id] = saturating_add(now, 31000);
        timeout = 30000;
        e.send_deadline = kNever;
      }
      EngineRequest sent = e.request;
      // Retry class 0 sends a bare /healthz in place of the caller's path and headers.
      if (shape.retry_class == 0) {
        sent.headers.clear();
        sent.path = "/healthz";
      }
      if (once)
        QORV_DEBUG(kLog, "request sent", {"path", e.request.path}, {"route", route_name(chosen.first.kind)},
                   {"again", e.route.has_value()}, {"timeout_ms", timeout});
      e.route = chosen.first;
      e.dial = dial;
      e.state = ApiRequest::State::sent;
      e.generation = race_.generation();
      e.retry_on_failure = mode == 0;
      e.winner_check = mode == 2;
      e.sent_at = now;
      send(dial, std::move(sent), e.exchange_id, static_cast<std::uint32_t>(timeout), mode == 2, e.endpoint, false,
           e.host, now);
    }
  }

  void send(const DialRoute& dial, EngineRequest request, std::uint64_t id, std::uint32_t timeout,
            bool own_deadline, client::ApiEndpoint endpoint, bool probe, const std::string& host, std::int64_t now) {
    // Own-deadline exchanges, and every exchange outside the host engine, go out as HTTP actions
    // for the host to run. Only the host engine opens streams itself.
    if (own_deadline || !settings_.own_network) {
      effects_.push_back(HttpRequestAction{dial, std::move(request), id, timeout, own_deadline});
      return;
    }
    OpenStreamAction open;
    // A direct dial with ECH gets a config chosen from the catalogue.
    if (const auto* direct = std::get_if<DirectRoute>(&dial); direct && direct->use_ech)
      open.ech = choose_ech_config(DialRouteInputs{catalog_.get(), {}, true, std::nullopt}, direct->host);
    open.route = dial;
    open.request = std::move(request);
    open.stream = id;
    open.timeout_ms = timeout;
    // Probe connections are not kept: a race wants fresh ones.
    open.parkable = connection_parkable(dial, host, country_listed(current_country()));
    if (probe) {
      sent_probes_.push_back(SentProbe{id, dial, host, race_.generation()});
      if (sent_probes_.size() > kMaxSentProbes) sent_probes_.pop_front();
    } else {
      // Streams that are not probes may reuse a parked connection to the same host over the same
      // dial.
      take_parked(open, host, now);
    }
    effects_.push_back(std::move(open));
    // The peer check applies to every dial that is not relayed.
    streams_[id] = StreamMark{false, !std::holds_alternative<RelayedRoute>(dial), std::nullopt, endpoint, probe};
  }

  // Queued requests for endpoints before catalog; this is the work the race is told about.
  bool api_work_waiting() const {
    return std::any_of(requests_.begin(), requests_.end(), [](const ApiRequest& e) {
      return e.state == ApiRequest::State::queued && e.endpoint < client::endpoint::catalog;
    });
  }

  // ---- the failure step ----

  void winner_check(const AccessRoute& route) {
    // Only the current winner on this very route is touched. With the memory on, or without front
    // fallback, it is cleared; otherwise an upgrade is asked for.
    const auto w = race_.current_winner();
    if (!w || w->route != route) return;
    if (race_.memory_on() || !race_.front_fallback())
      race_.clear_winner();
    else
      race_.request_upgrade();
  }

  // `elsewhere`: something that is not the backend answered, so the
  // request did not reach it.
  void request_failed(ApiRequest e, std::uint32_t kind, std::int64_t now, bool elsewhere = false) {
    // Each failure that has a route adds to the tally, whatever its generation.
    if (e.route) e.tally.add(e.route->kind, kind);
    const auto shape = client::build_api_request(e.endpoint);
    // A kind 5 on retry class 2 marks the route tried, and dispatch() then skips that route.
    if (kind == 5 && shape.retry_class == 2 && e.route) e.tried_routes.push_back(*e.route);
    // Only kinds 0 to 5 in mode 0 are retried. Higher kinds and the other modes fall through to
    // the final fail.
    if (kind <= 5 && e.retry_on_failure && e.route) {
      // Failures from a stale generation hold no route back.
      if (e.generation == race_.generation()) {
        const auto canon = canonical_host(e.host);
        // In the host engine the route is marked failed for the canonical host. It is held back
        // only for endpoints before catalog, and only when the winner is that host or there is no
        // winner.
        if (settings_.own_network && canon) {
          const std::pair<AccessRoute, std::string> pair{*e.route, *canon};
          if (std::find(failed_routes_.begin(), failed_routes_.end(), pair) == failed_routes_.end())
            failed_routes_.push_back(pair);
          const auto w = race_.current_winner();
          if (((w && w->host == *canon) || !w) && e.endpoint < client::endpoint::catalog) {
            race_.mark_held_back(*e.route, kind, now);
            winner_check(*e.route);
          }
        } else if (!settings_.own_network) {
          race_.mark_held_back(*e.route, kind, now);
          if (e.endpoint < client::endpoint::catalog) winner_check(*e.route);
        }
      }
      // A time-out after the request went out: the backend may have acted on
      // it, so a request it acts on once fails rather than going out again.
      const bool reached = kind == 5 && client::sent_once(e.endpoint) && !elsewhere;
      // Retry class 3 after a kind 5, or a sent-once request that may have reached the backend,
      // fails with CpUnreachable rather than being retried.
      if ((kind == 5 && shape.retry_class == 3) || reached) {
        if (reached)
          QORV_DEBUG(kLog, "request not sent again: it may have reached the backend", {"path", e.request.path},
                     {"route", route_name(e.route->kind)});
        return fail(e, Reason::CpUnreachable);
      }
      // Drops the old record for this dial and any record at least 3 s old. Example: A failed at
      // 1000 and it is now 4000, so that record goes, and a fresh one at 4000 keeps A off until
      // 7000.
      std::erase_if(e.failures, [&](const auto& f) {
        return f.first == *e.dial || saturating_add(f.second, kDialFailureMemoryMs) <= now;
      });
      if (e.generation == race_.generation()) e.failures.emplace_back(*e.dial, now);
      // Re-queued at the end of the table, since on_answer() already removed the entry.
      e.state = ApiRequest::State::queued;
      requests_.push_back(std::move(e));
      return;
    }
    // Final failure: only mode-2 entries check the winner, and only for kinds up to 5 on the
    // current generation.
    if (kind <= 5 && e.generation == race_.generation() && e.winner_check && e.route) winner_check(*e.route);
    fail(e, e.tally.verdict());
  }

  // ---- answers ----

  void on_answer(std::uint64_t id, const ExchangeResult& answer, std::int64_t now, bool elsewhere = false) {
    // An own-deadline exchange that ended by cancel or with kind 5 or above before its deadline
    // keeps that deadline in failed_deadlines_, holding mode 2 busy until then.
    if (auto it = answer_deadlines_.find(id); it != answer_deadlines_.end()) {
      const auto deadline = it->second;
      answer_deadlines_.erase(it);
      const auto* err = std::get_if<ExchangeError>(&answer);
      if ((std::holds_alternative<Cancelled>(answer) || (err && err->kind >= 5)) && now < deadline)
        failed_deadlines_.push_back(deadline);
    }
    // Probe answers belong to the race and stop here.
    if (race_.on_answer(id, answer, now)) return;
    // Only entries with an exchange out can match; a queued entry may still hold an old
    // exchange_id.
    auto it = std::find_if(requests_.begin(), requests_.end(), [&](const ApiRequest& e) {
      return e.state != ApiRequest::State::queued && e.exchange_id == id;
    });
    if (it == requests_.end()) return;
    const auto index = static_cast<std::size_t>(it - requests_.begin());
    ApiRequest e = std::move(*it);
    const bool timed_out = e.state == ApiRequest::State::timed_out;
    const auto* http = std::get_if<HttpAnswer>(&answer);
    if (!http) {
      const auto* err = std::get_if<ExchangeError>(&answer);
      // late_rule 1, set on a network change, returns the entry to queued in its slot without any
      // failure.
      if (timed_out && e.late_rule == 1) {
        e.state = ApiRequest::State::queued;
        *it = std::move(e);  // back in the queue at its old place
        return;
      }
      remove_at(index);
      // A timed_out entry with late_rule 0 always counts as kind 5. Otherwise the error's kind is
      // used, or 5 for a result without one, such as a cancel.
      const std::uint32_t kind = (timed_out && e.late_rule == 0) ? 5 : err ? err->kind : 5;
      request_failed(std::move(e), kind, now, elsewhere);
      return;
    }
    remove_at(index);
    // Unless timed out, an upload or route batch answered with 400 or above without an API error
    // body fails as kind 4. For route batches, 400, 409, 413 and 429 still pass to the host.
    if (!timed_out && (e.endpoint == client::endpoint::support_report || e.endpoint == client::endpoint::route_batch) &&
        http->status >= 400 && !client::is_api_error_body(http->status, http->body)) {
      const bool exempt = e.endpoint == client::endpoint::route_batch &&
                          (http->status == 400 || http->status == 409 || http->status == 413 || http->status == 429);
      if (!exempt) return request_failed(std::move(e), 4, now);
    }
    // Any HTTP answer clears every failed route recorded for that host.
    if (const auto canon = canonical_host(e.host))
      std::erase_if(failed_routes_, [&](const auto& p) { return p.second == *canon; });
    // An answer within 700 ms in mode 0 on the current generation, for endpoints from catalog to
    // token_epochs_sig, marks its route won.
    if (e.endpoint >= client::endpoint::catalog && e.endpoint <= client::endpoint::token_epochs_sig && e.route &&
        e.generation == race_.generation() && e.retry_on_failure && now - e.sent_at <= 700)
      race_.mark_won(*e.route, now);
    if (e.endpoint == client::endpoint::access_edges && settings_.own_network) edges_answer(*http, now);
    AnswerNotice n;
    n.id = e.request_id;
    n.route = e.dial ? *e.dial : DialRoute{DirectRoute{e.host, false}};
    n.result = *http;
    effects_.push_back(std::move(n));
  }

  // ---- parked connections ----

  // The winner's country, else the one last seen on this network.
  std::optional<std::string> current_country() const {
    const auto w = race_.current_winner();
    if (w && w->country) return w->country;
    return network_country();
  }

  std::optional<std::string> network_country() const {
    if (!race_.network()) return std::nullopt;
    const auto* e = caps_.lookup(network_key_text(*race_.network()));
    if (!e || !e->country) return std::nullopt;
    // Only the first two bytes of the stored country are used.
    return std::string(e->country->data(), 2);
  }

  // The host engine remembers the country the winner reported per network.
  void caps_step() {
    if (!settings_.own_network) return;
    const auto w = race_.current_winner();
    // The country is stored only with both a network and a winner country. A dirty cache writes
    // both views to their slots.
    if (w && w->country && race_.network()) caps_.set_country(network_key_text(*race_.network()), *w->country);
    if (caps_.take_dirty()) {
      effects_.push_back(PersistAction{kEchGateSlot, false, core::dump_compact(caps_.ech_gate_view())});
      effects_.push_back(PersistAction{kNetCountrySlot, true, core::dump_compact(caps_.country_view())});
    }
  }

  // After a backend answer on a table entry's stream: keeps the connection
  // for the next request to the same host over the same dial.
  // A probe's connection is kept the same way; the country is the one its
  // answer names, when it names one.
  bool park(std::uint64_t stream, const HttpAnswer& answer, const std::optional<SentProbe>& probe, std::int64_t now) {
    // Returns true only when the stream was parked; otherwise the caller closes it.
    std::optional<Parked> candidate;
    if (probe) {
      // The country named in a probe's own answer is preferred over the current one.
      auto country = client::parse_ok_cc_reply(answer.body);
      if (!country) country = current_country();
      // Probes of an older race generation are not parked.
      if (probe->generation == race_.generation() && connection_parkable(probe->dial, probe->host, country_listed(country)))
        candidate = Parked{probe->host, probe->dial, stream, race_.generation(), now};
    } else {
      auto e = std::find_if(requests_.begin(), requests_.end(), [&](const ApiRequest& r) {
        return r.exchange_id == stream && r.state != ApiRequest::State::queued;
      });
      // A table entry is parked only with a route and a dial, outside mode 2, and on the current
      // generation.
      if (e != requests_.end() && e->route && e->dial && !e->winner_check && e->generation == race_.generation() &&
          connection_parkable(*e->dial, e->host, country_listed(current_country())))
        candidate = Parked{e->host, *e->dial, stream, race_.generation(), now};
    }
    if (!candidate) return false;
    parked_.push_back(std::move(*candidate));
    // Oldest first: parking a fifth connection closes the first one parked.
    while (parked_.size() > kMaxParked) {
      effects_.push_back(StreamCloseAction{parked_.front().stream});
      parked_.erase(parked_.begin());
    }
    return true;
  }

  std::optional<SentProbe> take_sent_probe(std::uint64_t id) {
    auto it = std::find_if(sent_probes_.begin(), sent_probes_.end(), [&](const SentProbe& p) { return p.id == id; });
    if (it == sent_probes_.end()) return std::nullopt;
    auto out = std::move(*it);
    sent_probes_.erase(it);
    return out;
  }

  // A parked connection to the same host over the same dial serves the
  // request when it waited less than 30 s.
  void take_parked(OpenStreamAction& open, const std::string& host, std::int64_t now) {
    auto it = std::find_if(parked_.begin(), parked_.end(),
                           [&](const Parked& p) { return p.host == host && p.dial == open.route; });
    if (it == parked_.end()) return;
    const auto taken = *it;
    // The connection is taken out either way, so a stale one is closed rather than left behind.
    parked_.erase(it);
    // Example: one parked at 10000 is reused when taken at 39999, but at 40000 it is closed and
    // the new stream opens fresh.
    if (now - taken.at < kParkedMs) {
      open.reuse = true;
      open.reuse_stream = taken.stream;
    } else {
      effects_.push_back(StreamCloseAction{taken.stream});
    }
  }

  void drop_parked(bool all, std::int64_t now) {
    std::erase_if(parked_, [&](const Parked& p) {
      // Without all, only stale connections go: an older generation, or 30 s or more since
      // parking.
      if (!all && p.generation == race_.generation() && now - p.at < kParkedMs) return false;
      effects_.push_back(StreamCloseAction{p.stream});
      return true;
    });
  }

  // ---- access edges ----

  std::int64_t draw_below(std::int64_t bound) {
    // A draw in [0, bound) by modulo; a bound of 0 or less gives 0.
    return bound <= 0 ? 0 : static_cast<std::int64_t>(random_.next() % static_cast<std::uint64_t>(bound));
  }

  void edges_answer(const HttpAnswer& answer, std::int64_t now) {
    if (answer.status == 200) {
      if (auto edges = client::parse_access_edges(answer.body)) {
        // A new non-empty list replaces the old one, is saved by poll() through edges_text_, and
        // refreshes the race inputs. Any list that parses bumps hint_generation_.
        if (!edges->empty() && *edges != edges_) {
          edges_text_ = write_edges(*edges);
          edges_ = std::move(*edges);
          race_.set_edges(edges_);
          race_.revalidate();
          race_.inputs_changed(now);
        }
        ++hint_generation_;
      }
    }
    // Any answer, failed or not, sets the next fetch 6 h plus up to 1.5 h later: 21600000 plus a
    // draw below 5400000.
    next_edges_fetch_ = saturating_add(now, 21600000 + draw_below(21600000 / 4));
  }

  // The host asks for fresh edges now and then while the network can be used.
  void edges_timer(std::int64_t now) {
    // Fires only once the fetch time has come, with the memory on, and unless the applied network
    // is none.
    if (now < next_edges_fetch_ || !race_.memory_on() || (!race_.network() && network_applied_)) return;
    effects_.push_back(CoreNotice{kEdgesWantedNotice, {}, 0});
    // The next request comes 10 to 12.5 min later unless an edges answer first moves it 6 h out.
    next_edges_fetch_ = saturating_add(now, 600000 + draw_below(600000 / 4));
  }

  // ---- network ----

  void apply_network_change(std::optional<NetworkKey> key, bool conserve, std::int64_t now) {
    // A change hurries uploads and forgets failed routes before the race switches network.
    support_outbox_.hurry(now);
    failed_routes_.clear();
    race_.network_changed(key, conserve);
    // Once a key has been applied, later changes are no longer marked first_key.
    if (key) key_applied_ = true;
  }

  void pending_network_step(std::int64_t now) {
    if (!pending_network_ || pending_network_->due > now) return;
    const auto p = *pending_network_;
    pending_network_.reset();
    const auto key = network_key_of_name(p.name);
    const bool really_changed = key != race_.network();
    if (!p.applied) {
      // A change not applied on arrival is dropped when memory flags came within about 2 s before
      // it. Example: flags at 5000 set memory_flags_at_ to 6000, and a change due at 6500 passes
      // 6000 >= 5500, so the race keeps its network.
      if (memory_flags_at_ && *memory_flags_at_ >= saturating_sub(p.due, 1000)) {
        network_applied_ = true;
        return;
      }
      apply_network_change(key, p.conserve, now);
    }
    network_applied_ = true;
    // Sent retry class 1 requests that are unsigned, are not route batches and have no own
    // deadline are cancelled with late_rule 1 and so return to the queue; all host backoff is also
    // cleared.
    if (really_changed || p.applied) {
      // Requests of the old network that can go again are sent again.
      for (auto& e : requests_) {
        const auto shape = client::build_api_request(e.endpoint);
        if (e.state != ApiRequest::State::sent || shape.retry_class != 1 || shape.signed_request ||
            e.endpoint == client::endpoint::route_batch || answer_deadlines_.contains(e.exchange_id))
          continue;
        e.state = ApiRequest::State::timed_out;
        e.late_rule = 1;
        exchange_cancel(e.exchange_id);
      }
      backoff_.clear_all();
    }
    // Without the memory nothing more happens. An applied change that has a winner or an unsettled
    // race is left alone.
    if (!race_.memory_on()) return;
    if (p.applied && (race_.current_winner() || race_.phase() != RacePhase::settled)) return;
    race_.clear_winner();
    if (!p.name) return;
    // On the first named network, a remembered winner less than 10 min old is adopted if the race
    // still rates it won and can dial the first backend host.
    if (p.first_key && key) {
      if (auto rec = race_.memory().find(*key); rec != race_.memory().end() && rec->second.winner &&
                                                now - rec->second.winner->at < 600000) {
        const auto& m = rec->second.winner->route;
        std::optional<AccessRoute> route;
        switch (m.kind) {
          case MemoryRoute::Kind::direct: route = AccessRoute{Kind::direct, ""}; break;
          case MemoryRoute::Kind::front: route = AccessRoute{Kind::front, m.id}; break;
          case MemoryRoute::Kind::edge: route = AccessRoute{Kind::edge, m.id}; break;
          // A remembered relay becomes the catalogue's first HTTPS CONNECT relay; with none,
          // nothing is adopted.
          case MemoryRoute::Kind::relay:
            if (catalog_)
              for (const auto& r : catalog_->relays)
                if (client::relay_is_https_connect(r)) {
                  route = AccessRoute{Kind::relay, r.id};
                  break;
                }
            break;
        }
        if (route && race_.verdict(*route).kind == RouteVerdict::Kind::won &&
            race_.dial_for(*route, std::string(client::backend_hosts()[0].host))) {
          const auto country = network_country();
          // won_at is set at least 60 s back, so dispatch() never uses the adopted winner for
          // retry class 3.
          race_.adopt_winner(*route, std::min(now - 60000, rec->second.winner->at), country, now);
          // A direct or front winner with no known country gets a pending verify.
          if ((route->kind == Kind::direct || route->kind == Kind::front) && !country) race_.set_pending_verify(route);
          return;
        }
      }
    }
    // A retry race looks for a route on the new network.
    race_.try_retry(now);
  }

  // ---- poll ----

  void poll(std::int64_t now) {
    // Stale state goes first, so later steps see only live entries. The race polls after timeouts
    // and before dispatch, so its winner and failures are current when routes are chosen, and the
    // status comes last to reflect the whole pass.
    std::erase_if(failed_deadlines_, [&](std::int64_t at) { return at <= now; });
    expire(now);
    questions_due(now);
    pending_network_step(now);
    // Route lists from an older generation are forgotten, so outcomes for them are ignored.
    std::erase_if(route_lists_, [&](const auto& l) { return l.second.second != race_.generation(); });
    drop_parked(false, now);
    send_timeouts(now);
    const bool waiting = api_work_waiting();
    bool class3 = false;
    for (const auto& e : requests_)
      if (e.state == ApiRequest::State::queued && client::build_api_request(e.endpoint).retry_class == 3)
        class3 = true;
    race_.set_country(current_country());
    race_.poll(now, RaceWork{waiting, class3, registered_busy()});
    drain_race(now);
    support_outbox_.poll(now, backoff_.report_due_at(), *this);
    route_outbox_.poll(wall(now), *this);
    edges_timer(now);
    dispatch(now);
    questions_settled();
    // Memory is saved only once the race has settled, shifted back into Unix time.
    if (race_.phase() == RacePhase::settled && race_.memory_changed()) {
      race_.clear_memory_changed();
      auto saved = race_.memory();
      shift_reach_memory(saved, wall_offset_);
      effects_.push_back(PersistAction{0, false, write_reach_memory(saved)});
    }
    caps_step();
    if (edges_text_) {
      effects_.push_back(PersistAction{kEdgesSlot, false, std::move(*edges_text_)});
      edges_text_.reset();
    }
    access_status();
  }

  void drain_race(std::int64_t) {
    // Failures the race saw count for every request still waiting.
    for (const auto& [route_kind, error_kind] : race_.take_failures())
      for (auto& e : requests_)
        if (e.state == ApiRequest::State::queued) e.tally.add(route_kind, error_kind);
    // A ProbeCancel ends an exchange. A ProbeSend becomes a health GET, with a 31 s answer
    // deadline of its own when the race asks for one.
    while (auto o = race_.next_output()) {
      if (const auto* c = std::get_if<ProbeCancel>(&*o)) {
        exchange_cancel(c->id);
        continue;
      }
      const auto& s = std::get<ProbeSend>(*o);
      if (s.own_deadline) answer_deadlines_[s.id] = saturating_add(clock_last_, 31000);
      EngineRequest probe{"GET", "/healthz", {}, {}, client::endpoint::health};
      send(s.dial, std::move(probe), s.id, s.timeout_ms, s.own_deadline, client::endpoint::health, true, s.host,
           clock_last_);
    }
    route_outbox_.record(race_.take_events(), wall(clock_last_));
  }

  void persist_outboxes() {
    route_outbox_.record(race_.take_events(), wall(clock_last_));
    if (auto p = route_outbox_.take_persist()) effects_.push_back(std::move(*p));
  }

  // ---- what the outboxes ask of the core ----

  std::int64_t wall(std::int64_t now) const { return saturating_add(now, wall_offset_); }

  std::optional<NetworkKey> network() const override { return race_.network(); }
  bool network_applied() const override { return network_applied_; }
  bool memory_on() const override { return race_.memory_on(); }
  std::optional<std::string> winner_country() const override {
    const auto w = race_.current_winner();
    if (!w) return std::nullopt;
    // Empty when the winner has no country, and nullopt when there is no winner.
    return w->country.value_or("");
  }
  // Own requests go through admit() like the host's, with ids from own_ids_ and a deadline counted
  // from the last core time.
  std::uint64_t send_own(EngineRequest request, std::int64_t timeout_ms) override {
    const auto id = own_ids_.next();
    admit(id, std::move(request), saturating_add(clock_last_, timeout_ms), clock_last_);
    return id;
  }
  void cancel_own(std::uint64_t id) override { cancel_request(id); }
  void queue(EngineEffect effect) override { effects_.push_back(std::move(effect)); }
  CoreRandom& random() override { return random_; }
  std::int64_t wall_offset() const override { return wall_offset_; }

  std::optional<std::uint64_t> batch_in_flight() const override { return route_outbox_.batch_in_flight(); }
  void batch_answer(const AnswerNotice& answer, std::int64_t now) override {
    route_outbox_.batch_answer(answer, wall(now), *this);
  }
  bool upload_in_flight(std::uint64_t id) const override { return support_outbox_.in_flight(id); }
  void upload_answer(const AnswerNotice& answer, std::int64_t now) override {
    support_outbox_.answer(answer, now, backoff_, random_, *this);
  }
  void hurry_upload(std::int64_t now) override { support_outbox_.hurry(now); }

  // Kind 2 when the applied network is none; else kind 1 with the winner's route kind; else kind 3
  // with the race verdict once a race has ended and the race is settled; else kind 0.
  void access_status() {
    std::pair<std::uint8_t, std::uint8_t> status{0, 0};
    const auto winner = race_.current_winner();
    if (network_applied_ && !race_.network()) {
      status = {2, 0};
    } else if (winner) {
      status = {1, static_cast<std::uint8_t>(winner->route.kind)};
    } else if (race_.phase() == RacePhase::settled && race_.race_ended_at()) {
      status = {3, reason_byte(race_.race_verdict())};
    }
    // Kinds 0 and 2 compare by kind alone; kinds 1 and 3 compare their value too.
    const bool same = last_status_ && last_status_->first == status.first &&
                      ((status.first != 1 && status.first != 3) || last_status_->second == status.second);
    if (same) return;
    last_status_ = status;
    // The kind goes in the high byte, so a winner of route kind 2 sends 258.
    effects_.push_back(CoreNotice{kAccessStatusNotice, {}, static_cast<std::uint64_t>(status.first) << 8 | status.second});
  }

  AccessCoreSettings settings_;
  Race race_;
  CoreRandom random_;
  HostBackoff backoff_;
  AnswerWatch watch_;
  OwnRequestIds own_ids_;
  std::deque<EngineEffect> effects_;
  // dispatch() serves queued entries in this order, front to back.
  std::vector<ApiRequest> requests_;
  std::map<std::uint64_t, StreamMark> streams_;
  // Own-deadline exchanges by id, with their deadline in core time.
  std::map<std::uint64_t, std::int64_t> answer_deadlines_;
  // Deadlines of own-deadline exchanges that ended early, kept until those deadlines pass.
  std::vector<std::int64_t> failed_deadlines_;
  // Routes that failed, by canonical host, on this network; cleared on a network change or on any
  // HTTP answer for the host.
  std::vector<std::pair<AccessRoute, std::string>> failed_routes_;
  std::unique_ptr<client::Catalog> catalog_;
  client::DnsKeys dns_keys_;  // the bootstrap records of that catalogue
  std::string catalogue_country_;
  std::uint8_t market_t0_ = 0;
  bool market_ech_first_ = false;
  bool route_hints_on_ = true;
  bool use_relay_ = false;
  // Waiting route-list keys, each with the core time it must be answered by.
  std::vector<std::pair<std::uint64_t, std::int64_t>> route_list_requests_;
  // Answered lists by key, each with the race generation it was made in.
  std::map<std::uint64_t, std::pair<std::vector<AccessRoute>, std::uint64_t>> route_lists_;
  std::vector<CountryQuestion> country_questions_;
  std::map<std::uint64_t, std::uint64_t> session_streams_;  // stream id -> host request id
  NetCaps caps_;
  std::vector<Parked> parked_;
  std::deque<SentProbe> sent_probes_;
  std::vector<client::AccessEdge> edges_;
  std::optional<std::string> edges_text_;
  std::int64_t next_edges_fetch_ = kNever;
  RouteOutbox route_outbox_;
  SupportOutbox support_outbox_;
  // Unix ms minus core ms, refreshed on every handle() call.
  std::int64_t wall_offset_ = 0;
  std::uint64_t hint_generation_ = 0;
  // Added to host time to get core time; it grows whenever the host clock steps back.
  std::int64_t clock_offset_ = 0;
  // The last core time handed out; core time never goes below it.
  std::int64_t clock_last_ = 0;
  // Core time of the last memory-flags event plus 1000 ms.
  std::optional<std::int64_t> memory_flags_at_;
  std::optional<PendingNetwork> pending_network_;
  // Set once the first network change has been stepped. Before that, dispatch() and the edges
  // timer do not wait for a network.
  bool network_applied_ = false;
  bool key_applied_ = false;
  // The last access status sent, so that only changes are queued.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> last_status_;
};

}  // namespace

std::unique_ptr<EngineCore> make_access_core(AccessCoreSettings settings) {
  return std::make_unique<AccessCore>(std::move(settings));
}

}  // namespace qorv::engine
