// The discovery engine: per peer, its candidate endpoints, the pings in
// flight and the direct path chosen from their round-trip times. It does no
// I/O: each call returns events (datagrams to send, path changes) for its
// owner. Times are the caller's clock in ms; days are days since the epoch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "quorvane-disco/messages.hpp"

namespace qorv::disco {

inline constexpr std::int64_t kPongFreshMs = 6500;
inline constexpr std::int64_t kTrafficRecentMs = 45000;
inline constexpr std::int64_t kRoundGapMs = 5000;
inline constexpr std::int64_t kPingLifetimeMs = 60000;

// Where a datagram came from or goes to: a UDP address, or a peer reached
// through a meet relay (its key).
using Source = std::variant<SocketAddress, Key32>;

struct Candidate {
  std::uint8_t kind = 1;
  SocketAddress addr;
  std::optional<std::int64_t> last_pong;
  std::optional<std::int64_t> rtt;
};

struct Path {
  SocketAddress addr;
  std::int64_t rtt = 0;
  std::uint8_t kind = 1;
  std::int64_t confirmed = 0;
  std::uint32_t day = 0;
  bool operator==(const Path&) const = default;
};

namespace event {
struct Send {
  Source to;
  Bytes datagram;
};
// The peer's direct path changed (none: dropped).
struct PathChanged {
  Key32 peer;
  std::optional<Path> path;
};
// The peer reports this device at a new address.
struct SeenAs {
  Key32 peer;
  SocketAddress addr;
};
}  // namespace event
using Event = std::variant<event::Send, event::PathChanged, event::SeenAs>;

class DiscoEngine {
 public:
  struct Peer {
    quantum::crypto::Secret32 key;
    std::optional<std::uint32_t> tag_day;
    std::array<Tag, 3> tags{};  // day - 1, day, day + 1
    std::vector<Candidate> candidates;
    std::optional<Path> path;
    std::optional<std::int64_t> last_traffic;
    std::optional<std::int64_t> last_round;
    std::optional<SocketAddress> seen_as;
    struct Pending {
      SocketAddress addr;
      std::int64_t sent = 0;
      std::uint32_t day = 0;
    };
    std::map<TxId, Pending> pending;
  };

  bool enabled() const { return enabled_; }
  // Switching off clears every path; the events tell the owner to drop them.
  std::vector<Event> set_enabled(bool on);

  void add_peer(const Key32& peer, const quantum::crypto::Secret32& disco_key);
  void remove_peer(const Key32& peer) { peers_.erase(peer); }
  const Peer* peer(const Key32& peer) const;
  void note_traffic(const Key32& peer, std::int64_t now);

  // Appends each accepted, new endpoint, then keeps the list sorted by kind
  // (stable) and cut to 8.
  void merge_candidates(const Key32& peer, const std::vector<Endpoint>& entries);

  // A ping to `addr`, recorded as pending; none for an unknown peer.
  std::optional<event::Send> build_ping(const Key32& peer, const SocketAddress& addr, std::int64_t now,
                                        std::uint32_t day);
  // This device's own candidates (at most 8 kept), told to a peer through
  // the relay with each round of pings, so that it pings them in turn.
  void set_own_endpoints(std::vector<Endpoint> own);
  const std::vector<Endpoint>& own_endpoints() const { return own_; }

  // Pings every candidate of the peer and records the round; with own
  // candidates known, an endpoints message for the peer's relay goes too.
  std::vector<Event> ping_round(const Key32& peer, std::int64_t now, std::uint32_t day);
  // A ping round only for a peer with tunnel traffic in the last 45 s whose
  // path is missing or unconfirmed for 6.5 s, at most once in 5 s.
  std::vector<Event> maybe_ping_round(const Key32& peer, std::int64_t now, std::uint32_t day);
  // A sealed message for the peer under the tag of `day`.
  std::optional<Bytes> build_message(const Key32& peer, std::uint32_t day, const Message& m,
                                     std::span<const std::uint8_t> extra = {});

  // One received datagram; nothing while disabled or for a datagram that no
  // peer's tag and key open.
  std::vector<Event> handle_datagram(const Source& from, std::span<const std::uint8_t> datagram, std::int64_t now,
                                     std::uint32_t day);

  // The earliest moment after `now` at which a path stops holding pings
  // back or a pending ping has gone unanswered too long to be fresh: 6.5 s
  // after the path's last confirmation or the ping's send time. Moments
  // already past are left out; they fell due before.
  std::optional<std::int64_t> next_deadline(std::int64_t now) const;

 private:
  void refresh_tags(Peer& p, std::uint32_t day);
  void expire(Peer& p, std::int64_t now);
  void on_pong(const Key32& key, Peer& p, const Source& from, const Pong& pong, std::int64_t now,
               std::vector<Event>& events);

  bool enabled_ = true;
  std::map<Key32, Peer> peers_;
  std::vector<Endpoint> own_;
};

}  // namespace qorv::disco
