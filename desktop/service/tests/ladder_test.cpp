// The access ladder, the exchange's failure classes, the ECH attempt's
// decisions (a fake ECH layer and scripted exchanges on a hand-moved clock)
// and the request path over the ladder and over a seated engine.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "access/access_stack.hpp"
#include "access/exchange.hpp"
#include "access/ladder.hpp"
#include "qorv-access/outbox.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/log_lines.hpp"

namespace qorv::service::access {
namespace {

using namespace std::chrono_literals;
using proto::ReasonCode;

const std::string kApi(build_config::backend_host_api);

using testing::LogLines;

client::Front front(std::string_view name) {
  return client::Front{std::string(name), std::string(name) + "-api.front-a.invalid",
                       std::string(name) + "-sess.front-a.invalid", std::nullopt, std::nullopt, std::nullopt};
}
client::Relay relay(std::string_view host) {
  client::Relay r;
  r.id = r.hostname = std::string(host);
  r.port = 443;
  r.ip4 = "10.9.0.1";
  r.protocol = "https-connect";
  r.status = "live";
  return r;
}
// A catalogue valid around `now` with `fronts` usable fronts and `relays`
// usable relays.
client::Catalog catalogue(std::int64_t now, int fronts, int relays, bool use_relay = false) {
  client::Catalog c;
  c.generated_at = now - 60;
  c.expires_at = now + 3600;
  for (int i = 0; i < fronts; ++i) c.fronts.push_back(front("f" + std::to_string(i)));
  for (int i = 0; i < relays; ++i) c.relays.push_back(relay("relay" + std::to_string(i) + ".example"));
  client::Market market;
  market.use_relay = use_relay;
  c.markets["default"] = market;
  return c;
}

ExchangeOutcome failed(FailureKind kind, bool past_tcp = false, bool may_have_sent = false) {
  ExchangeOutcome o;
  o.outcome = AttemptOutcome::failed;
  o.kind = kind;
  o.got_past_tcp = past_tcp;
  o.may_have_sent = may_have_sent;
  return o;
}
ExchangeOutcome answered(std::uint16_t status = 200) {
  ExchangeOutcome o;
  o.outcome = AttemptOutcome::succeeded;
  o.may_have_sent = o.got_past_tcp = true;
  o.answer = CpAnswer{status, "{}", std::nullopt};
  return o;
}

// With two fronts and one relay the ladder has four rungs: direct, the two fronts, then the relay.
// Each rotate that carries the current generation advances one rung and returns true. After the
// fourth rotation the ladder has wrapped back to rung 0.
TEST(AccessLadder, FourRungsRotateOnceEachAndWrapToDirect) {
  LogLines logs;
  core::ManualClock clock;
  AccessLadder ladder(clock);
  ladder.recount(catalogue(clock.unix_seconds(), 2, 1));
  EXPECT_EQ(ladder.standing().rung_count, 4);

  std::vector<std::size_t> routes;
  for (int i = 0; i < 4; ++i) {
    auto read = ladder.current_route();
    // The variant index encodes the route kind, as the expected vector shows: 0 for direct, 1 for
    // a front, 2 for a relay.
    routes.push_back(read.route.index());
    EXPECT_TRUE(ladder.rotate(failed(FailureKind::connect_timeout), read.generation));
  }
  // direct, front, front, relay.
  EXPECT_EQ(routes, (std::vector<std::size_t>{0, 1, 1, 2}));
  EXPECT_EQ(ladder.standing().current_rung, 0);
  // The lambda rotates once more from direct and then reads the new route. The route must be the
  // first front, so its api host comes from front("f0").
  EXPECT_EQ(std::get<FrontRoute>([&] {
              ladder.rotate(failed(FailureKind::dns_resolution), ladder.current_route().generation);
              return ladder.current_route().route;
            }()).api,
            "f0-api.front-a.invalid");
  // Direct is left twice, at the first and the fifth rotation. Across all five moves, exactly one
  // log line carries cause=rotated.
  EXPECT_EQ(logs.count("access: left direct"), 2) << logs.all();
  EXPECT_EQ(logs.count("cause=rotated"), 1) << logs.all();
}

// The ladder is never recounted here, so it has only the direct rung.
TEST(AccessLadder, OnlyCountedFailuresOfTheCurrentGenerationMoveIt) {
  core::ManualClock clock;
  AccessLadder ladder(clock);
  // One rung: a failure never moves it.
  auto read = ladder.current_route();
  // On a single rung a counted failure has nowhere to go. rotate returns false, and finishing
  // reports CpUnreachable.
  EXPECT_FALSE(ladder.rotate(failed(FailureKind::connect_timeout), read.generation));
  EXPECT_EQ(ladder.finish_failed(), ReasonCode::CpUnreachable);

  ladder.recount(catalogue(clock.unix_seconds(), 2, 1));
  read = ladder.current_route();
  // A bad HTTP status, a JSON decode error and an "other" failure are not counted. None of them
  // moves the ladder, even with the current generation.
  for (auto kind : {FailureKind::http_status, FailureKind::json_decode, FailureKind::other})
    EXPECT_FALSE(ladder.rotate(failed(kind), read.generation)) << failure_kind_text(kind);
  EXPECT_EQ(ladder.standing().current_rung, 0);
  // Two attempts failing together on one rung move it once.
  EXPECT_TRUE(ladder.rotate(failed(FailureKind::tls_handshake), read.generation));
  EXPECT_TRUE(ladder.rotate(failed(FailureKind::tls_handshake), read.generation));
  EXPECT_EQ(ladder.standing().current_rung, 1);
  // A success pins the rung.
  read = ladder.current_route();
  // A success returns false and records the rung it came from as last_good_rung.
  EXPECT_FALSE(ladder.rotate(answered(), read.generation));
  EXPECT_EQ(ladder.standing().last_good_rung, 1);
}

// With one front and one relay there are three rungs. Two connect time-outs move direct to front,
// then front to relay. The relay has not failed yet, so finishing still says CpUnreachable.
TEST(AccessLadder, EveryRungTriedEndsBlockedOrBackOnDirect) {
  for (bool past_tcp : {false, true}) {
    LogLines logs;
    core::ManualClock clock;
    AccessLadder ladder(clock);
    ladder.recount(catalogue(clock.unix_seconds(), 1, 1));
    for (int i = 0; i < 2; ++i) ladder.rotate(failed(FailureKind::connect_timeout), ladder.current_route().generation);
    EXPECT_EQ(ladder.finish_failed(), ReasonCode::CpUnreachable) << "not every rung tried yet";
    // The relay's failure wraps the ladder to direct, and direct's time-out moves it to the front
    // (rung 1). By then every rung has failed.
    ladder.rotate(failed(FailureKind::tls_handshake, past_tcp), ladder.current_route().generation);
    ladder.rotate(failed(FailureKind::connect_timeout), ladder.current_route().generation);
    EXPECT_EQ(ladder.standing().current_rung, 1);
    // If any failure got past TCP, the result is CpAccessBlocked and the ladder stays at rung 1.
    // Otherwise it is CpUnreachable, the ladder returns to rung 0 and logs cause=unanswered.
    EXPECT_EQ(ladder.finish_failed(), past_tcp ? ReasonCode::CpAccessBlocked : ReasonCode::CpUnreachable);
    EXPECT_EQ(ladder.standing().current_rung, past_tcp ? 1 : 0);
    EXPECT_EQ(logs.count("cause=unanswered"), past_tcp ? 0 : 1) << logs.all();
  }
}

// A front reached by rotation is held for six hours. At 6 h minus 1 s the ladder is still on it;
// at exactly 6 h the lease ends and the route is direct again, logged with cause=lease.
TEST(AccessLadder, LeaseExpiryAndOldCataloguesBringItBackToDirect) {
  LogLines logs;
  core::ManualClock clock;
  AccessLadder ladder(clock);
  ladder.recount(catalogue(clock.unix_seconds(), 2, 0));
  ladder.rotate(failed(FailureKind::connect_timeout), ladder.current_route().generation);
  clock.advance(6h - 1s);
  EXPECT_TRUE(std::holds_alternative<FrontRoute>(ladder.current_route().route));
  clock.advance(1s);
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(ladder.current_route().route));
  EXPECT_EQ(logs.count("cause=lease"), 1) << logs.all();

