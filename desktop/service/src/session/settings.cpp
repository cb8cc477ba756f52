/*
 * Reads and writes the tunnel settings file in a private state directory and keeps a separate
 * "route_hints_off" marker file in step with routing.network_aware. load_settings goes through
 * settings_path, reads without following links, gives defaults when the file is absent, and
 * otherwise hands the text to decode_settings. Path, read and decode failures are each logged and
 * reduced to CpInternal. store_settings writes the encoded file first and only then creates or
 * removes the marker; a marker failure is only a warning.
 */
#include "session/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "access/route_hints.hpp"
#include "qorv-proto/codec.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kSettingsTarget = "qorv_service::session::linux::settings";

}  // namespace

std::expected<std::string, core::StateError> settings_path(const std::string& state_dir) {
  // The directory is made private before the path is returned, so a failure here reaches the
  // caller as a StateError.
  if (auto r = core::ensure_private_dir(state_dir); !r) return std::unexpected(r.error());
  return core::join_path(state_dir, kSettingsName);
}

std::expected<proto::TunnelSettings, core::JsonError> decode_settings(std::string_view text, bool route_hints_off) {
  auto doc = proto::parse_text(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto s = proto::from_json<proto::TunnelSettings>(*doc);
  if (!s) return std::unexpected(std::move(s.error()));
  // The marker decides network_aware only when the document does not name routing; a document that
  // names it keeps its own value.
  if (!proto::settings_name_routing(*doc)) s->routing.network_aware = !route_hints_off;
  return *s;
}

std::expected<proto::TunnelSettings, proto::ReasonCode> load_settings(const std::string& state_dir) {
  auto fail = [](const std::string& error) -> std::expected<proto::TunnelSettings, proto::ReasonCode> {
    QORV_ERROR(kSettingsTarget, "reading settings failed", {"error", error});
    return std::unexpected(proto::ReasonCode::CpInternal);
  };
  auto path = settings_path(state_dir);
  if (!path) return fail(path.error().message());
  auto text = core::read_file_nofollow(*path);
  if (!text) return fail(text.error().message());
  // The read succeeded but holds no text, which the header treats as a missing file, so defaults
  // are built instead of decoding.
  if (!*text) {
    proto::TunnelSettings defaults;
    // Even for defaults the marker wins, so a missing file with the marker present loads with
    // network_aware off.
    defaults.routing.network_aware = !access::route_hints_marked_off(state_dir);
    return defaults;
  }
  auto s = decode_settings(**text, access::route_hints_marked_off(state_dir));
  if (!s) return fail(s.error().message);
  return *s;
}

proto::TunnelSettings fail_closed_settings() {
  proto::TunnelSettings s;
  s.kill_switch = true;
  s.allow_local_network = false;
  return s;
}

std::string encode_settings_file(const proto::TunnelSettings& settings) {
  proto::TunnelSettings copy = settings;
  // The region is dropped from the copy, so it is never persisted and the file carries it as null.
  copy.region.reset();
  return proto::to_json(copy).dump(2);
}

std::expected<void, proto::ReasonCode> store_settings(const std::string& state_dir,
                                                      const proto::TunnelSettings& settings) {
  // The settings file is written before the marker is touched; a failed write returns early and
  // leaves the marker as it was.
  if (auto w = core::write_state_file(state_dir, kSettingsName, encode_settings_file(settings)); !w) {
    QORV_ERROR(kSettingsTarget, "writing settings failed", {"error", w.error().message()});
    return std::unexpected(proto::ReasonCode::CpInternal);
  }
  const std::string marker = core::join_path(state_dir, access::kRouteHintsOffName);
  const bool exists = access::route_hints_marked_off(state_dir);
  if (!settings.routing.network_aware && !exists) {
    // O_EXCL makes creation fail if the marker appeared since the check, and that failure is only
    // logged.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      QORV_WARN(kSettingsTarget, "route_hints_off could not be updated",
                {"error", std::error_code(errno, std::generic_category()).message()});
    else
      ::close(fd);
  } else if (settings.routing.network_aware && exists) {
    // ENOENT is ignored because a marker that is already gone is the state wanted.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
      QORV_WARN(kSettingsTarget, "route_hints_off could not be updated",
                {"error", std::error_code(errno, std::generic_category()).message()});
  }
  // Success is returned even when the marker could not be updated, so the marker can lag until the
  // next store.
  return {};
}

}  // namespace qorv::service::session
