// The reachability report record: one outcome of one way of reaching the
// backend (or carrying the tunnel) on one network and day, its JSON form
// for the report upload and for the saved report ring, and its reader.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qorv-core/json.hpp"

namespace qorv::access {

enum class ReportRoad : std::uint8_t { direct, front, relay, cdn_relay, udp, tcp, transit, carrier, meet };
enum class ReportFamily : std::uint8_t { v4, v6 };
enum class ReportEch : std::uint8_t { na, accepted, rejected, unsupported };
enum class ReportOutcome : std::uint8_t { works, blocked_handshake, blocked_after_handshake, stalled, reset, timeout, slow };
enum class ReportDirection : std::uint8_t { unknown, up, down, both };

std::string_view to_string(ReportRoad v);
std::string_view to_string(ReportFamily v);
std::string_view to_string(ReportEch v);
std::string_view to_string(ReportOutcome v);
std::string_view to_string(ReportDirection v);

struct ReportRecord {
  std::uint32_t d = 0;  // days since 1970-01-01 UTC
  ReportRoad road = ReportRoad::direct;
  std::optional<std::string> id;  // 1 to 16 of a-z, 0-9 and "-"
  ReportFamily fam = ReportFamily::v4;
  ReportEch ech = ReportEch::na;
  ReportOutcome out = ReportOutcome::works;
  std::uint8_t bs = 0;  // 0 .. 7
  ReportDirection dir = ReportDirection::unknown;
  bool operator==(const ReportRecord&) const = default;
};

// The day of a Unix time in ms, clamped into u32.
std::uint32_t report_day(std::int64_t unix_ms);

struct RingEntry {
  ReportRecord record;
  std::uint64_t network = 0;  // the network key
  std::int64_t time = 0;      // Unix ms
  std::uint64_t seq = 0;      // the ring's own number; not written
};

// The upload form: keys in field order, "id" left out when absent.
core::OrderedJson record_json(const ReportRecord& record);
// One {"n", "r", "t"} object per entry, appended in order.
void write_ring_records(std::span<const RingEntry> entries, core::Json& out);

struct RecordError {
  enum class Kind : std::uint8_t { not_a_record, unknown_key, missing_field, bad_value, wrong_length };
  Kind kind = Kind::not_a_record;
  std::string detail;
};

// An object with exactly the eight keys, or an array of the eight values in
// field order; enumeration texts exactly as written.
std::expected<ReportRecord, RecordError> read_report_record(const core::Json& value);
// What the loader of the saved ring asks beyond the reader: bs at most 7
// and a well-formed id.
bool report_record_storable(const ReportRecord& record);

}  // namespace qorv::access
