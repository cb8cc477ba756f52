/*
 * Builds, prints and parses IP prefixes, and reduces a list of exclusion prefixes to a canonical
 * set. parse_ip_prefix reads text through the core parser; for listed text it falls back to
 * reading a bare address as a host prefix. normalize_exclusions first masks each prefix to its
 * length, then drops any prefix that another kept prefix already covers, keeping input order.
 */
#include "qorv-hostnet/ip_prefix.hpp"

#include <algorithm>

namespace qorv::hostnet {

IpPrefix host_prefix(const core::IpAddress& address) {
  return IpPrefix{address, static_cast<std::uint8_t>(address.v6 ? 128 : 32)};
}

std::string to_string(const IpPrefix& prefix) {
  return prefix.address.to_string() + "/" + std::to_string(prefix.length);
}

std::optional<IpPrefix> parse_ip_prefix(std::string_view text, PrefixText form) {
  const auto length = form == PrefixText::entered ? core::PrefixLength::signed_digits : core::PrefixLength::digits;
  auto read = core::parse_ip_prefix(text, length);
  if (read) return *read;
  // A listed host prefix may be the bare address.
  if (form == PrefixText::listed && read.error() == core::PrefixError::no_length)
    if (auto address = core::IpAddress::parse(text)) return host_prefix(*address);
  return std::nullopt;
}

namespace {

unsigned max_length(const core::IpAddress& a) { return a.v6 ? 128 : 32; }

// Clears every bit of the address past `length`.
core::IpAddress cut(core::IpAddress a, unsigned length) {
  unsigned total = max_length(a);
  for (unsigned bit = length; bit < total; ++bit) a.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return a;
}

}  // namespace

std::vector<IpPrefix> normalize_exclusions(const std::vector<IpPrefix>& exclusions) {
  std::vector<IpPrefix> kept;
  for (const auto& p : exclusions) {
    // Lengths 0 and 1 are dropped outright, and a length above the family maximum is clamped, so
    // 40 on IPv4 becomes 32.
    if (p.length < 2) continue;
    unsigned len = std::min<unsigned>(p.length, max_length(p.address));
    kept.push_back(IpPrefix{cut(p.address, len), static_cast<std::uint8_t>(len)});
  }
  std::vector<IpPrefix> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& a = kept[i];
    bool covered = false;
    for (std::size_t j = 0; j < kept.size() && !covered; ++j) {
      if (j == i) continue;
      const auto& b = kept[j];
      // b covers a only when both are the same family, b is no longer than a, and a cut to b's
      // length equals b's address.
      if (b.address.v6 != a.address.v6 || b.length > a.length) continue;
      if (cut(a.address, b.length) != b.address) continue;
      // A strictly shorter cover always removes a. For exact duplicates only an earlier copy
      // counts, so the first copy survives and later ones are dropped.
      covered = b.length < a.length || j < i;
    }
    if (!covered) out.push_back(a);
  }
  return out;
}

}  // namespace qorv::hostnet
