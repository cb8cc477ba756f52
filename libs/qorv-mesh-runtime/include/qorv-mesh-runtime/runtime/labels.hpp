// Names and labels chosen on other devices, made safe to show: invisible and
// direction-changing characters go, white space is folded, and a text that
// looks like a link or a domain name is refused outright.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv::mesh {

inline constexpr std::string_view kDefaultPendingName = "New device";
inline constexpr std::string_view kDefaultMemberName = "Device";
inline constexpr std::string_view kDefaultGrantLabel = "Shared exit";

std::optional<std::string> clean_mesh_label(std::string_view text);
std::string mesh_label_or_default(std::string_view text, std::string_view fallback);

}  // namespace qorv::mesh
