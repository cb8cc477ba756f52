// The start-up reachability probe: one short-lived thread that finds, for
// each of the backend's API, session and catalogue hosts, the first of its
// addresses that completes a TLS handshake on port 443, and remembers it in
// the control-plane address memory. Later control-plane connections can
// then reach a host whose name no longer resolves. Nothing waits for it
// but the daemon's stop, which calls it off and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv-core/thread.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/tls.hpp"

namespace qorv::service::access {
class AccessHandle;
}

namespace qorv::service::session {

struct StartupProbeLinks {
  std::vector<std::string> hosts;  // in the order probed
  // The addresses of a host at port 443; empty when it does not resolve.
  std::function<std::vector<core::SocketAddress>(const std::string& host)> resolve;
  // Records that `host` completed a handshake at `address`.
  std::function<void(const std::string& host, const core::SocketAddress& address)> remember;
  // The TLS client configuration; none: the daemon's shared one.
  std::optional<transport::TlsClientConfig> tls;
  // Once raised, the probe stops: a connect or handshake under way ends
  // within 50 ms and no further address is tried. A lookup under way (the
  // platform's resolver) still runs to its end.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Runs the probe on the calling thread.
void run_startup_probe(const StartupProbeLinks& links);
// The daemon's probe on a thread of `threads`, called off by `cancel`; the
// addresses go to `access`'s address memory.
void start_startup_probe(core::ThreadGroup& threads, std::shared_ptr<const std::atomic<bool>> cancel,
                         std::shared_ptr<access::AccessHandle> access);

}  // namespace qorv::service::session
