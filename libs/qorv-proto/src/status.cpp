/*
 * Defines the JSON schemas and enum names for the service status record and its nested truth,
 * proof and route records, plus a hand-written codec for SessionPhase. SessionPhase is a kind with
 * an optional reason code, and four kinds carry one. On the wire a codeless phase is a bare name
 * string and a coded one is tagged with the code's text, while debug text prints the kind and the
 * code name. Each record lists its members with a write rule (always, or only when set) and a read
 * rule (required or defaulted). The macros at the end generate codecs from these tables.
 */
#include "qorv-proto/status.hpp"

#include "schema.hpp"

namespace qorv::proto {

// "access" is written only when it is "relay".
bool is_set(AccessKind v) { return v != AccessKind::direct; }

namespace detail {

template <>
struct EnumNames<TruthHeadline> {
  static constexpr std::string_view type = "TruthHeadline";
  static constexpr std::array<std::string_view, 5> names{"connecting", "protected", "reconnecting",
                                                         "waiting_for_network", "needs_you"};
  static constexpr std::array<std::string_view, 5> debug{"Connecting", "Protected", "Reconnecting",
                                                         "WaitingForNetwork", "NeedsYou"};
};
template <>
struct EnumNames<TruthCaption> {
  static constexpr std::string_view type = "TruthCaption";
  // Ten captions. A value added to the enum needs an entry in both arrays at the same position.
  static constexpr std::array<std::string_view, 10> names{
      "none",          "reaching",        "checking_both_ways", "checking_backup", "slow",
      "rechecking",    "trying_backup",   "trying_location",    "network_changed", "resume_on_own"};
  static constexpr std::array<std::string_view, 10> debug{
      "None",       "Reaching",     "CheckingBothWays", "CheckingBackup", "Slow",
      "Rechecking", "TryingBackup", "TryingLocation",   "NetworkChanged", "ResumeOnOwn"};
};
template <>
struct EnumNames<ProofPhase> {
  static constexpr std::string_view type = "ProofPhase";
  // The debug test prints ProofPhase::proving as Proving, the debug entry at the same position as
  // its wire name.
  static constexpr std::array<std::string_view, 4> names{"unproven", "proving", "proven", "failed"};
  static constexpr std::array<std::string_view, 4> debug{"Unproven", "Proving", "Proven", "Failed"};
};
template <>
struct EnumNames<PqState> {
  static constexpr std::string_view type = "PqState";
  static constexpr std::array<std::string_view, 5> names{"off", "pending", "on", "unsupported", "failed"};
  static constexpr std::array<std::string_view, 5> debug{"Off", "Pending", "On", "Unsupported", "Failed"};
};
template <>
struct EnumNames<RouteKind> {
  static constexpr std::string_view type = "RouteKind";
  static constexpr std::array<std::string_view, 2> names{"single", "two"};
  static constexpr std::array<std::string_view, 2> debug{"Single", "Two"};
};
template <>
struct EnumNames<AccessKind> {
  static constexpr std::string_view type = "AccessKind";
  static constexpr std::array<std::string_view, 2> names{"direct", "relay"};
  static constexpr std::array<std::string_view, 2> debug{"Direct", "Relay"};
};

template <>
struct Schema<Proof> {
  using S = Proof;
  // A Proof body must name every member except evidence_age_ms. The debug test shows that member
  // as None when it is empty.
  static constexpr auto members = std::make_tuple(
      member("phase", &S::phase, Write::always, Read::required),
      member("answered", &S::answered, Write::always, Read::required),
      member("sent", &S::sent, Write::always, Read::required),
      member("evidence_age_ms", &S::evidence_age_ms, Write::always, Read::defaulted),
      member("backup", &S::backup, Write::always, Read::required),
      member("slow", &S::slow, Write::always, Read::required));
};

template <>
struct Schema<Truth> {
  using S = Truth;
  // headline, caption and proof must be present on read. moved and offer_switch are written only
  // when set, unlike told, which is always written.
  static constexpr auto members = std::make_tuple(
      member("headline", &S::headline, Write::always, Read::required),
      member("caption", &S::caption, Write::always, Read::required),
      member("proof", &S::proof, Write::always, Read::required),
      member("told", &S::told, Write::always, Read::defaulted),
      member("moved", &S::moved, Write::when_set, Read::defaulted),
      member("offer_switch", &S::offer_switch, Write::when_set, Read::defaulted));
};

template <>
struct Schema<RouteVia> {
  // Both members are required, so a via without a city is refused.
  static constexpr auto members = std::make_tuple(member("cc", &RouteVia::cc, Write::always, Read::required),
                                                  member("city", &RouteVia::city, Write::always, Read::required));
};

template <>
struct Schema<RouteBetter> {
  static constexpr auto members =
      std::make_tuple(member("location", &RouteBetter::location, Write::always, Read::required),
                      member("boxes", &RouteBetter::boxes, Write::always, Read::required));
};

template <>
struct Schema<Status> {
  using S = Status;
  // Only state and verdict are required on read. The first four members and pq_state are always
  // written, and every other member is written only when set.
  static constexpr auto members = std::make_tuple(
      member("state", &S::state, Write::always, Read::required),
      member("exit_city", &S::exit_city, Write::always, Read::defaulted),
      member("uptime_secs", &S::uptime_secs, Write::always, Read::defaulted),
      member("verdict", &S::verdict, Write::always, Read::required),
      member("service_commit", &S::service_commit, Write::when_set, Read::defaulted),
      member("access", &S::access, Write::when_set, Read::defaulted),
      member("location", &S::location, Write::when_set, Read::defaulted),
      member("switching_from", &S::switching_from, Write::when_set, Read::defaulted),
      member("pq_state", &S::pq_state, Write::always, Read::defaulted),
      member("mtu", &S::mtu, Write::when_set, Read::defaulted),
      member("mtu_applied", &S::mtu_applied, Write::when_set, Read::defaulted),
      member("route", &S::route, Write::when_set, Read::defaulted),
      member("live_remote_port", &S::live_remote_port, Write::when_set, Read::defaulted),
      member("truth", &S::truth, Write::when_set, Read::defaulted),
      member("carrier_edge", &S::carrier_edge, Write::when_set, Read::defaulted),
      member("retrying", &S::retrying, Write::when_set, Read::defaulted),
      member("chosen_location", &S::chosen_location, Write::when_set, Read::defaulted),
      member("smart", &S::smart, Write::when_set, Read::defaulted),
      member("via", &S::via, Write::when_set, Read::defaulted),
      member("route_reason", &S::route_reason, Write::when_set, Read::defaulted),
      member("better", &S::better, Write::when_set, Read::defaulted));
};

// Indexed by the numeric value of SessionPhase::Kind in both directions. Lookups cast the kind to
// an index, and reading casts the matched index back to a kind. The order here must therefore
// match the enum's order, and both arrays must keep eleven entries together.
constexpr std::array<std::string_view, 11> kPhaseNames{"idle",      "preparing", "authorizing", "handshaking",
                                                       "connected", "reasserting", "degraded",  "blocked",
                                                       "revoked",   "failed",    "stopping"};
constexpr std::array<std::string_view, 11> kPhaseDebug{"Idle",      "Preparing", "Authorizing", "Handshaking",
                                                       "Connected", "Reasserting", "Degraded",  "Blocked",
                                                       "Revoked",   "Failed",    "Stopping"};

}  // namespace detail

using namespace detail;

// Degraded, Blocked, Revoked and Failed carry a reason code. The other seven kinds are plain names
// on the wire and in text.
bool SessionPhase::has_code() const {
  return kind == Kind::Degraded || kind == Kind::Blocked || kind == Kind::Revoked || kind == Kind::Failed;
}

// Looks up by the kind's numeric value, so it relies on kPhaseNames following the enum order.
std::string_view session_phase_name(SessionPhase::Kind kind) { return kPhaseNames[static_cast<std::size_t>(kind)]; }

// A Degraded phase gives "degraded (" plus the code's text plus ")", while a Connected phase gives
// just "connected".
std::string phase_text(const SessionPhase& phase) {
  std::string out(session_phase_name(phase.kind));
  if (phase.has_code()) out += " (" + std::string(reason_code_text(phase.code)) + ")";
  return out;
}

// Reads the tagged form through read_tagged, then finds the name by a linear search over the
// eleven names. A codeless kind must come with no payload. A coded kind must have a payload,
// decoded by reason_code_from_value, and any error from these steps is passed back unchanged.
std::expected<SessionPhase, JsonError> Codec<SessionPhase>::read(const Json& v) {
  auto t = read_tagged(v, "enum SessionPhase");
  if (!t) return std::unexpected(t.error());
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] != t->name) continue;
    SessionPhase p = SessionPhase::of(static_cast<SessionPhase::Kind>(i));
    if (!p.has_code()) {
      if (auto u = expect_unit(*t); !u) return std::unexpected(u.error());
      return p;
    }
    auto payload = expect_payload(*t);
    if (!payload) return std::unexpected(payload.error());
    auto code = reason_code_from_value(**payload);
    if (!code) return std::unexpected(code.error());
    p.code = *code;
    return p;
  }
  // For an unknown name such as paused, the message reads "unknown variant `paused`, expected one
  // of `idle`, `preparing`, …" and lists all eleven names in backticks, separated by commas.
  std::string list;
  for (auto n : kPhaseNames) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", n);
  }
  return std::unexpected(invalid_value(fmt::format("unknown variant `{}`, expected one of {}", t->name, list)));
}

