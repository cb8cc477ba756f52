/*
 * Keeps a small table, keyed by network-key strings, of a two-letter country code and an ECH
 * failure gate for each network, and flags when the table changes so it can be saved. The setters
 * write and set the dirty flag only when a value actually differs. The two JSON views export what
 * is worth saving, and load_views reads them back, skipping malformed items without setting the
 * flag. The table is bounded and drops its first-inserted entry when full. An optional seeded
 * generator serves callers that draw random numbers.
 */
#include "qorv-access/net_caps.hpp"

#include <algorithm>

#include "qorv-core/text.hpp"

namespace qorv::access {

namespace {

std::optional<std::array<char, 2>> country_code_of(std::string_view text) {
  // Accepts exactly two ASCII letters and upper-cases them, so "ab" gives {'A','B'} and "a1" gives
  // nothing.
  if (text.size() != 2) return std::nullopt;
  std::array<char, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    out[i] = c;
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

NetCaps::NetCaps(std::optional<std::uint64_t> seed) {
  // Without a seed no generator exists, and draw returns nothing.
  if (seed) rng_.emplace(*seed ^ kSeedMix);
}

CapsEntry& NetCaps::entry(const std::string& key) {
  for (auto& [k, e] : entries_)
    if (k == key) return e;
  // When full, the first entry in insertion order is dropped. Lookups do not move an entry.
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.emplace_back(key, CapsEntry{});
  return entries_.back().second;
}

const CapsEntry* NetCaps::lookup(std::string_view key) const {
  for (const auto& [k, e] : entries_)
    if (k == key) return &e;
  return nullptr;
}

bool NetCaps::set_country(const std::string& key, std::string_view country) {
  const auto code = country_code_of(country);
  if (!code) return false;
  // An unchanged value returns false without setting dirty_. An invalid code is refused without
  // touching the table.
  if (const auto* e = lookup(key); e && e->country == code) return false;
  entry(key).country = code;
  dirty_ = true;
  return true;
}

bool NetCaps::set_ech_gate(const std::string& key, std::uint32_t failures, std::int64_t hold_until) {
  // Failure counts above 255 are stored as 255.
  const auto capped = static_cast<std::uint8_t>(std::min<std::uint32_t>(failures, 255));
  const auto* e = lookup(key);
  // With no entry, zero failures and no hold count as unchanged, so no entry is created for them.
  if (e ? (e->ech_failures == capped && e->ech_hold_until == hold_until) : (capped == 0 && hold_until == 0))
    return false;
  auto& entry_ref = entry(key);
  entry_ref.ech_failures = capped;
  entry_ref.ech_hold_until = hold_until;
  dirty_ = true;
  return true;
}

core::OrderedJson NetCaps::ech_gate_view() const {
  core::OrderedJson out = core::OrderedJson::object();
  for (const auto& [k, e] : entries_)
    if (e.ech_failures != 0) out[k] = core::OrderedJson::array({e.ech_failures, e.ech_hold_until});
  return out;
}

core::OrderedJson NetCaps::country_view() const {
  core::OrderedJson out = core::OrderedJson::object();
  for (const auto& [k, e] : entries_)
    if (e.country) out[k] = std::string(e.country->data(), 2);
  return out;
}

void NetCaps::load_views(const core::Json& ech_gate, const core::Json& countries) {
  // Keys are network keys as 16 lower-case hexadecimal digits.
  auto key_ok = [](const std::string& k) {
    // Sixteen lower-case hex digits, such as "0123456789abcdef". Upper-case hex is refused.
    return k.size() == 16 && std::all_of(k.begin(), k.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  if (ech_gate.is_object()) {
    for (const auto& [k, v] : ech_gate.items()) {
      // Skips items with a bad key, fewer than two elements, a count over 255, or a non-integer
      // hold. Extra array elements are ignored.
      if (!key_ok(k) || !v.is_array() || v.size() < 2 || !v[0].is_number_unsigned() ||
          v[0].get<std::uint64_t>() > 255 || !v[1].is_number_integer())
        continue;
      auto& e = entry(k);
      e.ech_failures = static_cast<std::uint8_t>(v[0].get<std::uint64_t>());
      e.ech_hold_until = v[1].get<std::int64_t>();
    }
  }
  if (countries.is_object()) {
    for (const auto& [k, v] : countries.items()) {
      if (!key_ok(k) || !v.is_string()) continue;
      const auto& code_text = v.get_ref<const std::string&>();
      const bool upper = code_text.size() == 2 && std::all_of(code_text.begin(), code_text.end(), [](char c) {
                           return c >= 'A' && c <= 'Z';
                         });
      // Only codes that are already upper case are loaded, and "XX" is ignored.
      if (upper && code_text != "XX")
        if (auto code = country_code_of(code_text)) entry(k).country = code;
    }
  }
}

std::optional<std::uint64_t> NetCaps::draw() {
  if (!rng_) return std::nullopt;
  return rng_->next();
}

bool country_listed(const std::optional<std::string>& country) {
  // True when no country is known, or when the code equals "ru" in any letter case.
  return !country || core::ascii_lower(*country) == "ru";
}

std::pair<std::string, bool> engine_country_code(const std::optional<std::string>& winner_country,
                                                 std::string_view fallback) {
  if (winner_country) {
    const bool utf8 = core::is_valid_utf8(*winner_country);
    // A winner code that is not valid UTF-8 is replaced by the fallback, but the flag still
    // reports that a winner code existed.
    return {upper(utf8 ? std::string_view(*winner_country) : fallback), true};
  }
  return {upper(fallback), false};
}

}  // namespace qorv::access
