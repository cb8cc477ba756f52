// Which meet connections exist: at most one per host, numbered by a counter
// that never hands out 0, with a growing reconnect delay per host that failed,
// the home meet picked from the first ready attempt, and the accept list
// handed to the ready connections when it changes. Its owner runs it on one
// thread with its own clock (ms); opening and closing connections leave as
// actions for the owner to carry out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane-meet/frame.hpp"

namespace qorv::meet {

inline constexpr std::size_t kMaxAcceptIds = 128;

struct MeetTarget {
  std::string host_id;
  std::string direct_url;
  std::string cdn_url;
  Key32 server_key{};
  bool operator==(const MeetTarget&) const = default;
};

namespace action {
struct Open {
  std::uint32_t conn;
  MeetTarget host;
  bool operator==(const Open&) const = default;
};
struct Close {
  std::uint32_t conn;
  bool operator==(const Close&) const = default;
};
// The accept list for one ready connection.
struct Accept {
  std::uint32_t conn;
  std::vector<Key32> ids;
  bool operator==(const Accept&) const = default;
};
}  // namespace action
using MeetAction = std::variant<action::Open, action::Close, action::Accept>;

// The delay before a host that failed `failures` times (at least 1) is tried
// again: K x 800 ms plus `r` mod (K x 400 + 1) ms, K doubling from 1 up to 60.
std::int64_t backoff_delay_ms(std::uint32_t failures, std::uint32_t r);

class MeetChoice {
 public:
  using Random = std::function<std::uint32_t()>;
  explicit MeetChoice(Random random) : random_(std::move(random)) {}

  // The connection to `host`, opening one when allowed: never without a
  // ticket for the day, never while the host backs off.
  std::optional<std::uint32_t> connect(const MeetTarget& host, bool have_ticket, std::int64_t now);
  // Forgets a connection (and the peers bound to it); `failed` advances the
  // host's backoff. False when it was not known.
  bool drop(std::uint32_t conn, bool failed, std::int64_t now);
  // drop() without backoff; a Close action when it existed.
  void close(std::uint32_t conn, std::int64_t now);
  void mark_ready(std::uint32_t conn);
  void forget_backoff(const std::string& host_id) { backoff_.erase(host_id); }

  // Keeping role: opens one connection per candidate and keeps them as the
  // attempt list; the first ready one in list order becomes the home meet,
  // the other attempts are closed unless a peer is bound to them. Returns
  // true when the home meet changed.
  void rebuild(const std::vector<MeetTarget>& candidates, bool have_ticket, std::int64_t now);
  bool pick_home(std::int64_t now);

  // Binds a peer's relayed traffic to a connection.
  void bind_peer(const Key32& peer, std::uint32_t conn) { bindings_[peer] = conn; }
  std::optional<std::uint32_t> binding(const Key32& peer) const;

  // Cuts the ids to 128 (the rest only counted) and, when they differ from
  // the last list, hands them to every ready connection.
  void set_accept_list(std::vector<Key32> ids);
  std::size_t accept_overflow() const { return overflow_; }

  const std::optional<std::string>& home_meet() const { return home_; }
  void set_home_meet(std::optional<std::string> h) { home_ = std::move(h); }
  const std::vector<std::uint32_t>& attempts() const { return attempts_; }
  std::optional<std::uint32_t> connection_of(const std::string& host_id) const;
  std::optional<std::int64_t> retry_at(const std::string& host_id) const;
  void set_next_id(std::uint32_t id) { next_id_ = id; }  // tests: the wrap

  std::vector<MeetAction> take_actions() { return std::exchange(actions_, {}); }

 private:
  struct Conn {
    MeetTarget host;
    std::int64_t created = 0;
    bool ready = false;
  };
  struct Backoff {
    std::uint32_t failures = 0;
    std::int64_t retry_at = 0;
  };

  Random random_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, Conn> conns_;
  std::map<std::string, std::uint32_t> by_host_;
  std::map<Key32, std::uint32_t> bindings_;
  std::map<std::string, Backoff> backoff_;
  std::vector<std::uint32_t> attempts_;
  std::optional<std::string> home_;
  std::optional<std::vector<Key32>> accept_;
  std::size_t overflow_ = 0;
  std::vector<MeetAction> actions_;
};

}  // namespace qorv::meet
