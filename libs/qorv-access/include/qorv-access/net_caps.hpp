// Per-network facts the engine consults before it connects: whether
// Encrypted Client Hello failed there lately (the ECH gate) and which
// country the backend saw the device in. At most eight networks, evicted
// in the order they were first entered; `dirty` says the saved views
// ("ech_gate", "net_cc") need writing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv-core/json.hpp"
#include "qorv-access/backoff.hpp"

namespace qorv::access {

struct CapsEntry {
  std::int64_t ech_hold_until = 0;  // Unix seconds; 0 for none
  std::uint8_t ech_failures = 0;    // in a row; 0 after an acceptance
  std::optional<std::array<char, 2>> country;  // A to Z
  bool operator==(const CapsEntry&) const = default;
};

class NetCaps {
 public:
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::uint64_t kSeedMix = 0x6a09e667f3bcc908ULL;

  // `seed`: the engine seed of a randomising core (the host engine); none
  // for the dial engine.
  explicit NetCaps(std::optional<std::uint64_t> seed = std::nullopt);

  // The network's entry, made (zeroed, oldest evicted at eight) when missing.
  CapsEntry& entry(const std::string& key);
  const CapsEntry* lookup(std::string_view key) const;

  // The race winner's country for the network; true when it changed the
  // table.
  bool set_country(const std::string& key, std::string_view country);
  // The ECH gate after one outcome on the network, as the host counts it
  // (`failures` in a row, `hold_until` its latest hold); true when changed.
  bool set_ech_gate(const std::string& key, std::uint32_t failures, std::int64_t hold_until);

  // {key: [failures, hold]} of the entries with failures; {key: "CC"} of
  // those with a country; both in list order.
  core::OrderedJson ech_gate_view() const;
  core::OrderedJson country_view() const;
  // The saved views read back through entry(); malformed items are skipped.
  void load_views(const core::Json& ech_gate, const core::Json& countries);

  bool dirty() const { return dirty_; }
  // Clears `dirty`; true when it was set (the views are then to be written).
  bool take_dirty() { return std::exchange(dirty_, false); }
  std::optional<std::uint64_t> draw();

 private:
  std::vector<std::pair<std::string, CapsEntry>> entries_;
  std::optional<CoreRandom> rng_;
  bool dirty_ = false;
};

// True without a country, or for one where ECH is held off ("RU").
bool country_listed(const std::optional<std::string>& country);

// The country the engine observed (the current winner's) in upper case and
// true; else the upper-cased fallback and false.
std::pair<std::string, bool> engine_country_code(const std::optional<std::string>& winner_country,
                                                 std::string_view fallback);

}  // namespace qorv::access
