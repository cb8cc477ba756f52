/*
 * Keeps, for each network, which access routes reached it: the last winner, recent routes that
 * worked, routes held back until a time, and when direct was last tried. On disk this is a compact
 * JSON text with times in whole seconds, and in memory the times are milliseconds.
 * load_reach_memory parses the text strictly and passes each record to read_record, which caps
 * times at now, drops entries older than a week or already expired, and keeps at most eight per
 * list. It then keeps only the eight networks with the largest used_day. write_reach_memory does
 * the reverse, while mark_won, apply_hint and shift_reach_memory edit a loaded memory.
 */
#include "qorv-access/reach_memory.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "qorv-core/clock.hpp"
#include "qorv-access/access_route.hpp"

namespace qorv::access {

namespace {

constexpr std::int64_t kWeekMs = 604800000;
constexpr std::size_t kMaxNetworks = 8;
constexpr std::size_t kMaxItems = 8;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Saturates instead of overflowing, so a huge saved second count becomes kMax milliseconds.
std::int64_t ms_of_seconds(std::int64_t s) {
  if (s > kMax / 1000) return kMax;
  if (s < kMin / 1000) return kMin;
  return s * 1000;
}

// Floor division that never negates a negative input directly, so kMin cannot overflow: -1 gives
// -1, -1000 gives -1, -1001 gives -2.
std::int64_t seconds_of_ms(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1; }

// Saturates only upward, so b must not be negative; here b is always kWeekMs.
std::int64_t add_or_max(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

// Whether a saved time `at` (never after `now`) lies at most a week back;
// a saved time however far in the past is no overflow.
bool within_week(std::int64_t at, std::int64_t now) { return at >= core::saturating_sub(now, kWeekMs); }

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An unsigned value above the int64 range clamps to kMax; floats, strings and all other kinds give
// none.
std::optional<std::int64_t> integer(const core::Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A route item: [text, seconds] or [text, seconds, count]; none when the
// shape is wrong (the whole text is then unusable).
struct Item {
  std::optional<MemoryRoute> route;
  std::int64_t seconds = 0;
  std::uint32_t count = 0;
};
// A route text that does not parse still yields an Item whose route is empty, so callers skip it,
// but a wrong shape, a non-integer time or a count outside uint32 fails the item.
std::optional<Item> read_item(const core::Json& v, std::size_t size) {
  if (!v.is_array() || v.size() != size || !v[0].is_string()) return std::nullopt;
  auto seconds = integer(v[1]);
  if (!seconds) return std::nullopt;
  Item item{parse_route_text(v[0].get<std::string>()), *seconds, 0};
  if (size == 3) {
    if (!v[2].is_number_unsigned() || v[2].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    item.count = static_cast<std::uint32_t>(v[2].get<std::uint64_t>());
  }
  return item;
}

// Any malformed known key rejects the whole record. Keys it does not know are kept verbatim in
// extra so that writing the memory again preserves them. The key "u" must be present as an
// unsigned number.
std::optional<NetMemory> read_record(const core::Json& v, std::int64_t now) {
  if (!v.is_object() || !v.contains("u") || !v["u"].is_number_unsigned()) return std::nullopt;
  NetMemory m;
  m.used_day = v["u"].get<std::uint64_t>();
  for (const auto& [key, value] : v.items()) {
    if (key == "u") continue;
    if (key == "dt") {
      if (value.is_null()) continue;
      auto s = integer(value);
      if (!s) return std::nullopt;
      // Capping at now keeps a saved future time from looking newer than any real event.
      m.direct_tried_at = std::min(ms_of_seconds(*s), now);
    } else if (key == "g") {
      if (value.is_null()) continue;
      auto item = read_item(value, 2);
      if (!item) return std::nullopt;
      const auto at = std::min(ms_of_seconds(item->seconds), now);
      // A winner is kept only when its route parses and it is at most a week old; otherwise the
      // record simply has no winner.
      if (item->route && within_week(at, now)) m.winner = TimedRoute{*item->route, at};
    } else if (key == "s" || key == "b") {
      if (!value.is_array()) return std::nullopt;
      for (const auto& element : value) {
        auto item = read_item(element, key == "s" ? 2 : 3);
        if (!item) return std::nullopt;
        if (!item->route) continue;
        if (key == "s") {
          const auto at = std::min(ms_of_seconds(item->seconds), now);
          // Once eight worked routes are kept, later valid ones are silently dropped.
          if (within_week(at, now) && m.worked.size() < kMaxItems) m.worked.push_back({*item->route, at});
        } else {
          // The hold is capped at a week past now, so a far-future until becomes now + 604800000.
          // Holds already over (until <= now) are dropped.
          const auto until = std::min(ms_of_seconds(item->seconds), add_or_max(now, kWeekMs));
          if (until > now && m.held_back.size() < kMaxItems) m.held_back.push_back({*item->route, until, item->count});
        }
      }
    } else {
      m.extra.emplace(key, value);
    }
  }
  return m;
}

}  // namespace

// Accepts a known kind, optionally followed by '.' or ':' and an id of 1 to 16 lowercase letters
// or digits that is not exactly twelve hex digits. Anything else becomes "other": "wifi:home1" is
// kept, while "WIFI", "wifi:" and "wifi:a1b2c3d4e5f6" all give "other".
std::string checked_network_name(std::string_view name) {
  static constexpr std::string_view kKinds[] = {"wifi", "cell", "eth", "wired", "other"};
  const auto sep = name.find_first_of(".:");
  const auto kind = name.substr(0, sep);
  bool ok = std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
  if (ok && sep != std::string_view::npos) {
    const auto id = name.substr(sep + 1);
    ok = !id.empty() && id.size() <= 16 && !(id.size() == 12 && std::all_of(id.begin(), id.end(), is_hex)) &&
         std::all_of(id.begin(), id.end(), is_lower_alnum);
  }
  return ok ? std::string(name) : "other";
}

// Because the hash is taken of the checked name, every rejected name shares the key of "other";
// only an absent name gives none.
std::optional<NetworkKey> network_key_of_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return fnv1a64(checked_network_name(*name));
}

// Reads an optional '+' then hex digits of either case. A digit is rejected only when the value
// already fills the top four bits, so leading zeros are not counted towards the 16-digit limit.
std::optional<NetworkKey> parse_network_key_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  NetworkKey value = 0;
  for (char c : text) {
    if (!is_hex(c) || value >> 60 != 0) return std::nullopt;
    // OR-ing with 0x20 folds 'A' to 'F' onto 'a' to 'f' before the subtraction.
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | digit;
  }
  return value;
}

// Always 16 zero-padded lowercase hex digits, which parse_network_key_text reads back to the same
// key.
std::string network_key_text(NetworkKey key) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(key));
  return out;
}

