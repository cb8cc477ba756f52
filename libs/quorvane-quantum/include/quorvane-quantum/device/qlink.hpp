// The multipath link of a peer: up to eight paths to one server, each over
// one road (plain UDP, a stream road the road layer keeps, ...), at most one
// of them current. The link is a pure state machine: it does no I/O and
// reads no clock. The device feeds it the link time, what arrived on which
// path, road confirmations and failures and what it sent; the link answers
// with path choices for sending and a first-in first-out queue of actions
// that the device carries out (qlink_device.hpp).
//
// Times are durations since the link's epoch (the monotonic reading taken at
// attach); an absent time is an empty optional, distinct from time zero.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::quantum::device {

using LinkTime = std::chrono::nanoseconds;
using LinkWhen = std::optional<LinkTime>;

// Road kinds in the link's order of preference (lower is better).
enum class RoadKind : std::uint8_t { Udp = 0, Tcp = 1, Transit = 2, Cdn = 3, Meet = 4, None = 255 };
std::string_view road_kind_name(RoadKind kind);
// tcp, cdn and meet carry datagrams over a stream leg the road layer keeps.
bool stream_road(RoadKind kind);

enum class QlinkPathState : std::uint8_t { Idle = 0, Opening = 1, Candidate = 2, Current = 3, Draining = 4, Failed = 5 };
std::string_view path_state_name(QlinkPathState state);

struct PathTiming {
  LinkWhen last_receive, last_data, last_answer, last_send;
  LinkWhen awaiting_since;  // something expecting an answer went out; cleared by any receive
  LinkWhen first_challenge, last_challenge;
  LinkWhen min_rtt;
  bool handshake_answered = false;
};

struct QlinkPath {
  bool lossy = false;
  double loss = 0;
  QlinkPathState state = QlinkPathState::Idle;
  LinkTime state_time{};  // opened at, draining until, failed at
  PathTiming timing;
  LinkWhen reconnected_at, promoted_at, rekey_resend_mark, answer_copy, answer_deadline, confirmed_at;
  std::uint64_t id = 0;  // the road's position in the attach list
  bool in_search = false;
  bool road_confirmed = false;
  bool upgrade_tried = false;
  std::uint8_t backoff = 0, exponent = 0;
  bool twin = false;
  LinkWhen twin_since;  // when it became the twin
  std::uint8_t family = 2;  // 0 IPv4, 1 IPv6, 2 none (stream roads)
  std::array<std::uint8_t, 16> address{};
  RoadKind kind = RoadKind::Udp;

  bool live() const {
    return state == QlinkPathState::Opening || state == QlinkPathState::Candidate || state == QlinkPathState::Current ||
           state == QlinkPathState::Draining;
  }
};

enum class QlinkActionKind : std::uint8_t {
  Open = 0,
  Close = 1,
  Challenge = 2,   // arg0: 0 confirm, 1 data
  Current = 3,
  Duplicate = 4,   // time: until
  Resend = 5,      // the handshake initiation
  Kick = 6,        // a keepalive
  Exhausted = 7,   // arg0: 0 all_failed, 1 budget; arg1 tried; arg2 failed
  UdpPoliced = 8,  // time: the hold
  UdpFamily = 9,   // arg0: IPv6; arg1: carried
};

struct QlinkAction {
  QlinkActionKind kind = QlinkActionKind::Open;
  std::uint8_t path = 0;
  std::uint8_t arg0 = 0, arg1 = 0, arg2 = 0;
  LinkTime time{};
};

enum class ChallengeKind : std::uint8_t { Confirm = 0, Data = 1 };
enum class ExhaustReason : std::uint8_t { AllFailed = 0, Budget = 1 };

// What arrived on a path.
enum class QlinkReceive : std::uint8_t {
  Data = 0,               // transport data
  Transport = 1,          // another transport message
  HandshakeResponse = 2,
  ChallengeAnswer = 3,    // matched in the recent-challenges ring
  Ledger = 4,             // a message that carried a new ledger
};

// A road as the link is given it at attach.
struct QlinkRoadSpec {
  RoadKind kind = RoadKind::Udp;
  std::uint8_t family = 2;
  std::array<std::uint8_t, 16> address{};
};

struct QlinkOptions {
  LinkWhen policed_until;  // a udp policed hold carried over
  LinkWhen window_end;     // the rest of its 24-hour window
  std::uint64_t seed = 0;
  bool challenges_enabled = true;
};

struct QlinkLedger {
  std::uint64_t sent_packets = 0;       // ours, when it arrived
  std::uint64_t sent_data_packets = 0;  // ours, when it arrived
  std::uint64_t peer_received = 0;      // the peer's count of packets from us
  std::uint64_t peer_sent = 0;          // the peer's count of packets to us
};

struct QlinkSendChoice {
  std::optional<std::uint8_t> primary;
  std::optional<std::uint8_t> duplicate;
};

struct QlinkCounters {
  std::uint64_t opens = 0, confirms = 0, data_challenges = 0, promotions = 0, duplicates = 0, resends = 0,
                exhaustions = 0;
};

