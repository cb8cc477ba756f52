/*
 * Stores and reads the small JSON records a connect is resumed from: a resume record with
 * location, hops and kill switch, and the saved last location with location and hops. Writing
 * always gives the object form; reading accepts a JSON array of exactly the right length or an
 * object with the named keys. A resume record is deleted as soon as it is read, so it is used at
 * most once; the saved location stays. choose_resume_source ranks a restart record over a boot
 * record over an auto-connect from the saved location.
 */
#include "session/resume.hpp"

#include <unistd.h>

#include <cerrno>

#include "qorv-core/state_file.hpp"
#include "qorv-proto/codec.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kLinuxResumeTarget = "qorv_service::session::linux::resume";

// Reads a whole file without following a final symbolic link.
std::optional<std::string> read_text(const std::string& dir, std::string_view name) {
  auto r = core::read_file_in_dir_nofollow(dir, name);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

struct Fields {
  std::string location;
  HopChoice hops;
  // Set only when the three-field record is decoded.
  std::optional<bool> kill_switch;
};

// Shared decoder of the two records: `with_kill_switch` selects the
// three-field record.
std::optional<Fields> decode(std::string_view text, bool with_kill_switch) {
  auto doc = proto::parse_text(text);
  if (!doc) return std::nullopt;
  const core::Json& v = *doc;
  const std::size_t n = with_kill_switch ? 3 : 2;
  const core::Json* loc = nullptr;
  const core::Json* hops = nullptr;
  const core::Json* ks = nullptr;
  // An array is positional and must have exactly two or three elements; for the resume record a
  // two-element array is rejected. An object may carry other keys, which are ignored.
  if (v.is_array()) {
    if (v.size() != n) return std::nullopt;
    loc = &v[0];
    hops = &v[1];
    if (with_kill_switch) ks = &v[2];
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "location") loc = &it.value();
      else if (it.key() == "hops") hops = &it.value();
      else if (with_kill_switch && it.key() == "kill_switch") ks = &it.value();
    }
    if (!loc || !hops || (with_kill_switch && !ks)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Whichever form was read, the location must be a string, the hops must decode as a HopChoice
  // and the kill switch, when asked for, must be a boolean.
  if (!loc->is_string()) return std::nullopt;
  auto h = proto::from_json<HopChoice>(*hops);
  if (!h) return std::nullopt;
  Fields f{loc->get<std::string>(), *h, std::nullopt};
  if (with_kill_switch) {
    if (!ks->is_boolean()) return std::nullopt;
    f.kill_switch = ks->get<bool>();
  }
  return f;
}
}  // namespace

std::string_view resume_kind_name(ResumeKind kind) {
  switch (kind) {
    case ResumeKind::Restart:
      return "Restart";
    case ResumeKind::Boot:
      return "Boot";
    case ResumeKind::AutoConnect:
      return "AutoConnect";
  }
  // Reached only for a value outside the enum's named cases.
  return "?";
}

std::string encode_resume_record(const ResumeRecord& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["location"] = r.location;
  j["hops"] = std::string(proto::hop_choice_text(r.hops));
  j["kill_switch"] = r.kill_switch;
  return core::dump_compact(j);
}

std::string encode_saved_location(const SavedLocation& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["location"] = s.location;
  j["hops"] = std::string(proto::hop_choice_text(s.hops));
  return core::dump_compact(j);
}

std::optional<ResumeRecord> decode_resume_record(std::string_view text) {
  auto f = decode(text, true);
  if (!f) return std::nullopt;
  // decode asked for three fields fills kill_switch whenever it returns a record.
  return ResumeRecord{std::move(f->location), f->hops, *f->kill_switch};
}

std::optional<SavedLocation> decode_saved_location(std::string_view text) {
  auto f = decode(text, false);
  if (!f) return std::nullopt;
  return SavedLocation{std::move(f->location), f->hops};
}

std::expected<void, std::error_code> write_resume_record(const std::string& dir, std::string_view name,
                                                         const std::string& location, HopChoice hops,
                                                         bool kill_switch) {
  // The record is replaced as a whole through write_file_atomic.
  return core::write_file_atomic(core::join_path(dir, name), encode_resume_record({location, hops, kill_switch}));
}

std::optional<ResumeRecord> read_resume_record(const std::string& dir, std::string_view name) {
  auto text = read_text(dir, name);
  if (!text) return std::nullopt;
  // The record is deleted before it is decoded, so a malformed one is gone too; a failed delete is
  // logged unless the file was already gone, and the record is returned either way.
  if (::unlink(core::join_path(dir, name).c_str()) != 0 && errno != ENOENT) {
    QORV_ERROR(kLinuxResumeTarget, "deleting a resume record failed",
               {"error", std::error_code(errno, std::generic_category()).message()});
  }
  auto record = decode_resume_record(*text);
  if (!record) QORV_WARN(kLinuxResumeTarget, "ignoring a malformed resume record");
  return record;
}

std::optional<SavedLocation> read_saved_location(const std::string& state_dir) {
  auto text = read_text(state_dir, kLastLocationName);
  if (!text) return std::nullopt;
  // A malformed saved location gives none without a log line, and the file is kept.
  return decode_saved_location(*text);
}

std::optional<ResumeSource> choose_resume_source(const std::optional<ResumeRecord>& restart,
                                                 const std::optional<ResumeRecord>& boot,
                                                 const std::optional<SavedLocation>& last,
                                                 const std::optional<proto::TunnelSettings>& settings) {
  if (restart) return ResumeSource{ResumeKind::Restart, restart->location, restart->hops, restart->kill_switch};
  if (boot) return ResumeSource{ResumeKind::Boot, boot->location, boot->hops, boot->kill_switch};
  // An auto-connect needs both the settings and the saved location, and a kill switch or on-demand
  // set to always; its kill switch comes from the settings, not from a record.
  if (settings && last && (settings->kill_switch || settings->on_demand == proto::OnDemand::always))
    return ResumeSource{ResumeKind::AutoConnect, last->location, last->hops, settings->kill_switch};
  return std::nullopt;
}

}  // namespace qorv::service::session
