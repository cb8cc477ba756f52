/*
 * Accepts a host as a backend when it is a strict subdomain of the build's backend domain, a
 * fronting host, or a case-insensitive exact match in the extra list.
 */
#include "qorv-access/names.hpp"

#include "qorv-client/catalog.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/text.hpp"

namespace qorv::access {

bool is_allowed_backend_name(std::string_view host, std::span<const std::string> extra) {
  const std::string name = core::ascii_lower(host);
  const std::string_view domain = build_config::backend_domain;
  // Requires a dot just before the suffix, so neither the bare domain nor a name that merely ends
  // in the same letters passes.
  if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
    return true;
  if (client::is_fronting_host(name)) return true;
  for (const auto& e : extra)
    if (core::ascii_lower(e) == name) return true;
  return false;
}

}  // namespace qorv::access
