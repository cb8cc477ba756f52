// The bring-up of a granted connect against a host network that records
// what it was asked and fails where a case says: every failure takes back
// what was made, last first, and leaves the phase Failed with the code of
// the step that failed.
#include <gtest/gtest.h>

#include <limits>

#include "access/access_stack.hpp"
#include "fake_host_network.hpp"
#include "qorv-testkit/testkit.hpp"
#include "session/connect.hpp"
#include "session/upkeep.hpp"

using namespace qorv::service::session;
using qorv::testkit::TempDir;
using Strings = std::vector<std::string>;

namespace {

qorv::client::ConnectResponse granted_answer() {
  qorv::client::ConnectResponse a;
  a.session = "s-1";
  a.expires_at = 1'700'003'600;
  a.overlay.v4 = "10.64.0.2/32";
  a.dns = {"10.64.0.1", "not an address"};
  qorv::client::Hop exit;
  exit.role = "exit";
  exit.endpoint = "192.0.2.1:51820";
  exit.pubkey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  exit.allowed_ips = {"0.0.0.0/0"};
  exit.transport = "udp";
  exit.psk_mode = "none";
  exit.keepalive = 25;
  a.hops = {exit};
  return a;
}

struct BringUp {
  TempDir dir;
  std::shared_ptr<Runner> runner = std::make_shared<Runner>();
  std::shared_ptr<qorv::service::testing::FakeHostNetwork> net =
      std::make_shared<qorv::service::testing::FakeHostNetwork>();
  qorv::core::ManualClock clock;
  qorv::proto::TunnelSettings settings;
  Session& session = runner->session;
  LinuxHost& host = runner->host;

  BringUp() {
    host.state_dir = dir.path();
    host.access = std::make_shared<qorv::service::access::AccessHandle>(dir.path());
    host.net = net;
    host.tunnel_engine = net;
    host.clock = &clock;
    clock.set_unix_seconds(1'700'000'000);
    // Where the connect stands when the backend's answer is in hand.
    session.phase = SessionPhase::of(Phase::Authorizing);
    host.applied.firewall_alone();
    session.target_location = "de-fra";
  }
  GrantedConnect granted(qorv::client::ConnectResponse answer = granted_answer()) {
    GrantedConnect g;
    g.answer = std::move(answer);
    g.sk_priv.bytes().fill(7);
    g.sk_pub.fill(9);
    g.requested_location = g.location_id = "de-fra";
    return g;
  }
  // bring_up_tunnel, then the connect's late-failure path when it failed.
  std::expected<void, ReasonCode> run(GrantedConnect g) {
    host.settings = settings;
    auto r = bring_up_tunnel(session, host, settings, std::move(g));
    if (!r) fail_connect(session, host, r.error(), std::nullopt, "de-fra", HopChoice::automatic);
    return r;
  }
};

const Strings kFullBringUp = {"open tunnel 10.64.0.2 mtu 1416", "configure engine", "bypass on",
                              "install routes 192.0.2.1/32", "apply dns 10.64.0.1"};

}  // namespace

TEST(ConnectBringUp, UpAndDownWalkEveryStepInOrder) {
  BringUp f;
  f.settings.kill_switch = true;
  ASSERT_TRUE(f.run(f.granted()));
  Strings expected = kFullBringUp;
  expected.insert(expected.end(), {"arm tunnel", "remove guard"});
  EXPECT_EQ(f.net->calls, expected);
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Handshaking));
  EXPECT_EQ(f.host.applied.steps(),
            (std::vector<EffectStep>{EffectStep::Firewall, EffectStep::Adapter, EffectStep::Device, EffectStep::Routes,
                                     EffectStep::Dns, EffectStep::Watchers}));
  ASSERT_TRUE(f.session.live);
  EXPECT_EQ(f.session.live->interface_index, 7u);
  // The engine gets the peer with its plain UDP endpoint.
  ASSERT_EQ(f.net->engine_texts.size(), 1u);
  EXPECT_NE(f.net->engine_texts[0].find("endpoint=192.0.2.1:51820\n"), std::string::npos);
  auto state = f.host.host_state;
  EXPECT_TRUE(std::holds_alternative<KillSwitchTunnel>(state->firewall.mode));
  EXPECT_TRUE(state->dns_applied);
  EXPECT_TRUE(state->route_plan);

  f.net->calls.clear();
  begin_disconnect(f.session, f.host);
  // Last first; the kill switch stays armed idle, as the settings say.
  EXPECT_EQ(f.net->calls, (Strings{"restore dns", "clear routes", "clear peers", "bypass off", "close tunnel",
                                   "arm idle", "remove guard"}));
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Idle));
  EXPECT_EQ(f.host.applied.steps(), std::vector<EffectStep>{EffectStep::Firewall});
  EXPECT_FALSE(f.session.live);
  EXPECT_FALSE(f.net->tunnel_open);
  EXPECT_FALSE(state->dns_applied);
  EXPECT_FALSE(state->route_plan);
}

