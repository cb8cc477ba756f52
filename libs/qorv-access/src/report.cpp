/*
 * Converts report records between their enum fields and a JSON form built from the short names in
 * the tables below. read_report_record accepts either an array of eight values in kKeys order or
 * an object using those keys, maps both into one pointer array, and read_fields validates it,
 * returning the first error found in field order. record_json writes a record as an object, and
 * write_ring_records appends ring entries that pair each record with a hex network key and a time.
 * report_record_storable is a stricter check than reading.
 */
#include "qorv-access/report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace qorv::access {

namespace {

// A name's position in each table is the numeric value that read_enum casts to and that name_of
// looks up, so reordering a table changes what stored records mean.
constexpr std::array<std::string_view, 9> kRoads = {"direct", "front", "relay", "cdn_relay", "udp",
                                                    "tcp",    "transit", "carrier", "meet"};
constexpr std::array<std::string_view, 2> kFamilies = {"v4", "v6"};
constexpr std::array<std::string_view, 4> kEch = {"na", "accepted", "rejected", "unsupported"};
constexpr std::array<std::string_view, 7> kOutcomes = {"works",   "blocked_handshake", "blocked_after_handshake",
                                                       "stalled", "reset",             "timeout",
                                                       "slow"};
constexpr std::array<std::string_view, 4> kDirections = {"unknown", "up", "down", "both"};
// The array form of a record and the slot index in read_fields both follow this order.
constexpr std::array<std::string_view, 8> kKeys = {"d", "road", "id", "fam", "ech", "out", "bs", "dir"};

// A value outside the table prints as its first name instead of failing.
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : names[0];
}

std::unexpected<RecordError> error(RecordError::Kind kind, std::string detail) {
  return std::unexpected(RecordError{kind, std::move(detail)});
}

// A non-string or unknown text gives bad_value listing every allowed name, for example "fam:
// expected one of v4, v6".
template <typename E, std::size_t N>
std::expected<E, RecordError> read_enum(const core::Json& v, const std::array<std::string_view, N>& names,
                                        std::string_view field) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == text) return static_cast<E>(i);
  }
  std::string expected;
  for (auto n : names) expected += (expected.empty() ? "" : ", ") + std::string(n);
  return error(RecordError::Kind::bad_value, std::string(field) + ": expected one of " + expected);
}

// Accepts a non-negative integer up to max whether the JSON holds it as signed or unsigned. Floats
// and negative values are rejected.
std::expected<std::uint64_t, RecordError> read_unsigned(const core::Json& v, std::string_view field, std::uint64_t max) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return error(RecordError::Kind::bad_value, std::string(field) + ": not an integer in range");
}

// The eight values in field order (null for a missing one).
std::expected<ReportRecord, RecordError> read_fields(const std::array<const core::Json*, 8>& f) {
  // Only "id" may be absent. The array form always fills all eight slots, so missing_field can
  // only come from the object form.
  for (std::size_t i = 0; i < f.size(); ++i)
    if (!f[i] && kKeys[i] != "id") return error(RecordError::Kind::missing_field, std::string(kKeys[i]));
  ReportRecord r;
  auto d = read_unsigned(*f[0], "d", std::numeric_limits<std::uint32_t>::max());
  if (!d) return std::unexpected(d.error());
  r.d = static_cast<std::uint32_t>(*d);
  auto road = read_enum<ReportRoad>(*f[1], kRoads, "road");
  if (!road) return std::unexpected(road.error());
  r.road = *road;
  // A null id counts as absent, so an array record may hold null in the id position.
  if (f[2] && !f[2]->is_null()) {
    if (!f[2]->is_string()) return error(RecordError::Kind::bad_value, "id: not a text");
    r.id = f[2]->get<std::string>();
  }
  // All five values are read before any is checked, and the checks run in field order, so the
  // error reported is the first bad field.
  auto fam = read_enum<ReportFamily>(*f[3], kFamilies, "fam");
  auto ech = read_enum<ReportEch>(*f[4], kEch, "ech");
  auto out = read_enum<ReportOutcome>(*f[5], kOutcomes, "out");
  auto bs = read_unsigned(*f[6], "bs", std::numeric_limits<std::uint8_t>::max());
  auto dir = read_enum<ReportDirection>(*f[7], kDirections, "dir");
  if (!fam) return std::unexpected(fam.error());
  if (!ech) return std::unexpected(ech.error());
  if (!out) return std::unexpected(out.error());
  if (!bs) return std::unexpected(bs.error());
  if (!dir) return std::unexpected(dir.error());
  r.fam = *fam;
  r.ech = *ech;
  r.out = *out;
  r.bs = static_cast<std::uint8_t>(*bs);
  r.dir = *dir;
  return r;
}

