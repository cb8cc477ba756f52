// Resume records: where the next start connects again after a restart
// ("/run/qorv/resume.json") or a machine shutdown ("boot-resume.json" in
// the state directory), and the last location ("last-location.json").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qorv-core/run_dir.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-proto/settings.hpp"

namespace qorv::service::session {

using proto::HopChoice;

// The restart record lives in the run directory (gone at reboot), the boot
// record and the last location in the state directory.
using core::kRunDir;
inline constexpr std::string_view kRestartRecordName = "resume.json";
inline constexpr std::string_view kBootRecordName = "boot-resume.json";
inline constexpr std::string_view kLastLocationName = "last-location.json";

struct ResumeRecord {
  std::string location;
  HopChoice hops = HopChoice::automatic;
  bool kill_switch = false;
  bool operator==(const ResumeRecord&) const = default;
};

struct SavedLocation {
  std::string location;
  HopChoice hops = HopChoice::automatic;
  bool operator==(const SavedLocation&) const = default;
};

enum class ResumeKind : std::uint8_t { Restart, Boot, AutoConnect };
std::string_view resume_kind_name(ResumeKind kind);

struct ResumeSource {
  ResumeKind kind;
  std::string location;
  HopChoice hops;
  bool kill_switch;
  bool operator==(const ResumeSource&) const = default;
};

// {"location":"smart","hops":"single","kill_switch":true}
std::string encode_resume_record(const ResumeRecord& record);
// {"location":"smart","hops":"automatic"}
std::string encode_saved_location(const SavedLocation& saved);

// Object (any order, unknown keys skipped) or array of the three values;
// hops as a name or {"name":null}.
std::optional<ResumeRecord> decode_resume_record(std::string_view text);
std::optional<SavedLocation> decode_saved_location(std::string_view text);

// Encodes and writes the record "dir/name" atomically (mode 0600); the
// directory must exist and keeps its mode.
std::expected<void, std::error_code> write_resume_record(const std::string& dir, std::string_view name,
                                                         const std::string& location, HopChoice hops,
                                                         bool kill_switch);

// Reads "dir/name", deletes it before decoding, and decodes it. Unreadable:
// none, silently; undeletable: logged, still used; malformed: a warning.
std::optional<ResumeRecord> read_resume_record(const std::string& dir, std::string_view name);

// "last-location.json" in the state directory; not deleted.
std::optional<SavedLocation> read_saved_location(const std::string& state_dir);

std::optional<ResumeSource> choose_resume_source(const std::optional<ResumeRecord>& restart,
                                                 const std::optional<ResumeRecord>& boot,
                                                 const std::optional<SavedLocation>& last,
                                                 const std::optional<proto::TunnelSettings>& settings);

}  // namespace qorv::service::session