// The text after the switch covers a kind value outside the four listed cases.
std::string route_text(const MemoryRoute& route) {
  switch (route.kind) {
    case MemoryRoute::Kind::direct: return "d";
    case MemoryRoute::Kind::front: return "f:" + route.id;
    case MemoryRoute::Kind::relay: return "r";
    case MemoryRoute::Kind::edge: return "c:" + route.id;
  }
  return "d";
}

// An empty id is accepted, so "f:" parses as a front route with an empty id. Every other text
// gives none.
std::optional<MemoryRoute> parse_route_text(std::string_view text) {
  if (text == "d") return MemoryRoute{MemoryRoute::Kind::direct, ""};
  if (text == "r") return MemoryRoute{MemoryRoute::Kind::relay, ""};
  if (text.starts_with("f:")) return MemoryRoute{MemoryRoute::Kind::front, std::string(text.substr(2))};
  if (text.starts_with("c:")) return MemoryRoute{MemoryRoute::Kind::edge, std::string(text.substr(2))};
  return std::nullopt;
}

// Moves every stored time by delta with saturation. used_day is turned into milliseconds, shifted,
// floored at zero and divided back into days: used_day 10 with delta -1 ms gives 863999999 ms,
// which is day 9.
void shift_reach_memory(ReachMemory& memory, std::int64_t delta) {
  constexpr std::int64_t kDay = 86400000;
  for (auto& [key, m] : memory) {
    if (m.direct_tried_at) m.direct_tried_at = core::saturating_add(*m.direct_tried_at, delta);
    if (m.winner) m.winner->at = core::saturating_add(m.winner->at, delta);
    for (auto& w : m.worked) w.at = core::saturating_add(w.at, delta);
    for (auto& h : m.held_back) h.until = core::saturating_add(h.until, delta);
    // Capping used_day before multiplying keeps the product inside int64.
    const auto day_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(m.used_day, std::numeric_limits<std::int64_t>::max() / kDay)) * kDay;
    m.used_day = static_cast<std::uint64_t>(std::max<std::int64_t>(core::saturating_add(day_ms, delta), 0) / kDay);
  }
}