struct QlinkSnapshot {
  struct Path {
    std::string_view state;
    std::uint64_t id = 0;
    RoadKind kind = RoadKind::Udp;
  };
  std::vector<Path> paths;
  RoadKind current = RoadKind::None;
  bool repairing = false, exhausted = false, idle = true;
  bool down = false;  // held while the host's network is down
  QlinkCounters counters;
  // The "qlink_..." lines of the configuration get reply.
  std::vector<std::pair<std::string, std::string>> lines() const;
};

// What a restart after a socket rebind keeps: each hold is a new value or,
// when `keep_*` is set, the current remaining one.
struct QlinkRestart {
  bool keep_policed = true;
  LinkWhen policed_until;
  bool keep_window = true;
  LinkWhen window_end;
  std::optional<bool> udp_v6_carried;
};

class Qlink {
 public:
  static constexpr std::size_t kMaxPaths = 8;

  // Paths start idle in road order; the standby search starts at time 0.
  Qlink(const std::vector<QlinkRoadSpec>& roads, const QlinkOptions& options);

  // Every operation except tick ends by running the tick at the same time.
  void tick(LinkTime now);
  void on_receive(LinkTime now, std::size_t path, QlinkReceive kind, LinkWhen rtt_sample = std::nullopt);
  void on_path_confirm(LinkTime now, std::size_t path);
  void record_path_event(LinkTime now, std::size_t path);
  // The road of a path came back up (the road layer renewed its leg).
  void road_up(LinkTime now, std::size_t path);
  void on_session_activity(LinkTime now);
  void update_link_flags(bool session_valid, bool handshake_outstanding);
  void set_challenges_enabled(LinkTime now, bool enabled);
  // Class 3 is a data batch; 0 to 2 single messages (0: an initiation).
  QlinkSendChoice choose_send_paths(LinkTime now, std::uint8_t send_class, bool counts_as_activity = false);
  // The same choice without its effects (for reading where data goes).
  QlinkSendChoice peek_send_paths(LinkTime now) const;
  void record_sent(LinkTime now, const QlinkSendChoice& choice, std::uint32_t packets);
  void on_ledger(LinkTime now, const QlinkLedger& ledger);
  void restart(LinkTime now, const QlinkRestart& options);
  // The host's network went down: nothing can answer on any path, so the
  // link holds still (no time-outs, failures, policed verdicts, exhaustion
  // or new opens, and no deadlines) instead of judging its roads by the
  // outage. A restart meanwhile waits too. `link_up` ends the hold and
  // starts the link over, its udp policed hold and window kept.
  void link_down(LinkTime now);
  void link_up(LinkTime now);
  bool down() const { return down_; }

  // A challenge id sent on a path (the executor draws it); its answer is
  // looked up here, the entry removed.
  void note_challenge(std::uint32_t id, std::uint8_t path);
  std::optional<std::uint8_t> take_challenge(std::uint32_t id);

  // The earliest time at which the tick has work to do.
  LinkWhen next_deadline(LinkTime now) const;

  std::optional<QlinkAction> next_action();
  std::size_t queued_actions() const { return actions_.size(); }

  QlinkSnapshot snapshot(LinkTime now) const;
  std::optional<std::uint8_t> path_of_id(std::uint64_t id) const;

  const std::vector<QlinkPath>& paths() const { return paths_; }
  std::vector<QlinkPath>& paths() { return paths_; }
  std::optional<std::uint8_t> current() const { return current_; }
  bool exhausted() const { return exhaustion_.on; }
  bool session_valid() const { return session_.valid; }
  bool udp_policed(LinkTime now) const { return udp_.policed && udp_.policed_until && now < *udp_.policed_until; }
  QlinkCounters& counters() { return counters_; }
  std::uint64_t draw64();  // the link's SplitMix64 stream

 private:
  enum class Mode : std::uint8_t { Search = 0, Repair = 1, Upgrade = 2 };
  enum class Stage : std::uint8_t { Probing, Confirming, Validating };
  struct Switch {
    std::uint8_t path = 0;
    LinkTime started{};
    Stage stage = Stage::Probing;
    LinkTime deadline{};
    bool upgrade = false;
    LinkWhen watch;
  };
  struct Search {
    std::vector<std::uint8_t> paths;
    LinkTime started{}, last_opened{};
    LinkWhen budget_started;
    bool after_promotion = false;
    std::optional<std::pair<std::uint8_t, LinkTime>> watch;  // first-answer watch of a tried path
    std::optional<std::pair<std::uint8_t, LinkTime>> duplicate;  // path, until
  };
  struct Repair {
    LinkTime started{};
    LinkWhen current_deadline;
    LinkWhen watch;
    bool was_exhausted = false;
  };
  struct Revert {
    std::uint8_t previous = 0;
    LinkTime at{};
  };

