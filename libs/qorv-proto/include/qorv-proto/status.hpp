// The session phase as the control socket writes it, and the Status record
// that answers GetStatus.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv-proto/codec.hpp"

namespace qorv::proto {

// The session's phase; Degraded, Blocked, Revoked and Failed carry a code.
struct SessionPhase {
  // session_phase_name gives the lower-case JSON name of each kind; the codec declared below
  // handles the whole phase.
  enum class Kind : std::uint8_t {
    Idle,
    Preparing,
    Authorizing,
    Handshaking,
    Connected,
    Reasserting,
    Degraded,
    Blocked,
    Revoked,
    Failed,
    Stopping,
  };
  Kind kind = Kind::Idle;
  ReasonCode code = ReasonCode::NetWorking;  // meaningful only for the four phases with a code

  // of fills the code with NetWorking as a placeholder; with_code is the form for kinds that carry
  // a code.
  static SessionPhase of(Kind k) { return SessionPhase{k, ReasonCode::NetWorking}; }
  static SessionPhase with_code(Kind k, ReasonCode c) { return SessionPhase{k, c}; }
  bool has_code() const;
  // The code is compared only when has_code() holds for this phase. Two phases of the same kind
  // without a code are therefore equal whatever their code fields contain, and because kind is
  // compared first, both sides agree on has_code.
  bool operator==(const SessionPhase& o) const { return kind == o.kind && (!has_code() || code == o.code); }
};

// Lower-case JSON name of a phase kind ("idle", "degraded", ...).
std::string_view session_phase_name(SessionPhase::Kind kind);
// The phase as a user reads it: its name, with its code in parentheses when
// it has one ("connected", "degraded (net.degraded)").
std::string phase_text(const SessionPhase& phase);

// protected_ takes a trailing underscore because protected is a C++ keyword.
enum class TruthHeadline : std::uint8_t { connecting, protected_, reconnecting, waiting_for_network, needs_you };
enum class TruthCaption : std::uint8_t {
  none,
  reaching,
  checking_both_ways,
  checking_backup,
  slow,
  rechecking,
  trying_backup,
  trying_location,
  network_changed,
  resume_on_own,
};
enum class ProofPhase : std::uint8_t { unproven, proving, proven, failed };
enum class PqState : std::uint8_t { off, pending, on, unsupported, failed };
enum class RouteKind : std::uint8_t { single, two };
enum class AccessKind : std::uint8_t { direct, relay };

// answered and sent are 8-bit counts, so each ranges from 0 to 255. evidence_age_ms stays empty
// until a value is given.
struct Proof {
  ProofPhase phase = ProofPhase::unproven;
  std::uint8_t answered = 0;
  std::uint8_t sent = 0;
  std::optional<std::uint32_t> evidence_age_ms;
  bool backup = false;
  bool slow = false;

  bool operator==(const Proof&) const = default;
};

struct Truth {
  TruthHeadline headline = TruthHeadline::connecting;
  TruthCaption caption = TruthCaption::none;
  Proof proof;
  // told holds a reason code only when one is set, and moved and offer_switch start false.
  std::optional<ReasonCode> told;
  bool moved = false;
  bool offer_switch = false;

  bool operator==(const Truth&) const = default;
};

struct RouteVia {
  std::string cc;
  std::string city;

  bool operator==(const RouteVia&) const = default;
};

struct RouteBetter {
  std::string location;
  std::uint8_t boxes = 0;

  bool operator==(const RouteBetter&) const = default;
};

// state and verdict always hold a value, with verdict starting at NetIdle. Most other fields are
// optional and start empty, and via starts as an empty list.
struct Status {
  SessionPhase state;
  std::optional<std::string> exit_city;
  std::optional<std::uint64_t> uptime_secs;
  ReasonCode verdict = ReasonCode::NetIdle;
  std::optional<std::string> service_commit;
  AccessKind access = AccessKind::direct;
  std::optional<std::string> location;
  std::optional<std::string> switching_from;
  PqState pq_state = PqState::off;
  // mtu and mtu_applied are independent fields; nothing here ties the flag to the optional holding
  // a value.
  std::optional<std::uint16_t> mtu;
  bool mtu_applied = false;
  std::optional<RouteKind> route;
  std::optional<std::uint16_t> live_remote_port;
  std::optional<Truth> truth;
  std::optional<std::string> carrier_edge;
  bool retrying = false;
  std::optional<std::string> chosen_location;
  bool smart = false;
  std::vector<RouteVia> via;
  std::optional<std::string> route_reason;
  std::optional<RouteBetter> better;

  bool operator==(const Status&) const = default;
};

// Each enum and record above gets its own codec, so the enums can be read and written separately
// from the records that contain them.
QORV_PROTO_DECLARE_CODEC(SessionPhase);
QORV_PROTO_DECLARE_CODEC(TruthHeadline);
QORV_PROTO_DECLARE_CODEC(TruthCaption);
QORV_PROTO_DECLARE_CODEC(ProofPhase);
QORV_PROTO_DECLARE_CODEC(PqState);
QORV_PROTO_DECLARE_CODEC(RouteKind);
QORV_PROTO_DECLARE_CODEC(AccessKind);
QORV_PROTO_DECLARE_CODEC(Proof);
QORV_PROTO_DECLARE_CODEC(Truth);
QORV_PROTO_DECLARE_CODEC(RouteVia);
QORV_PROTO_DECLARE_CODEC(RouteBetter);
QORV_PROTO_DECLARE_CODEC(Status);

}  // namespace qorv::proto