// Mirrors read. A codeless phase becomes the bare name string, and a coded one goes through tagged
// with the code's text as its payload.
OrderedJson Codec<SessionPhase>::write(const SessionPhase& p) {
  auto name = std::string(session_phase_name(p.kind));
  if (!p.has_code()) return name;
  return tagged(name, std::string(reason_code_text(p.code)));
}

// Uses the capitalised debug names and reason_code_name rather than the code's text. This gives
// forms like Degraded(NetMtuBlackhole) with no space, unlike phase_text.
void Codec<SessionPhase>::debug(std::string& out, const SessionPhase& p) {
  out += kPhaseDebug[static_cast<std::size_t>(p.kind)];
  if (p.has_code()) {
    out += '(';
    out += reason_code_name(p.code);
    out += ')';
  }
}

QORV_PROTO_ENUM_CODEC(TruthHeadline)
QORV_PROTO_ENUM_CODEC(TruthCaption)
QORV_PROTO_ENUM_CODEC(ProofPhase)
QORV_PROTO_ENUM_CODEC(PqState)
QORV_PROTO_ENUM_CODEC(RouteKind)
QORV_PROTO_ENUM_CODEC(AccessKind)
QORV_PROTO_RECORD_CODEC(Proof, "Proof")
QORV_PROTO_RECORD_CODEC(Truth, "Truth")
QORV_PROTO_RECORD_CODEC(RouteVia, "RouteVia")
QORV_PROTO_RECORD_CODEC(RouteBetter, "RouteBetter")
QORV_PROTO_RECORD_CODEC(Status, "Status")

}  // namespace qorv::proto
