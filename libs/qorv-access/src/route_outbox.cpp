/*
 * Collects route reach outcomes into a bounded ring of report records, keyed by network, along
 * with per-network country/ASN labels and daily summaries. Uploads them in batches. poll checks
 * that a key window is open, asks for token refills, and drives batch_step. batch_step prunes old
 * records, picks a candidate network, and works out when it is due from record age, token age and
 * daily pacing. It then sends with a held or pooled token, waits for one, or goes without. batch_
 * moves between idle, AwaitingToken and Sending, and batch_answer settles it. Every change sets
 * changed_, and take_persist turns that into a write or a removal of the saved slot that restore
 * reads back.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "qorv-core/clock.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-access/net_caps.hpp"
#include "qorv-access/outbox.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::access {

namespace {

using core::saturating_add;

constexpr const char* kLog = "qorv::engine::reports";
// One report day in milliseconds. Once the day's cap is hit, paced() holds uploads until (today +
// 1) times this, so day 20000 waits until 1,728,086,400,000.
constexpr std::int64_t kRouteOutboxDayMs = 86400000;
constexpr std::int64_t kTokenAgeMs = 1800000;  // a token is spent no sooner after it was obtained
constexpr std::int64_t kTokenWaitMs = 30000;   // then a batch goes without one
// Timeout handed to send_own for each batch request.
constexpr std::int64_t kBatchTimeoutMs = 20000;
// Byte caps for a batch body. The smaller one applies when the winning country is listed or
// unknown.
constexpr std::size_t kBodyListed = 12288, kBodyOther = 32768;

// Two absent networks compare equal, so a batch sent with no network is kept while there is still
// none.
bool same_network(const std::optional<NetworkKey>& a, const std::optional<NetworkKey>& b) { return a == b; }

// Floors toward negative infinity rather than zero: 999 gives 0, -1 and -1000 give -1, and -1001
// gives -2.
std::int64_t floor_secs(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1; }

}  // namespace

// Builds one upload record from a route outcome. A front route's id is copied only when a record
// holding just that id is storable. The family is always v4, ECH counts as accepted only when it
// was used and the route works, and bs and direction are left blank.
ReportRecord outcome_record(const MemoryRoute& route, bool ech, ReachOutcome outcome, std::uint32_t day) {
  ReportRecord r;
  r.d = day;
  switch (route.kind) {
    case MemoryRoute::Kind::direct: r.road = ReportRoad::direct; break;
    case MemoryRoute::Kind::front: r.road = ReportRoad::front; break;
    case MemoryRoute::Kind::relay: r.road = ReportRoad::relay; break;
    case MemoryRoute::Kind::edge: r.road = ReportRoad::cdn_relay; break;
  }
  if (route.kind == MemoryRoute::Kind::front) {
    ReportRecord probe;
    probe.id = route.id;
    if (report_record_storable(probe)) r.id = route.id;
  }
  r.fam = ReportFamily::v4;
  r.ech = ech && outcome == ReachOutcome::works ? ReportEch::accepted : ReportEch::na;
  // Relies on ReachOutcome's order: any outcome ranked after slow is reported as slow.
  r.out = static_cast<ReportOutcome>(std::min(outcome, ReachOutcome::slow));
  r.bs = 0;
  r.dir = ReportDirection::unknown;
  return r;
}

void UploadPacing::draw_jitter(const client::ReportPolicy& policy, CoreRandom& random) {
  // Zero jitter_s yields zero and avoids a modulo by zero. Otherwise the jitter falls in [0,
  // jitter_s*1000) ms, e.g. 60 gives 0 to 59,999.
  jitter_ = policy.jitter_s == 0 ? 0 : static_cast<std::int64_t>(random.next() % (std::uint64_t{policy.jitter_s} * 1000));
}

// Counts the uploads made on one day. The count saturates at 255, and a new day restarts it at 1.
void UploadPacing::uploaded(std::uint32_t today) {
  if (day_ == today) {
    if (count_ < 255) ++count_;
  } else {
    day_ = today;
    count_ = 1;
  }
}

// The delay uses the attempt number from before the increment, so the first failure backs off with
// n = 0. The counter and the sum both saturate rather than wrap.
void UploadPacing::failed(std::int64_t now, CoreRandom& random) {
  const std::uint32_t n = attempts_;
  if (attempts_ != std::numeric_limits<std::uint32_t>::max()) ++attempts_;
  not_before_ = saturating_add(now, backoff_delay(kBackoffReport, n, random));
}

// Pushes due to the start of the next day once today's count reaches max_per_day, then adds
// jitter. The result is never earlier than the backoff's not_before_.
std::int64_t UploadPacing::paced(std::int64_t due, std::uint32_t today, std::uint32_t max_per_day) const {
  if (day_ == today && count_ >= max_per_day) due = std::max(due, (static_cast<std::int64_t>(today) + 1) * kRouteOutboxDayMs);
  due = saturating_add(due, jitter_);
  return std::max(due, not_before_);
}

// Switching on needs a seeded outbox and draws fresh jitter. Switching off cancels any batch and
// wipes all state but the config. The early return skips a pointless slot removal when the outbox
// is already off and empty.
void RouteOutbox::set_enabled(bool on, OutboxHost& host) {
  if (on) {
    if (config_.enabled || !config_.seeded) return;
    config_.enabled = true;
    pacing_.draw_jitter(config_.policy, host.random());
    return;
  }
  if (!config_.enabled && !has_content()) return;
  cancel_batch(host);
  config_.enabled = false;
  reset();
}

void RouteOutbox::set_catalogue(const std::vector<client::ReportKey>& keys, const client::ReportPolicy& policy,
                                OutboxHost& host) {
  // An empty key list means nothing may be uploaded, so held content is cancelled and wiped.
  // Jitter is redrawn only when the policy really changed.
  config_.keys = keys;
  config_.keys_present = !config_.keys.empty();
  if (!config_.keys_present && has_content()) {
    cancel_batch(host);
    reset();
  }
  const bool differs = policy != config_.policy;
  config_.policy = policy;
  if (differs && config_.enabled) pacing_.draw_jitter(config_.policy, host.random());
}

void RouteOutbox::set_label(std::string_view cc, std::uint32_t asn, OutboxHost& host) {
  const auto network = host.network();
  // Labels are taken only for the current network. The country code must be two capital letters
  // other than "XX", and the ASN must be nonzero.
  if (!network || !config_.enabled || !config_.keys_present) return;
  const bool letters = cc.size() == 2 && std::all_of(cc.begin(), cc.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!letters || cc == "XX" || asn == 0) return;
  NetworkLabel label{*network, std::string(cc), asn};
  auto& labels = records_.labels;
  auto it = std::find_if(labels.begin(), labels.end(), [&](const NetworkLabel& l) { return l.network == *network; });
  if (it != labels.end()) {
    // An identical label changes nothing, so no save is triggered.
    if (*it == label) return;
    *it = std::move(label);
  } else {
    // When full, the oldest label is evicted first.
    if (labels.size() >= kLabels) labels.erase(labels.begin());
    labels.push_back(std::move(label));
  }
  note_change();
}

// Takes the answer to a token request, honoured only while AwaitingToken. The wait ends in every
// case, and the token is discarded if the outbox was turned off, lost its keys or changed network
// meanwhile.
void RouteOutbox::hand_in(std::optional<std::string> text, std::optional<std::uint64_t> minted_s, std::int64_t now,
                          OutboxHost& host) {
  const auto* waiting = std::get_if<AwaitingToken>(&batch_);
  if (!waiting) return;
  const NetworkKey awaited = waiting->network;
  batch_ = std::monostate{};
  const auto network = host.network();
  if (!config_.enabled || !config_.keys_present || network != awaited) return;
  // No token came back, so the batch goes out without one.
  if (!text) {
    start_batch(host);
    return;
  }
  // The token's time is its mint time, clamped to now, and only when seconds*1000 cannot overflow.
  // Mint 100 s at now 250,000 ms gives 100,000. Its day is always today.
  std::int64_t time = now;
  if (minted_s && *minted_s <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000))
    time = std::min(now, static_cast<std::int64_t>(*minted_s) * 1000);
  pool_.held = HeldToken{std::move(*text), awaited, time, report_day(now)};
}

void RouteOutbox::fill_tokens(const std::optional<std::string>& key_id, const std::vector<std::string>& signatures,
                              std::int64_t now) {
  if (!config_.enabled) return;
  // The pool decides whether the signatures are accepted. A refusal only logs.
  if (pool_.fill(key_id, signatures, now)) {
    note_change();
  } else {
    QORV_INFO(kLog, "report token signatures refused; no new tokens today");
  }
}

// Keeps the latest outcome per (network, route), evicting the oldest once kOutcomes is reached.
// Only events marked changed also enter the upload ring.
void RouteOutbox::record(const std::vector<ReachEvent>& events, std::int64_t now) {
  if (!config_.enabled || !config_.keys_present) return;
  const auto day = report_day(now);
  for (const auto& e : events) {
    const auto outcome = e.outcome;
    auto it = std::find_if(records_.outcomes.begin(), records_.outcomes.end(),
                           [&](const Outcome& o) { return o.network == e.network && o.route == e.route; });
    if (it != records_.outcomes.end()) {
      *it = Outcome{e.route, e.network, e.ech, outcome, day};
    } else {
      if (records_.outcomes.size() >= kOutcomes) records_.outcomes.erase(records_.outcomes.begin());
      records_.outcomes.push_back(Outcome{e.route, e.network, e.ech, outcome, day});
    }
    if (e.changed) push(e.network, outcome_record(e.route, e.ech, outcome, day), now);
  }
}

void RouteOutbox::push(NetworkKey network, const ReportRecord& record, std::int64_t now) {
  // A record already queued for the same network is not queued twice.
  if (std::any_of(records_.ring.begin(), records_.ring.end(),
                  [&](const RingEntry& e) { return e.network == network && e.record == record; }))
    return;
  if (records_.ring.size() >= kRing) records_.ring.pop_front();
  // The ring drops its front entry when full. seq rises with every push and is how a sent batch
  // later finds its entries.
  records_.ring.push_back(RingEntry{record, network, now, ++records_.seq});
  note_change();
}

bool RouteOutbox::has_content() const {
  // True when anything is held that a wipe would need to clear or a save would need to remove.
  return !records_.ring.empty() || !records_.sums.empty() || !records_.labels.empty() ||
         !pool_.wallet.tokens.empty() || pool_.wallet.filled || pool_.pending() || pool_.fill_failed_day.has_value();
}

// The catalogue's keys and policy stay: they are the catalogue's, which is
// still held, and a switch back on must not wait for the next intake.
void RouteOutbox::reset() {
  // changed_ is set to remove, so the next take_persist deletes the saved slot.
  RouteOutbox fresh(config_.seeded);
  fresh.config_ = std::move(config_);
  fresh.changed_ = SavedChange::remove;
  *this = std::move(fresh);
}

std::optional<std::uint64_t> RouteOutbox::batch_in_flight() const {
  if (const auto* s = std::get_if<Sending>(&batch_)) return s->request_id;
  return std::nullopt;
}

// The host is asked to cancel only for a request actually in flight. An AwaitingToken wait is
// simply dropped.
void RouteOutbox::cancel_batch(OutboxHost& host) {
  if (const auto* s = std::get_if<Sending>(&batch_)) {
    const auto id = s->request_id;
    batch_ = std::monostate{};
    host.cancel_own(id);
    return;
  }
  batch_ = std::monostate{};
}

// Prefers the current network's records: these need a token and carry no label, and oldest is the
// first such entry's time. Otherwise it takes the first entry from another network that has a
// label, sent without a token. Records of unlabelled other networks are passed over.
std::optional<RouteOutbox::Candidate> RouteOutbox::pick(const OutboxHost& host) const {
  const auto network = host.network();
  if (!network) return std::nullopt;
  for (const auto& e : records_.ring)
    if (e.network == *network) return Candidate{std::nullopt, *network, e.time, true};
  for (const auto& e : records_.ring) {
    const auto& labels = records_.labels;
    auto label =
        std::find_if(labels.begin(), labels.end(), [&](const NetworkLabel& l) { return l.network == e.network; });
    if (label == labels.end()) continue;
    std::int64_t oldest = e.time;
    return Candidate{*label, e.network, oldest, false};
  }
  return std::nullopt;
}

std::int64_t RouteOutbox::due_at(const Candidate& c, std::int64_t now) const {
  // Earliest send time starts at the oldest record plus min_age_s. Oldest 1,000,000 ms with a 600
  // s minimum gives 1,600,000.
  std::int64_t d = saturating_add(c.oldest, static_cast<std::int64_t>(config_.policy.min_age_s) * 1000);
  const auto& held = pool_.held;
  const auto& wallet = pool_.wallet;
  // A token held for this network must age kTokenAgeMs first. A held time of 500,000 lifts
  // 1,600,000 to 2,300,000.
  if (held && c.needs_token && held->network == c.network) d = std::max(d, saturating_add(held->time, kTokenAgeMs));
  // With nothing held, today's wallet front token imposes the same age wait from its mint time.
  // That time is clamped to now and kept below the multiply's overflow point.
  if (!held && c.needs_token && wallet.day == client::unix_day(floor_secs(now)) && !wallet.minted.empty()) {
    const auto minted = static_cast<std::int64_t>(std::min<std::uint64_t>(
        wallet.minted.front(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)));
    d = std::max(d, saturating_add(std::min(now, minted * 1000), kTokenAgeMs));
  }
  if (pool_.issue_seen) d = std::max(d, saturating_add(*pool_.issue_seen, kTokenAgeMs));
  // Pacing by daily cap, jitter and backoff is applied last.
  return pacing_.paced(d, report_day(now), config_.policy.max_per_day);
}

void RouteOutbox::poll(std::int64_t now, OutboxHost& host) {
  if (!config_.keys_present) return;
  const std::int64_t secs = floor_secs(now);
  // Keys count only while one key's window covers now: start inclusive, expiry exclusive.
  const bool window = std::any_of(config_.keys.begin(), config_.keys.end(), [&](const client::ReportKey& k) {
    return k.started_at <= secs && secs < k.expires_at;
  });
  if (!window) {
    // No live key: uploads stop and everything held is wiped.
    config_.keys_present = false;
    if (has_content()) {
      cancel_batch(host);
      reset();
    }
    return;
  }
  if (!config_.enabled) return;
  if (auto request = pool_.refill(config_.keys, now)) {
    // A negative respond_by is sent as 0 because the notice field is unsigned.
    CoreNotice notice{kTokenRefillNotice, {}, static_cast<std::uint64_t>(std::max<std::int64_t>(request->respond_by, 0))};
    for (const auto& b : request->blinded) notice.texts.emplace_back(b.begin(), b.end());
    host.queue(std::move(notice));
  }
  // Batches advance only while memory is on, though key expiry and token refills are handled
  // regardless.
  if (host.memory_on()) batch_step(now, host);
}

void RouteOutbox::batch_step(std::int64_t now, OutboxHost& host) {
  const auto network = host.network();
  const auto today = report_day(now);
  // The network was applied and is now absent, so any batch is cancelled and nothing else happens
  // this step.
  if (!network && host.network_applied()) {
    cancel_batch(host);
    return;
  }
  if (const auto* s = std::get_if<Sending>(&batch_)) {
    // A send on the unchanged network is left alone. After a network change, the held token
    // belongs to the old network and is dropped.
    if (same_network(s->network, network)) return;
    cancel_batch(host);
    pool_.held.reset();
  }
  // Records from today and the two prior days are kept. Today 100 removes d < 98, and days 0 and 1
  // remove nothing.
  const std::uint32_t oldest_day = today < 2 ? 0 : today - 2;
  if (std::erase_if(records_.ring, [&](const RingEntry& e) { return e.record.d < oldest_day; }) > 0) note_change();
  // A held token is usable only on its own network and on the day it was taken.
  if (pool_.held && (!network || pool_.held->network != *network || pool_.held->day != today)) pool_.held.reset();
  // Once per network per day, today's stored outcomes are re-queued as a summary. push skips any
  // already queued. sums keeps one entry per network, evicting the oldest at kSummaries.
  if (network && std::none_of(records_.sums.begin(), records_.sums.end(),
                              [&](const auto& s) { return s.first == *network && s.second == today; })) {
    bool any = false;
    for (const auto& o : records_.outcomes) {
      if (o.network != *network || o.day != today) continue;
      push(*network, outcome_record(o.route, o.ech, o.outcome, today), now);
      any = true;
    }
    if (any) {
      std::erase_if(records_.sums, [&](const auto& s) { return s.first == *network; });
      if (records_.sums.size() >= kSummaries) records_.sums.erase(records_.sums.begin());
      records_.sums.emplace_back(*network, today);
      note_change();
    }
  }
  // A wait for this network lasts kTokenWaitMs, then the batch goes without a token. A wait for
  // another network is abandoned.
  if (const auto* w = std::get_if<AwaitingToken>(&batch_)) {
    if (network && *network == w->network) {
      if (now >= saturating_add(w->since, kTokenWaitMs)) {
        batch_ = std::monostate{};
        start_batch(host);
      }
      return;
    }
    batch_ = std::monostate{};
  }
  auto candidate = pick(host);
  if (!candidate || now < due_at(*candidate, now)) return;
  if (!candidate->needs_token || pool_.held) {
    start_batch(host);
    return;
  }
  // A pooled token now counts as held, and its age can push due later, so due is checked again
  // before sending.
  if (pool_.take(candidate->network, now)) {
    note_change();
    if (now >= due_at(*candidate, now)) start_batch(host);
    return;
  }
  // No token is available: ask the host for one and wait.
  batch_ = AwaitingToken{now, candidate->network};
  host.queue(CoreNotice{kTokenWantedNotice, {}, 0});
}

void RouteOutbox::start_batch(OutboxHost& host) {
  const auto candidate = pick(host);
  if (!candidate) return;
  const auto winner = host.winner_country();
  // The smaller body cap is used whenever the winner country is unknown, empty or listed.
  const bool listed = !winner || winner->empty() || country_listed(*winner);
  const std::size_t limit = listed ? kBodyListed : kBodyOther;
  std::string body = R"({"v":1)";
  if (candidate->label) {
    core::OrderedJson net = core::OrderedJson::object();
    net["cc"] = candidate->label->cc;
    net["asn"] = candidate->label->asn;
    body += R"(,"net":)" + core::dump_compact(net);
  }
  body += R"(,"records":[)";
  std::vector<std::uint64_t> seqs;
  for (const auto& e : records_.ring) {
    if (e.network != candidate->network) continue;
    if (seqs.size() >= config_.policy.batch_records) break;
    const std::string text = core::dump_compact(record_json(e.record));
    // Extra reserves the separating comma and the closing "]}": 2 for the first record, 3 after
    // that.
    const std::size_t extra = seqs.empty() ? 2 : 3;
    // If the first record alone would overflow the cap, that record is deleted and nothing is
    // sent, so it cannot hold up every later batch. Limit 12288 with body 12000 and text 290 gives
    // 12292, which triggers this.
    if (body.size() + text.size() + extra > limit) {
      if (seqs.empty()) {
        const auto seq = e.seq;
        std::erase_if(records_.ring, [&](const RingEntry& r) { return r.seq == seq; });
        note_change();
        return;
      }
      break;
    }
    if (!seqs.empty()) body += ",";
    body += text;
    seqs.push_back(e.seq);
  }
  if (seqs.empty()) return;
  body += "]}";
  EngineRequest request;
  request.method = "POST";
  request.path = "/v1/route/batch";
  request.endpoint = client::endpoint::route_batch;
  request.headers.emplace_back("content-type", "application/json");
  // The token goes in the authorization header only when the candidate needs one and it was taken
  // for the same network.
  if (candidate->needs_token && pool_.held && pool_.held->network == candidate->network)
    request.headers.emplace_back("authorization", pool_.held->text);
  request.body = std::move(body);
  const auto id = host.send_own(std::move(request), kBatchTimeoutMs);
  // Remembers the send-time network and the sequence numbers to remove once the server accepts
  // them.
  batch_ = Sending{host.network(), std::move(seqs), id};
}

void RouteOutbox::batch_answer(const AnswerNotice& answer, std::int64_t now, OutboxHost& host) {
  const auto* sending = std::get_if<Sending>(&batch_);
  if (!sending) return;
  // Copied before batch_ is reset, which destroys the Sending state.
  const auto seqs = sending->seqs;
  batch_ = std::monostate{};
  const auto* http = std::get_if<HttpAnswer>(&answer.result);
  const auto status = http ? http->status : 0;
  auto drop_records = [&] {
    std::erase_if(records_.ring,
                  [&](const RingEntry& e) { return std::find(seqs.begin(), seqs.end(), e.seq) != seqs.end(); });
    pacing_.records_dropped();
    note_change();
  };
  // Success or 409: sent records go, the upload counts toward today's cap, the single-use token is
  // dropped and jitter is redrawn.
  if (http && ((status >= 200 && status <= 299) || status == 409)) {
    drop_records();
    pacing_.uploaded(report_day(now));
    pool_.held.reset();
    pacing_.draw_jitter(config_.policy, host.random());
    return;
  }
  // 400 or 413 drops the records without counting an upload or backing off.
  if (http && (status == 400 || status == 413)) {
    drop_records();
    return;
  }
  // Any other status, or no HTTP answer, keeps the records and backs off.
  pacing_.failed(now, host.random());
}

// Reports no time while disabled, keyless, with memory off or during a send. A token wait reports
// its own deadline.
std::optional<std::int64_t> RouteOutbox::next_due(std::int64_t now, const OutboxHost& host) const {
  if (!config_.enabled || !config_.keys_present || !host.memory_on()) return std::nullopt;
  if (const auto* w = std::get_if<AwaitingToken>(&batch_)) return saturating_add(w->since, kTokenWaitMs);
  if (std::holds_alternative<Sending>(batch_)) return std::nullopt;
  const auto candidate = pick(host);
  if (!candidate) return std::nullopt;
  return due_at(*candidate, now);
}

namespace {

// Accepts exactly 16 lowercase hex characters before parsing.
std::optional<NetworkKey> stored_key(const core::Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& t = v.get_ref<const std::string&>();
  if (t.size() != 16 || !std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  return parse_network_key_text(t);
}

// Accepts any JSON integer within uint32, whether stored signed or unsigned, so -1 and 4294967296
// are both rejected.
std::optional<std::uint32_t> stored_u32(const core::Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  const auto i = v.get<std::int64_t>();
  if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

// Same country code rules as set_label.
bool stored_label_code(const core::Json& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  return t.size() == 2 && t != "XX" && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A kept token: "PrivateToken token=" and 354 bytes in base64url.
bool stored_token(const std::string& text) {
  if (text.size() >= 500) return false;
  constexpr std::string_view kPrefix = "PrivateToken token=";
  // Trailing whitespace is trimmed. All-whitespace text makes npos + 1 wrap to 0, giving an empty
  // cut that fails the prefix check.
  const std::string_view cut = std::string_view(text).substr(0, text.find_last_not_of(" \t\r\n\v\f") + 1);
  if (!cut.starts_with(kPrefix)) return false;
  const auto bytes = core::base64url_decode(cut.substr(kPrefix.size()));
  return bytes && bytes->size() == 354;
}

// Any structural fault yields an empty wallet instead of failing the whole restore.
client::ReportWallet stored_wallet(const std::string& text) {
  client::ReportWallet w;
  const auto json = core::parse_strict(text);
  if (!json || !json->is_object() || !json->contains("day") || !(*json)["day"].is_number_integer() ||
      !json->contains("tokens") || !(*json)["tokens"].is_array())
    return w;
  const auto& j = *json;
  std::vector<std::uint64_t> minted;
  if (j.contains("minted")) {
    if (!j["minted"].is_array()) return w;
    for (const auto& m : j["minted"]) {
      if (!m.is_number_integer()) return w;
      minted.push_back(m.is_number_unsigned() ? m.get<std::uint64_t>() : static_cast<std::uint64_t>(m.get<std::int64_t>()));
    }
  }
  if (j.contains("filled") && !j["filled"].is_boolean()) return w;
  for (const auto& t : j["tokens"])
    if (!t.is_string()) return w;
  w.day = j["day"].get<std::int64_t>();
  w.filled = j.contains("filled") && j["filled"].get<bool>();
  // Tokens pair with minted entries by index, so tokens without a mint time are dropped. A bad
  // token is skipped together with its mint time, and at most kTokens are kept.
  for (std::size_t i = 0; i < j["tokens"].size() && i < minted.size() && w.tokens.size() < TokenPool::kTokens; ++i) {
    const auto& t = j["tokens"][i].get_ref<const std::string&>();
    if (!stored_token(t)) continue;
    w.tokens.push_back(t);
    w.minted.push_back(minted[i]);
  }
  return w;
}

}  // namespace

// Needs exactly six keys and version 2. Everything is built in a fresh outbox that replaces this
// one only on success, so any rejection leaves the current state untouched.
bool RouteOutbox::restore(std::string_view text, std::int64_t now) {
  const auto json = core::parse_strict(text);
  if (!json || !json->is_object() || json->size() != 6) return false;
  const auto& j = *json;
  for (const char* key : {"v", "ring", "sum", "up", "lab", "wal"})
    if (!j.contains(key)) return false;
  if (!j["v"].is_number_integer() || j["v"].get<std::int64_t>() != 2) return false;
  if (!j["ring"].is_array() || j["ring"].size() > kRing || !j["sum"].is_array() || !j["up"].is_array() ||
      !j["lab"].is_array() || j["lab"].size() > kLabels || !j["wal"].is_string())
    return false;
  RouteOutbox out(config_.seeded);
  out.config_ = config_;
  const auto today = report_day(now);
  const std::uint32_t oldest_day = today < 2 ? 0 : today - 2;
  bool dropped = false;
  for (const auto& e : j["ring"]) {
    if (!e.is_object() || e.size() != 3 || !e.contains("n") || !e.contains("t") || !e.contains("r")) return false;
    const auto key = stored_key(e["n"]);
    if (!key || !e["t"].is_number_integer()) return false;
    const auto record = read_report_record(e["r"]);
    if (!record || !report_record_storable(*record)) return false;
    // Records older than two days are dropped, and their absence is what makes the slot worth
    // rewriting.
    if (record->d < oldest_day) {
      dropped = true;
      continue;
    }
    // Stored times are clamped to now, so a saved future time cannot delay a batch. push also
    // drops duplicates.
    out.push(*key, *record, std::min(e["t"].get<std::int64_t>(), now));
  }
  for (const auto& e : j["sum"]) {
    if (!e.is_array() || e.size() < 2) return false;
    const auto key = stored_key(e[0]);
    const auto day = stored_u32(e[1]);
    if (!key || !day) return false;
    // A network repeated in "sum" keeps its last day. The size check comes after this
    // deduplication.
    std::erase_if(out.records_.sums, [&](const auto& s) { return s.first == *key; });
    out.records_.sums.emplace_back(*key, *day);
  }
  if (out.records_.sums.size() > kSummaries) return false;
  if (j["up"].size() < 2) return false;
  const auto up_day = stored_u32(j["up"][0]);
  const auto up_count = stored_u32(j["up"][1]);
  // A stored upload count above 24 rejects the whole state.
  if (!up_day || !up_count || *up_count > 24) return false;
  out.pacing_.restore(*up_day, static_cast<std::uint8_t>(*up_count));
  for (const auto& e : j["lab"]) {
    if (!e.is_array() || e.size() < 3) return false;
    const auto key = stored_key(e[0]);
    const auto asn = stored_u32(e[2]);
    if (!key || !stored_label_code(e[1]) || !asn || *asn == 0) return false;
    out.records_.labels.push_back(NetworkLabel{*key, e[1].get<std::string>(), *asn});
  }
  out.pool_.wallet = stored_wallet(j["wal"].get<std::string>());
  // What was saved needs writing again only when old records were left out.
  out.changed_ = dropped ? SavedChange::write : SavedChange::none;
  *this = std::move(out);
  return true;
}

std::optional<PersistAction> RouteOutbox::take_persist() {
  // Exchange clears the flag, so each change produces exactly one action. A removal carries no
  // value.
  const auto what = std::exchange(changed_, SavedChange::none);
  if (what == SavedChange::none) return std::nullopt;
  if (what == SavedChange::remove) return PersistAction{kRouteOutboxSlot, true, std::nullopt};
  return PersistAction{kRouteOutboxSlot, true, write()};
}

// Writes the layout restore expects: version 2, ring records, [key, day] sums, [day, count]
// pacing, [key, cc, asn] labels, and the wallet as a nested JSON string.
std::string RouteOutbox::write() const {
  core::Json out = core::Json::object();
  out["v"] = 2;
  core::Json ring = core::Json::array();
  std::vector<RingEntry> entries(records_.ring.begin(), records_.ring.end());
  write_ring_records(entries, ring);
  out["ring"] = std::move(ring);
  core::Json sum = core::Json::array();
  for (const auto& [network, day] : records_.sums) sum.push_back(core::Json::array({network_key_text(network), day}));
  out["sum"] = std::move(sum);
  out["up"] = core::Json::array({pacing_.day(), pacing_.count()});
  core::Json lab = core::Json::array();
  for (const auto& l : records_.labels) lab.push_back(core::Json::array({network_key_text(l.network), l.cc, l.asn}));
  out["lab"] = std::move(lab);
  core::OrderedJson wallet = core::OrderedJson::object();
  wallet["day"] = pool_.wallet.day;
  wallet["tokens"] = pool_.wallet.tokens;
  wallet["minted"] = pool_.wallet.minted;
  wallet["filled"] = pool_.wallet.filled;
  out["wal"] = core::dump_compact(wallet);
  return core::dump_compact(out);
}

}  // namespace qorv::access
