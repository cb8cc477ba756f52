#include "qorv-hostnet/ip_prefix.hpp"

#include <charconv>

namespace qorv::hostnet {

IpPrefix host_prefix(const core::IpAddress& address) {
  return IpPrefix{address, static_cast<std::uint8_t>(address.v6 ? 128 : 32)};
}

std::string to_string(const IpPrefix& prefix) {
  return prefix.address.to_string() + "/" + std::to_string(prefix.length);
}

std::optional<IpPrefix> parse_ip_prefix(std::string_view text, PrefixText form) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos && form == PrefixText::entered) return std::nullopt;
  auto addr = core::IpAddress::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  unsigned max = addr->v6 ? 128 : 32;
  unsigned len = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    if (form == PrefixText::entered && digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
    if (ec != std::errc{} || p != digits.data() + digits.size() || len > max) return std::nullopt;
  }
  return IpPrefix{*addr, static_cast<std::uint8_t>(len)};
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
      if (b.address.v6 != a.address.v6 || b.length > a.length) continue;
      if (cut(a.address, b.length) != b.address) continue;
      covered = b.length < a.length || j < i;
    }
    if (!covered) out.push_back(a);
  }
  return out;
}

}  // namespace qorv::hostnet
