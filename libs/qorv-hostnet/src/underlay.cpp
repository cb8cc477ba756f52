/*
 * Finds the host's underlay: the uplink interface that carries traffic bypassing the tunnel, its
 * kernel index, a fingerprint of its gateway, and its local addresses. Each lookup runs "ip -j
 * route get" with the bypass mark, takes the first JSON route object, and reads the named device's
 * index from sysfs. When a lookup fails, lookup_underlay_route keeps the previous result, marked
 * not fresh. A SipHash-1-3 routine hashes gateway addresses, and a small publisher writes the
 * Wi-Fi name list into a shared cell only when the list changes.
 */
#include "qorv-hostnet/underlay.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/names.hpp"

namespace qorv::hostnet {

namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(2);

template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  // Surrounding whitespace is trimmed first. Empty input, trailing text or an out-of-range value
  // gives nullopt.
  s = core::trim(s);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first element of a JSON array answer, when it is a non-empty array.
std::optional<core::Json> first_element(std::string_view json) {
  // Parsing is strict. An array that parses but is empty gives nullopt, the same as invalid JSON.
  auto parsed = core::parse_strict(json);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  return (*parsed)[0];
}

std::optional<std::string> string_member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Callers pass b only in the range 1 to 63, so neither shift reaches 64.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipround(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

// Each 8-byte little-endian word gets one round. The last word packs the leftover bytes with the
// low byte of the length in its top byte, and three final rounds follow. For 12 input bytes, there
// is one full word, then a final word holding bytes 8 to 11 and 12 << 56.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= static_cast<std::uint64_t>(data[i + j]) << (8 * j);
    v3 ^= m;
    sipround(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; i + j < n; ++j) b |= static_cast<std::uint64_t>(data[i + j]) << (8 * j);
  v3 ^= b;
  sipround(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sipround(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint32_t gateway_fingerprint(const core::IpAddress& gateway) {
  // The input is an 8-byte header whose first byte tags the family (0 for IPv4, 1 for IPv6),
  // followed by 4 or 16 address bytes, so the same bytes give different input in each family. The
  // 64-bit hash is truncated to its low 32 bits.
  std::vector<std::uint8_t> bytes(8, 0);
  bytes[0] = !gateway.v6 ? 0 : 1;
  std::size_t len = !gateway.v6 ? 4 : 16;
  bytes.insert(bytes.end(), gateway.bytes.begin(), gateway.bytes.begin() + static_cast<std::ptrdiff_t>(len));
  return static_cast<std::uint32_t>(siphash13(0, 0, bytes));
}

std::optional<std::uint64_t> read_sys_ifindex(std::string_view dev) {
  // The name comes from a tool's output; it never becomes more than one
  // path component.
  if (!is_valid_interface_name(dev)) return std::nullopt;
  auto text = core::read_file_nofollow("/sys/class/net/" + std::string(dev) + "/ifindex");
  // A failed read and an empty result both give nullopt.
  if (!text || !*text) return std::nullopt;
  return parse_decimal<std::uint64_t>(**text);
}

std::optional<std::uint32_t> route_get_uplinks(IpFamily family) {
  bool v4 = family == IpFamily::V4;
  auto r = core::run_host_tool("ip",
                               {"-j", v4 ? "-4" : "-6", "route", "get", std::string(v4 ? kProbeV4 : kProbeV6), "mark",
                                mark_text(kBypassMark)},
                               std::nullopt, core::kDefaultToolTimeout);
  if (!r || r->code != 0) return std::nullopt;
  auto first = first_element(r->stdout);
  if (!first) return std::nullopt;
  auto dev = string_member(*first, "dev");
  // A route through the tunnel interface itself is not an uplink and yields nullopt.
  if (!dev || *dev == kTunnelInterface) return std::nullopt;
  auto index = read_sys_ifindex(*dev);
  // The index is parsed as 64-bit and rejected above UINT32_MAX rather than wrapped.
  if (!index || *index > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*index);
}

Underlay lookup_underlay_indexes(bool ipv6_present) {
  Underlay u;
  u.v4 = route_get_uplinks(IpFamily::V4);
  // The IPv6 lookup runs only when ipv6_present is true; otherwise v6 stays empty.
  if (ipv6_present) u.v6 = route_get_uplinks(IpFamily::V6);
  return u;
}

std::optional<std::string> route_get_json(const std::optional<core::IpAddress>& destination) {
  // Without a destination, the fixed IPv4 probe address is used. Unlike route_get_uplinks, this
  // lookup uses the 2-second kLookupTimeout.
  std::string dest = destination ? destination->to_string() : std::string(kProbeV4);
  auto r = core::run_host_tool("ip", {"-j", "route", "get", dest, "mark", mark_text(kBypassMark)}, std::nullopt,
                               kLookupTimeout);
  if (!r || r->code != 0) return std::nullopt;
  return std::move(r->stdout);
}

std::optional<std::string> first_route_dev(std::string_view json) {
  auto first = first_element(json);
  if (!first) return std::nullopt;
  return string_member(*first, "dev");
}

std::optional<UnderlayRoute> lookup_underlay_route(const std::optional<core::IpAddress>& destination,
                                                   const std::optional<UnderlayRoute>& previous) {
  // On failure, returns a copy of previous with fresh cleared, or nullopt when there was no
  // previous result.
  auto keep_previous = [&]() -> std::optional<UnderlayRoute> {
    if (!previous) return std::nullopt;
    auto p = *previous;
    p.fresh = false;
    return p;
  };
  auto json = route_get_json(destination);
  if (!json) return keep_previous();
  auto dev = first_route_dev(*json);
  if (!dev) return keep_previous();
  auto index = read_sys_ifindex(*dev);
  if (!index) return keep_previous();
  UnderlayRoute route{*dev, std::nullopt, *index, true};
  // The gateway is optional. A route without one, or with text that does not parse, leaves
  // gateway_fingerprint empty.
  if (auto first = first_element(*json)) {
    if (auto gw = string_member(*first, "gateway")) {
      if (auto addr = core::IpAddress::parse(*gw)) route.gateway_fingerprint = gateway_fingerprint(*addr);
    }
  }
  return route;
}

void refresh_underlay(const std::optional<core::IpAddress>& watched_endpoint, std::optional<UnderlayRoute>& slot) {
  // Passing no previous result makes a failed lookup return nullopt, so the slot keeps its old
  // value; only a successful lookup replaces it.
  if (auto route = lookup_underlay_route(watched_endpoint, std::nullopt)) slot = std::move(route);
}

UplinkAddresses list_uplink_addresses() {
  UplinkAddresses out;
  auto json = route_get_json(std::nullopt);
  if (!json) return out;
  auto dev = first_route_dev(*json);
  if (!dev || !is_valid_interface_name(*dev)) return out;
  struct stat st{};
  // The interface counts as wifi when sysfs has a wireless entry for it. Later failures return
  // this partial result, with network set and no addresses.
  out.network = ::stat(("/sys/class/net/" + *dev + "/wireless").c_str(), &st) == 0 ? "wifi" : "ethernet";
  auto r = core::run_host_tool("ip", {"-j", "addr", "show", "dev", *dev}, std::nullopt, kLookupTimeout);
  if (!r || r->code != 0) return out;
  auto parsed = core::parse_strict(r->stdout);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& link : *parsed) {
    if (!link.is_object()) continue;
    auto infos = link.find("addr_info");
    if (infos == link.end() || !infos->is_array()) continue;
    for (const auto& info : *infos) {
      auto family = string_member(info, "family");
      auto local = string_member(info, "local");
      if (!family || !local) continue;
      auto addr = core::IpAddress::parse(*local);
      if (!addr) continue;
      // An address is kept only when its family label agrees with the parsed address kind.
      if (*family == "inet" && !addr->v6) out.local_v4.push_back(*addr);
      if (*family == "inet6" && addr->v6) out.local_v6.push_back(*addr);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> wifi_names_or_none(const std::vector<std::string>& trusted_networks,
                                                           bool kill_switch, std::string_view on_demand) {
  // Returns nullopt only when there are no trusted networks and the mode is not untrusted_wifi
  // without the kill switch. For example, an empty list with "untrusted_wifi" and kill_switch
  // false yields an engaged empty list.
  if (trusted_networks.empty() && !(on_demand == "untrusted_wifi" && !kill_switch)) return std::nullopt;
  return trusted_networks;
}

bool WifiNamesPublisher::publish(WifiNamesCell* cell, const std::optional<std::vector<std::string>>& names) {
  if (!cell) return false;
  // The first call always publishes, even of nullopt. After that, a repeat of the last value is
  // skipped and returns false. A null cell returns false and leaves the publisher's state
  // unchanged.
  if (published_ && last_ == names) return false;
  {
    std::lock_guard lock(cell->mu);
    cell->names = names;
  }
  last_ = names;
  published_ = true;
  return true;
}

}  // namespace qorv::hostnet
