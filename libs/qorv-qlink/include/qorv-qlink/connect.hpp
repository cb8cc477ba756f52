// The road connector: how a carrier shim opens each TCP connection of a
// road. One long background attempt (the whole time limit, on its own
// "qorv-qlink-syn" thread) races short foreground attempts of at most
// 500 ms, paced by why the last one failed: 50 ms after an error that the
// local network answers at once (unreachable, down, no address, not
// permitted), 500 ms after anything else. The first socket wins, the other
// is closed; a closed road ends the call at its next round. The background
// attempt never outlives the call: its cancel is raised and its thread
// joined before the call returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "qorv-core/clock.hpp"
#include "qorv-transport/tcp.hpp"

namespace qorv::qlink {

using TcpPtr = std::unique_ptr<transport::TcpStream>;

enum class RoadErrorClass : std::uint8_t {
  interrupted,  // the road was closed
  timed_out,    // the time ran out before any attempt failed
  dial,         // the last attempt's error, in `cause`
};

struct RoadError {
  RoadErrorClass cls = RoadErrorClass::dial;
  transport::TransportError cause;

  // "road closed", "no road connect", or the attempt's own message.
  std::string message() const;
};

// Opens a TCP connection to one of `addresses` within `limit`; must be safe
// to call from several threads at once. `cancel` (may be null), once
// raised, ends the attempt within 50 ms (ECANCELED).
using StreamDialer = std::function<std::expected<TcpPtr, transport::TransportError>(
    std::span<const core::SocketAddress> addresses, std::chrono::nanoseconds limit,
    const std::atomic<bool>* cancel)>;

// Tries the addresses in order within the limit; every socket carries the
// bypass firewall mark, so roads connect while the kill switch is armed and
// never loop into the tunnel.
StreamDialer bypass_stream_dialer();

// The connector's time and waiting; tests hand in one on a manual clock.
class ConnectPacer {
 public:
  virtual ~ConnectPacer() = default;
  virtual core::MonoTime now() const = 0;
  // Waits on `cv` (`lock` held) until `ready()` holds or `until` passes;
  // answers ready().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, core::MonoTime until,
                          const std::function<bool()>& ready) = 0;
  static ConnectPacer& system();
};

struct RoadConnector {
  StreamDialer dialer;
  std::shared_ptr<const std::atomic<bool>> closed;  // set when the road is closed
  ConnectPacer* pacer = &ConnectPacer::system();
};

// `stop` (may be null) ends the call like the road's close does: the shim
// that runs the call raises it when it ends.
std::expected<TcpPtr, RoadError> road_connect(const RoadConnector& connector,
                                              std::span<const core::SocketAddress> addresses,
                                              std::chrono::nanoseconds limit,
                                              const std::atomic<bool>* stop = nullptr);

}  // namespace qorv::qlink
