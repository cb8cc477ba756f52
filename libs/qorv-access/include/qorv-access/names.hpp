// The host names the engine host agrees to dial at all.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qorv::access {

// Case-insensitive: a name under the backend's domain, under the CDN-worker
// suffix, a fronting domain or a name under one, or exactly one of `extra`.
bool is_allowed_backend_name(std::string_view host, std::span<const std::string> extra = {});

}  // namespace qorv::access
