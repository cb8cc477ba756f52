// The marker "route_hints_off" in the state directory: present exactly while
// the settings turn the access engine's network-aware route hints off. The
// settings keep it in step; the access engine looks for it once, at start.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "qorv-core/state_file.hpp"

namespace qorv::service::access {

inline constexpr std::string_view kRouteHintsOffName = "route_hints_off";

// Any kind of file of that name counts (a link too, wherever it points);
// its content is never read.
inline bool route_hints_marked_off(const std::string& state_dir) {
  struct stat st {};
  return ::lstat(core::join_path(state_dir, kRouteHintsOffName).c_str(), &st) == 0;
}

}  // namespace qorv::service::access