  // A copy 30 days past its expiry is dropped: one rung again.
  ladder.rotate(failed(FailureKind::connect_timeout), ladder.current_route().generation);
  // The catalogue expired one hour after it was made. The clock now stands well past that expiry
  // plus kCopyGrace, so the copy is dropped and only the direct rung remains.
  clock.advance(std::chrono::seconds(3600 + AccessLadder::kCopyGrace));
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(ladder.current_route().route));
  EXPECT_EQ(ladder.standing().rung_count, 1);
  EXPECT_FALSE(ladder.standing().has_catalog);
}

// With fronts changed and use_relay set, recount places the ladder on the first relay. With two
// fronts the rungs are 0 direct, 1–2 fronts and 3–4 relays, so that is rung 3.
TEST(AccessLadder, RecountPlacesTheLadder) {
  core::ManualClock clock;
  const auto now = clock.unix_seconds();
  {
    // Fronts changed and the default market asks for relays: the first relay.
    AccessLadder ladder(clock);
    ladder.recount(catalogue(now, 2, 2, true));
    EXPECT_EQ(ladder.standing().current_rung, 3);
    EXPECT_TRUE(std::holds_alternative<RelayEndpoint>(ladder.current_route().route));
    EXPECT_TRUE(ladder.on_relay_rung());
    // Same fronts again: the rung stays.
    ladder.recount(catalogue(now, 2, 2, true));
    EXPECT_EQ(ladder.standing().current_rung, 3);
    // Fewer relays: the rung falls off the end, back to the last good one.
    LogLines logs;
    // With no relays there are only three rungs, so rung 3 no longer exists. The ladder falls back
    // to its last good rung, which is 0 because nothing has succeeded, and logs cause=catalog.
    ladder.recount(catalogue(now, 2, 0, true));
    EXPECT_EQ(ladder.standing().current_rung, 0);
    EXPECT_EQ(logs.count("cause=catalog"), 1) << logs.all();
  }
  {
    AccessLadder ladder(clock);
    // Ten fronts are offered but only eight are used. The rung count is 1 direct + 8 fronts + 1
    // relay = 10.
    ladder.recount(catalogue(now, 10, 1));
    EXPECT_EQ(ladder.standing().rung_count, 1 + 8 + 1);
    EXPECT_EQ(ladder.standing().front_count, 8);
  }
}

// Each hold rule reads as three colon-separated fields and a numeric range. Only the first case
// turns the engine path off: desktop, access, and a range 0..build that covers this build's
// version code. A range starting above the build, a mobile rule or an unreadable range all leave
// it on.
TEST(AccessStack, CatalogueHoldsSwitchTheEnginePathForThisBuild) {
  testkit::TempDir state;
  core::ManualClock clock;
  const auto build = client::client_version_code();
  struct Case {
    std::string rule;
    bool path_on;
  } cases[] = {
      {"desktop:access:0-" + std::to_string(build), false},
      {"desktop:access:" + std::to_string(build + 1) + "-4000000000", true},
      {"mobile:access:0-4000000000", true},
      {"desktop:access:x-y", true},
  };
  // Every case builds a fresh stack over the same state directory and checks the hold switch
  // alone.
  for (const auto& c : cases) {
    AccessOptions options;
    options.state_dir = state.path();
    options.clock = &clock;
    auto stack = AccessStack::build(std::move(options));
    ASSERT_TRUE(stack);
    auto cat = catalogue(clock.unix_seconds(), 0, 0);
    cat.engine_hold = {c.rule};
    (*stack)->apply_catalog_holds(cat, clock.unix_seconds());
    EXPECT_EQ((*stack)->engine_path_on.load(), c.path_on) << c.rule;
  }
}

