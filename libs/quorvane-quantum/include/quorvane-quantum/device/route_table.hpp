// Longest-prefix-match tables: a peer's allowed IPs and the device-wide
// route table that maps an address to the peer with the longest match.
//
// Each table keeps one open-addressing hash map per prefix length and a
// bitmap of the lengths in use; a lookup probes the lengths in use from the
// longest down, so its cost grows with the number of distinct lengths, not
// with the number of networks.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device {

__extension__ typedef unsigned __int128 U128;

template <typename K, typename V>
class FlatMap {
 public:
  const V* find(K key) const {
    if (slots_.empty()) return nullptr;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  void insert(K key, V value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{key, std::move(value), true};
        ++size_;
        return;
      }
      if (s.key == key) {
        s.value = std::move(value);
        return;
      }
    }
  }
  bool erase(K key) {
    if (slots_.empty()) return false;
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(key) & mask;
    while (true) {
      if (!slots_[i].used) return false;
      if (slots_[i].key == key) break;
      i = (i + 1) & mask;
    }
    // Backward-shift deletion keeps every probe chain unbroken.
    std::size_t j = i;
    while (true) {
      j = (j + 1) & mask;
      if (!slots_[j].used) break;
      std::size_t home = hash(slots_[j].key) & mask;
      bool between = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
      if (between) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }
  std::size_t size() const { return size_; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& s : slots_)
      if (s.used) f(s.key, s.value);
  }

 private:
  struct Slot {
    K key{};
    V value{};
    bool used = false;
  };
  static std::size_t hash(K key) {
    std::uint64_t x = static_cast<std::uint64_t>(key);
    if constexpr (sizeof(K) > 8) x ^= static_cast<std::uint64_t>(key >> 64) * 0xC2B2AE3D27D4EB4FULL;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 8 : old.size() * 2, Slot{});
    size_ = 0;
    for (auto& s : old)
      if (s.used) insert(s.key, std::move(s.value));
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Longest-prefix table over keys of `Bits` bits (32 or 128).
template <typename K, unsigned Bits, typename V>
class LpmTable {
 public:
  static K mask_of(unsigned prefix) {
    if (prefix == 0) return 0;
    return static_cast<K>(~K{0} << (Bits - prefix));
  }
  void insert(K key, unsigned prefix, V value) {
    key &= mask_of(prefix);
    maps_[prefix].insert(key, std::move(value));
    used_[prefix / 64] |= std::uint64_t{1} << (prefix % 64);
  }
  bool remove(K key, unsigned prefix) {
    key &= mask_of(prefix);
    bool removed = maps_[prefix].erase(key);
    if (removed && maps_[prefix].size() == 0) used_[prefix / 64] &= ~(std::uint64_t{1} << (prefix % 64));
    return removed;
  }
  void clear() {
    for (auto& m : maps_) m.clear();
    used_.fill(0);
  }
  bool empty() const {
    return std::all_of(used_.begin(), used_.end(), [](std::uint64_t w) { return w == 0; });
  }
  // The longest network containing `key`: its value and prefix length.
  std::optional<std::pair<const V*, unsigned>> longest_match(K key) const {
    for (int w = static_cast<int>(used_.size()) - 1; w >= 0; --w) {
      std::uint64_t word = used_[static_cast<std::size_t>(w)];
      while (word != 0) {
        unsigned bit = 63u - static_cast<unsigned>(std::countl_zero(word));
        word &= ~(std::uint64_t{1} << bit);
        unsigned prefix = static_cast<unsigned>(w) * 64 + bit;
        if (const V* v = maps_[prefix].find(key & mask_of(prefix))) return std::make_pair(v, prefix);
      }
    }
    return std::nullopt;
  }
  // Every network in ascending (address, prefix) order.
  std::vector<std::pair<K, unsigned>> networks() const {
    std::vector<std::pair<K, unsigned>> out;
    for (unsigned p = 0; p <= Bits; ++p)
      if (used_[p / 64] & (std::uint64_t{1} << (p % 64))) maps_[p].for_each([&](K k, const V&) { out.emplace_back(k, p); });
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& m : maps_) n += m.size();
    return n;
  }

 private:
  std::array<FlatMap<K, V>, Bits + 1> maps_;
  std::array<std::uint64_t, (Bits + 1 + 63) / 64> used_{};
};

U128 ipv6_key(const IpAddress& a);
IpAddress ipv6_from_key(U128 key);

// A peer's allowed IPs.
class AllowedIpSet {
 public:
  void insert(const IpAddress& addr, std::uint8_t prefix);
  void clear();
  // IPv4 networks first, each family in address order.
  std::vector<IpNetwork> list() const;
  bool contains(const IpAddress& addr) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  struct Present {};
  LpmTable<std::uint32_t, 32, Present> v4_;
  LpmTable<U128, 128, Present> v6_;
};

class Peer;

struct RouteEntry {
  std::shared_ptr<Peer> peer;
  bool mesh = false;
};

// The device's allowed-IPs table; built whole and published by pointer swap.
class RouteTable {
 public:
  // Inserting a network that is present replaces its entry.
  void insert(const IpAddress& addr, std::uint8_t prefix, RouteEntry entry);
  bool remove(const IpAddress& addr, std::uint8_t prefix);
  void clear();
  // Plain longest match, without the mesh rule.
  std::optional<std::pair<const RouteEntry*, unsigned>> longest_match(const IpAddress& addr) const;
  std::size_t size() const { return v4_.size() + v6_.size(); }
  std::vector<IpNetwork> networks() const;

 private:
  LpmTable<std::uint32_t, 32, RouteEntry> v4_;
  LpmTable<U128, 128, RouteEntry> v6_;
};

// True when `addr` lies in the mesh prefix of its family (100.80.0.0/12,
// fd32:8e7a:a6e0::/48); `prefix_len` receives that prefix's length.
bool in_mesh_prefix(const IpAddress& addr, unsigned& prefix_len);

// Longest match with the mesh rule: with the mesh identity on, an address in
// a mesh prefix routes only through a mesh peer's entry at least as long as
// that prefix.
const RouteEntry* route_lookup(const RouteTable& table, const IpAddress& addr, bool mesh_identity_on);

}  // namespace qorv::quantum::device
