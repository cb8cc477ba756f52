// The tunnel engine's datagram hook for discovery: datagrams on the mesh
// listener that are not tunnel messages arrive here on the engine's receive
// threads. Answers from echo servers being probed wait in the echo inbox;
// everything else runs through the discovery engine, whose events wait for
// the runtime. Work under the lock is bounded and does no I/O; the wake
// callback runs after the lock is released.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "qorv-core/clock.hpp"
#include "quorvane-disco/engine.hpp"
#include "quorvane-quantum/device/data_path.hpp"

namespace qorv::disco {

inline constexpr std::size_t kMaxEchoInbox = 16;
inline constexpr std::size_t kMaxEvents = 256;

class DiscoHook final : public quantum::device::DatagramHook {
 public:
  // Discovery counts in milliseconds of `clock`'s wall time, which must
  // outlive the hook.
  DiscoHook(const core::Clock& clock, std::function<void()> wake) : clock_(clock), wake_(std::move(wake)) {}

  void on_datagram(const SocketAddress& source, std::span<const std::uint8_t> datagram) override;

  void set_echo_servers(std::vector<SocketAddress> servers);
  // Runs `f` on the engine under the lock.
  template <class F>
  auto with_engine(F&& f) {
    std::lock_guard lock(mu_);
    return f(engine_);
  }
  std::vector<Event> take_events();
  // Queues events made on the runtime's side (pings of a round).
  void post(std::vector<Event> events);
  // Milliseconds since the Unix epoch.
  std::int64_t now() const { return clock_.unix_millis(); }
  std::vector<std::pair<SocketAddress, Bytes>> take_echo();

 private:
  const core::Clock& clock_;
  std::function<void()> wake_;
  std::mutex mu_;
  DiscoEngine engine_;
  std::vector<SocketAddress> echo_servers_;
  std::deque<std::pair<SocketAddress, Bytes>> echo_;
  std::deque<Event> events_;
};

}  // namespace qorv::disco
