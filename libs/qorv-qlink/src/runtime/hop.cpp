/*
 * Reads a hop description from JSON into a RoadHop, which holds a public key that must decode to
 * 32 bytes and a list of roads. Roads come from the "endpoints" array, whose entries are objects
 * with "kind" or arrays that start with the kind. When that array is absent or empty, they come
 * from the older single-road members. Each entry goes through read_road and then RoadHop::admit,
 * which keeps the road or counts it as skipped or expired; entries past kMaxRoads are only
 * counted. checked_road vets and normalizes UDP addresses, and range_rules_match reads the
 * "platform:name:lo-hi" rules that hold road kinds back.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"
#include "qorv-qlink/road.hpp"

namespace qorv::qlink {
namespace {

using core::Json;
using core::SocketAddress;

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member that is there but not of the type its record reads.
struct WrongType {};

// Absent or null is "none"; any other non-text is unreadable.
std::expected<std::optional<std::string>, WrongType> opt_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(WrongType{});
  return v->get<std::string>();
}

// Unlike opt_text, a value that is not text reads as absent, so callers cannot tell a wrong type
// from a missing member.
std::optional<std::string> text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// None when the member is absent, is not text, or is not a plain socket address as
// SocketAddress::parse reads it.
std::optional<SocketAddress> address(const Json* v) {
  auto t = text(v);
  if (!t) return std::nullopt;
  return SocketAddress::parse(*t, core::SocketText::plain);
}

// Absent or null gives an empty list. A non-array, or any element that as_u64 rejects or that
// exceeds 65535, makes the whole list unreadable; for example [80, 70000] gives none.
std::optional<std::vector<std::uint16_t>> ports(const Json* v) {
  std::vector<std::uint16_t> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const Json& p : *v) {
    auto n = core::as_u64(p, "port");
    if (!n || *n > 65535) return std::nullopt;
    out.push_back(static_cast<std::uint16_t>(*n));
  }
  return out;
}

// Same rules as ports: absent or null is empty, and one non-text element spoils the whole list.
std::optional<std::vector<std::string>> texts(const Json* v) {
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const Json& t : *v) {
    if (!t.is_string()) return std::nullopt;
    out.push_back(t.get<std::string>());
  }
  return out;
}

// The members of one road record, from either of its two forms: an object
// with "kind" and the members by name, or an array of the kind followed by
// the member values in the record's order (trailing optional ones may be
// left out).
class RecordMembers {
 public:
  // None for an array with more values than the record has members.
  static std::optional<RecordMembers> of(const Json& entry, std::span<const std::string_view> names) {
    // Index 0 holds the kind, so a udp record with three members may have at most four values.
    if (entry.is_array() && entry.size() > names.size() + 1) return std::nullopt;
    return RecordMembers(entry, names);
  }
  // Absent when the record does not give it.
  const Json* operator[](std::string_view name) const {
    if (entry_->is_object()) return member(*entry_, name);
    const auto at = std::find(names_.begin(), names_.end(), name);
    const std::size_t index = static_cast<std::size_t>(at - names_.begin()) + 1;
    return at != names_.end() && index < entry_->size() ? &(*entry_)[index] : nullptr;
  }

 private:
  RecordMembers(const Json& entry, std::span<const std::string_view> names) : entry_(&entry), names_(names) {}
  const Json* entry_;
  std::span<const std::string_view> names_;
};

// The order of each list is the order values take in the array form, so reordering a list changes
// how existing array records are read.
constexpr std::array<std::string_view, 3> kUdpMembers{"addr", "ports", "source"};
constexpr std::array<std::string_view, 2> kTcpMembers{"addr", "pin"};
constexpr std::array<std::string_view, 1> kCdnMembers{"url"};
constexpr std::array<std::string_view, 4> kMeetMembers{"direct_url", "cdn_url", "server_box_pub", "tickets"};
constexpr std::array<std::string_view, 3> kTransitMembers{"addr", "ports", "expires_at"};

// Any text other than these four makes read_udp refuse the record.
std::optional<RoadSource> source_of(std::string_view name) {
  if (name == "explicit") return RoadSource::explicit_addr;
  if (name == "local") return RoadSource::local;
  if (name == "stun") return RoadSource::stun;
  if (name == "port_mapped") return RoadSource::port_mapped;
  return std::nullopt;
}

// Maps ::ffff:a.b.c.d to a.b.c.d and refuses addresses no server listens
// on: unspecified, multicast and broadcast in both families, and IPv6
// link-local (which needs a scope the description cannot give). IPv4 is
// held to the same rule as IPv6 on purpose: a road to 0.0.0.0 would send
// the tunnel's datagrams to this host's own services, and one to a
// broadcast or multicast address to every listener on a link.
std::optional<SocketAddress> usable_udp_address(const SocketAddress& addr) {
  if (addr.ip.v6) {
    const auto& b = addr.ip.bytes;
    const auto zero_until = [&b](std::size_t n) {
      return std::all_of(b.begin(), b.begin() + n, [](std::uint8_t x) { return x == 0; });
    };
    if (zero_until(10) && b[10] == 0xFF && b[11] == 0xFF)
      return usable_udp_address(SocketAddress{core::IpAddress::v4_of({b[12], b[13], b[14], b[15]}), addr.port});
    // fe80::/10: first byte 0xFE and the top two bits of the second byte 10.
    const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    if (link_local || b[0] == 0xFF || zero_until(16)) return std::nullopt;
    return addr;
  }
  std::uint32_t ip = addr.ip.v4_host_order();
  if (ip == 0 || ip == 0xFFFFFFFFu || (ip >> 28) == 0xE) return std::nullopt;
  return addr;
}

// A missing or null source means explicit_addr. A source that is present but not text, or is text
// source_of does not know, refuses the record rather than falling back to the default.
std::optional<Road> read_udp(const RecordMembers& e) {
  auto addr = address(e["addr"]);
  auto p = ports(e["ports"]);
  auto src = opt_text(e["source"]);
  if (!addr || !p || !src) return std::nullopt;
  RoadSource source = RoadSource::explicit_addr;
  if (*src) {
    auto known = source_of(**src);
    if (!known) return std::nullopt;
    source = *known;
  }
  // The address must still pass checked_road, which may rewrite a mapped IPv6 address to IPv4.
  return checked_road(UdpRoad{*addr, std::move(*p), source});
}

// Both addr and pin are required; the pin may be empty text.
std::optional<Road> read_tcp(const RecordMembers& e) {
  auto addr = address(e["addr"]);
  auto pin = text(e["pin"]);
  if (!addr || !pin) return std::nullopt;
  return TcpRoad{*addr, std::move(*pin)};
}

std::optional<Road> read_cdn(const RecordMembers& e) {
  auto url = text(e["url"]);
  if (!url) return std::nullopt;
  return CdnRoad{std::move(*url)};
}

// server_box_pub is required text. Both urls are optional, but a non-text value for either refuses
// the record; tickets defaults to empty.
std::optional<Road> read_meet(const RecordMembers& e) {
  auto direct = opt_text(e["direct_url"]);
  auto cdn = opt_text(e["cdn_url"]);
  auto box = text(e["server_box_pub"]);
  auto tickets = texts(e["tickets"]);
  if (!direct || !cdn || !box || !tickets) return std::nullopt;
  return MeetRoad{std::move(*direct), std::move(*cdn), std::move(*box), std::move(*tickets)};
}

// expires_at is required and must be accepted by core::as_u64; unlike ports it has no default when
// absent.
std::optional<Road> read_transit(const RecordMembers& e) {
  auto addr = address(e["addr"]);
  auto p = ports(e["ports"]);
  const Json* exp = e["expires_at"];
  if (!addr || !p || !exp) return std::nullopt;
  auto at = core::as_u64(*exp, "expires_at");
  if (!at) return std::nullopt;
  return TransitRoad{*addr, std::move(*p), *at};
}

// Refuses an array with too many values before the kind's reader runs.
template <std::size_t N>
std::optional<Road> read_record(const Json& entry, const std::array<std::string_view, N>& names,
                                std::optional<Road> (*read)(const RecordMembers&)) {
  auto members = RecordMembers::of(entry, names);
  if (!members) return std::nullopt;
  return read(*members);
}

// The kind comes from the "kind" member of an object or the first element of a non-empty array.
// Any other shape, a kind that is not text, or an unknown kind gives none, which admit counts as
// skipped.
std::optional<Road> read_road(const Json& entry) {
  std::optional<std::string> kind;
  if (entry.is_object()) kind = text(member(entry, "kind"));
  else if (entry.is_array() && !entry.empty()) kind = text(&entry[0]);
  if (!kind) return std::nullopt;
  if (*kind == "udp") return read_record(entry, kUdpMembers, read_udp);
  if (*kind == "tcp") return read_record(entry, kTcpMembers, read_tcp);
  if (*kind == "cdn") return read_record(entry, kCdnMembers, read_cdn);
  if (*kind == "meet") return read_record(entry, kMeetMembers, read_meet);
  if (*kind == "transit") return read_record(entry, kTransitMembers, read_transit);
  return std::nullopt;
}

// The single-road members of older connect answers, as road entries.
std::vector<Json> legacy_entries(const Json& value) {
  std::vector<Json> out;
  if (const Json* ep = member(value, "endpoint")) out.push_back(Json{{"kind", "udp"}, {"addr", *ep}});
  if (const Json* tcp = member(value, "tcp"); tcp && tcp->is_object()) {
    Json e = *tcp;
    e["kind"] = "tcp";
    out.push_back(std::move(e));
  }
  if (const Json* carrier = member(value, "carrier"); carrier && carrier->is_object()) {
    Json e{{"kind", "cdn"}};
    if (const Json* url = member(*carrier, "url")) e["url"] = *url;
    out.push_back(std::move(e));
  }
  return out;
}

// Caps at 65535, so 70000 excess roads are reported as 65535.
std::uint16_t saturating_u16(std::size_t n) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

// Only a UdpRoad is checked and possibly rewritten; every other kind passes unchanged.
std::optional<Road> checked_road(Road road) {
  if (auto* udp = std::get_if<UdpRoad>(&road)) {
    auto usable = usable_udp_address(udp->addr);
    if (!usable) return std::nullopt;
    udp->addr = *usable;
  }
  return road;
}

// Any index past the five names gives "unknown".
std::string_view road_kind_name(std::size_t kind) {
  static constexpr std::array<std::string_view, 5> names{"udp", "tcp", "cdn", "meet", "transit"};
  return kind < names.size() ? names[kind] : "unknown";
}

std::string_view to_string(HopError error) {
  switch (error) {
    case HopError::not_an_object: return "hop description is not an object";
    case HopError::pubkey: return "hop public key is missing or malformed";
  }
  return "hop error";
}

std::expected<RoadHop, HopError> road_hop_parse(const core::Json& value, std::uint64_t now) {
  if (!value.is_object()) return std::unexpected(HopError::not_an_object);
  auto key_text = text(member(value, "pubkey"));
  if (!key_text) return std::unexpected(HopError::pubkey);
  // Bad base64 or any length other than 32 bytes is a pubkey error.
  auto key = core::base64_decode_exact<32>(*key_text);
  if (!key) return std::unexpected(HopError::pubkey);

  RoadHop hop;
  hop.pubkey_ = *key;
  // legacy is declared at this scope so the pointers taken from it stay valid while the entries
  // are read below.
  std::vector<Json> legacy;
  std::vector<const Json*> entries;
  const Json* list = member(value, "endpoints");
  // An empty endpoints array falls back to the legacy members as if it were absent.
  if (list && list->is_array() && !list->empty()) {
    std::size_t n = std::min(list->size(), kMaxRoads);
    for (std::size_t i = 0; i < n; ++i) entries.push_back(&(*list)[i]);
    // For example, kMaxRoads + 3 entries reads the first kMaxRoads and sets over_limit_ to 3.
    if (list->size() > kMaxRoads) hop.over_limit_ = saturating_u16(list->size() - kMaxRoads);
  } else {
    legacy = legacy_entries(value);
    for (const Json& e : legacy) entries.push_back(&e);
  }

  for (const Json* entry : entries) hop.admit(read_road(*entry), now);
  return hop;
}

// Same limit as road_hop_parse for roads built in code: the tail past kMaxRoads is dropped and
// counted, and each none entry counts as skipped.
RoadHop RoadHop::of(const std::array<std::uint8_t, 32>& pubkey, std::vector<std::optional<Road>> offered,
                    std::uint64_t now) {
  RoadHop hop;
  hop.pubkey_ = pubkey;
  if (offered.size() > kMaxRoads) {
    hop.over_limit_ = saturating_u16(offered.size() - kMaxRoads);
    offered.resize(kMaxRoads);
  }
  for (auto& road : offered) hop.admit(std::move(road), now);
  return hop;
}

// A transit road whose expires_at equals now is already expired. Both counters stop at 65535
// rather than wrapping.
void RoadHop::admit(std::optional<Road> road, std::uint64_t now) {
  const auto count = [](std::uint16_t& n) {
    if (n < std::numeric_limits<std::uint16_t>::max()) ++n;
  };
  if (!road) return count(skipped_);
  if (const auto* transit = std::get_if<TransitRoad>(&*road); transit && transit->expires_at <= now)
    return count(expired_);
  roads_.push_back(std::move(*road));
}

// Each rule is "platform:name:lo-hi" with inclusive decimal bounds, and malformed rules are
// ignored. For example "desktop:qlinktcp:100-120" matches platform desktop, name qlinktcp and any
// number from 100 to 120; the first match returns true.
bool range_rules_match(const std::vector<std::string>& rules, std::string_view platform, std::uint32_t number,
                       std::string_view name) {
  for (std::string_view rule : rules) {
    auto c1 = rule.find(':');
    if (c1 == std::string_view::npos) continue;
    std::string_view a = rule.substr(0, c1);
    std::string_view rest = rule.substr(c1 + 1);
    auto c2 = rest.find(':');
    if (c2 == std::string_view::npos) continue;
    std::string_view b = rest.substr(0, c2);
    std::string_view range = rest.substr(c2 + 1);
    auto dash = range.find('-');
    if (dash == std::string_view::npos) continue;
    auto lo = core::parse_decimal_u32(range.substr(0, dash));
    auto hi = core::parse_decimal_u32(range.substr(dash + 1));
    if (!lo || !hi) continue;
    if (a == platform && b == name && *lo <= number && number <= *hi) return true;
  }
  return false;
}

}  // namespace qorv::qlink