// The phase an attempt reached picks its failure kind, and the error picks between time-out and
// refusal only once the name has resolved. From the TLS handshake on, got_past_tcp is true. Only
// an established connection may have sent the request.
TEST(Exchange, FailuresAreClassifiedByHowFarTheyGot) {
  const auto timeout = transport::TransportError::of(transport::TransportErrorKind::timed_out);
  const auto refused = transport::TransportError::from_errno(ECONNREFUSED);
  struct Case {
    const char* name;
    ProbePhase phase;
    bool refused_target, answer_began, read_request;
    transport::TransportError error;
    AttemptOutcome outcome;
    FailureKind kind;
    bool may_have_sent, past_tcp;
  } cases[] = {
      {"name", ProbePhase::resolving, false, false, true, timeout, AttemptOutcome::failed,
       FailureKind::dns_resolution, false, false},
      {"connect time-out", ProbePhase::resolved, false, false, true, timeout, AttemptOutcome::failed,
       FailureKind::connect_timeout, false, false},
      {"connect refused", ProbePhase::resolved, false, false, true, refused, AttemptOutcome::failed,
       FailureKind::connection_refused, false, false},
      {"tls", ProbePhase::handshaking, false, false, true, timeout, AttemptOutcome::failed,
       FailureKind::tls_handshake, false, true},
      {"relay", ProbePhase::relay_tunnel, false, false, true, refused, AttemptOutcome::failed,
       FailureKind::proxy_handshake, false, true},
      {"after tls", ProbePhase::established, false, false, false, timeout, AttemptOutcome::failed,
       FailureKind::request_timeout, true, true},
      {"answer began, read request", ProbePhase::established, false, true, true, timeout, AttemptOutcome::failed,
       FailureKind::request_timeout, true, true},
      {"answer began, other kind", ProbePhase::established, false, true, false, timeout,
       AttemptOutcome::succeeded, FailureKind::other, true, true},
      {"refused target", ProbePhase::handshaking, true, false, true, refused, AttemptOutcome::inconclusive,
       FailureKind::other, false, false},
  };
  for (const auto& c : cases) {
    // Three rows fall outside the plain "failed" path. An answer that began on a request that does
    // not read counts as succeeded with kind other. A refused target is inconclusive with
    // CpInternal, and neither flag is set.
    auto o = classify_failure(c.phase, c.refused_target, c.answer_began, c.read_request, c.error);
    EXPECT_EQ(o.outcome, c.outcome) << c.name;
    if (c.outcome == AttemptOutcome::failed) {
      EXPECT_EQ(o.kind, c.kind) << c.name;
    }
    if (c.outcome == AttemptOutcome::inconclusive) {
      EXPECT_EQ(o.reason, ReasonCode::CpInternal) << c.name;
    }
    EXPECT_EQ(o.may_have_sent, c.may_have_sent) << c.name;
    EXPECT_EQ(o.got_past_tcp, c.past_tcp) << c.name;
    // No classified failure carries an answer, whatever its outcome.
    EXPECT_FALSE(o.answer) << c.name;
  }
  // A front's connect request goes to its session host, not its api host. A catalogue request
  // ignores the front and goes to the catalogue backend host. A relay route for "me" names the api
  // host.
  EXPECT_EQ(attempt_host(FrontRoute{"a.front-a.invalid", "s.front-a.invalid", {}, {}}, CpKind::connect),
            "s.front-a.invalid");
  EXPECT_EQ(attempt_host(FrontRoute{"a.front-a.invalid", "s.front-a.invalid", {}, {}}, CpKind::catalog),
            build_config::backend_host_catalog);
  EXPECT_EQ(attempt_host(RelayEndpoint{}, CpKind::me), kApi);
}

// ECH as a test stands it in: configurations are their bytes; a list
// starting 0xFF does not read, one starting 0xFE is refused by "TLS".
class FakeEch final : public EchTls {
 public:
  // The fake ECH layer always reports itself available, so every decision the tests see comes from
  // the catalogue, the clock and the script.
  bool available() const override { return true; }
  // The parsed configuration is a shared copy of the bytes themselves. The exchange callback later
  // casts it back and logs its first byte. An empty list, or one starting 0xFF, does not parse.
  std::optional<Config> config_from_bytes(std::span<const std::uint8_t> list) const override {
    if (list.empty() || list[0] == 0xFF) return std::nullopt;
    return std::make_shared<const std::vector<std::uint8_t>>(list.begin(), list.end());
  }
  std::optional<Config> config_from_base64(std::string_view text) const override {
    auto bytes = core::base64_decode(text);
    if (!bytes) return std::nullopt;
    return config_from_bytes(*bytes);
  }
  // The context is the same byte vector. A leading 0xFE makes context creation fail with a TLS
  // error, which the attempt logs as "rejected by tls".
  std::expected<Context, transport::TransportError> context(const transport::TlsClientConfig&,
                                                            const Config& config) const override {
    auto bytes = std::static_pointer_cast<const std::vector<std::uint8_t>>(config);
    if ((*bytes)[0] == 0xFE) return std::unexpected(transport::TransportError::of(transport::TransportErrorKind::tls));
    return bytes;
  }
  // Opening a session always fails with a TLS error and no retry configurations.
  std::expected<std::unique_ptr<transport::TlsClientSession>, EchHandshakeFailure> open(
      transport::StreamPtr, const Context&, const transport::ServerName&, transport::Deadline) const override {
    return std::unexpected(
        EchHandshakeFailure{transport::TransportError::of(transport::TransportErrorKind::tls), std::nullopt});
  }
};

