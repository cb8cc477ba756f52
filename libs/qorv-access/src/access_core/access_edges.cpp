/*
 * Keeps the list of access edges and its refresh cycle. restore loads a saved list, schedule_first
 * sets the first fetch, and timer queues kEdgesWantedNotice when a fetch is due. answer takes the
 * host's reply: it replaces a changed list, passes it to the race's inputs, keeps its text for
 * take_persist to hand out once, and sets the next fetch. deadlines reports the next fetch only
 * under the same conditions timer checks.
 */
#include "access_core/access_edges.hpp"

#include "qorv-client/lookups.hpp"
#include "qorv-core/json.hpp"
#include "qorv-access/access_core.hpp"

namespace qorv::access {

namespace {

// Written the way the edges answer is read: an edge with the default path
// and no relay is its host alone.
std::string edges_text(const std::vector<client::AccessEdge>& edges) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& e : edges) {
    // An edge on path "/r" with no relay and no relay host is written as its host string alone,
    // not as an object.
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

}  // namespace

void AccessEdges::restore(const std::string& text) {
  // Only a list that parses and is non-empty replaces the current one; anything else keeps it.
  // This path neither bumps generation_ nor queues a persist.
  if (auto edges = client::parse_access_edges(text); edges && !edges->empty()) {
    edges_ = std::move(*edges);
    race_.inputs().edges = edges_;
  }
}

void AccessEdges::schedule_first(std::int64_t built_at) {
  // The first fetch falls 60 to 75 s after built_at: built_at 1000 gives 61000 to 75999. The
  // saturating add keeps a huge start time from overflowing.
  next_fetch_ = core::saturating_add(built_at, 60000 + draw_below(15000));
}

std::int64_t AccessEdges::draw_below(std::int64_t bound) {
  // The remainder lies in 0..bound-1. A bound of zero or less returns 0, which also avoids a
  // modulo by zero.
  return bound <= 0 ? 0 : static_cast<std::int64_t>(random_.next() % static_cast<std::uint64_t>(bound));
}

void AccessEdges::answer(const HttpAnswer& answer, std::int64_t now) {
  if (answer.status == 200) {
    if (auto edges = client::parse_access_edges(answer.body)) {
      // The list is replaced only when the answer names at least one edge and differs from the
      // current list. generation_ still counts every 200 answer that parses.
      if (!edges->empty() && *edges != edges_) {
        changed_text_ = edges_text(*edges);
        edges_ = std::move(*edges);
        race_.inputs().edges = edges_;
        race_.revalidate();
        race_.inputs_changed(now);
      }
      ++generation_;
    }
  }
  // Every answer sets the next fetch, whatever its status: 6 h plus up to 1.5 h (21600000/4 ms).
  next_fetch_ = core::saturating_add(now, 21600000 + draw_below(21600000 / 4));
}

void AccessEdges::timer(std::int64_t now, bool network_applied) {
  // No fetch when it is not yet due or memory is off, nor when the network was applied and memory
  // reports no network.
  if (now < next_fetch_ || !race_.memory().on() || (!race_.memory().network() && network_applied)) return;
  effects_.push_back(CoreNotice{kEdgesWantedNotice, {}, 0});
  // Retry in 10 to 12.5 min. An answer that arrives first pushes this back to the longer delay.
  next_fetch_ = core::saturating_add(now, 600000 + draw_below(600000 / 4));
}

std::optional<PersistAction> AccessEdges::take_persist() {
  if (!changed_text_) return std::nullopt;
  PersistAction out{kEdgesSlot, false, std::move(*changed_text_)};
  changed_text_.reset();
  return out;
}

void AccessEdges::deadlines(EarliestDeadline& earliest, bool network_applied) const {
  // Mirrors the conditions in timer, so no deadline is reported when timer would skip. kCoreNever
  // means no fetch is scheduled.
  if (next_fetch_ != kCoreNever && race_.memory().on() && (race_.memory().network() || !network_applied))
    earliest.take(next_fetch_);
}

}  // namespace qorv::access
