// The roads by which the tunnel engine's multipath link can reach a hop's
// server besides its plain UDP endpoint, and the reader that turns a hop's
// road description (a parsed JSON value from the connect answer) into them.
//
// The reader never fails because of one road: an unreadable entry is counted
// and dropped, so the caller can log what it lost. Only a value that is not
// an object or a bad server key fails the whole hop.
//
// A road entry is an object with a text "kind" and the record's members by
// name, or an array of the kind followed by the record's member values in
// order (udp: addr, ports, source; tcp: addr, pin; cdn: url; meet:
// direct_url, cdn_url, server_box_pub, tickets; transit: addr, ports,
// expires_at), where trailing optional members may be left out.
//
// Addresses are checked where they are read: a UDP road never holds an
// unspecified, multicast, broadcast or IPv6 link-local address, and an
// IPv4-mapped IPv6 address is stored as the IPv4 address it maps.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv-core/json.hpp"
#include "qorv-transport/tcp.hpp"

namespace qorv::qlink {

// How a UDP road's address was learnt.
enum class RoadSource : std::uint8_t { explicit_addr = 0, local = 1, stun = 2, port_mapped = 3 };

struct UdpRoad {
  core::SocketAddress addr;
  std::vector<std::uint16_t> ports;
  RoadSource source = RoadSource::explicit_addr;
};

struct TcpRoad {
  core::SocketAddress addr;
  std::string pin;  // standard base64 of the server key digest; judged by the driver
};

struct CdnRoad {
  std::string url;
};

struct MeetRoad {
  std::optional<std::string> direct_url;
  std::optional<std::string> cdn_url;
  std::string server_box_pub;
  std::vector<std::string> tickets;
};

struct TransitRoad {
  core::SocketAddress addr;
  std::vector<std::uint16_t> ports;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// Alternatives in kind-number order: udp 0, tcp 1, cdn 2, meet 3, transit 4.
using Road = std::variant<UdpRoad, TcpRoad, CdnRoad, MeetRoad, TransitRoad>;

inline constexpr std::size_t kMaxRoads = 8;

// The kind number of a road (the variant index) and its name in logs;
// numbers past 4 name "unknown".
inline std::size_t road_kind(const Road& road) { return road.index(); }
std::string_view road_kind_name(std::size_t kind);

// A deep copy (the session hands the engine its own list).
inline Road road_clone(const Road& road) { return road; }

// A road built from values rather than read from a description, held to
// the reader's checks: a UDP road's address as the reader would take it
// (a mapped IPv4 address unwrapped), none where the reader would refuse the
// entry.
std::optional<Road> checked_road(Road road);

enum class HopError : std::uint8_t {
  not_an_object,  // the hop description is not a JSON object
  pubkey,         // "pubkey" missing, not a text, not base64 or not 32 bytes
};

std::string_view to_string(HopError error);

class RoadHop;
std::expected<RoadHop, HopError> road_hop_parse(const core::Json& value, std::uint64_t now);

// Made by road_hop_parse() from a description, or by of() from roads the
// caller built.
class RoadHop {
 public:
  // A hop from roads already built, in order; a none stands for an entry
  // the reader would have refused and is counted as one. As for a read
  // description, roads past the eighth are counted, never kept, and
  // transit roads past `now` are counted out.
  static RoadHop of(const std::array<std::uint8_t, 32>& pubkey, std::vector<std::optional<Road>> offered,
                    std::uint64_t now);

  const std::array<std::uint8_t, 32>& pubkey() const { return pubkey_; }
  const std::vector<Road>& roads() const { return roads_; }  // at most kMaxRoads, input order
  std::uint16_t skipped() const { return skipped_; }        // unreadable or refused entries
  std::uint16_t over_limit() const { return over_limit_; }  // entries past the eighth, never read
  std::uint16_t expired() const { return expired_; }        // transit roads past their time

 private:
  RoadHop() = default;
  // Keeps `road` unless it is missing or a transit road past `now`.
  void admit(std::optional<Road> road, std::uint64_t now);
  friend std::expected<RoadHop, HopError> road_hop_parse(const core::Json& value, std::uint64_t now);
  std::array<std::uint8_t, 32> pubkey_{};
  std::vector<Road> roads_;
  std::uint16_t skipped_ = 0;
  std::uint16_t over_limit_ = 0;
  std::uint16_t expired_ = 0;
};

// Reads a hop description. Transit roads are kept while their expiry is
// after `now` (Unix seconds; 0 keeps every transit road that has one).
std::expected<RoadHop, HopError> road_hop_parse(const core::Json& value, std::uint64_t now);

// True when one of `rules` ("platform:name:lo-hi", decimal u32 bounds) names
// `platform` and `name` and its range holds `number`. Rules that do not
// parse are ignored.
bool range_rules_match(const std::vector<std::string>& rules, std::string_view platform, std::uint32_t number,
                       std::string_view name);

}  // namespace qorv::qlink