// One failure per bring-up step: the phase names the step's code, and the
// calls after the failure take back exactly what was made, last first.
TEST(ConnectBringUp, AFailureAtEachStepUnwindsWhatWasMade) {
  struct Case {
    const char* name;
    std::function<void(BringUp&, qorv::client::ConnectResponse&)> inject;
    ReasonCode code;
    Strings calls;  // everything the host network was asked, in order
  };
  const Strings open_only = {"open tunnel 10.64.0.2 mtu 1416"};
  const Case cases[] = {
      {"no usable exit hop", [](BringUp&, auto& a) { a.hops.clear(); }, ReasonCode::CpBadRequest, {"disarm", "remove guard", "remove marker"}},
      {"malformed overlay address", [](BringUp&, auto& a) { a.overlay.v4 = "10.64.0"; }, ReasonCode::CpBadRequest,
       {"disarm", "remove guard", "remove marker"}},
      {"tunnel device",
       [](BringUp& f, auto&) { f.net->fail_open_tunnel = ReasonCode::NeAdapterCreateFailed; },
       ReasonCode::NeAdapterCreateFailed,
       {"open tunnel 10.64.0.2 mtu 1416", "disarm", "remove guard", "remove marker"}},
      {"engine refuses its peers", [](BringUp& f, auto&) { f.net->engine_errno = 22; }, ReasonCode::NeSettingsRejected,
       {"open tunnel 10.64.0.2 mtu 1416", "configure engine", "close tunnel", "disarm", "remove guard",
        "remove marker"}},
      {"split-tunnel entry without a length", [](BringUp& f, auto&) { f.settings.split_tunnel_exclude = {"10.0.0.0"}; },
       ReasonCode::NeSettingsRejected,
       {"open tunnel 10.64.0.2 mtu 1416", "configure engine", "bypass on", "clear peers", "bypass off",
        "close tunnel", "disarm", "remove guard", "remove marker"}},
      {"routes", [](BringUp& f, auto&) { f.net->fail_routes = true; }, ReasonCode::NeConfigStale,
       {"open tunnel 10.64.0.2 mtu 1416", "configure engine", "bypass on", "install routes 192.0.2.1/32",
        "clear routes", "clear peers", "bypass off", "close tunnel", "disarm", "remove guard", "remove marker"}},
      {"no usable DNS server", [](BringUp&, auto& a) { a.dns = {"fd00::1"}; }, ReasonCode::NeSettingsRejected,
       {"open tunnel 10.64.0.2 mtu 1416", "configure engine", "bypass on", "install routes 192.0.2.1/32",
        "clear routes", "clear peers", "bypass off", "close tunnel", "disarm", "remove guard", "remove marker"}},
      {"DNS", [](BringUp& f, auto&) { f.net->fail_dns = true; }, ReasonCode::NeSettingsRejected,
       {"open tunnel 10.64.0.2 mtu 1416", "configure engine", "bypass on", "install routes 192.0.2.1/32",
        "apply dns 10.64.0.1", "restore dns", "clear routes", "clear peers", "bypass off", "close tunnel", "disarm",
        "remove guard", "remove marker"}},
      {"kill switch, tunnel mode",
       [](BringUp& f, auto&) {
         f.settings.kill_switch = true;
         f.net->fail_arm = true;
       },
       ReasonCode::NeWfpInitFailed,
       {"open tunnel 10.64.0.2 mtu 1416", "configure engine", "bypass on", "install routes 192.0.2.1/32",
        "apply dns 10.64.0.1", "arm tunnel", "restore dns", "clear routes", "clear peers", "bypass off",
        "close tunnel", "arm idle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BringUp f;
    auto answer = granted_answer();
    c.inject(f, answer);
    auto r = f.run(f.granted(std::move(answer)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.code);
    EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Failed, c.code));
    EXPECT_EQ(f.net->calls, c.calls);
    EXPECT_FALSE(f.net->tunnel_open);
    EXPECT_FALSE(f.session.live);
    EXPECT_FALSE(f.host.host_state->dns_applied);
    EXPECT_FALSE(f.host.host_state->route_plan);
    // With the kill switch on the idle baseline stays recorded for the
    // next unwind, even when re-arming it failed.
    if (f.settings.kill_switch) EXPECT_EQ(f.host.applied.steps(), std::vector<EffectStep>{EffectStep::Firewall});
    else EXPECT_TRUE(f.host.applied.empty());
  }
}

TEST(ConnectPieces, DnsServersAndDeadlines) {
  qorv::proto::TunnelSettings s;
  s.dns = qorv::proto::DnsChoice::custom;
  s.custom_dns = {"10.0.0.1", "no address", "2001:db8::1"};
  auto servers = dns_servers(s, {"10.64.0.1"}, false);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].to_string(), "10.0.0.1");
  EXPECT_EQ(dns_servers(s, {}, true).size(), 2u);
  // Each entry is read as the host's DNS control reads a server: white
  // space around it is no part of it.
  s.custom_dns = {" 192.0.2.53\n", "\tfd00::53 ", "192.0.2.54 x"};
  auto trimmed = dns_servers(s, {}, true);
  ASSERT_EQ(trimmed.size(), 2u);
  EXPECT_EQ(trimmed[0].to_string(), "192.0.2.53");
  EXPECT_EQ(trimmed[1].to_string(), "fd00::53");
  s.dns = qorv::proto::DnsChoice::automatic;
  EXPECT_EQ(dns_servers(s, {"10.64.0.1"}, false).at(0).to_string(), "10.64.0.1");

  // An answer that ends within a minute: renewal at its last minute, no
  // division by zero.
  const std::int64_t now = 1'700'000'000;
  auto d = session_deadlines(now + 30, now, qorv::core::Random::system());
  EXPECT_EQ(d.renew_at, now + 30 - 60);
  for (int i = 0; i < 50; ++i) {
    auto w = session_deadlines(now + 86400, now, qorv::core::Random::system());
    EXPECT_GE(w.renew_at, now + 86400 - 7200);
    EXPECT_LT(w.renew_at, now + 86400 - 60);
    EXPECT_GE(w.ends_soon_at, now + 86400 - 600);
    EXPECT_LT(w.ends_soon_at, now + 86400 - 180);
  }
}

