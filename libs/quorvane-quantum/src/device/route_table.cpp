/*
 * Keeps prefix tries for each address family: IPv4 keyed by the host-order 32-bit value and IPv6
 * by a 128-bit integer. AllowedIpSet stores bare membership and RouteTable stores a RouteEntry per
 * prefix. Addresses become keys on the way in and IpAddress values again when listed, so listings
 * give IPv4 networks before IPv6 ones. route_lookup adds a mesh rule on top of the longest-prefix
 * match.
 */
#include "quorvane-quantum/device/route_table.hpp"

namespace qorv::quantum::device {

// Folds the bytes most significant first, so the top n bits of the key are the address's first n
// bits and a trie prefix of n bits lines up with them.
U128 ipv6_key(const IpAddress& a) {
  U128 k = 0;
  for (auto b : a.bytes) k = (k << 8) | b;
  return k;
}

// Inverse of ipv6_key: the key's lowest byte lands in bytes[15] and the highest in bytes[0].
IpAddress ipv6_from_key(U128 key) {
  IpAddress a;
  a.v6 = true;
  for (int i = 15; i >= 0; --i) {
    a.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(key);
    key >>= 8;
  }
  return a;
}

void AllowedIpSet::insert(const IpAddress& addr, std::uint8_t prefix) {
  // A prefix wider than the family is clamped, so a /200 given for IPv6 is stored as /128.
  if (addr.v6) v6_.insert(ipv6_key(addr), std::min<unsigned>(prefix, 128), Present{});
  else v4_.insert(addr.v4_host_order(), std::min<unsigned>(prefix, 32), Present{});
}

void AllowedIpSet::clear() {
  v4_.clear();
  v6_.clear();
}

std::vector<IpNetwork> AllowedIpSet::list() const {
  std::vector<IpNetwork> out;
  for (auto [k, p] : v4_.networks()) out.push_back({IpAddress::v4_from(k), static_cast<std::uint8_t>(p)});
  for (auto [k, p] : v6_.networks()) out.push_back({ipv6_from_key(k), static_cast<std::uint8_t>(p)});
  return out;
}

bool AllowedIpSet::contains(const IpAddress& addr) const {
  return addr.v6 ? v6_.longest_match(ipv6_key(addr)).has_value()
                 : v4_.longest_match(addr.v4_host_order()).has_value();
}

void RouteTable::insert(const IpAddress& addr, std::uint8_t prefix, RouteEntry entry) {
  if (addr.v6) v6_.insert(ipv6_key(addr), std::min<unsigned>(prefix, 128), std::move(entry));
  else v4_.insert(addr.v4_host_order(), std::min<unsigned>(prefix, 32), std::move(entry));
}

bool RouteTable::remove(const IpAddress& addr, std::uint8_t prefix) {
  return addr.v6 ? v6_.remove(ipv6_key(addr), prefix) : v4_.remove(addr.v4_host_order(), prefix);
}

void RouteTable::clear() {
  v4_.clear();
  v6_.clear();
}

std::optional<std::pair<const RouteEntry*, unsigned>> RouteTable::longest_match(const IpAddress& addr) const {
  return addr.v6 ? v6_.longest_match(ipv6_key(addr)) : v4_.longest_match(addr.v4_host_order());
}

std::vector<IpNetwork> RouteTable::networks() const {
  std::vector<IpNetwork> out;
  for (auto [k, p] : v4_.networks()) out.push_back({IpAddress::v4_from(k), static_cast<std::uint8_t>(p)});
  for (auto [k, p] : v6_.networks()) out.push_back({ipv6_from_key(k), static_cast<std::uint8_t>(p)});
  return out;
}

// prefix_len is written on both paths, including when the address lies outside the range.
bool in_mesh_prefix(const IpAddress& addr, unsigned& prefix_len) {
  if (!addr.v6) {
    prefix_len = 12;
    return (addr.v4_host_order() & 0xFFF00000u) == 0x64500000u;  // 100.80.0.0/12
  }
  prefix_len = 48;
  static constexpr std::uint8_t mesh6[6] = {0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0};
  return std::equal(std::begin(mesh6), std::end(mesh6), addr.bytes.begin());
}

// With mesh identity on, an address inside the mesh range resolves only to an entry marked mesh
// whose matched prefix is at least the mesh length. For example, an IPv4 mesh address matched only
// by a /0 route gives 0 < 12 and yields nullptr rather than that default route.
const RouteEntry* route_lookup(const RouteTable& table, const IpAddress& addr, bool mesh_identity_on) {
  auto match = table.longest_match(addr);
  if (!match) return nullptr;
  if (!mesh_identity_on) return match->first;
  unsigned mesh_len = 0;
  if (!in_mesh_prefix(addr, mesh_len)) return match->first;
  if (match->second >= mesh_len && match->first->mesh) return match->first;
  return nullptr;
}

}  // namespace qorv::quantum::device
