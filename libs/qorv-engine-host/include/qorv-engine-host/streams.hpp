// The stream threads of a host engine: for each stream the core opens, a
// "qorv-stream" thread builds the dial, has the resolver resolve the host
// and connect, runs the request and hands the core its events (Connected,
// Sent, the Answer, or Closed with a reason). A direct dial that may offer
// Encrypted Client Hello takes its configuration from the host cache and
// the catalogue; a refusal teaches the cache and the stream falls back to
// the server's newer configuration (once) or to a dial without ECH. A
// finished connection the server keeps open may be parked for 30 s for the
// next request of the core.
//
// Not built yet: the 700 ms race of an ECH attempt against its fallback
// (the fallback starts after the ECH attempt failed), the per-network ECH
// gate memory of the core, and WebSocket channels on a stream.
#pragma once

#include <memory>

#include "qorv-engine-host/engine.hpp"

namespace qorv::enginehost {

// The runner the host engine starts its streams with.
StreamRunner stream_runner(std::shared_ptr<EngineHostContext> host);

}  // namespace qorv::enginehost
