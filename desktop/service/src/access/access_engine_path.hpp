// The daemon's backend access engine: the engine core on a host engine of
// its own network path (its DNS lanes, its TLS, stream threads), seated as
// the access stack's engine. It keeps its reach memory in the state
// directory ("reach.json", and "access_<name>.json" for its other slots)
// and starts from the saved slots it can read back. When the engine
// asks for the access edges, the request is signed with the machine key.
#pragma once

#include <memory>
#include <string>

#include "access/access_stack.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-hostnet/policy_routing.hpp"

namespace qorv::service::access {

// The wall clock by which the engines count report days and saved times:
// the machine's. Only test programs (the tests' daemon among them) can set
// one they move.
const core::Clock& engine_wall_clock();

// Starts the engine, whose connections follow `bypass`; none (logged) when
// its threads or TLS cannot start.
std::shared_ptr<AccessEnginePath> start_host_engine_path(const std::string& state_dir,
                                                         std::shared_ptr<const hostnet::BindState> bypass);

// Starts the reach engine for `stack` (reach_engine.hpp): the engine core
// on the dial engine, its exchanges through engine_exchange_hook, its
// memory in "reach.json" (persist_reach_memory); none (logged) when its
// threads cannot start.
std::shared_ptr<AccessEnginePath> start_reach_engine_path(AccessStack& stack);

}  // namespace qorv::service::access
