// What passes between the engine core (a state machine without I/O) and
// its host: the commands the host hands in, the effects the core leaves
// for the host to perform, and the events the host passes on to the
// service. The core itself sits behind EngineCore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorv-core/ip_address.hpp"
#include "qorv-access/route.hpp"  // DialFailure too

namespace qorv::access {

// What a NetworkEvent reports (the numbers are the events' own).
enum class NetworkEventKind : std::uint8_t {
  memory_flags = 0,  // `flag`: kMemoryOnFlag the race memory, kFrontFallbackFlag the front-fallback mode
  changed = 2,       // the network changed: `name` is its identity ("boot" at start)
  allowed = 3,       // network_allowed_event: whether the engine may do its network work
  label = 4,         // the current network's label: `name` its country code, `asn` its AS number
};

// The bits of a memory_flags event's `flag`.
inline constexpr std::uint8_t kMemoryOnFlag = 1;
inline constexpr std::uint8_t kFrontFallbackFlag = 2;
// A changed event's `flag` is the new network's class. On a network of the
// restrained class whose work is held, the host's resolver runs one lane at a
// time and no hedge timer.
inline constexpr std::uint8_t kRestrainedNetworkClass = 1;

struct NetworkEvent {
  NetworkEventKind kind = NetworkEventKind::memory_flags;
  std::uint8_t flag = 0;
  std::optional<std::string> name;
  std::uint32_t asn = 0;
  bool operator==(const NetworkEvent&) const = default;
};

// An allowed event and its reading: `flag` 1 allows the engine's network
// work, 0 holds it.
inline NetworkEvent network_allowed_event(bool allowed) {
  return NetworkEvent{NetworkEventKind::allowed, static_cast<std::uint8_t>(allowed ? 1 : 0), std::nullopt};
}
constexpr bool network_work_allowed(const NetworkEvent& allowed_event) { return allowed_event.flag != 0; }

// Why an exchange ended without an answer. The kinds up to `stalled` are
// failures of the route itself, which the race and the reach memory count;
// the others say nothing about the route. A dialer's own failure keeps its
// number (DialFailure), so a kind may hold values not named here.
enum class ExchangeErrorKind : std::uint32_t {
  unresolved = 0,       // the name did not resolve
  not_started = 1,      // the time-out passed before the exchange started
  reset = 2,            // the connection was refused or reset
  handshake = 3,        // the TLS handshake failed
  after_handshake = 4,  // the route blocked after the handshake
  stalled = 5,          // no answer came after the request went out
  no_way = 8,           // the engine has no way to run the exchange
};
constexpr bool route_failure(ExchangeErrorKind kind) { return kind <= ExchangeErrorKind::stalled; }

struct ExchangeError {
  ExchangeErrorKind kind = ExchangeErrorKind::unresolved;
  bool operator==(const ExchangeError&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
using ExchangeResult = std::variant<HttpAnswer, ExchangeError, Cancelled>;

// Why a stream closed: the number of the failure that ended it (a
// DialFailure, or a dns::ConnectFailure of its connection), or one of these.
enum class CloseReason : std::uint8_t {
  overflow = 8,    // more writes were queued than the stream holds
  cancelled = 9,   // the core closed it, or its connection was cancelled
  no_stream = 10,  // the host could not run a stream for it
  resend = 11,     // its request never went out (the parked connection it was to reuse is gone, or the network
                   // changed): the request goes out again
};
constexpr CloseReason close_reason(DialFailure failure) { return static_cast<CloseReason>(failure); }

// A stream's progress or end (`closed` set, with its reason).
struct StreamEvent {
  enum class Kind : std::uint8_t { connected, sent, answer, data, closed } kind = Kind::closed;
  CloseReason reason{};  // closed
  std::optional<core::SocketAddress> peer;  // connected
  HttpAnswer answer;        // answer
  std::string data;         // data
  bool operator==(const StreamEvent&) const = default;
};

struct RequestCommand {
  EngineRequest request;
  std::uint64_t id = 0;
  std::int64_t deadline_ms = 0;
};
struct CatalogCommand {
  std::string document;
  std::string signature;
  std::string country;  // the user's country, for the market's hints
};
// What a SwitchCommand turns on or off.
enum class EngineSwitch : std::uint8_t {
  reports,      // route reports
  route_hints,  // network-aware route hints
};
struct SwitchCommand {
  EngineSwitch which = EngineSwitch::reports;
  bool on = true;
};
struct ExchangeAnswerCommand {
  std::uint64_t id = 0;
  ExchangeResult result;
};
struct NetworkCommand {
  NetworkEvent event;
};
struct TickCommand {};
struct StreamCommand {
  std::uint64_t stream = 0;
  StreamEvent event;
};
// A question for the routes to the session host; the answer is a
// RouteListNotice under the same key.
struct RouteListCommand {
  std::uint64_t key = 0;
};
// How a route the service took from the list under `key` (at `index`)
// fared: no failure makes it the network's winner, a failure of the route
// itself holds it back, any other failure says nothing about it.
struct RouteOutcomeCommand {
  std::uint64_t key = 0;
  std::optional<ExchangeErrorKind> failure;
  std::uint64_t index = 0;
};
// Which country the device is in, for the request `request_id`; the core
// answers with `fallback` when it has no country of its own.
struct CountryQuestionCommand {
  std::string fallback;
  std::uint64_t request_id = 0;
};
// A support report as the service hands it in.
struct SupportReport {
  std::string code;
  EngineRequest request;
  std::string host;
  std::uint64_t report_id = 0;
  std::int64_t lifetime_ms = 0;
};
struct SupportReportCommand {
  SupportReport report;
};
// Takes a host request out of the table and cancels its exchange; the
// core's own requests are not the host's to cancel.
struct CancelRequestCommand {
  std::uint64_t request_id = 0;
};
// Bytes for the session stream of `request_id`.
struct SessionWriteCommand {
  std::string bytes;
  std::uint64_t request_id = 0;
};
// A token handed in for the report batch that waits for one: none when the
// service could not get one; its minted time (Unix s) when known.
struct TokenHandInCommand {
  std::optional<std::string> token;
  std::optional<std::uint64_t> minted_s;
};
// The issuance's answer to the report pool's request: the key id (none
// when the answer named none) and the signatures in hexadecimal.
struct TokenSignaturesCommand {
  std::optional<std::string> key_id;
  std::vector<std::string> signatures;
};
using EngineCommand =
    std::variant<RequestCommand, CatalogCommand, SwitchCommand, ExchangeAnswerCommand, NetworkCommand, TickCommand,
                 StreamCommand, RouteListCommand, RouteOutcomeCommand, CountryQuestionCommand, SupportReportCommand,
                 CancelRequestCommand, SessionWriteCommand, TokenHandInCommand, TokenSignaturesCommand>;

// Effects: actions for the host.
struct HttpRequestAction {
  DialRoute route;
  EngineRequest request;
  std::uint64_t id = 0;
  std::uint32_t timeout_ms = 0;
  bool own_deadline = false;
};
struct CancelAction {
  std::uint64_t id = 0;
};
struct PersistAction {
  std::uint8_t slot = 0;
  bool discard = false;
  std::optional<std::string> text;
  bool operator==(const PersistAction&) const = default;
};
struct OpenStreamAction {
  bool reuse = false;
  std::uint64_t reuse_stream = 0;
  std::optional<std::string> ech;
  DialRoute route;
  EngineRequest request;
  std::uint64_t stream = 0;
  std::uint32_t timeout_ms = 0;
  bool parkable = false;
};
struct StreamWriteAction {
  std::uint64_t stream = 0;
  std::string bytes;
};
struct StreamCloseAction {
  std::uint64_t stream = 0;
};

// Notices for the service.
struct AnswerError {
  std::uint8_t reason = 0;  // a ReasonCode value the core chose
  bool operator==(const AnswerError&) const = default;
};
struct AnswerNotice {
  std::uint64_t id = 0;
  DialRoute route;
  std::variant<HttpAnswer, AnswerError> result;
  bool operator==(const AnswerNotice&) const = default;
};
struct RouteListNotice {
  std::uint64_t key = 0;
  std::vector<DialRoute> routes;
  bool operator==(const RouteListNotice&) const = default;
};
// The kinds of the other notices (CoreNotice::kind), one number space for
// every core part that sends them, with their payloads.
// texts {country, "1" when the race's winner gave it else "0"}, value: the
// question's request id.
inline constexpr std::uint8_t kCountryNotice = 1;
// value: pack_access_status (access_core.hpp), queued when the status changes.
inline constexpr std::uint8_t kAccessStatusNotice = 2;
// texts {bytes}, value: the host request id of the session stream.
inline constexpr std::uint8_t kSessionDataNotice = 3;
// texts {code}, value: that request id; the stream ended.
inline constexpr std::uint8_t kSessionEndNotice = 4;
// texts {a SupportResult in decimal} (outbox.hpp), value: the report id.
inline constexpr std::uint8_t kSupportResultNotice = 5;
// No payload: the host should fetch the access edges (a request of
// client::endpoint::access_edges through a RequestCommand); the answer
// refreshes the core's edges, which it hands out as kEdgesSlot.
inline constexpr std::uint8_t kEdgesWantedNotice = 6;
// No payload: a route report batch waits for a token the pool lacks.
inline constexpr std::uint8_t kTokenWantedNotice = 7;
// texts: the blinded messages; value: respond-by (Unix s).
inline constexpr std::uint8_t kTokenRefillNotice = 8;

struct CoreNotice {
  std::uint8_t kind = kCountryNotice;
  std::vector<std::string> texts;
  std::uint64_t value = 0;
  bool operator==(const CoreNotice&) const = default;
};

using EngineEffect = std::variant<HttpRequestAction, CancelAction, PersistAction, OpenStreamAction,
                                  StreamWriteAction, StreamCloseAction, AnswerNotice, RouteListNotice, CoreNotice>;

// What the host's callback thread receives.
struct DeadlineEvent {
  std::int64_t deadline_ms = 0;
  bool operator==(const DeadlineEvent&) const = default;
};
using HostEvent = std::variant<AnswerNotice, RouteListNotice, CoreNotice, DeadlineEvent, PersistAction>;

// What the resolver learns from the core's catalogue data.
struct ResolverHints {
  std::vector<std::pair<std::string, std::vector<std::string>>> addresses;
  struct Row {
    std::string host;
    std::vector<std::string> ips;
    std::string path;
    std::vector<std::string> markets;
    bool ip_san = false;  // the certificate names the address, not the host
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  std::string country;  // upper case
  std::vector<std::string> edge_hosts;
  bool operator==(const ResolverHints&) const = default;
};

// The engine core as its host drives it. Every call happens under the
// host's engine lock, so an implementation needs no locking of its own.
class EngineCore {
 public:
  virtual ~EngineCore() = default;
  // Applies one command at `now_ms`; may queue effects.
  virtual void handle(EngineCommand command, std::int64_t now_ms) = 0;
  // The oldest queued effect, removed from the queue.
  virtual std::optional<EngineEffect> next_effect() = 0;
  // The earliest time after the core's current time at which work falls
  // due; none when nothing is pending.
  virtual std::optional<std::int64_t> next_deadline() const = 0;
  // Changes whenever the resolver hints change.
  virtual std::uint64_t hint_generation() const = 0;
  // The current network's ECH gate: failures in a row and the hold (Unix
  // seconds, 0 for none), which the host's first connection there takes
  // over; and the host's count after an outcome, kept per network.
  virtual std::pair<std::uint32_t, std::int64_t> ech_gate() const { return {0, 0}; }
  virtual void set_ech_gate(std::uint32_t, std::int64_t) {}
  virtual ResolverHints hints() const = 0;
  // The country the current race winner reported, as it came: none without
  // a winner, an empty text for a winner that reported none.
  virtual std::optional<std::string> winner_country() const { return std::nullopt; }
};

}  // namespace qorv::access