// The catalogue's list starts with byte 1 and the retry list with byte 2. Calls therefore show as
// "ech 1" or "ech 2", so a test can tell which list a try used.
const std::string kCatalogEch = core::base64_encode(std::vector<std::uint8_t>{1, 1});
const std::vector<std::uint8_t> kRetryList{2, 2};

// Scripted exchanges: each ECH try takes the next scripted outcome (and
// `ech_cost` of the clock); plain exchanges answer 200.
struct EchBench {
  // The ladder member is initialised from clock, which is declared before it, so the clock exists
  // when the ladder takes it. The catalogue starts with no fronts or relays but carries
  // kCatalogEch.
  EchBench() : ladder(clock) {
    auto cat = catalogue(clock.unix_seconds(), 0, 0);
    cat.ech = kCatalogEch;
    ladder.recount(cat);
  }
  void set_catalog_ech(std::string text) {
    auto cat = catalogue(clock.unix_seconds(), 0, 0);
    cat.ech = std::move(text);
    ladder.recount(cat);
  }
  ExchangeOutcome run(CpKind kind, AccessRoute route = DirectRoute{}, std::chrono::seconds left = 30s) {
    calls.clear();
    EchAttempt attempt{ladder, *ech, {}, clock,
                       [this](const AccessRoute&, const std::string&, const CpRequest&, transport::Deadline,
                              const EchTls::Context* context, std::chrono::milliseconds limit) {
                         if (!context) {
                           calls.push_back({"plain", limit});
                           return answered();
                         }
                         auto bytes = *std::static_pointer_cast<const std::vector<std::uint8_t>>(*context);
                         calls.push_back({"ech " + std::to_string(bytes[0]), limit});
                         clock.advance(ech_cost);
                         auto out = script.empty() ? answered() : script.front();
                         if (!script.empty()) script.pop_front();
                         return out;
                       }};
    return request_with_ech(attempt, route, CpRequest(kind), clock.monotonic() + left);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }

  // Declared first so that ladder, constructed next, can hold it.
  core::ManualClock clock;
  AccessLadder ladder;
  FakeEch fake;
  // The ECH layer in use. Tests may point it elsewhere, for example at the build's unavailable
  // layer.
  const EchTls* ech = &fake;
  std::deque<ExchangeOutcome> script;
  std::chrono::milliseconds ech_cost{0};
  // One entry per exchange: its name ("plain" or "ech N") and the time limit it was given.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> calls;
};

using Calls = std::vector<std::string>;

// ECH is tried only on direct routes with at least 10 s left, and the first try gets a 3000 ms
// limit. A relay, a front host the catalogue does not know, or a catalogue without ECH text all go
// plain at once.
TEST(EchAttempt, TriedOnlyWhereItCanHelp) {
  EchBench bench;
  bench.run(CpKind::me, RelayEndpoint{});
  EXPECT_EQ(bench.names(), Calls{"plain"}) << "a relay never tries ECH";
  bench.run(CpKind::me, DirectRoute{}, 9s);
  EXPECT_EQ(bench.names(), Calls{"plain"}) << "9 s left";
  bench.run(CpKind::me, DirectRoute{}, 10s);
  EXPECT_EQ(bench.names(), Calls{"ech 1"}) << "10 s left";
  EXPECT_EQ(bench.calls[0].second, 3000ms);
  // A host the catalogue does not know, and a catalogue without ECH.
  bench.run(CpKind::me, FrontRoute{"x.example", "y.example", {}, {}});
  EXPECT_EQ(bench.names(), Calls{"plain"});
  bench.ladder.recount(catalogue(bench.clock.unix_seconds(), 0, 0));
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), Calls{"plain"});
}

// Each bad text is tried twice yet logged once. Both requests go plain without an ECH try. Setting
// a different text clears the mark, and the next request tries ECH again.
TEST(EchAttempt, BadConfigurationTextsAreMarkedOnce) {
  for (std::uint8_t first : {0xFF, 0xFE}) {
    LogLines logs;
    EchBench bench;
    bench.set_catalog_ech(core::base64_encode(std::vector<std::uint8_t>{first, 1}));
    bench.run(CpKind::me);
    bench.run(CpKind::me);
    EXPECT_EQ(bench.names(), Calls{"plain"});
    const char* line = first == 0xFF ? "access: ech config unparsable; falling back to plain"
                                     : "access: ech config rejected by tls; falling back to plain";
    EXPECT_EQ(logs.count(line), 1) << logs.all();
    // Another text clears the effect.
    bench.set_catalog_ech(kCatalogEch);
    bench.run(CpKind::me);
    EXPECT_EQ(bench.names(), Calls{"ech 1"});
  }
}

TEST(EchAttempt, TwoFailuresInARowHoldItOffHalfAnHour) {
  LogLines logs;
  EchBench bench;
  // Each TLS failure past TCP falls back to plain within the same request. The second failure in a
  // row starts a hold of 1800 s: at 1799 s the request is plain, and at 1800 s ECH returns.
  bench.script = {failed(FailureKind::tls_handshake, true), failed(FailureKind::tls_handshake, true)};
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), (Calls{"ech 1", "plain"}));
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), (Calls{"ech 1", "plain"}));
  EXPECT_EQ(logs.count("access: ech attempt failed; falling back to plain kind=tls_handshake"), 2) << logs.all();
  bench.clock.advance(1799s);
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), Calls{"plain"});
  bench.clock.advance(1s);
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), Calls{"ech 1"});
}

