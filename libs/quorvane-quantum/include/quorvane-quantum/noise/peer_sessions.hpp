// A peer tunnel's keypair set: which session is installed where, which one
// sends, and which may carry user data under the post-quantum mode.
//
// Sessions are shared pointers so that senders may seal on a session outside
// the owning peer's mutex; everything else here runs under that mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "quorvane-quantum/noise/messages.hpp"
#include "quorvane-quantum/noise/session.hpp"
#include "quorvane-quantum/noise/session_set.hpp"

namespace qorv::quantum {

class PeerTunnel;

class PeerSessions {
 public:
  static constexpr std::size_t kSessionSlots = SessionSet::kSlots;

  // The session holding a data message's index, if any.
  std::shared_ptr<TransportSession> session_for(const DataView& msg) const {
    return sessions_.by_index(msg.receiver_index);
  }
  // A current session exists and its counter is below the bound.
  bool can_send() const;
  // The current session (or `s`) may carry user data under the PQ mode.
  bool usable_for_data() const;
  bool usable_for_data(const TransportSession& s) const;

  std::shared_ptr<TransportSession> current_session() const { return sessions_.current(); }
  std::shared_ptr<TransportSession> session_in_slot(std::size_t slot) const {
    return sessions_.in_slot(slot % kSessionSlots);
  }
  std::optional<std::size_t> current_slot() const { return sessions_.current_slot(); }
  const SessionSet& slots() const { return sessions_; }

  // Drops sessions established longer ago than `max_age`.
  void expire_sessions(std::chrono::nanoseconds max_age);

 private:
  // The handshake installs, a received message makes its session current,
  // the tunnel clears them all.
  friend class PeerTunnel;
  friend class PeerHandshake;
  friend class PeerReceiving;

  PeerTunnel& tunnel();
  const PeerTunnel& tunnel() const;
  void install_session(std::shared_ptr<TransportSession> s, bool initiator);
  void choose_current(std::size_t slot);

  SessionSet sessions_;
};

}  // namespace qorv::quantum
