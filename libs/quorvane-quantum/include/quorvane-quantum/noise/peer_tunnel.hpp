// A peer's tunnel, assembled from its concerns, each a part with its own
// file: the handshake with the keys (handshake.hpp), the keypair set
// (peer_sessions.hpp), sending (peer_send.hpp), receiving (peer_receive.hpp),
// the packet queue (peer_queue.hpp), the handshake extensions
// (peer_extensions.hpp) and the post-quantum exchange (peer_pq.hpp). The
// tunnel itself keeps what they all share: the clock, the time stamps, the
// counters and the inner frames' state.
//
// Callers name the part they use (`tunnel.sessions().can_send()`): the parts
// are private bases, so a part's member is never reached through the tunnel
// itself. A part reaches the rest of its tunnel by a fixed offset (the parts
// are friends, which makes the private bases accessible to them): no pointer
// is stored and nothing is looked up at run time.
//
// A PeerTunnel is not locked inside: every call runs under the owning peer's
// mutex. Transport sessions are shared pointers so that senders may seal on
// a session outside that mutex.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>

#include "quorvane-quantum/noise/clock.hpp"
#include "quorvane-quantum/noise/handshake.hpp"
#include "quorvane-quantum/noise/peer_extensions.hpp"
#include "quorvane-quantum/noise/peer_pq.hpp"
#include "quorvane-quantum/noise/peer_queue.hpp"
#include "quorvane-quantum/noise/peer_receive.hpp"
#include "quorvane-quantum/noise/peer_send.hpp"
#include "quorvane-quantum/noise/peer_sessions.hpp"

namespace qorv::quantum {

class PeerTunnel : private PeerHandshake,
                   private PeerSessions,
                   private PeerSending,
                   private PeerReceiving,
                   private PeerQueue,
                   private PeerExtensions,
                   private PeerPq {
 public:
  static constexpr std::chrono::milliseconds kMaxRetryJitter = RetryJitter::kMax;

  explicit PeerTunnel(PeerTunnelConfig config);
  PeerTunnel(const PeerTunnel&) = delete;
  PeerTunnel& operator=(const PeerTunnel&) = delete;

  PeerHandshake& handshake() { return *this; }
  const PeerHandshake& handshake() const { return *this; }
  PeerSessions& sessions() { return *this; }
  const PeerSessions& sessions() const { return *this; }
  PeerSending& sending() { return *this; }
  PeerReceiving& receiving() { return *this; }
  PeerQueue& queue() { return *this; }
  const PeerQueue& queue() const { return *this; }
  PeerExtensions& extensions() { return *this; }
  const PeerExtensions& extensions() const { return *this; }
  PeerPq& post_quantum() { return *this; }
  const PeerPq& post_quantum() const { return *this; }

  // Both initiation slots Expired, every session and queued packet dropped.
  void expire();

  PeerTimers& timers() { return timers_; }
  const PeerTimers& timers() const { return timers_; }
  const PeerCounters& counters() const { return counters_; }
  PeerCounters& counters() { return counters_; }
  const std::string& label() const { return label_; }
  PqMode pq_mode() const { return pq_mode_; }
  Strictness strictness() const { return strictness_; }

  const LedgerState& ledgers() const { return frames_.ledgers; }
  // Probes are echoed only when the device is ready for port rotation.
  void set_probe_echo(bool on) { frames_.probe_echo = on; }

  Instant now() const { return boot_now(*clock_); }

 private:
  friend class PeerHandshake;
  friend class PeerSessions;
  friend class PeerSending;
  friend class PeerReceiving;
  friend class PeerQueue;
  friend class PeerExtensions;
  friend class PeerPq;

  std::shared_ptr<const Clock> clock_;
  std::string label_;
  PqMode pq_mode_;
  Strictness strictness_;
  InnerFrameState frames_;
  PeerTimers timers_;
  PeerCounters counters_;
};

// The fixed offset holds only while nothing here is virtual.
static_assert(!std::is_polymorphic_v<PeerTunnel>);
// Outside the tunnel and its parts, a part is reached only by its accessor.
static_assert(!std::is_convertible_v<PeerTunnel*, PeerSessions*>);
static_assert(!std::is_convertible_v<PeerTunnel*, PeerSending*>);

inline PeerTunnel& PeerHandshake::tunnel() { return static_cast<PeerTunnel&>(*this); }
inline const PeerTunnel& PeerHandshake::tunnel() const { return static_cast<const PeerTunnel&>(*this); }
inline PeerTunnel& PeerSessions::tunnel() { return static_cast<PeerTunnel&>(*this); }
inline const PeerTunnel& PeerSessions::tunnel() const { return static_cast<const PeerTunnel&>(*this); }
inline PeerTunnel& PeerSending::tunnel() { return static_cast<PeerTunnel&>(*this); }
inline const PeerTunnel& PeerSending::tunnel() const { return static_cast<const PeerTunnel&>(*this); }
inline PeerTunnel& PeerReceiving::tunnel() { return static_cast<PeerTunnel&>(*this); }
inline PeerTunnel& PeerQueue::tunnel() { return static_cast<PeerTunnel&>(*this); }
inline PeerTunnel& PeerExtensions::tunnel() { return static_cast<PeerTunnel&>(*this); }
inline const PeerTunnel& PeerExtensions::tunnel() const { return static_cast<const PeerTunnel&>(*this); }
inline PeerTunnel& PeerPq::tunnel() { return static_cast<PeerTunnel&>(*this); }
inline const PeerTunnel& PeerPq::tunnel() const { return static_cast<const PeerTunnel&>(*this); }

}  // namespace qorv::quantum
