/*
 * Splits the host from a "host:port" target, and decides whether a connection to a known backend
 * host may be parked. Session and mirror hosts never qualify. Others qualify when tunnelled or
 * when the country is unlisted.
 */
#include "qorv-access/route.hpp"

namespace qorv::access {

std::string_view target_host(std::string_view target) {
  auto colon = target.rfind(':');
  // The split is at the last colon, so "a:b:443" gives "a:b", and a target with no colon is
  // returned whole.
  return colon == std::string_view::npos ? target : target.substr(0, colon);
}

bool connection_parkable(const DialRoute& dial, std::string_view host, bool country_listed) {
  const auto* row = client::backend_host_lookup(host);
  if (!row || row->role == client::BackendRole::session || row->role == client::BackendRole::mirror) return false;
  const bool tunnelled = std::holds_alternative<RelayedRoute>(dial) || std::holds_alternative<EdgeRoute>(dial);
  return tunnelled || !country_listed;
}

}  // namespace qorv::access
