// The user settings file "settings.json" in the state directory: reading
// with its defaults and the "route_hints_off" marker rule, and writing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-proto/reason_code.hpp"
#include "qorv-proto/settings.hpp"

namespace qorv::service::session {

inline constexpr std::string_view kSettingsName = "settings.json";

// The state directory (created 0700 when missing) joined with
// "settings.json".
std::expected<std::string, core::StateError> settings_path(const std::string& state_dir);

// Decodes a settings document; networkAware comes from the marker unless the
// document is an object naming "routing".
std::expected<proto::TunnelSettings, core::JsonError> decode_settings(std::string_view text, bool route_hints_off);

// Reads "settings.json" (missing: the defaults). A failure is logged and
// given as cp.internal.
std::expected<proto::TunnelSettings, proto::ReasonCode> load_settings(const std::string& state_dir);

// What the daemon goes by while "settings.json" cannot be read (truncated,
// edited by hand, written by a newer release): the defaults with the kill
// switch on and the local network blocked, so that a file nobody can read
// never opens the firewall.
proto::TunnelSettings fail_closed_settings();

// The file's text: two-space indented, members in record order, region
// written as null.
std::string encode_settings_file(const proto::TunnelSettings& settings);

// Writes the file atomically and keeps the "route_hints_off" marker in step
// with networkAware. A write failure is logged and given as cp.internal.
std::expected<void, proto::ReasonCode> store_settings(const std::string& state_dir,
                                                      const proto::TunnelSettings& settings);

}  // namespace qorv::service::session
