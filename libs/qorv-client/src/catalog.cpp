/*
 * Reads the catalog JSON document into a Catalog, reads the separate DNS keys document, and checks
 * the host names of front records. read_catalog hands a CatalogLists sink to parse_document, which
 * passes each element of the record lists to it during parsing. Each element becomes a record
 * through the read_* functions, and an element that fails is dropped rather than failing the
 * document. After parsing, the required timestamps and the types of the other top-level fields are
 * checked, and a wrong type there fails the whole document. is_front_usable and UsableFrontWalk
 * filter fronts by host-name syntax and fronting domains.
 */
#include "qorv-client/catalog.hpp"

#include <cmath>

#include "json_doc.hpp"
#include "qorv-client/report.hpp"
#include "qorv-core/build_config.hpp"
#include "record_fields.hpp"

namespace qorv::client {
namespace {

using core::FieldReader;
using core::Json;
using namespace detail;

// Every structural failure becomes a CatalogError that carries only its message.
std::unexpected<CatalogError> malformed(std::string message) { return std::unexpected(CatalogError{std::move(message)}); }

// Accepts finite values in the closed range from 0 to 1.
bool in_unit(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

// A map of name to address list: entries that are not arrays of strings are
// dropped with their key.
AddressMap read_address_map(const Json& object) {
  AddressMap out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Json& v = it.value();
    if (!v.is_array()) continue;
    std::vector<std::string> list;
    bool ok = true;
    for (const Json& e : v) {
      if (!e.is_string()) {
        ok = false;
        break;
      }
      list.push_back(e.get<std::string>());
    }
    // One non-string element drops the whole entry: {"a": ["x", 1]} yields no key "a". An empty
    // array is kept as an empty list.
    if (ok) out.emplace(it.key(), std::move(list));
  }
  return out;
}

}  // namespace

std::optional<LoadDetail> read_load_detail(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  LoadDetail d;
  float* slots[] = {&d.cpu, &d.net, &d.fill};
  const char* keys[] = {"cpu", "net", "fill"};
  // All three members must be present and numeric; a missing one drops the whole detail.
  for (int i = 0; i < 3; ++i) {
    auto it = value.find(keys[i]);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    *slots[i] = static_cast<float>(it->get<double>());
  }
  // The range is checked after the double-to-float conversion; for example, cpu 1.5 leaves the
  // detail absent.
  if (!in_unit(d.cpu) || !in_unit(d.net) || !in_unit(d.fill)) return std::nullopt;
  return d;
}

std::optional<Location> read_location(const Json& value) {
  auto r = FieldReader::of(value);
  if (!r) return std::nullopt;
  Location l;
  // The chain stops at the first helper that fails, and any failure discards the whole location.
  bool ok = text(*r, "id", l.id, true) && text(*r, "city", l.city) && text(*r, "city_code", l.city_code) &&
            text(*r, "country", l.country) && text(*r, "country_name", l.country_name) &&
            text(*r, "continent", l.continent) && text(*r, "continent_name", l.continent_name) &&
            text(*r, "status", l.status, true) && integer(*r, "max_hops", l.max_hops) && single(*r, "load", l.load) &&
            integer(*r, "priority", l.priority) && string_list(*r, "tags", l.tags) &&
            string_list(*r, "transports", l.transports) && opt_double(*r, "lat", l.lat) && opt_double(*r, "lon", l.lon);
  if (!ok) return std::nullopt;
  // A bad load_detail does not reject the location; it only leaves the detail empty.
  if (auto it = value.find("load_detail"); it != value.end()) l.load_detail = read_load_detail(*it);
  return l;
}

std::optional<Relay> read_relay(const Json& value) {
  auto r = FieldReader::of(value);
  if (!r) return std::nullopt;
  Relay x;
  // Same all-or-nothing rule as for locations: one failing field discards the relay.
  bool ok = text(*r, "id", x.id, true) && text(*r, "hostname", x.hostname, true) && integer(*r, "port", x.port, true) &&
            opt_text(*r, "ip4", x.ip4) && opt_text(*r, "ip6", x.ip6) && text(*r, "protocol", x.protocol) &&
            opt_text(*r, "tls_spki_pin", x.tls_spki_pin) && text(*r, "status", x.status) &&
            opt_text(*r, "label", x.label) && opt_text(*r, "country", x.country);
  if (!ok) return std::nullopt;
  return x;
}

std::optional<Front> read_front(const Json& value) {
  auto r = FieldReader::of(value);
  if (!r) return std::nullopt;
  Front f;
  bool ok = text(*r, "id", f.id, true) && text(*r, "api", f.api, true) && text(*r, "sess", f.sess, true) &&
            opt_text(*r, "report", f.report) && opt_text(*r, "sync", f.sync) && opt_text(*r, "route", f.route);
  if (!ok) return std::nullopt;
  return f;
}

std::optional<Market> read_market(const Json& value) {
  auto r = FieldReader::of(value);
  if (!r) return std::nullopt;
  Market m;
  bool ok = text(*r, "obfuscation", m.obfuscation) && text(*r, "padding", m.padding) &&
            integer(*r, "port_rotation_secs", m.port_rotation_secs) && string_list(*r, "transports", m.transports) &&
            flag(*r, "pq_psk", m.pq_psk) && flag(*r, "mtu_ladder", m.mtu_ladder) && flag(*r, "use_relay", m.use_relay) &&
            integer(*r, "hops", m.hops);
  if (!ok) return std::nullopt;
  return m;
}

namespace {
// Epochs and report keys share this reader because both need an id, an spki and a
// started_at/expires_at window, all required.
template <typename T>
std::optional<T> read_windowed(const Json& value) {
  auto r = FieldReader::of(value);
  if (!r) return std::nullopt;
  T e;
  bool ok = text(*r, "id", e.id, true) && text(*r, "spki", e.spki, true) &&
            integer(*r, "started_at", e.started_at, true) && integer(*r, "expires_at", e.expires_at, true);
  if (!ok) return std::nullopt;
  return e;
}
}  // namespace

std::optional<Epoch> read_epoch(const Json& value) { return read_windowed<Epoch>(value); }
std::optional<ReportKey> read_report_key(const Json& value) { return read_windowed<ReportKey>(value); }

namespace {

// Reads the record lists element by element while the document is parsed.
class CatalogLists final : public ElementSink {
 public:
  // Holds a reference, so the Catalog must outlive parsing.
  explicit CatalogLists(Catalog& c) : c_(c) {}
  // Only these five keys are streamed; markets and the other fields stay in the parsed document.
  bool takes(std::string_view key) const override {
    return key == "locations" || key == "epochs" || key == "relays" || key == "fronts" || key == "report_keys";
  }
  // An element that doesn't form a valid record is dropped silently, and the others keep their
  // order.
  void element(std::string_view key, Json&& value) override {
    if (key == "locations") {
      if (auto r = read_location(value)) c_.locations.push_back(std::move(*r));
    } else if (key == "epochs") {
      if (auto r = read_epoch(value)) c_.epochs.push_back(std::move(*r));
    } else if (key == "relays") {
      if (auto r = read_relay(value)) c_.relays.push_back(std::move(*r));
    } else if (key == "fronts") {
      if (auto r = read_front(value)) c_.fronts.push_back(std::move(*r));
    } else if (key == "report_keys") {
      if (auto r = read_report_key(value)) c_.report_keys.push_back(std::move(*r));
    }
  }

