// The signed catalogue of exit locations, relays, fronts, markets, ticket-key
// epochs and report keys, and its reader. The top level is strict; inside
// the lists an element that does not read is dropped and the rest stands.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/json.hpp"

namespace qorv::client {

struct LoadDetail {
  float cpu = 0, net = 0, fill = 0;
  bool operator==(const LoadDetail&) const = default;
};

struct Location {
  std::string id;
  std::string city, city_code, country, country_name, continent, continent_name;
  std::string status;
  std::uint8_t max_hops = 1;
  float load = 0.0f;
  std::optional<LoadDetail> load_detail;
  std::int32_t priority = 0;
  std::vector<std::string> tags;
  std::vector<std::string> transports;
  std::optional<double> lat, lon;
  bool operator==(const Location&) const = default;
};

struct Relay {
  std::string id;
  std::string hostname;
  std::uint16_t port = 0;
  std::optional<std::string> ip4, ip6;
  std::string protocol;
  std::optional<std::string> tls_spki_pin;
  std::string status;
  std::optional<std::string> label, country;
  bool operator==(const Relay&) const = default;
};

struct Front {
  std::string id;
  std::string api;
  std::string sess;
  std::optional<std::string> report, sync, route;
  bool operator==(const Front&) const = default;
};

struct Market {
  std::string obfuscation;
  std::string padding;
  std::int64_t port_rotation_secs = 0;
  std::vector<std::string> transports;
  bool pq_psk = false;
  bool mtu_ladder = false;
  bool use_relay = false;
  std::uint8_t hops = 1;
  bool operator==(const Market&) const = default;
};

struct Epoch {
  std::string id;
  std::string spki;
  std::int64_t started_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const Epoch&) const = default;
};

struct ReportKey {
  std::string id;
  std::string spki;
  std::int64_t started_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const ReportKey&) const = default;
};

// How reachability reports are uploaded: uploads a day, minimum record age,
// jitter and records per batch.
struct ReportPolicy {
  std::uint8_t max_per_day = 2;
  std::uint32_t min_age_s = 3600;
  std::uint32_t jitter_s = 2700;
  std::uint16_t batch_records = 256;
  bool operator==(const ReportPolicy&) const = default;
};

struct Catalog {
  std::int64_t generated_at = 0;
  std::int64_t expires_at = 0;
  std::vector<Location> locations;
  std::vector<Epoch> epochs;
  std::vector<Relay> relays;
  std::vector<Front> fronts;
  std::map<std::string, Market> markets;
  std::optional<std::string> ech;
  std::vector<std::string> engine_hold;
  std::vector<std::string> ech_hostile;
  std::vector<std::string> ech_extra;
  std::vector<ReportKey> report_keys;
  ReportPolicy report_policy;
  bool operator==(const Catalog&) const = default;
};

struct CatalogError {
  std::string message;  // the first fault the reader met
};

std::expected<Catalog, CatalogError> read_catalog(std::string_view document);

// Readers of one element; none when the element does not read.
std::optional<Location> read_location(const core::Json& value);
std::optional<LoadDetail> read_load_detail(const core::Json& value);
std::optional<Relay> read_relay(const core::Json& value);
std::optional<Front> read_front(const core::Json& value);
std::optional<Market> read_market(const core::Json& value);
std::optional<Epoch> read_epoch(const core::Json& value);
std::optional<ReportKey> read_report_key(const core::Json& value);

// Host names: lower-case LDH labels of 1 to 63 bytes, at most 253 bytes.
bool is_valid_host_name(std::string_view name);
// Under the CDN-worker suffix or one of the fronting domains of the build.
bool is_fronting_host(std::string_view name);
// The same check against given fronting data (tests pass their own).
bool is_fronting_host(std::string_view name, std::string_view worker_suffix, std::span<const std::string_view> domains);
bool is_front_usable(const Front& front);

// Walks the usable fronts of a list, at most `limit` of them.
class UsableFrontWalk {
 public:
  UsableFrontWalk(std::span<const Front> fronts, std::size_t limit) : fronts_(fronts), remaining_(limit) {}
  const Front* next_usable_front();

 private:
  std::span<const Front> fronts_;
  std::size_t pos_ = 0;
  std::size_t remaining_;
};

// Known addresses and DNS-over-HTTPS resolvers, read from the same signed
// document as the catalogue.
using AddressMap = std::map<std::string, std::vector<std::string>>;

struct FrontAddrs {
  AddressMap addrs;
  bool operator==(const FrontAddrs&) const = default;
};

struct ResolverRow {
  std::string host;
  std::vector<std::string> ips;
  std::string path = "/dns-query";
  bool ip_san = false;
  std::vector<std::string> markets;
  bool operator==(const ResolverRow&) const = default;
};

struct DnsKeys {
  AddressMap addrs;
  std::vector<FrontAddrs> fronts;
  std::vector<ResolverRow> resolvers;
  bool operator==(const DnsKeys&) const = default;
};

std::expected<DnsKeys, CatalogError> read_dns_keys(std::string_view document);
std::optional<std::vector<FrontAddrs>> read_front_addrs(const core::Json& value);
std::optional<std::vector<ResolverRow>> read_resolver_rows(const core::Json& value);

}  // namespace qorv::client