// A rejection that carries retry configurations is retried with them in the same request. The
// window is 3000 ms, and the first try spent 1000 ms, so the retry gets 3000 − 1000 = 2000 ms.
TEST(EchAttempt, RetryConfigurationsAreUsedInTheWindowAndRemembered) {
  EchBench bench;
  auto rejected = failed(FailureKind::tls_handshake, true);
  rejected.ech_retry_configs = kRetryList;
  bench.script = {rejected};
  bench.ech_cost = 1000ms;
  auto out = bench.run(CpKind::me);
  EXPECT_EQ(out.outcome, AttemptOutcome::succeeded);
  EXPECT_EQ(bench.names(), (Calls{"ech 1", "ech 2"}));
  EXPECT_EQ(bench.calls[1].second, 2000ms) << "the rest of the 3 s window";
  // The next request within the hour starts with the remembered list.
  bench.clock.advance(3590s);  // stored 2 s ago, when the request began
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), Calls{"ech 2"});
  bench.clock.advance(10s);
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), Calls{"ech 1"});

  // A rejection that used up the window goes plain.
  bench.script = {rejected};
  // The first try spends the full 3000 ms window, so no time is left for the retry list and the
  // request goes plain.
  bench.ech_cost = 3000ms;
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), (Calls{"ech 1", "plain"}));
}

// After a failure that may have sent the request, account_link is not resent and returns the
// scripted failure unchanged. "me" is resent once, plain, and is answered. Both cases log the same
// line.
TEST(EchAttempt, AFailureAfterSendingIsResentOnlyWhenHarmless) {
  LogLines logs;
  EchBench bench;
  bench.script = {failed(FailureKind::request_timeout, true, true)};
  auto link = bench.run(CpKind::account_link);
  EXPECT_EQ(bench.names(), Calls{"ech 1"});
  EXPECT_EQ(link.outcome, AttemptOutcome::failed);
  EXPECT_EQ(link.kind, FailureKind::request_timeout);
  bench.script = {failed(FailureKind::request_timeout, true, true)};
  auto me = bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), (Calls{"ech 1", "plain"}));
  EXPECT_TRUE(me.answer);
  EXPECT_EQ(logs.count("access: ech attempt may have sent before failing; not retrying ech"), 2) << logs.all();
  // Not counted as ECH failures: no hold after two of them.
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), Calls{"ech 1"});
}

// The shared unavailable layer makes every request plain. The notice is logged at most once, so
// this check still passes if it was already logged before this test.
TEST(EchAttempt, ABuildWithoutEchGoesPlainAndSaysSo) {
  LogLines logs;
  EchBench bench;
  bench.ech = &ech_unavailable();
  bench.run(CpKind::me);
  EXPECT_EQ(bench.names(), Calls{"plain"});
  EXPECT_LE(logs.count("access: ech not available in this build"), 1);
}

// The request path over a stack whose exchanges follow a script.
struct PathBench {
  // The stack's exchanges are replaced by the script. Each one records its route index and request
  // kind, then spends cost of the manual clock. Applying a catalogue with fronts or relays gives
  // the ladder the rungs that the retry tests walk.
  explicit PathBench(int fronts = 0, int relays = 0) {
    AccessOptions options;
    options.state_dir = state.path();
    options.clock = &clock;
    options.exchange = [this](const AccessRoute& route, const std::string&, const CpRequest& request,
                              transport::Deadline, const EchTls::Context*, std::chrono::milliseconds) {
      routes.push_back(route.index());
      ++request_counts[request.kind];
      clock.advance(cost);
      auto out = script.empty() ? answered() : script.front();
      if (!script.empty()) script.pop_front();
      return out;
    };
    stack = std::move(*AccessStack::build(std::move(options)));
    if (fronts + relays) stack->apply_catalog_holds(catalogue(clock.unix_seconds(), fronts, relays), clock.unix_seconds());
  }
  // Only routes is cleared per send; request_counts accumulates over the bench's life.
  std::expected<CpAnswer, ReasonCode> send(CpKind kind, std::chrono::seconds left = 30s) {
    routes.clear();
    return cp_request(*stack, CpRequest(kind), clock.monotonic() + left);
  }
  testkit::TempDir state;
  core::ManualClock clock;
  std::unique_ptr<AccessStack> stack;
  std::deque<ExchangeOutcome> script;
  std::chrono::seconds cost{0};
  std::vector<std::size_t> routes;
  std::map<CpKind, int> request_counts;
};

// A request gets at most one second attempt. That happens only when the failure moved the ladder,
// at least 3 s remain, and resending is harmless for its kind.
TEST(CpRequestPath, ASecondAttemptOnlyWhenTheLadderMovedAndResendingIsSafe) {
  struct Case {
    const char* name;
    int fronts;
    CpKind kind;
    ExchangeOutcome first;
    std::chrono::seconds left;
    std::vector<std::size_t> routes;
    std::optional<ReasonCode> code;  // none: answered
  } cases[] = {
      {"moved on: retried on the front", 1, CpKind::me, failed(FailureKind::connect_timeout), 30s, {0, 1}, {}},
      {"single rung: no retry", 0, CpKind::me, failed(FailureKind::connect_timeout), 30s, {0},
       ReasonCode::CpUnreachable},
      {"link after TLS: not resent", 1, CpKind::account_link, failed(FailureKind::request_timeout, true, true), 30s,
       {0}, ReasonCode::CpUnreachable},
      {"me after TLS: resent", 1, CpKind::me, failed(FailureKind::request_timeout, true, true), 30s, {0, 1}, {}},
      {"under 3 s left", 1, CpKind::me, failed(FailureKind::connect_timeout), 2s, {0}, ReasonCode::CpUnreachable},
      {"http_status does not move", 1, CpKind::me, failed(FailureKind::http_status), 30s, {0},
       ReasonCode::CpUnreachable},
      {"catalogue never through a front", 1, CpKind::catalog, failed(FailureKind::connect_timeout), 30s, {0},
       ReasonCode::CpUnreachable},
  };
  // Every case sends through a fresh bench, so each starts on direct with just its one scripted
  // outcome.
  for (const auto& c : cases) {
    PathBench bench(c.fronts);
    bench.script = {c.first};
    auto r = bench.send(c.kind, c.left);
    EXPECT_EQ(bench.routes, c.routes) << c.name;
    if (c.code) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.code) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  // Standing on a front, a catalogue request ends without any exchange.
  PathBench bench(1);
  // The ladder is rotated onto the front by hand. A catalogue request then fails as CpUnreachable
  // without any exchange, since the catalogue is never fetched through a front.
  bench.stack->ladder().rotate(failed(FailureKind::connect_timeout), bench.stack->ladder().current_route().generation);
  auto r = bench.send(CpKind::catalog);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReasonCode::CpUnreachable);
  EXPECT_TRUE(bench.routes.empty());
}

