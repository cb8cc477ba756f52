// The sync host as the control plane's current fronting reaches it: the
// sync socket races a dial through it beside the direct one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/transport.hpp"
#include "qorv-client/catalog.hpp"

namespace qorv::service::access {
class AccessHandle;
}

namespace qorv::service::mesh {

// The sync host of the first usable front of `catalog` that names one,
// looking at no more usable fronts than the control plane's ladder walks;
// none without a catalogue.
std::optional<std::string> fronted_sync_host_in(const client::Catalog* catalog);
// The source the transport asks before each sync dial: the daemon's
// control-plane catalogue, as the access ladder of `access` holds it.
FrontedHost fronted_sync_host(std::shared_ptr<access::AccessHandle> access);
// Whether the daemon's control plane is reached through a fallback rung
// now (the sync dial's DialSettings::access_off_direct).
std::function<bool()> control_plane_off_direct(std::shared_ptr<access::AccessHandle> access);

}  // namespace qorv::service::mesh
