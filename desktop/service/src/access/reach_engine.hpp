// The reach engine: the engine core on the dial engine (its pool workers),
// whose exchanges go out through the daemon's own connectors, the same
// ones the access ladder uses (connectors.hpp, relay_connector.hpp). It
// always runs beside the access engine, carries requests while the "net"
// hold keeps the access engine off, and is the only engine with
// QORV_NET="0". Of the engine memory it keeps "reach.json" alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "qorv-access/core.hpp"
#include "qorv-access/route.hpp"

namespace qorv::service::access {

class AccessStack;

// One exchange the engine asks for, over the route it chose, within
// `remaining`: the answer (status, its "retry-after" and "content-type"
// headers, body), or the failure (its kind numbered as FailureKind's). A
// direct route with ECH tries the catalogue's configuration first (at most
// 3 s to connect); an answer or a failure that may have reached the server
// is final, anything else goes on plain. A fronted route goes to the front's
// host as the ladder's front rungs do, a relayed one through its relay; an
// edge has no way here. Every request but the catalogue's follows the
// routing bypass.
std::expected<qorv::access::HttpAnswer, qorv::access::ExchangeError> engine_exchange_hook(
    AccessStack& stack, const qorv::access::DialRoute& route, const qorv::access::EngineRequest& request,
    std::chrono::milliseconds remaining);

}  // namespace qorv::service::access
