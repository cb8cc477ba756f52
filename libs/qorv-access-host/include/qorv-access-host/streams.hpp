// The stream threads of a host engine: for each stream the core opens, a
// "qorv-stream" thread builds the dial, has the resolver resolve the host
// and connect, runs the request and hands the core its events (Connected,
// Sent, the Answer, or Closed with a reason). A direct dial that may offer
// Encrypted Client Hello takes its configuration from the host cache and
// the catalogue and races a plain dial of the same route from 700 ms on; a
// refusal teaches the cache, and the server's newer configuration gets one
// more ECH attempt. A finished connection the server keeps open may be
// parked for 30 s for the next request of the core. A session channel
// request (a WebSocket upgrade) keeps its stream open after the upgrade:
// the core's buffers go out as messages and the server's messages come back
// as Data events, until either side closes it.
#pragma once

#include <memory>

#include "qorv-access-host/engine.hpp"

namespace qorv::accesshost {

// The runner the host engine starts its streams with.
StreamRunner stream_runner(std::shared_ptr<EngineHostContext> host);

}  // namespace qorv::accesshost
