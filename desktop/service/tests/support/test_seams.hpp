// What test programs change in the daemon's code: the catalogue keys, the
// clocks, the mesh slot's defaults, the tunnel device's construction and
// the public address probe's pages. Defined in qorv-service-test-seams,
// which only test programs (the tests' daemon program among them) link;
// the daemon as shipped has none of these and keeps the build's values.
// Each is meant to be set before the code that reads it runs.
#pragma once

#include <string>
#include <vector>

#include "mesh/slot.hpp"
#include "qorv-core/clock.hpp"
#include "session/address_report.hpp"
#include "tunnel/tunnel_device.hpp"

namespace qorv::service {

namespace access {
// Catalogues are checked with these keys (SPKI, base64) in place of the
// build's; none: the build's again.
void trust_catalog_keys(std::vector<std::string> keys);
// The wall clock by which the access engines started afterwards count.
void set_engine_wall_clock(const core::Clock& clock);
}  // namespace access

namespace session {
// The clock of a start whose options name none; it must outlive the starts.
void set_default_session_clock(const core::Clock& clock);
// The trace pages the public address probe asks.
void set_default_trace_endpoints(TraceEndpoint v4, TraceEndpoint v6);
}  // namespace session

namespace mesh {
// What new slots start from.
void set_slot_defaults(SlotOptions defaults);
}  // namespace mesh

namespace tunnel {
// Replaces the construction open_tunnel_device uses (empty: built-in).
void set_device_factory(DeviceFactory factory);
}  // namespace tunnel

}  // namespace qorv::service
