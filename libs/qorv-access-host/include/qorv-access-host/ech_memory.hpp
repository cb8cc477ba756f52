// Which ECH configuration list a direct dial offers, and what a refused
// dial teaches the host cache. Times are whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorv-access-host/dial.hpp"
#include "qorv-transport/host_cache.hpp"

namespace qorv::accesshost {

// The list the server last handed back for `host` (standard base64), else
// the catalogue's text while the cache allows it (not the text marked bad,
// not during a hold), else none.
std::optional<std::string> choose_ech(const transport::HostCache& cache, std::string_view host,
                                      const std::optional<std::string>& catalogue, std::int64_t now);

// A server's newer list is kept for `host` for an hour; a refusal without
// one marks the offered text as not working.
void learn_ech(transport::HostCache& cache, std::string_view host, const std::optional<std::string>& offered,
               const DialError& error, std::int64_t now);

}  // namespace qorv::accesshost