TEST(CpRequestPath, ThreeRungsWithoutSuccessEndUnreachableOrBlocked) {
  for (bool past_tcp : {false, true}) {
    // The first send fails on direct, retries on the front, fails again and leaves the ladder on
    // the relay, ending CpUnreachable. The second send fails on the relay, wraps to direct and
    // fails there, so every rung has now failed. The ending matches finish_failed in the ladder
    // tests.
    PathBench bench(1, 1);
    bench.script = {failed(FailureKind::connect_timeout), failed(FailureKind::connect_timeout),
                    failed(FailureKind::tls_handshake, past_tcp), failed(FailureKind::connect_timeout)};
    EXPECT_EQ(bench.send(CpKind::me).error(), ReasonCode::CpUnreachable);
    auto second = bench.send(CpKind::me);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), past_tcp ? ReasonCode::CpAccessBlocked : ReasonCode::CpUnreachable);
    EXPECT_EQ(bench.stack->ladder().standing().current_rung, past_tcp ? 1 : 0);
  }
  // An inconclusive attempt is its code and moves nothing.
  PathBench bench(1);
  ExchangeOutcome refused;
  refused.outcome = AttemptOutcome::inconclusive;
  refused.reason = ReasonCode::CpInternal;
  bench.script = {refused};
  EXPECT_EQ(bench.send(CpKind::me).error(), ReasonCode::CpInternal);
  EXPECT_EQ(bench.stack->ladder().standing().current_rung, 0);
}

// An engine that answers as told: at once, never, or not at all (stopped).
class FakeEngine final : public AccessEnginePath {
 public:
  // answer calls done at once with a 200 "engine" answer. silent keeps the callback in held
  // without calling it. stopped refuses the submit by returning false.
  enum class Mode { answer, silent, stopped } mode = Mode::answer;
  bool submit(Request request, std::function<void(Answer)> done) override {
    // The request is recorded even when refused, so tests can read its path and headers.
    last = request;
    if (mode == Mode::stopped) return false;
    if (mode == Mode::answer) done(Answer{CpAnswer{200, "engine", 5}, true});
    else held.push_back(std::move(done));
    return true;
  }
  void network_changed(std::string_view why) override { notices.emplace_back(why); }
  void set_held(bool h) override { held_flag = h; }
  void take_catalog(std::string_view, std::string_view) override { ++catalogs; }
  void set_reporting(bool on) override { reporting.push_back(on); }
  void set_route_hints(bool on) override { route_hints.push_back(on); }
  std::optional<std::string> observed_country() override { return country; }
  void bypass_changed() override { ++bypass_notices; }

  Request last;
  std::vector<bool> route_hints;
  std::optional<std::string> country;
  int bypass_notices = 0;
  std::vector<bool> reporting;
  std::vector<std::function<void(Answer)>> held;
  std::vector<std::string> notices;
  bool held_flag = false;
  int catalogs = 0;
};

// What the session tells the access engine and asks of it: each new
// network by its key (news without a key leaves the engine's memory as it
// is), the user's network-aware routing, and the country it observed.
TEST(CpRequestPath, TheEngineHearsNetworksByKeyAndTheRoutingSetting) {
  testkit::TempDir state;
  auto engine = std::make_shared<FakeEngine>();
  AccessOptions options;
  options.state_dir = state.path();
  options.access_engine = engine;
  auto stack = std::move(*AccessStack::build(std::move(options)));
  // News without a network key is not passed on. The engine's notices hold only the two keyed
  // networks, in order.
  stack->network_changed();
  stack->network_changed("eth.06098283");
  stack->network_changed("wifi.745d0aa1");
  EXPECT_EQ(engine->notices, (std::vector<std::string>{"eth.06098283", "wifi.745d0aa1"}));
  stack->set_route_hints(false);
  stack->set_route_hints(true);
  EXPECT_EQ(engine->route_hints, (std::vector<bool>{false, true}));
  EXPECT_TRUE(stack->access_engine_runs());
  // The country is the engine's own observed_country, read when asked: empty at first, "SE" once
  // the engine has one.
  EXPECT_FALSE(stack->engine_country());
  engine->country = "SE";
  EXPECT_EQ(stack->engine_country(), "SE");
}