std::string hex16(std::uint64_t v) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

}  // namespace

std::string_view to_string(ReportRoad v) { return name_of(kRoads, v); }
std::string_view to_string(ReportFamily v) { return name_of(kFamilies, v); }
std::string_view to_string(ReportEch v) { return name_of(kEch, v); }
std::string_view to_string(ReportOutcome v) { return name_of(kOutcomes, v); }
std::string_view to_string(ReportDirection v) { return name_of(kDirections, v); }

// Floors the millisecond time to whole days and clamps the result to the uint32 range: -1 ms gives
// day -1, which becomes 0.
std::uint32_t report_day(std::int64_t unix_ms) {
  const std::int64_t day = unix_ms >= 0 ? unix_ms / 86400000 : -((-(unix_ms + 1)) / 86400000) - 1;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(day, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The id key is omitted when absent, and the other keys follow kKeys order.
core::OrderedJson record_json(const ReportRecord& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["d"] = r.d;
  j["road"] = std::string(to_string(r.road));
  if (r.id) j["id"] = *r.id;
  j["fam"] = std::string(to_string(r.fam));
  j["ech"] = std::string(to_string(r.ech));
  j["out"] = std::string(to_string(r.out));
  j["bs"] = r.bs;
  j["dir"] = std::string(to_string(r.dir));
  return j;
}

// A non-array out is replaced by an empty array, discarding what it held. Each record is converted
// to Json through a dump and parse, and "n" is the network key as 16 hex digits.
void write_ring_records(std::span<const RingEntry> entries, core::Json& out) {
  if (!out.is_array()) out = core::Json::array();
  for (const auto& e : entries) {
    core::Json record = core::Json::parse(record_json(e.record).dump());
    out.push_back(core::Json{{"n", hex16(e.network)}, {"t", e.time}, {"r", std::move(record)}});
  }
}

// In the object form a single unknown key fails the whole record, even when all eight known keys
// are present.
std::expected<ReportRecord, RecordError> read_report_record(const core::Json& value) {
  std::array<const core::Json*, 8> fields{};
  if (value.is_array()) {
    if (value.size() != fields.size())
      return error(RecordError::Kind::wrong_length, "a record array holds exactly eight values");
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
    return read_fields(fields);
  }
  if (!value.is_object()) return error(RecordError::Kind::not_a_record, "not an object or array");
  for (const auto& [key, v] : value.items()) {
    auto at = std::find(kKeys.begin(), kKeys.end(), key);
    if (at == kKeys.end())
      return error(RecordError::Kind::unknown_key, "unknown key " + key + "; expected d, road, id, fam, ech, out, bs, dir");
    fields[static_cast<std::size_t>(at - kKeys.begin())] = &v;
  }
  return read_fields(fields);
}

// Stricter than reading: bs must be at most 7, although reading allows up to 255, and an id
// present must be 1 to 16 lowercase letters, digits or hyphens.
bool report_record_storable(const ReportRecord& r) {
  if (r.bs > 7) return false;
  if (!r.id) return true;
  return !r.id->empty() && r.id->size() <= 16 && std::all_of(r.id->begin(), r.id->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace qorv::access