// Networks are written in the order of their key text through std::map, so equal memories give
// equal output. Inside each record the keys come in the order u, g, s, b, dt, then the extras.
// Millisecond times are floored to seconds, so a reload loses sub-second precision.
std::string write_reach_memory(const ReachMemory& memory) {
  std::map<std::string, core::OrderedJson> entries;
  for (const auto& [key, m] : memory) {
    core::OrderedJson e = core::OrderedJson::object();
    e["u"] = m.used_day;
    if (m.winner) e["g"] = core::OrderedJson::array({route_text(m.winner->route), seconds_of_ms(m.winner->at)});
    if (!m.worked.empty()) {
      auto& s = e["s"] = core::OrderedJson::array();
      for (const auto& w : m.worked) s.push_back(core::OrderedJson::array({route_text(w.route), seconds_of_ms(w.at)}));
    }
    if (!m.held_back.empty()) {
      auto& b = e["b"] = core::OrderedJson::array();
      for (const auto& h : m.held_back)
        b.push_back(core::OrderedJson::array({route_text(h.route), seconds_of_ms(h.until), h.count}));
    }
    if (m.direct_tried_at) e["dt"] = seconds_of_ms(*m.direct_tried_at);
    // The dump and parse round trip converts the stored Json value into an OrderedJson value.
    for (const auto& [k, v] : m.extra) e[k] = core::OrderedJson::parse(v.dump());
    entries.emplace(network_key_text(key), std::move(e));
  }
  core::OrderedJson k = core::OrderedJson::object();
  for (auto& [text, e] : entries) k[text] = std::move(e);
  core::OrderedJson store = core::OrderedJson::object();
  store["v"] = 1;
  store["k"] = std::move(k);
  return core::dump_compact(store);
}

// Any parse error, wrong top-level shape or invalid record gives an empty memory, not a partial
// one. A record whose key text does not parse must still be valid, but it is skipped.
ReachMemory load_reach_memory(std::string_view text, std::int64_t now) {
  auto parsed = core::parse_strict(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("v") || !parsed->contains("k")) return {};
  const auto& v = (*parsed)["v"];
  const auto& k = (*parsed)["k"];
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max() || !k.is_object())
    return {};
  std::vector<std::pair<NetworkKey, NetMemory>> built;
  for (const auto& [key_text, value] : k.items()) {
    auto record = read_record(value, now);
    if (!record) return {};
    if (auto key = parse_network_key_text(key_text)) built.emplace_back(*key, std::move(*record));
  }
  // Stable sort by used_day, largest first, so ties keep the order in which k.items() yields them
  // before the list is cut to eight.
  std::stable_sort(built.begin(), built.end(),
                   [](const auto& a, const auto& b) { return a.second.used_day > b.second.used_day; });
  if (built.size() > kMaxNetworks) built.resize(kMaxNetworks);
  ReachMemory out;
  // Two key texts can parse to the same key, for example "+00ab" and "00ab"; the one later in
  // sorted order overwrites the earlier.
  for (auto& [key, m] : built) out.insert_or_assign(key, std::move(m));
  return out;
}

// Creates the record if the key is new. The route is removed from worked and held_back so it
// appears in only one place, and the previous winner is discarded, not moved to worked.
void mark_won(ReachMemory& memory, NetworkKey key, const MemoryRoute& route, std::int64_t at) {
  auto& m = memory[key];
  std::erase_if(m.worked, [&](const TimedRoute& w) { return w.route == route; });
  std::erase_if(m.held_back, [&](const HeldRoute& h) { return h.route == route; });
  m.winner = TimedRoute{route, at};
}

// Returns false for malformed hints, for a route currently held back on that network, and when the
// existing winner is at least as recent as the hint. "at" is capped at now, and an accepted hint
// goes through mark_won.
bool apply_hint(std::string_view text, ReachMemory& memory, std::int64_t now) {
  auto parsed = core::parse_strict(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto& j = *parsed;
  if (!j.contains("net") || !j["net"].is_string() || !j.contains("rung") || !j["rung"].is_string() ||
      !j.contains("at") || !j["at"].is_number_integer())
    return false;
  auto route = parse_route_text(j["rung"].get<std::string>());
  if (!route) return false;
  // A name is always passed here, so network_key_of_name returns a key.
  const NetworkKey key = *network_key_of_name(j["net"].get<std::string>());
  const std::int64_t at = std::min(*integer(j["at"]), now);
  if (auto it = memory.find(key); it != memory.end()) {
    const auto& m = it->second;
    if (std::any_of(m.held_back.begin(), m.held_back.end(), [&](const HeldRoute& h) { return h.route == *route; }))
      return false;
    if (m.winner && m.winner->at >= at) return false;
  }
  mark_won(memory, key, *route, at);
  return true;
}

}  // namespace qorv::access