// The backend's `expires_at` is any signed 64-bit number: at either end
// of the range the deadlines stop at the range's end and keep their order
// instead of wrapping around to the other end.
TEST(ConnectPieces, DeadlinesOfAnExtremeExpiry) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const std::int64_t now : {std::int64_t{1'700'000'000}, kMin, kMax}) {
    SCOPED_TRACE(now);
    for (int i = 0; i < 20; ++i) {
      const auto past = session_deadlines(kMin, now, qorv::core::Random::system());
      EXPECT_EQ(past.renew_at, kMin);
      EXPECT_EQ(past.refresh_at, kMin);
      EXPECT_GE(past.ends_soon_at, kMin);
      EXPECT_LT(past.ends_soon_at, kMin + 420);

      const auto far = session_deadlines(kMax, now, qorv::core::Random::system());
      EXPECT_GE(far.renew_at, std::min(std::max(now, kMax - 7200), kMax - 60));
      EXPECT_LE(far.renew_at, kMax - 60);
      EXPECT_GE(far.ends_soon_at, kMax - 600);
      EXPECT_LE(far.ends_soon_at, kMax);
      EXPECT_GE(far.refresh_at, std::min(std::max(now, kMax - 7800), kMax - 660));
      EXPECT_LE(far.refresh_at, kMax - 240);
    }
  }
}

TEST(ConnectPieces, HandshakeCheckNeedsAnOpenDevice) {
  BringUp f;
  f.net->handshake_age = std::chrono::seconds(3);
  EXPECT_FALSE(engine_handshake_check(f.host));
  ASSERT_TRUE(f.run(f.granted()));
  EXPECT_EQ(engine_handshake_check(f.host), std::chrono::nanoseconds(std::chrono::seconds(3)));
  f.net->handshake_age.reset();
  EXPECT_FALSE(engine_handshake_check(f.host));
}

// The first handshake makes the session Connected; without one for 15 s
// the tunnel is taken down and the phase says why.
TEST(ConnectPieces, TheFirstHandshakeConnectsAndItsAbsenceFails) {
  {
    BringUp f;
    ASSERT_TRUE(f.run(f.granted()));
    f.clock.advance(std::chrono::seconds(2));
    watch_handshake(f.session, f.host);
    EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Handshaking));
    f.net->handshake_age = std::chrono::seconds(1);
    watch_handshake(f.session, f.host);
    EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Connected));
    EXPECT_FALSE(f.session.connected_at);
  }
  for (bool installed : {true, false}) {
    BringUp f;
    // The backend refused the carrier: the ladder has nothing to try after
    // the failure, so it stands.
    f.session.carrier_choice.cdn_refused = true;
    auto answer = granted_answer();
    if (installed) answer.install = "sent";
    ASSERT_TRUE(f.run(f.granted(std::move(answer))));
    // A handshake older than the wait is an earlier session's.
    f.net->handshake_age = std::chrono::seconds(20);
    f.clock.advance(std::chrono::seconds(15));
    watch_handshake(f.session, f.host);
    EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Failed, installed ? ReasonCode::NetBlockedAtHandshake
                                                                                  : ReasonCode::CpInstallNotAcked));
    EXPECT_FALSE(f.net->tunnel_open);
    EXPECT_TRUE(f.host.applied.empty());
  }
}

