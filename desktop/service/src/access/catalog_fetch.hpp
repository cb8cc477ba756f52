// Fetching a new catalogue: the request path and the object-store mirror
// race. The primary fetches the document and its signature at the same time
// through cp_request, bounded to 6 s; while the ladder stands on a front
// rung it asks the catalogue host itself with ECH instead, one file after
// the other (fronts carry no catalogue requests). The mirror starts once
// the primary has failed, or after 700 ms unless the primary has succeeded
// by then, and fetches the same two files from the mirror host. The first
// pair that passes the acceptance rules wins; then the side still fetching
// is called off, and the call returns once its threads have ended. Each
// fetch runs at most six short-lived threads. An accepted catalogue is
// handed to the sources' keeper, and what the keeper took is applied to the
// sources' access stack; when it came from the mirror and nothing was cached
// before, the ladder's rung counts as failed (request_timeout).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "access/catalog_store.hpp"
#include "access/cp_request.hpp"

namespace qorv::service::access {

struct CatalogSources {
  // The request path (normally cp_request over the access stack).
  CpSend primary;
  // The stack an accepted catalogue is applied to (its holds and rungs).
  AccessStack* stack = nullptr;
  // Where an accepted catalogue is kept before it is applied (the store,
  // which may refuse it for one it stored meanwhile); empty: applied as it
  // was accepted.
  std::function<std::expected<VerifiedCatalog, CatalogRejection>(VerifiedCatalog)> keep;
  // The object-store mirror: a plain GET of base_path + "/v3/catalog.json"
  // (and ".sig") on `host`.
  DirectAccess mirror;
  std::string mirror_host;
  std::string mirror_base_path;
  std::chrono::milliseconds mirror_delay{700};
};

// The daemon's sources: an access stack and the build's mirror
// (plain control-plane mark, the stack's TLS configuration).
CatalogSources daemon_catalog_sources(AccessStack& stack);

std::expected<VerifiedCatalog, CatalogRejection> fetch_catalog_now(const CatalogSources& sources,
                                                                   std::optional<std::int64_t> previous_generated_at,
                                                                   std::int64_t now, transport::Deadline deadline,
                                                                   client::TrustedKeys keys);

}  // namespace qorv::service::access
