/*
 * Builds MeshDnsTables from TableInputs and parses the names they are searched with. Member names
 * are lowered and rejoined, then mapped to their IPv4 and derived IPv6 mesh addresses, each with a
 * reverse entry. reverse_name_address turns a PTR question into the key of that reverse map, and
 * zones are kept as label lists for authoritative_for.
 */
#include "quorvane-meshdns/tables.hpp"

#include <algorithm>
#include <charconv>

namespace qorv::meshdns {

namespace {
constexpr std::string_view kV6ReverseZone = "0.e.6.a.a.7.e.8.2.3.d.f.ip6.arpa";

// Only lowercase hex passes, so labels must already be lowered as split_name does.
std::optional<int> hex_digit(const std::string& l) {
  if (l.size() != 1) return std::nullopt;
  const char c = l[0];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

std::optional<std::uint8_t> decimal_octet(const std::string& l) {
  // At most three digits up to 255; 005 passes, signs and other text fail.
  if (l.empty() || l.size() > 3) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), v);
  if (ec != std::errc() || end != l.data() + l.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}
}  // namespace

bool MeshDnsTables::authoritative_for(const std::vector<std::string>& labels) const {
  return std::any_of(zones.begin(), zones.end(), [&](const auto& z) {
    // Compares from the end, so mesh.example covers itself and laptop.home.mesh.example but not
    // example.
    return z.size() <= labels.size() && std::equal(z.rbegin(), z.rend(), labels.rbegin());
  });
}

std::vector<std::string> authoritative_zones(const std::string& zone) {
  std::vector<std::string> out{zone};
  for (int octet = 80; octet <= 95; ++octet) out.push_back(std::to_string(octet) + ".100.in-addr.arpa");
  out.emplace_back(kV6ReverseZone);
  return out;
}

std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= takes a last label with no dot; empty labels from trailing or doubled dots are dropped,
  // so "Laptop.mesh." gives laptop and mesh.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    std::string label(name.substr(start, dot - start));
    for (auto& c : label) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!label.empty()) out.push_back(std::move(label));
    start = dot + 1;
  }
  return out;
}

IpAddress mesh_v6_of(const IpAddress& v4) {
  IpAddress a;
  a.v6 = true;
  const std::uint8_t prefix[6] = {0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0};
  std::copy(std::begin(prefix), std::end(prefix), a.bytes.begin());
  std::copy_n(v4.bytes.begin(), 4, a.bytes.begin() + 12);
  return a;
}

std::optional<IpAddress> reverse_name_address(const std::vector<std::string>& labels) {
  IpAddress a;
  // Needs exactly 32 nibble labels; the first label is nibble 31, the low half of byte 15.
  if (labels.size() == 34 && labels[32] == "ip6" && labels[33] == "arpa") {
    a.v6 = true;
    for (std::size_t i = 0; i < 32; ++i) {
      auto d = hex_digit(labels[i]);
      if (!d) return std::nullopt;
      // The last nibble label is the high half of the first byte.
      const std::size_t nibble = 31 - i;
      a.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? *d << 4 : *d);
    }
    return a;
  }
  // The first label is the last octet: 5.0.81.100.in-addr.arpa gives 100.81.0.5.
  if (labels.size() == 6 && labels[4] == "in-addr" && labels[5] == "arpa") {
    for (std::size_t i = 0; i < 4; ++i) {
      auto o = decimal_octet(labels[i]);
      if (!o) return std::nullopt;
      a.bytes[3 - i] = *o;
    }
    return a;
  }
  return std::nullopt;
}

MeshDnsTables build_tables(const TableInputs& in) {
  MeshDnsTables t;
  for (const auto& z : authoritative_zones(in.zone)) t.zones.push_back(split_name(z));
  for (const auto& h : in.hosts) {
    const std::string name = [&] {
      std::string n;
      for (const auto& l : split_name(h.name)) n += (n.empty() ? "" : ".") + l;
      return n;
    }();
    const IpAddress v6 = mesh_v6_of(h.v4);
    // A repeated name overwrites its forward entry while the earlier address's reverse entries
    // stay.
    t.hosts[name] = {h.v4, v6};
    t.reverse[h.v4] = name;
    t.reverse[v6] = name;
  }
  t.resolvers = in.resolvers;
  t.default_route = in.default_route;
  return t;
}

}  // namespace qorv::meshdns