  // The challenges sent: their times for the rate budget, and the recent
  // ids whose answers are matched to a path.
  struct Challenges {
    std::deque<LinkTime> times;
    std::deque<std::pair<std::uint32_t, std::uint8_t>> recent;
    bool enabled = true;
    bool budget() const { return times.size() < 6; }
  };
  // What udp showed: the policed verdict and its hold, the rest of the
  // 24-hour window, a loss since the last verdict, the addresses tried, and
  // whether IPv6 carried.
  struct UdpState {
    bool policed = false;
    LinkWhen policed_until, window_end;
    bool lost = false;
    std::vector<std::pair<std::uint8_t, std::array<std::uint8_t, 16>>> memo;
    std::optional<bool> v6_carried;
    // An address tried before (a udp path of one family and address).
    bool in_memo(const QlinkPath& p) const;
    void memorise(const QlinkPath& p);
  };
  // The current path's keepalive: when it is due and what it sends; a quiet
  // path owes a confirmation since `needs_confirm_at`.
  struct Keepalive {
    LinkWhen deadline;
    ChallengeKind kind = ChallengeKind::Confirm;
    bool needs_confirm = false;
    LinkWhen needs_confirm_at;
  };
  // The session as the device reports it: its activity, validity and an
  // outstanding rekey.
  struct SessionState {
    LinkWhen last_activity, last_idle_activity;
    bool valid = false, handshake_outstanding = false;
    LinkWhen rekey_since;
  };
  // Every path failed or the search ran out of budget: since when, and the
  // last retry.
  struct Exhaustion {
    bool on = false;
    LinkWhen at, last_retry;
  };
  // Work the next tick owes.
  struct Pending {
    bool repair = false, standby_restart = false, repair_on_session_loss = false;
  };

  // The link's random stream (SplitMix64), seeded at attach.
  struct SplitMix64 {
    std::uint64_t state = 0;
    std::uint64_t next();
    double unit();  // in [0, 1)
  };

  LinkTime upgrade_interval();

  bool alive(LinkTime now) const;
  bool better(const QlinkPath& a, const QlinkPath& b) const;
  bool eligible(LinkTime now, std::size_t i, Mode mode, RoadKind bound) const;
  std::optional<std::uint8_t> find_candidate(LinkTime now, Mode mode, RoadKind bound = RoadKind::None) const;

  void queue(QlinkActionKind kind, std::uint8_t path, std::uint8_t a0 = 0, std::uint8_t a1 = 0, std::uint8_t a2 = 0,
             LinkTime time = {});
  void challenge(LinkTime now, std::uint8_t path, ChallengeKind kind);

  void open_path(LinkTime now, std::uint8_t path);
  void close_path(LinkTime now, std::uint8_t path);
  void fail_path(LinkTime now, std::uint8_t path);
  void forget_path(std::uint8_t path);
  void demote(LinkTime now, std::uint8_t path);
  void promote(LinkTime now, std::uint8_t path);
  void policed_check(LinkTime now);
  // What a udp path of one family showed: reported, and an IPv6 result kept
  // for ordering the two families.
  void family_result(std::uint8_t path, bool carried);

  void start_search(LinkTime now);
  bool given_up(LinkTime now, const QlinkPath& p) const;
  std::optional<std::uint8_t> best_search_path() const;
  bool waiting_on(LinkTime now, const QlinkPath& p) const;
  void choose_duplicate(LinkTime now);
  bool open_next(LinkTime now, bool force);
  void search_upkeep(LinkTime now);

  bool pick_candidate(LinkTime now);
  void switch_confirmed(LinkTime now);
  void enter_validating(LinkTime now);
  void abort_switch(LinkTime now);
  void switch_upkeep(LinkTime now);

  void start_repair(LinkTime now, bool force);
  void end_repair() { repair_.reset(); }
  void repair_upkeep(LinkTime now);
  bool revert_applies(LinkTime now) const;
  void do_revert(LinkTime now);

  void exhaust(LinkTime now, ExhaustReason reason);
  void current_failed(LinkTime now);
  void keepalive_upkeep(LinkTime now);
  void upgrade_upkeep(LinkTime now);
  void search_receive(LinkTime now, std::uint8_t path, QlinkReceive kind);

  std::vector<QlinkPath> paths_;
  std::deque<QlinkAction> actions_;
  std::optional<Search> search_;
  std::optional<Switch> switch_;
  std::optional<Repair> repair_;
  std::optional<Revert> revert_;
  std::optional<QlinkLedger> baseline_;
  struct SendWindow {
    std::deque<std::pair<std::uint64_t, std::uint64_t>> buckets;  // bucket number, packets
    std::optional<std::uint8_t> primary;
    bool mixed = false;
  } window_;

  LinkTime next_upgrade_{};
  LinkWhen last_tick_;
  std::optional<std::uint8_t> current_;
  bool had_current_ = false;
  bool down_ = false;
  Challenges challenges_;
  UdpState udp_;
  Keepalive keepalive_;
  SessionState session_;
  Exhaustion exhaustion_;
  Pending pending_;
  SplitMix64 rng_;
  QlinkCounters counters_;
};

}  // namespace qorv::quantum::device
