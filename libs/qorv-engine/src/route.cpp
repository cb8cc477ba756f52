/*
 * Strips a trailing port from a target, leaving the host.
 */
#include "qorv-engine/route.hpp"

namespace qorv::engine {

std::string_view target_host(std::string_view target) {
  auto colon = target.rfind(':');
  // Cuts at the last colon, so "h:80" gives "h"; without a colon the target comes back whole.
  return colon == std::string_view::npos ? target : target.substr(0, colon);
}

}  // namespace qorv::engine