// The reach engine keeps its own memory per network: while it carries the
// requests (QORV_NET=0, or the "net" hold) it hears the same news as the
// access engine does.
TEST(CpRequestPath, TheEngineThatCarriesTheRequestsHearsEachNetwork) {
  testkit::TempDir state;
  const std::vector<std::string> heard{"eth.06098283", "wifi.745d0aa1"};
  // Which engine hears network news depends on which carries requests. By default only the access
  // engine hears. With QORV_NET=0 only the reach engine hears. Under the net hold both hear.
  const struct {
    const char* name;
    std::optional<std::string> net;
    bool net_hold;
    bool reach_hears, access_hears;
  } cases[] = {
      {"both engines", std::nullopt, false, false, true},
      {"QORV_NET=0", "0", false, true, false},
      {"the net hold", std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = std::make_shared<FakeEngine>();
    auto reach = std::make_shared<FakeEngine>();
    AccessOptions options;
    options.state_dir = state.path();
    options.access_engine = access;
    options.reach_engine = reach;
    options.net = c.net;
    auto stack = std::move(*AccessStack::build(std::move(options)));
    // The net hold is simulated by switching the access-engine flag off directly, rather than
    // through a catalogue.
    if (c.net_hold) stack->use_access_engine.store(false);
    stack->network_changed();
    stack->network_changed("eth.06098283");
    stack->network_changed("wifi.745d0aa1");
    EXPECT_EQ(reach->notices, c.reach_hears ? heard : std::vector<std::string>{});
    EXPECT_EQ(access->notices, c.access_hears ? heard : std::vector<std::string>{});
  }
}

TEST(CpRequestPath, AnEngineCarriesRequestsAndNeverLeavesACallerWaiting) {
  testkit::TempDir state;
  auto engine = std::make_shared<FakeEngine>();
  AccessOptions options;
  options.state_dir = state.path();
  options.access_engine = engine;
  // engine_grace is set to 50 ms for this stack.
  options.engine_grace = 50ms;
  auto stack = std::move(*AccessStack::build(std::move(options)));

  // A seated engine carries the request: the answer comes from it and relay_in_use is set. The
  // "me" kind maps to the path /v1/me, and a JSON body adds a trailing Content-Type header.
  auto r = cp_request(*stack, CpRequest(CpKind::me, "{}"), transport::deadline_after(5s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "engine");
  EXPECT_TRUE(stack->relay_in_use.load());
  EXPECT_EQ(engine->last.path, "/v1/me");
  EXPECT_EQ(engine->last.headers.back(), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  // One piece of network news, the start-up notice; the path being on is
  // told by the hold switch.
  EXPECT_EQ(engine->notices, (std::vector<std::string>{"boot"}));

  engine->mode = FakeEngine::Mode::silent;
  // A silent engine returns CpUnreachable once the 100 ms deadline passes.
  auto silent = cp_request(*stack, CpRequest(CpKind::me), transport::deadline_after(100ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), ReasonCode::CpUnreachable);
  // The held callback is run after the caller has already returned, and the test passes only if
  // that late answer goes unnoticed.
  engine->held.front()(AccessEnginePath::Answer{CpAnswer{}, false});  // a late answer finds nobody waiting

  engine->mode = FakeEngine::Mode::stopped;
  // A refused submit returns CpUnreachable, even with a 60 s deadline.
  auto stopped = cp_request(*stack, CpRequest(CpKind::me), transport::deadline_after(60s));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), ReasonCode::CpUnreachable);

  // QORV_NET=0 keeps the access engine off (and no reach engine is seated
  // here): the ladder carries requests.
  AccessOptions off;
  off.state_dir = state.path();
  off.access_engine = engine;
  off.net = "0";
  auto ladder_only = std::move(*AccessStack::build(std::move(off)));
  // With QORV_NET=0 and no reach engine, no engine is current and the access engine is not
  // allowed. The ladder carries the requests.
  EXPECT_EQ(ladder_only->current_engine(), nullptr);
  EXPECT_FALSE(ladder_only->access_engine_allowed());
}

// The "net" hold keeps route reports back: the engine hears it once per
// change and offers no report tokens while it lasts.
TEST(AccessStack, TheNetHoldKeepsReportingBack) {
  testkit::TempDir state;
  core::ManualClock clock;
  auto engine = std::make_shared<FakeEngine>();
  AccessOptions options;
  options.state_dir = state.path();
  options.clock = &clock;
  options.access_engine = engine;
  auto stack = std::move(*AccessStack::build(std::move(options)));
  // Without a hold, the access engine is the one offering report tokens.
  EXPECT_EQ(stack->report_engine(), engine.get());
  auto cat = catalogue(clock.unix_seconds(), 0, 0);
  cat.engine_hold = {"desktop:net:0-4000000000"};
  stack->apply_catalog_holds(cat, clock.unix_seconds());
  // The same net hold is applied twice but told to the engine once. Clearing it tells the engine
  // again, so reporting reads false then true.
  stack->apply_catalog_holds(cat, clock.unix_seconds());
  EXPECT_EQ(stack->report_engine(), nullptr);
  cat.engine_hold.clear();
  stack->apply_catalog_holds(cat, clock.unix_seconds());
  EXPECT_EQ(stack->report_engine(), engine.get());
  EXPECT_EQ(engine->reporting, (std::vector<bool>{false, true}));
}

// A query value is percent-encoded on both paths: nothing in it can end
// the value, start another pair or leave the request target.
TEST(CpRequestPath, QueryValuesArePercentEncodedOnBothPaths) {
  testkit::TempDir state;
  auto engine = std::make_shared<FakeEngine>();
  AccessOptions options;
  options.state_dir = state.path();
  options.access_engine = engine;
  auto stack = std::move(*AccessStack::build(std::move(options)));
  struct Case {
    std::string value, target;
  } cases[] = {
      {"plain-1.x_~", "/v1/me?q=plain-1.x_~"},
      {"a b&c=d#e", "/v1/me?q=a%20b%26c%3Dd%23e"},
      {"\r\nX-Injected: 1", "/v1/me?q=%0D%0AX-Injected%3A%201"},
      {"\xc3\xa9/?", "/v1/me?q=%C3%A9%2F%3F"},
  };
  for (const auto& c : cases) {
    CpRequest request(CpKind::me, "{}");
    request.query = {"q", c.value};
    auto target = cp_target(request);
    ASSERT_TRUE(target) << c.value;
    EXPECT_EQ(target->text(), c.target);
    // The engine must receive the same target that cp_target builds, so both paths encode alike.
    ASSERT_TRUE(cp_request(*stack, request, transport::deadline_after(5s)));
    EXPECT_EQ(engine->last.path, c.target);
  }
}

// The routing bypass's changes reach the engine that carries requests, so
// that it drops what it parked with the mark of before; an engine a hold
// keeps off hears nothing.
TEST(AccessStack, BypassChangesReachTheCurrentEngine) {
  testkit::TempDir state;
  core::ManualClock clock;
  auto engine = std::make_shared<FakeEngine>();
  AccessOptions options;
  options.state_dir = state.path();
  options.clock = &clock;
  options.access_engine = engine;
  hostnet::BindState bypass;
  auto stack = std::move(*AccessStack::build(std::move(options)));
  // set_active returns true only when the state changes. A repeat of true returns false and sends
  // the engine no notice.
  watch_bypass(bypass, *stack);
  EXPECT_TRUE(bypass.set_active(true));
  EXPECT_FALSE(bypass.set_active(true));
  EXPECT_EQ(engine->bypass_notices, 1);
  auto cat = catalogue(clock.unix_seconds(), 0, 0);
  cat.engine_hold = {"desktop:access:0-4000000000"};
  // The access hold takes the engine off carrying requests, so the next bypass change is not
  // passed to it.
  stack->apply_catalog_holds(cat, clock.unix_seconds());
  EXPECT_TRUE(bypass.set_active(false));
  EXPECT_EQ(engine->bypass_notices, 1);
  cat.engine_hold.clear();
  // With the hold cleared, the engine carries requests again and hears the next change, which
  // brings the count to 2.
  stack->apply_catalog_holds(cat, clock.unix_seconds());
  EXPECT_TRUE(bypass.set_active(true));
  EXPECT_EQ(engine->bypass_notices, 2);
}

// The report pool's request (kTokenRefillNotice) waits, as hexadecimal,
// until it expires or the issuance's answer goes to the engine as a
// TokenSignaturesCommand.
TEST(AccessEngineNotices, ReportTokensWaitUntilAnsweredOrExpired) {
  // The refill notice's raw byte values are kept as lower-case hex ("01ab", "ff"), together with
  // its expiry of 1000. The wanted notice with no values leaves that pending request as it was.
  AccessEngineNotices notices;
  notices.take(qorv::access::CoreNotice{qorv::access::kTokenRefillNotice,
                                        {std::string("\x01\xab", 2), std::string("\xff", 1)}, 1000});
  notices.take(qorv::access::CoreNotice{qorv::access::kTokenWantedNotice, {}, 0});
  const ReportTokenRequest want{{"01ab", "ff"}, 1000};
  // The request is offered while now is below its expiry. At exactly 1000 it has expired and is no
  // longer offered.
  EXPECT_EQ(notices.report_tokens(999), want);
  EXPECT_EQ(notices.report_tokens(1000), std::nullopt);

  std::vector<qorv::access::EngineCommand> sent;
  auto submit = [&](qorv::access::EngineCommand c) { sent.push_back(std::move(c)); };
  // Delivering an answer clears the pending request and submits a TokenSignaturesCommand carrying
  // the key id and signatures.
  notices.deliver_report_tokens("report-d7", {"aa", "bb"}, submit);
  EXPECT_EQ(notices.report_tokens(0), std::nullopt);
  // An answer without a key id still reaches the engine, which refuses it.
  notices.deliver_report_tokens(std::nullopt, {}, submit);
  ASSERT_EQ(sent.size(), 2u);
  const auto* first = std::get_if<qorv::access::TokenSignaturesCommand>(&sent[0]);
  const auto* second = std::get_if<qorv::access::TokenSignaturesCommand>(&sent[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key_id, "report-d7");
  EXPECT_EQ(first->signatures, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(second->key_id, std::nullopt);
  EXPECT_TRUE(second->signatures.empty());

  notices.take(qorv::access::CoreNotice{qorv::access::kTokenRefillNotice, {"x"}, 50});
  // Dropping clears a pending request without sending anything.
  notices.drop_report_tokens();
  EXPECT_EQ(notices.report_tokens(0), std::nullopt);
}

// A support report's waiter hears the engine's verdicts (kSupportResultNotice)
// on its own report id until a final one; a report taken into the outbox and
// not settled by the deadline stays "accepted".
TEST(AccessEngineNotices, ASupportReportWaitEndsAtTheFinalVerdictOrTheDeadline) {
  AccessEngineNotices notices;
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  // The waiter listens for report 4 only. A verdict for report 3 leaves it silent when its 50 ms
  // deadline ends.
  auto wait = notices.expect_report(4);
  notices.take(qorv::access::CoreNotice{qorv::access::kSupportResultNotice, {"1"}, 3});  // another report's
  EXPECT_EQ(notices.wait_report(*wait, soon()), ReportVerdict::silent);
  // Verdict "0" reads as accepted and is not final, so the waiter can keep waiting on the same
  // report.
  notices.take(qorv::access::CoreNotice{qorv::access::kSupportResultNotice, {"0"}, 4});
  EXPECT_EQ(notices.wait_report(*wait, soon()), ReportVerdict::accepted);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    notices.take(qorv::access::CoreNotice{qorv::access::kSupportResultNotice, {"2"}, 4});
  });
  // Verdict "2", arriving from another thread after 20 ms, is final and reads as not_delivered.
  // The wait returns then, well before its 20 s deadline.
  EXPECT_EQ(notices.wait_report(*wait, std::chrono::steady_clock::now() + 20s), ReportVerdict::not_delivered);
  later.join();
  // Once the report is forgotten, a later verdict for it is dropped. The waiter still reports the
  // last verdict it heard.
  notices.forget_report(4);
  notices.take(qorv::access::CoreNotice{qorv::access::kSupportResultNotice, {"1"}, 4});  // nobody waits: dropped
  EXPECT_EQ(notices.wait_report(*wait, soon()), ReportVerdict::not_delivered);
}

// A state directory that cannot be used makes build return CpInternal as an error value, which the
// caller can inspect.
TEST(AccessStack, AMissingStateDirectoryIsACodeNotAnExit) {
  AccessOptions options;
  options.state_dir = "/nonexistent/qorv-state";
  auto stack = AccessStack::build(std::move(options));
  ASSERT_FALSE(stack);
  EXPECT_EQ(stack.error(), ReasonCode::CpInternal);
}

}  // namespace
}  // namespace qorv::service::access
