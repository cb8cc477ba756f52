#include "qorv-hostnet/ip_prefix.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace qorv::hostnet {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> b) {
  IpAddress a;
  a.family = IpFamily::V4;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> b) {
  IpAddress a;
  a.family = IpFamily::V6;
  a.bytes = b;
  return a;
}

core::IpAddress to_core(const IpAddress& address) {
  core::IpAddress a;
  a.v6 = address.family == IpFamily::V6;
  a.bytes = address.bytes;
  return a;
}

IpAddress from_core(const core::IpAddress& address) {
  IpAddress a;
  a.family = address.v6 ? IpFamily::V6 : IpFamily::V4;
  a.bytes = address.bytes;
  return a;
}

IpPrefix host_prefix(const IpAddress& address) {
  return IpPrefix{address, static_cast<std::uint8_t>(address.family == IpFamily::V4 ? 32 : 128)};
}

std::string to_string(const IpAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  int af = address.family == IpFamily::V4 ? AF_INET : AF_INET6;
  if (!::inet_ntop(af, address.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::string to_string(const IpPrefix& prefix) {
  return to_string(prefix.address) + "/" + std::to_string(prefix.length);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IpAddress a;
  if (s.find(':') == std::string::npos) {
    a.family = IpFamily::V4;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  } else {
    a.family = IpFamily::V6;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  }
  return a;
}

std::optional<IpPrefix> parse_ip_prefix(std::string_view text, PrefixText form) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos && form == PrefixText::entered) return std::nullopt;
  auto addr = parse_ip_address(text.substr(0, slash));
  if (!addr) return std::nullopt;
  unsigned max = addr->family == IpFamily::V4 ? 32 : 128;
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

unsigned max_length(IpFamily f) { return f == IpFamily::V4 ? 32 : 128; }

// Clears every bit of the address past `length`.
IpAddress cut(IpAddress a, unsigned length) {
  unsigned total = max_length(a.family);
  for (unsigned bit = length; bit < total; ++bit) a.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return a;
}

}  // namespace

std::vector<IpPrefix> normalize_exclusions(const std::vector<IpPrefix>& exclusions) {
  std::vector<IpPrefix> kept;
  for (const auto& p : exclusions) {
    if (p.length < 2) continue;
    unsigned len = std::min<unsigned>(p.length, max_length(p.address.family));
    kept.push_back(IpPrefix{cut(p.address, len), static_cast<std::uint8_t>(len)});
  }
  std::vector<IpPrefix> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& a = kept[i];
    bool covered = false;
    for (std::size_t j = 0; j < kept.size() && !covered; ++j) {
      if (j == i) continue;
      const auto& b = kept[j];
      if (b.address.family != a.address.family || b.length > a.length) continue;
      if (cut(a.address, b.length) != b.address) continue;
      covered = b.length < a.length || j < i;
    }
    if (!covered) out.push_back(a);
  }
  return out;
}

}  // namespace qorv::hostnet