// A connect that replaces a live session stops it without settings: the
// tunnel goes, the firewall is left as it is for the new connect to set.
TEST(ConnectBringUp, StoppingWithoutSettingsLeavesTheFirewallAlone) {
  for (bool kill_switch : {true, false}) {
    SCOPED_TRACE(kill_switch);
    BringUp f;
    f.settings.kill_switch = kill_switch;
    ASSERT_TRUE(f.run(f.granted()));
    f.net->calls.clear();
    stop_session(f.session, f.host, std::nullopt);
    EXPECT_EQ(f.net->calls, (Strings{"restore dns", "clear routes", "clear peers", "bypass off", "close tunnel"}));
    EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Idle));
    EXPECT_EQ(f.host.applied.steps(), std::vector<EffectStep>{EffectStep::Firewall});
  }
}

// With the mesh on, the device outlives the session: the unwind flushes
// only the session's addresses, and the next connect gives the same device
// its addresses instead of opening a second one. The host asks the mesh
// resolver, which knows the session's servers.
TEST(ConnectBringUp, TheMeshKeepsTheDeviceAcrossSessions) {
  BringUp f;
  f.host.mesh_record.running = true;
  ASSERT_TRUE(f.run(f.granted()));
  EXPECT_EQ(f.net->calls.at(0), "open tunnel 10.64.0.2 mtu 1416");
  EXPECT_NE(std::find(f.net->calls.begin(), f.net->calls.end(), "apply dns 100.80.0.53"), f.net->calls.end())
      << ::testing::PrintToString(f.net->calls);
  ASSERT_TRUE(f.host.mesh_record.os.dns_plan);
  EXPECT_EQ(f.host.mesh_record.os.dns_plan->servers.at(0).to_string(), "10.64.0.1");

  f.net->calls.clear();
  begin_disconnect(f.session, f.host);
  EXPECT_EQ(f.net->calls, (Strings{"restore dns", "clear routes", "clear peers", "bypass off",
                                   "flush tunnel addresses", "disarm", "remove guard", "remove marker"}));
  EXPECT_TRUE(f.net->tunnel_open);
  EXPECT_TRUE(f.host.device.open());
  EXPECT_TRUE(f.host.device.kept_by_mesh());
  EXPECT_FALSE(f.host.mesh_record.os.dns_plan);

  // The next connect reuses it; a failure after that leaves it to the mesh
  // again.
  f.session.phase = SessionPhase::of(Phase::Authorizing);
  f.net->calls.clear();
  ASSERT_TRUE(f.run(f.granted()));
  EXPECT_EQ(f.net->calls.at(0), "readdress tunnel 10.64.0.2 mtu 1416");
  EXPECT_FALSE(f.host.device.kept_by_mesh());
  f.net->calls.clear();
  begin_disconnect(f.session, f.host);
  f.session.phase = SessionPhase::of(Phase::Authorizing);
  f.net->fail_routes = true;
  EXPECT_FALSE(f.run(f.granted()));
  EXPECT_TRUE(f.net->tunnel_open);
  EXPECT_TRUE(f.host.device.kept_by_mesh());

  // With the mesh off the device goes with the session.
  f.host.mesh_record.running = false;
  f.net->fail_routes = false;
  f.session.phase = SessionPhase::of(Phase::Authorizing);
  ASSERT_TRUE(f.run(f.granted()));
  begin_disconnect(f.session, f.host);
  EXPECT_FALSE(f.net->tunnel_open);
  EXPECT_FALSE(f.host.device.kept_by_mesh());
  EXPECT_FALSE(f.host.device.open());
}