 private:
  Catalog& c_;
};

}  // namespace

std::expected<Catalog, CatalogError> read_catalog(std::string_view document) {
  Catalog c;
  CatalogLists lists(c);
  // The field list names the top-level keys for parse_document. lists receives the elements of the
  // keys it takes.
  auto parsed = parse_document(document,
                               {"generated_at", "expires_at", "locations", "epochs", "relays", "fronts", "markets",
                                "ech", "engine_hold", "ech_hostile", "ech_extra", "report_keys", "report_policy"},
                               &lists);
  if (!parsed) return malformed(parsed.error().message);
  Json& doc = *parsed;

  auto r = FieldReader::of(doc);
  if (!r) return malformed(r.error().message);
  // Both timestamps are required integers; a missing or mistyped one fails the document.
  auto gen = r->i64("generated_at");
  if (!gen) return malformed(gen.error().message);
  auto exp = r->i64("expires_at");
  if (!exp) return malformed(exp.error().message);
  c.generated_at = *gen;
  c.expires_at = *exp;

  // The record lists were read while parsing; what is left is the check that
  // each was an array.
  for (const char* key : {"locations", "epochs", "relays", "fronts", "report_keys"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_array()) return malformed(std::string("field `") + key + "`: expected an array");
  }

  if (auto it = doc.find("markets"); it != doc.end()) {
    if (!it->is_object()) return malformed("field `markets`: expected an object");
    // A market that fails read_market is left out, while the others are kept under their names.
    for (auto m = it->begin(); m != it->end(); ++m)
      if (auto market = read_market(m.value())) c.markets.emplace(m.key(), std::move(*market));
  }
  // If ech is absent it stays untouched, and null is accepted as leaving it empty. Anything other
  // than a string or null fails.
  if (auto it = doc.find("ech"); it != doc.end()) {
    if (it->is_string()) {
      c.ech = it->get<std::string>();
    } else if (!it->is_null()) {
      return malformed("field `ech`: expected a string or null");
    }
  }
  // These two fields must be arrays when present, and their strings are read with strings_of.
  for (auto [key, out] : {std::pair{"engine_hold", &c.engine_hold}, std::pair{"ech_hostile", &c.ech_hostile}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_array()) return malformed(std::string("field `") + key + "`: expected an array");
    *out = strings_of(*it);
  }
  // Unlike the fields above, a non-array ech_extra is ignored rather than failing.
  if (auto it = doc.find("ech_extra"); it != doc.end() && it->is_array()) c.ech_extra = strings_of(*it);
  if (auto it = doc.find("report_policy"); it != doc.end()) c.report_policy = read_report_policy(*it);
  return c;
}

// Accepts lowercase letters, digits and hyphens in dot-separated labels of 1 to 63 characters, at
// most 253 characters in all. No label may start or end with a hyphen. An empty label fails, so
// "a..b", ".a" and the trailing dot of "a.example." are refused, and so is uppercase, as in
// "Api.example".
bool is_valid_host_name(std::string_view name) {
  if (name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The worker suffix is matched as a plain suffix. A domain matches only as itself or after a dot,
// so "cdn.example.com" matches "example.com" but "badexample.com" does not.
bool is_fronting_host(std::string_view name, std::string_view worker_suffix, std::span<const std::string_view> domains) {
  if (!worker_suffix.empty() && name.ends_with(worker_suffix)) return true;
  for (std::string_view d : domains) {
    if (name == d) return true;
    if (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

bool is_fronting_host(std::string_view name) {
  return is_fronting_host(name, build_config::fronting_worker_suffix, build_config::fronting_domains);
}

// Both host names must pass the syntax check and the fronting check.
bool is_front_usable(const Front& f) {
  return is_valid_host_name(f.api) && is_valid_host_name(f.sess) && is_fronting_host(f.api) && is_fronting_host(f.sess);
}

// remaining_ caps the number of calls that can yield a front, not the number of fronts examined.
// Each call uses one even when it skips unusable fronts, and pos_ carries over, so no front is
// returned twice.
const Front* UsableFrontWalk::next_usable_front() {
  if (remaining_ == 0) return nullptr;
  --remaining_;
  while (pos_ < fronts_.size()) {
    const Front& f = fronts_[pos_++];
    if (is_front_usable(f)) return &f;
  }
  return nullptr;
}

std::optional<std::vector<FrontAddrs>> read_front_addrs(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<FrontAddrs> out;
  for (const Json& e : value) {
    // Non-object elements are skipped. An element without addrs still yields an entry with an
    // empty map, while one whose addrs is not an object is skipped.
    if (!e.is_object()) continue;
    FrontAddrs fa;
    if (auto it = e.find("addrs"); it != e.end()) {
      if (!it->is_object()) continue;
      fa.addrs = read_address_map(*it);
    }
    out.push_back(std::move(fa));
  }
  return out;
}

std::optional<std::vector<ResolverRow>> read_resolver_rows(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ResolverRow> out;
  for (const Json& e : value) {
    auto r = FieldReader::of(e);
    if (!r) continue;
    ResolverRow row;
    // A row that lacks its required host, or whose path or ip_san fails, is skipped without
    // failing the list.
    if (!text(*r, "host", row.host, true) || !text(*r, "path", row.path) || !flag(*r, "ip_san", row.ip_san)) continue;
    bool ok = true;
    // ips and markets are optional, but if either is present and is not an array, the row is
    // dropped.
    for (auto [key, list] : {std::pair{"ips", &row.ips}, std::pair{"markets", &row.markets}}) {
      auto it = e.find(key);
      if (it == e.end()) continue;
      if (!it->is_array()) {
        ok = false;
        break;
      }
      *list = strings_of(*it);
    }
    if (ok) out.push_back(std::move(row));
  }
  return out;
}

// All three fields are optional. A field of the wrong type fails the whole document, while bad
// entries inside them are only skipped.
std::expected<DnsKeys, CatalogError> read_dns_keys(std::string_view document) {
  auto parsed = parse_document(document, {"addrs", "fronts", "resolvers"});
  if (!parsed) return malformed(parsed.error().message);
  const Json& doc = *parsed;
  DnsKeys k;
  if (auto it = doc.find("addrs"); it != doc.end()) {
    if (!it->is_object()) return malformed("field `addrs`: expected an object");
    k.addrs = read_address_map(*it);
  }
  if (auto it = doc.find("fronts"); it != doc.end()) {
    auto f = read_front_addrs(*it);
    if (!f) return malformed("field `fronts`: expected an array");
    k.fronts = std::move(*f);
  }
  if (auto it = doc.find("resolvers"); it != doc.end()) {
    auto rows = read_resolver_rows(*it);
    if (!rows) return malformed("field `resolvers`: expected an array");
    k.resolvers = std::move(*rows);
  }
  return k;
}

}  // namespace qorv::client
