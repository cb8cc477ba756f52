// The records the multipath link is fed and answers with, and the state of
// its paths (qlink.hpp). Times are durations since the link's epoch; an
// absent time is an empty optional, distinct from time zero.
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

}  // namespace qorv::quantum::device