// The live session keeps what the connect knew: the session's key pair,
// a carried-over ladder record (or a fresh one that knows a smart request),
// whether a transit country was sent, and when it came up. The engine is
// handed the dial memory kept from earlier sessions.
TEST(ConnectBringUp, TheLiveSessionRecordsTheConnect) {
  BringUp f;
  ASSERT_TRUE(save_dial_memory(f.host.state_dir, "v1;good:443@20400"));
  CarrierLadderRecord carried;
  carried.steps.steps = 3;
  carried.carrier_allowed = true;
  f.session.carrier_choice.carried_ladder = carried;
  auto g = f.granted();
  g.transit_cc = "DE";
  ASSERT_TRUE(f.run(std::move(g)));
  ASSERT_TRUE(f.session.live);
  const LiveSession& live = *f.session.live;
  std::array<std::uint8_t, 32> priv;
  priv.fill(7);
  EXPECT_EQ(live.session_priv.bytes(), priv);
  EXPECT_EQ(live.ladder.steps.steps, 3u);
  EXPECT_TRUE(live.ladder.carrier_allowed);
  EXPECT_FALSE(f.session.carrier_choice.carried_ladder) << "the next connect starts afresh";
  EXPECT_TRUE(live.via_transit);
  EXPECT_EQ(live.chained_at, f.clock.monotonic());
  EXPECT_FALSE(live.mtu_lowered);
  ASSERT_EQ(f.net->engine_texts.size(), 1u);
  EXPECT_NE(f.net->engine_texts[0].find("\ndial_memory=v1;good:443@20400\n"), std::string::npos);

  // A smart request reaches the connect as the location it picked.
  begin_disconnect(f.session, f.host);
  f.session.phase = SessionPhase::of(Phase::Authorizing);
  f.session.requested_location = "smart";
  ASSERT_TRUE(f.run(f.granted()));
  EXPECT_EQ(f.session.live->ladder.steps.steps, 0u);
  EXPECT_TRUE(f.session.live->ladder.smart);
  EXPECT_TRUE(f.session.live->ladder.carrier_allowed) << "no allowance known: the carrier may be used";
  EXPECT_FALSE(f.session.live->via_transit);
}

// A fresh ladder record starts from what the connect knew: the carrier may
// be tried, ahead of the transit road where this network's memory says a
// carrier carries and not at all once the backend refused it; the transit
// road is open when the market routes through a transit hop and the user
// left the hops to the service.
TEST(ConnectBringUp, AFreshLadderRecordStartsFromWhatTheConnectKnew) {
  struct Case {
    const char* name;
    bool remembered, refused;
    std::optional<std::string> transit;
    HopChoice requested;
    bool gate_two, no_first, alt_ready;
  };
  const Case cases[] = {
      {"nothing known", false, false, std::nullopt, HopChoice::automatic, false, false, false},
      {"remembered", true, false, std::nullopt, HopChoice::automatic, true, false, false},
      {"remembered, refused", true, true, std::nullopt, HopChoice::automatic, false, true, false},
      {"transit", false, false, "DE", HopChoice::automatic, false, false, true},
      {"transit, one hop asked for", false, false, "DE", HopChoice::single, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BringUp f;
    f.session.carrier_choice.remembered = c.remembered;
    f.session.carrier_choice.cdn_refused = c.refused;
    auto g = f.granted();
    g.transit_cc = c.transit;
    g.hops = g.requested_hops = c.requested;
    ASSERT_TRUE(f.run(std::move(g)));
    const auto& steps = f.session.live->ladder.steps;
    EXPECT_TRUE(steps.gate_one) << "no allowance known: the carrier may be used";
    EXPECT_EQ(steps.gate_two, c.gate_two);
    EXPECT_EQ(steps.no_first, c.no_first);
    EXPECT_EQ(steps.alt_ready, c.alt_ready);
    EXPECT_FALSE(steps.repeat_mode);
    EXPECT_GT(steps.budget, 0u) << "a record takes more than one step";
  }
}

TEST(ConnectPieces, DialMemoryFile) {
  TempDir dir;
  EXPECT_FALSE(read_dial_memory(dir.path())) << "no file";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"value":"v1;a:1@2"})", "v1;a:1@2"},
      {R"({"other":1,"value":"x"} )", "x"},
      {R"(["x"])", "x"},
      {"{}", std::nullopt},
      {R"({"value":"x","value":"y"})", std::nullopt},
      {R"({"value":3})", std::nullopt},
      {R"({"value":"x"} trailing)", std::nullopt},
      {R"(["x","y"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    qorv::testkit::write_file(dir / "dial-memory.json", text, 0600);
    EXPECT_EQ(read_dial_memory(dir.path()), value) << text;
  }
  ASSERT_TRUE(save_dial_memory(dir.path(), "v1;b:2@3"));
  EXPECT_EQ(qorv::testkit::read_file(dir / "dial-memory.json"), R"({"value":"v1;b:2@3"})");
  EXPECT_EQ(read_dial_memory(dir.path()), "v1;b:2@3");
}
