/*
 * Exercises the session phase machine, the kill-switch and guard firewall steps, stop planning,
 * reconnect timing, sd_notify and the mesh's effects on the host, all through a LinuxHost whose
 * network and tunnel engine record each call by name. Each test builds a Fixture with a temporary
 * state directory, a manual clock and an event sink that collects every published session phase,
 * so a test can compare both the phase reached and the phases announced. Firewall state is read
 * back with read_firewall, and the order of recorded calls shows which tables, guards and markers
 * each step touched and in what sequence.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "access/access_stack.hpp"
#include "fake_host_network.hpp"
#include "mesh/slot.hpp"
#include "mesh/state.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/mesh_issuer.hpp"
#include "support/patience.hpp"
#include "service_lifecycle/sd_notify.hpp"
#include "service_lifecycle/service_main.hpp"
#include "session/session.hpp"
#include "session/timing.hpp"

using namespace qorv::service;
using namespace qorv::service::session;
using qorv::proto::ServiceEvent;
using qorv::proto::TunnelSettings;
using qorv::service::testing::FakeHostNetwork;
using qorv::testkit::TempDir;

namespace {

// One network object serves as both host.net and host.tunnel_engine, so routing, firewall and
// engine calls land in a single ordered list. The host keeps only a pointer to the clock, so a
// Fixture must outlive every use of its host.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeHostNetwork> net = std::make_shared<FakeHostNetwork>();
  qorv::core::ManualClock clock;
  Session session;
  LinuxHost host;
  // Only State events reach this list; the sink ignores every other ServiceEvent kind.
  std::vector<SessionPhase> published;

  Fixture() {
    host.state_dir = dir.path();
    host.access = std::make_shared<qorv::service::access::AccessHandle>(dir.path());
    host.net = net;
    host.tunnel_engine = net;
    host.clock = &clock;
    host.event_sink = [this](ServiceEvent e) {
      if (auto* s = std::get_if<qorv::proto::service_event::State>(&e)) published.push_back(s->value);
    };
    // Wiring the watch channel lets a test send NetworkNews on host.watch.tx and have runner_pass
    // drain it from rx.
    auto [tx, rx] = qorv::core::channel<NetworkNews>();
    host.watch.tx = std::move(tx);
    host.watch.rx = std::move(rx);
  }
};

// lstat counts the path entry itself, so a dangling symlink still shows as present.
bool session_file_exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(SessionPhases, TransitionsAndFailures) {
  Fixture f;
  // A fresh session starts Idle and is not counted as torn down.
  EXPECT_FALSE(teardown_complete(f.session));
  EXPECT_EQ(f.session.phase.kind, Phase::Idle);

  f.session.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpInternal);
  // begin_connect is allowed from Failed and moves straight to Preparing with no reason code.
  ASSERT_TRUE(begin_connect(f.session));
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Preparing));
  auto again = begin_connect(f.session);
  // A second begin_connect from Preparing is refused, and the error names the refused transition.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().transition, "begin_connect");

  // A failure while Revoked keeps the earlier outcome and publishes nothing.
  f.session.phase = SessionPhase::with_code(Phase::Revoked, ReasonCode::SessionRevoked);
  session_failed(f.session, f.host, ReasonCode::CpUnreachable);
  EXPECT_EQ(f.session.phase, SessionPhase::with_code(Phase::Revoked, ReasonCode::SessionRevoked));
  EXPECT_TRUE(f.published.empty());

  f.session.phase = SessionPhase::of(Phase::Handshaking);
  // From a live phase the failure is published once, with its reason code, and session_live is
  // cleared.
  session_failed(f.session, f.host, ReasonCode::CpUnreachable);
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_EQ(f.published[0], SessionPhase::with_code(Phase::Failed, ReasonCode::CpUnreachable));
  EXPECT_FALSE(f.host.session_live->load());
  // phase_debug renders a phase with a code as Kind(Code).
  EXPECT_EQ(phase_debug(f.session.phase), "Failed(CpUnreachable)");
}

TEST(SessionPhases, StoppingPublishesOnceFromIdleAndTwiceFromFailed) {
  Fixture f;
  stop_session(f.session, f.host, TunnelSettings{});
  // From Idle the stop publishes Idle alone, with no Stopping before it.
  EXPECT_EQ(f.published, (std::vector<SessionPhase>{SessionPhase::of(Phase::Idle)}));

  f.published.clear();
  f.session.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpInternal);
  stop_session(f.session, f.host, TunnelSettings{});
  // From Failed the stop walks through Stopping to Idle, publishing both.
  EXPECT_EQ(f.published,
            (std::vector<SessionPhase>{SessionPhase::of(Phase::Stopping), SessionPhase::of(Phase::Idle)}));
}

// A disconnect ends a failed or revoked session through Stopping to Idle,
// with or without host steps left; a failure that unreadable settings
// hold in place stays until they are mended.
TEST(SessionPhases, DisconnectEndsAFailedOrRevokedSession) {
  struct Case {
    const char* name;
    SessionPhase phase;
    bool steps;
    bool unreadable;
    std::vector<SessionPhase> published;
  };
  const auto stopping = SessionPhase::of(Phase::Stopping), idle = SessionPhase::of(Phase::Idle);
  // steps leaves a Firewall step for the disconnect to undo, and unreadable holds the settings as
  // failed with CpInternal. An empty published list means the phase must stay as it was; otherwise
  // it must end at Idle. Every case clears the kept retry location.
  const Case cases[] = {
      {"failed", SessionPhase::with_code(Phase::Failed, ReasonCode::CpUnreachable), false, false, {stopping, idle}},
      {"revoked", SessionPhase::with_code(Phase::Revoked, ReasonCode::SessionRevoked), false, false, {stopping, idle}},
      {"failed with the firewall", SessionPhase::with_code(Phase::Failed, ReasonCode::NeConfigStale), true, false,
       {stopping, idle}},
      {"failed, settings unreadable", SessionPhase::with_code(Phase::Failed, ReasonCode::CpInternal), true, true, {}},
      {"idle", idle, false, false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.session.phase = c.phase;
    if (c.steps) f.host.applied.firewall_alone();
    if (c.unreadable) hold_settings(f.host, std::unexpected(ReasonCode::CpInternal));
    f.session.retry.location = "de-fra";
    begin_disconnect(f.session, f.host);
    EXPECT_EQ(f.published, c.published) << c.name;
    EXPECT_EQ(f.session.phase, c.published.empty() ? c.phase : idle) << c.name;
    EXPECT_FALSE(f.session.retry.location) << c.name;
  }
}

TEST(SessionPhases, SettledPhasesDropThePreviousTarget) {
  Fixture f;
  f.session.previous_target = "de";
  f.session.phase = SessionPhase::of(Phase::Handshaking);
  // Handshaking is not settled: previous_target survives and the session is marked live.
  publish_session_state(f.session, f.host);
  EXPECT_TRUE(f.session.previous_target);
  EXPECT_TRUE(f.host.session_live->load());
  f.session.phase = SessionPhase::of(Phase::Connected);
  // Reaching Connected drops previous_target.
  publish_session_state(f.session, f.host);
  EXPECT_FALSE(f.session.previous_target);
}

TEST(KillSwitch, ArmingWritesTheMarkerAndOpeningHonoursTheStopHolds) {
  Fixture f;
  // Arming the idle kill switch marks the record armed, leaves a boot-guard file in the state
  // directory, and arms the table before removing any guard.
  ASSERT_TRUE(set_kill_switch(f.host, KillSwitchIdle{true, false}));
  EXPECT_TRUE(read_firewall(f.host).armed);
  EXPECT_TRUE(session_file_exists(f.dir / "boot-guard"));
  EXPECT_EQ(f.net->calls, (std::vector<std::string>{"arm idle", "remove guard"}));

  // A stop that kept the kill-switch table touches nothing.
  f.net->calls.clear();
  f.host.host_state->firewall.hold_kill_switch_at_stop = true;
  ASSERT_TRUE(set_kill_switch(f.host, KillSwitchOpen{}));
  EXPECT_TRUE(f.net->calls.empty());
  // Even with no calls made, the record no longer counts as armed.
  EXPECT_FALSE(read_firewall(f.host).armed);

  // A stop that wants the guard removes only the kill-switch table.
  f.host.host_state->firewall.hold_kill_switch_at_stop = false;
  f.host.host_state->firewall.hold_guard_at_stop = true;
  f.host.host_state->firewall.armed = true;
  ASSERT_TRUE(set_kill_switch(f.host, KillSwitchOpen{}));
  // hold_guard_at_stop keeps the guard and the marker, so only disarm is called.
  EXPECT_EQ(f.net->calls, (std::vector<std::string>{"disarm"}));

  f.net->calls.clear();
  f.host.host_state->firewall.hold_guard_at_stop = false;
  f.net->fail_disarm = true;
  f.host.host_state->firewall.armed = true;
  // A failed disarm reports NeWfpInitFailed and leaves the record armed, matching a table that was
  // not removed.
  EXPECT_EQ(set_kill_switch(f.host, KillSwitchOpen{}).error(), ReasonCode::NeWfpInitFailed);
  EXPECT_TRUE(read_firewall(f.host).armed);
}

// The stop's firewall step on an armed kill switch: a restart keeps the
// guard (or, when the guard cannot go in, the kill-switch table), a stop
// opens everything. Either way the record no longer counts as armed.
TEST(KillSwitch, TheStopKeepsTheGuardOrTheTableForTheResume) {
  struct Case {
    const char* name;
    bool guard_wanted;
    bool guard_fails;
    std::vector<std::string> calls;
    bool guard_applied;
    bool kill_switch_held;
  };
  // guard_wanted is the stop's wish to keep the guard and guard_fails makes applying it fail. The
  // guard goes in before the table is disarmed; when it is refused, disarm is skipped and the
  // kill-switch table is held instead. A plain stop removes the table, the guard and the marker in
  // that order.
  const Case cases[] = {
      {"restart", true, false, {"apply guard", "disarm"}, true, false},
      {"restart, the guard refused", true, true, {"apply guard"}, false, true},
      {"stop", false, false, {"disarm", "remove guard", "remove marker"}, false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(set_kill_switch(f.host, KillSwitchIdle{true, false})) << c.name;
    f.net->calls.clear();
    f.net->fail_guard = c.guard_fails;
    settle_firewall_at_stop(f.host, c.guard_wanted);
    const FirewallRecord r = read_firewall(f.host);
    EXPECT_EQ(f.net->calls, c.calls) << c.name;
    EXPECT_FALSE(r.armed) << c.name;
    EXPECT_EQ(r.guard_applied, c.guard_applied) << c.name;
    // hold_guard_at_stop follows the wish even when the guard failed to apply.
    EXPECT_EQ(r.hold_guard_at_stop, c.guard_wanted) << c.name;
    EXPECT_EQ(r.hold_kill_switch_at_stop, c.kill_switch_held) << c.name;
    // The mode stays KillSwitchOpen exactly when the kill-switch table is not held.
    EXPECT_EQ(std::holds_alternative<KillSwitchOpen>(r.mode), !c.kill_switch_held) << c.name;
  }
}

TEST(ResumeFirewall, RecordsFirewallWhenArmingFailsAndOnlyWhenOpeningFails) {
  TunnelSettings ks;
  ks.kill_switch = true;
  ks.allow_local_network = false;
  {
    Fixture f;
    f.net->fail_arm = true;
    // When arming fails, the Firewall step is kept in applied and no further calls are made after
    // arm idle.
    settle_resume_firewall(f.host, ks);
    EXPECT_EQ(f.host.applied.steps(), std::vector<EffectStep>{EffectStep::Firewall});
    EXPECT_EQ(f.net->calls, std::vector<std::string>{"arm idle"});
  }
  {
    Fixture f;
    // Settings with the kill switch off open everything, and a successful open leaves no steps
    // recorded.
    settle_resume_firewall(f.host, TunnelSettings{});
    EXPECT_TRUE(f.host.applied.empty());
    EXPECT_EQ(f.net->calls, (std::vector<std::string>{"disarm", "remove guard", "remove marker"}));
  }
  {
    Fixture f;
    f.net->fail_disarm = true;
    // A failed open keeps the Firewall step recorded.
    settle_resume_firewall(f.host, TunnelSettings{});
    EXPECT_EQ(f.host.applied.steps(), std::vector<EffectStep>{EffectStep::Firewall});
  }
}

TEST(Teardown, TheSettingsInMemoryDecideNotTheFile) {
  Fixture f;
  TunnelSettings ks;
  ks.kill_switch = true;
  f.host.settings = ks;  // read at start; the file broke since
  qorv::testkit::write_file(f.dir / "settings.json", "{broken");
  // Arm the idle table and record a Firewall step, as a running session would leave them.
  ASSERT_TRUE(set_kill_switch(f.host, KillSwitchIdle{}));
  f.host.applied.firewall_alone();
  f.session.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpInternal);
  f.net->calls.clear();
  // The disconnect follows host.settings (kill switch on) and re-arms the idle table rather than
  // opening it, although settings.json no longer parses.
  begin_disconnect(f.session, f.host);
  EXPECT_TRUE(read_firewall(f.host).armed);
  EXPECT_EQ(f.host.applied.steps(), std::vector<EffectStep>{EffectStep::Firewall});
  // Only the disconnect's own calls are listed: the table is armed again and the guard removed.
  EXPECT_EQ(f.net->calls, (std::vector<std::string>{"arm idle", "remove guard"}));
  // The settings in memory were read: the failure ends with the disconnect.
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Idle));
}

TEST(Settings, AnUnreadableFileIsHeldAsTheKillSwitchOnWithoutTheLocalNetwork) {
  Fixture f;
  hold_settings(f.host, std::unexpected(ReasonCode::CpInternal));
  // A failed read holds the kill switch on and the local network blocked.
  EXPECT_TRUE(f.host.settings.kill_switch);
  EXPECT_FALSE(f.host.settings.allow_local_network);
  // held_settings still reports the read error, although host.settings has a value.
  EXPECT_EQ(held_settings(f.host).error(), ReasonCode::CpInternal);
  // Settings that can be read again replace the stand-in and its code.
  hold_settings(f.host, TunnelSettings{});
  EXPECT_EQ(held_settings(f.host), TunnelSettings{});
}

// The firewall step of recovery with the guard wanted: the guard takes over
// from any kill-switch table, and the machine counts as armed even when the
// guard cannot be applied (the kill-switch table then stays).
TEST(Recovery, TheGuardHoldsTheMachineForTheResume) {
  {
    Fixture f;
    // guard_for_resume asks recovery to put the guard in place of the kill-switch table.
    f.host.host_state->firewall.guard_for_resume = true;
    ASSERT_TRUE(recover_firewall(f.host));
    // The guard is applied before the table is disarmed.
    EXPECT_EQ(f.net->calls, (std::vector<std::string>{"apply guard", "disarm"}));
    EXPECT_TRUE(read_firewall(f.host).guard_applied);
    EXPECT_TRUE(read_firewall(f.host).armed);
  }
  {
    Fixture f;
    f.host.host_state->firewall.guard_for_resume = true;
    f.net->fail_guard = true;
    // A refused guard is not an error: disarm is skipped, the kill-switch table stays and the
    // machine still counts as armed.
    ASSERT_TRUE(recover_firewall(f.host));
    EXPECT_EQ(f.net->calls, std::vector<std::string>{"apply guard"});
    EXPECT_FALSE(read_firewall(f.host).guard_applied);
    EXPECT_TRUE(read_firewall(f.host).armed);
  }
  {
    Fixture f;
    f.host.host_state->firewall.guard_for_resume = true;
    f.net->fail_disarm = true;
    // A failed disarm is reported as NeWfpInitFailed, and the record stays armed.
    EXPECT_EQ(recover_firewall(f.host).error(), ReasonCode::NeWfpInitFailed);
    EXPECT_TRUE(read_firewall(f.host).armed);
  }
  {
    Fixture f;
    f.host.host_state->firewall.armed = true;
    ASSERT_TRUE(recover_firewall(f.host));
    // Without guard_for_resume, an armed record is cleared with a single firewall reset and no
    // longer counts as armed.
    EXPECT_EQ(f.net->calls, std::vector<std::string>{"reset firewall"});
    EXPECT_FALSE(read_firewall(f.host).armed);
  }
}

TEST(Teardown, KillSwitchOffOpensTheFirewallAndEmptiesTheSteps) {
  Fixture f;
  ASSERT_TRUE(set_kill_switch(f.host, KillSwitchIdle{}));
  f.host.applied.firewall_alone();
  begin_disconnect(f.session, f.host);  // no settings file: the defaults, kill switch off
  EXPECT_FALSE(read_firewall(f.host).armed);
  EXPECT_TRUE(f.host.applied.empty());
  // The marker is the last thing removed.
  EXPECT_EQ(f.net->calls.back(), "remove marker");
}

TEST(StopPath, ModeAndPlan) {
  // SIGUSR1 gives Restart.
  EXPECT_EQ(stop_mode_for(SIGUSR1, std::nullopt), StopMode::Restart);
  EXPECT_EQ(stop_mode_for(SIGINT, std::string("stopping\n")), StopMode::Stop);
  // SIGTERM gives SystemShutdown only when the status text, trimmed at both ends, is exactly
  // "stopping"; SIGINT with that text, other text or no text all give Stop.
  EXPECT_EQ(stop_mode_for(SIGTERM, std::string(" stopping\n")), StopMode::SystemShutdown);
  EXPECT_EQ(stop_mode_for(SIGTERM, std::string("running\n")), StopMode::Stop);
  EXPECT_EQ(stop_mode_for(SIGTERM, std::string("stopping now")), StopMode::Stop);
  EXPECT_EQ(stop_mode_for(SIGTERM, std::nullopt), StopMode::Stop);

  Session s;
  // Armed with no target: nothing to resume.
  EXPECT_EQ(plan_stop(StopMode::Restart, true, s).record, std::nullopt);
  // An armed restart wants the guard even with nothing to resume.
  EXPECT_TRUE(plan_stop(StopMode::Restart, true, s).guard_wanted);
  s.target_location = "de";
  s.target_hops = HopChoice::single;
  // Neither armed nor live: no record even with a target.
  EXPECT_EQ(plan_stop(StopMode::Restart, false, s).record, std::nullopt);
  // A plain Stop writes no record and wants no guard, even when armed.
  EXPECT_EQ(plan_stop(StopMode::Stop, true, s).record, std::nullopt);
  EXPECT_FALSE(plan_stop(StopMode::Stop, true, s).guard_wanted);
  auto p = plan_stop(StopMode::SystemShutdown, true, s);
  // A system shutdown with a target writes a Boot record for the target's location and hops.
  EXPECT_EQ(p.record, ResumeKind::Boot);
  EXPECT_EQ(p.target, std::make_pair(std::string("de"), HopChoice::single));
  // The live session wins, and the user's request replaces its location.
  s.live = LiveSession{};
  s.live->requested_location = "se";
  s.live->requested_hops = HopChoice::three;
  s.live->location_id = "se-sto";
  s.requested_location = "smart";
  s.hop_override = HopChoice::always;
  // With a live session a Restart record is written even though armed is false; requested_location
  // and hop_override take the place of the live session's requested pair, and no guard is wanted.
  p = plan_stop(StopMode::Restart, false, s);
  EXPECT_EQ(p.record, ResumeKind::Restart);
  EXPECT_EQ(p.target, std::make_pair(std::string("smart"), HopChoice::always));
  EXPECT_FALSE(p.guard_wanted);
}

TEST(Timing, LastLocationIsWrittenOncePerChange) {
  Fixture f;
  const std::string path = f.dir / "last-location.json";
  write_last_location(f.session, f.host);
  // With no target location nothing is written.
  EXPECT_FALSE(session_file_exists(path));
  f.session.target_location = "de";
  f.session.target_hops = HopChoice::single;
  write_last_location(f.session, f.host);
  EXPECT_EQ(qorv::testkit::read_file(path), R"({"location":"de","hops":"single"})");
  ::unlink(path.c_str());
  // The last written pair is remembered, so the same pair is not written again even after the file
  // was deleted.
  write_last_location(f.session, f.host);  // same pair: not written again
  EXPECT_FALSE(session_file_exists(path));
  f.session.requested_location = "smart";
  write_last_location(f.session, f.host);  // no hop override: the target's hops stay
  EXPECT_EQ(qorv::testkit::read_file(path), R"({"location":"smart","hops":"single"})");
}

TEST(Timing, UnderlayNewsMovesAConnectedSessionToReasserting) {
  Fixture f;
  f.session.phase = SessionPhase::of(Phase::Connected);
  // Two news items for eth0, up then down, are both drained in one pass.
  f.host.watch.tx.send({qorv::hostnet::UnderlayRoute{"eth0", 1u, 2, true}});
  f.host.watch.tx.send({qorv::hostnet::UnderlayRoute{"eth0", 1u, 2, false}});
  runner_pass(f.session, f.host);
  EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Reasserting));
  EXPECT_EQ(f.published, std::vector<SessionPhase>{SessionPhase::of(Phase::Reasserting)});
  // underlay_up ends at 0 after the down news, and connected_at restarts at the clock's current
  // time.
  EXPECT_EQ(f.host.underlay_up, 0);
  EXPECT_EQ(f.session.connected_at, f.clock.monotonic());
  // Both items together cause a single underlay refresh and a single Reasserting publication.
  EXPECT_EQ(std::count(f.net->calls.begin(), f.net->calls.end(), "refresh underlay"), 1);

  // A failed connect with a kept retry target tries again at once.
  f.session.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpUnreachable);
  f.session.retry.location = "de";
  // Any route news while Failed with a retry location sets the retry time to the current unix
  // time.
  f.host.watch.tx.send({qorv::hostnet::UnderlayRoute{}});
  runner_pass(f.session, f.host);
  EXPECT_EQ(f.session.retry.at, f.clock.unix_seconds());
}

// Network news while no session runs: the running mesh hears of it (its
// peers need fresh candidates), and the device the mesh keeps open roams
// (fresh sockets on the new network). A closed device is left alone.
TEST(Timing, UnderlayNewsReachesARunningMeshAndRoamsTheDeviceItKeeps) {
  // Run once with the tunnel device held open by the mesh and once with no device.
  for (const bool device_open : {true, false}) {
    SCOPED_TRACE(device_open ? "the mesh keeps the device open" : "no device");
    Fixture f;
    qorv::service::testing::MeshIssuer issuer;
    // The mesh state is saved and the issuer enrolled in the same directory the slot is given as
    // state_dir.
    ASSERT_TRUE(qorv::service::mesh::save_mesh_state(f.dir.path(), {true, std::nullopt, false}));
    issuer.enrol(f.dir.path());
    qorv::service::mesh::SlotOptions options;
    options.state_dir = f.dir.path();
    options.issuer_key = issuer.public_key();
    options.sync_host = "127.0.0.1:9";  // nothing answers: the sync socket stays down
    options.dial.dial_map.emplace();
    auto slot = std::make_shared<qorv::service::mesh::MeshSlot>(std::move(options));
    std::atomic<int> network_changes{0};
    // The handler counts NetworkChange messages in each batch its worker receives and returns an
    // empty optional.
    slot->set_handler_factory([&network_changes] {
      return [&network_changes](std::uint64_t, std::vector<qorv::service::mesh::MeshWorkerMsg> batch) {
        for (const auto& msg : batch)
          if (std::holds_alternative<qorv::service::mesh::worker_msg::NetworkChange>(msg)) ++network_changes;
        return std::optional<std::int64_t>();
      };
    });
    slot->run();
    ASSERT_TRUE(slot->running());
    // Record the running slot on the host so runner_pass can reach it.
    f.host.mesh_record.slot = slot;
    f.host.mesh_record.running = true;
    if (device_open) {
      f.net->tunnel_open = true;
      f.host.device.held_by_mesh();
    }

    f.host.watch.tx.send({qorv::hostnet::UnderlayRoute{"eth1", 3u, 7, true}});
    runner_pass(f.session, f.host);
    // With no session, the news leaves the phase at Idle.
    EXPECT_EQ(f.session.phase, SessionPhase::of(Phase::Idle));
    // The mesh gets the news on its own worker thread, so the test polls instead of checking at
    // once.
    EXPECT_TRUE(qorv::service::testing::wait_until([&] { return network_changes.load() > 0; }));
    // A roam shows as exactly one roam= text sent to the engine, and only when the mesh holds the
    // device open.
    const bool roamed = std::count(f.net->engine_texts.begin(), f.net->engine_texts.end(), "roam=\n") == 1;
    EXPECT_EQ(roamed, device_open);

    // The slot is stopped and its workers joined before network_changes leaves scope, since the
    // handler holds a reference to it.
    EXPECT_TRUE(slot->stop(nullptr));
    slot->join_workers();
  }
}

TEST(Timing, TrustedNetworkListForTheWatcher) {
  TunnelSettings s;
  // Default settings give no list to watch.
  EXPECT_EQ(wifi_names_or_none(s), std::nullopt);
  s.on_demand = qorv::proto::OnDemand::untrusted_wifi;
  // untrusted_wifi gives the trusted list even when it is empty.
  EXPECT_EQ(wifi_names_or_none(s), std::vector<std::string>{});
  s.kill_switch = true;
  // With the kill switch on, an empty trusted list gives none, while a non-empty one is returned.
  EXPECT_EQ(wifi_names_or_none(s), std::nullopt);
  s.trusted_networks = {"home"};
  EXPECT_EQ(wifi_names_or_none(s), std::vector<std::string>{"home"});
}

TEST(SdNotify, SendsToAPathAndAnAbstractNameAndRefusesLongNames) {
  TempDir dir;
  const std::string path = dir / "notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path address is bound as an ordinary socket file in the temporary directory.
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_TRUE(notify_socket_send(path, "READY=1"));
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "READY=1");
  ::close(fd);

  // The pid keeps the abstract name apart between test runs on one machine.
  const std::string name = "qorv-notify-test-" + std::to_string(::getpid());
  fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un abs{};
  abs.sun_family = AF_UNIX;
  // An abstract name starts with a NUL byte in sun_path, left zero by the initialiser; the bound
  // length is the two-byte family plus that NUL plus the name, with no terminator.
  std::memcpy(abs.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&abs), static_cast<socklen_t>(2 + 1 + name.size())), 0);
  // A leading @ in the notify address selects the abstract namespace.
  ASSERT_TRUE(notify_socket_send("@" + name, "STOPPING=1"));
  n = ::recv(fd, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "STOPPING=1");
  ::close(fd);

  // sun_path holds 108 bytes on Linux: 108 name characters after the leading NUL, or "/" plus 107
  // characters and a terminator, do not fit.
  EXPECT_EQ(notify_socket_send("@" + std::string(108, 'a'), "READY=1").error(),
            std::make_error_code(std::errc::filename_too_long));
  EXPECT_EQ(notify_socket_send("/" + std::string(107, 'a'), "READY=1").error(),
            std::make_error_code(std::errc::filename_too_long));
  // A NUL inside the address is refused as an invalid argument.
  EXPECT_EQ(notify_socket_send(std::string("/tmp/a\0b", 8), "READY=1").error(),
            std::make_error_code(std::errc::invalid_argument));
  // An empty address is accepted without error.
  EXPECT_TRUE(notify_socket_send("", "READY=1"));
}

namespace {
// The parse result is dereferenced unchecked, so only well-formed literals may be passed.
qorv::core::IpAddress addr(const char* text) { return *qorv::core::IpAddress::parse(text); }
}  // namespace

TEST(MeshHost, WithdrawalTakesOnlyWhatTheMeshPutThereInOrder) {
  using Calls = std::vector<std::string>;
  {
    Fixture f;
    f.host.mesh_record.os.split_dns = true;
    withdraw_mesh_host(f.host);
    // With only split DNS set by the mesh, withdrawal reverts just the tunnel DNS.
    EXPECT_EQ(f.net->calls, Calls{"revert tunnel dns"});
  }
  {
    Fixture f;
    // Arm the idle kill switch first so withdrawing the exit can be seen re-arming it.
    ASSERT_TRUE(set_kill_switch(f.host, KillSwitchIdle{true, false}));
    f.net->set_kernel_exit_writer(true);
    f.net->calls.clear();
    f.host.host_state->exit_serving = qorv::hostnet::ExitServing::On;
    f.host.mesh_record.os.exit = qorv::exitnat::ExitNatConfig{};
    f.host.mesh_record.os.mesh_routes = true;
    f.host.mesh_record.os.split_dns = true;
    f.host.mesh_record.os.dns_plan = SessionDnsPlan{{addr("192.0.2.53")}, addr("10.66.0.2"), std::nullopt};
    withdraw_mesh_host(f.host);
    // Order: exit NAT cleared, the idle table re-armed, the kernel exit writer switched off, then
    // DNS reverted and mesh routes removed.
    EXPECT_EQ(f.net->calls,
              (Calls{"clear exit nat", "arm idle", "exit writer off", "revert tunnel dns", "remove mesh routes"}));
    // Exit serving ends Off both in the host state and on the network.
    EXPECT_EQ(f.host.host_state->exit_serving, qorv::hostnet::ExitServing::Off);
    EXPECT_EQ(f.net->armed_exit, qorv::hostnet::ExitServing::Off);
    EXPECT_FALSE(f.host.mesh_record.os.exit);
    EXPECT_FALSE(f.host.mesh_record.os.mesh_routes);
    EXPECT_TRUE(f.host.mesh_record.os.dns_plan) << "the session's plan stays";
  }
  {
    // An idle guard set by the mesh goes back to what the settings want,
    // unless the session's DNS is applied (a session runs).
    Fixture f;
    f.host.settings.kill_switch = false;
    f.host.mesh_record.os.idle_guard = true;
    withdraw_mesh_host(f.host);
    // With the settings' kill switch off, the mesh's idle guard is taken down: disarm, remove
    // guard, remove marker.
    EXPECT_EQ(f.net->calls, (Calls{"disarm", "remove guard", "remove marker"}));
    Fixture g;
    g.host.mesh_record.os.idle_guard = true;
    g.host.mesh_record.os.dns_plan = SessionDnsPlan{};
    withdraw_mesh_host(g.host);
    EXPECT_TRUE(g.net->calls.empty());
  }
}

TEST(MeshHost, TheExitRoutingGoesBackUnlessASessionHasTakenItOver) {
  using Calls = std::vector<std::string>;
  qorv::hostnet::RoutePlan mesh_plan;
  mesh_plan.tunnel_v4 = addr("100.81.0.1");
  qorv::hostnet::RoutePlan session_plan = mesh_plan;
  session_plan.tunnel_v4 = addr("10.66.0.2");
  // Sets up the state after the mesh took over exit routing: its plan installed, DNS applied, and
  // the mesh marked as having taken the session's routes and DNS and set the idle guard.
  auto armed = [&](Fixture& f) {
    f.host.host_state->route_plan = mesh_plan;
    f.host.host_state->dns_applied = true;
    f.host.mesh_record.os.exit_routes = mesh_plan;
    f.host.mesh_record.os.session_routes_taken = true;
    f.host.mesh_record.os.idle_guard = true;
    f.host.mesh_record.os.session_dns_taken = true;
  };
  // Both disarm_mesh_host and withdraw_mesh_host must undo the same way.
  for (auto take_back : {&disarm_mesh_host, &withdraw_mesh_host}) {
    {
      // Routing, bypass, the kill switch as the settings want it without a
      // session, then the host's DNS; once.
      Fixture f;
      armed(f);
      take_back(f.host);
      EXPECT_EQ(f.net->calls,
                (Calls{"clear routes", "bypass off", "disarm", "remove guard", "remove marker", "restore dns"}));
      // Routing and DNS are both left unapplied and every mesh flag is cleared.
      EXPECT_FALSE(f.host.host_state->route_plan);
      EXPECT_FALSE(f.host.host_state->dns_applied);
      EXPECT_FALSE(f.host.mesh_record.os.session_routes_taken || f.host.mesh_record.os.session_dns_taken ||
                   f.host.mesh_record.os.idle_guard);
      f.net->calls.clear();
      take_back(f.host);
      // A second call finds nothing left to take back and makes no calls.
      EXPECT_TRUE(f.net->calls.empty());
    }
    {
      // A session that installed its routing and DNS over the mesh's keeps
      // them.
      Fixture f;
      armed(f);
      // The installed plan now differs from the mesh's exit_routes and a session DNS plan exists;
      // with both, nothing is undone.
      f.host.host_state->route_plan = session_plan;
      f.host.mesh_record.os.dns_plan = SessionDnsPlan{{addr("192.0.2.53")}, addr("10.66.0.2"), std::nullopt};
      take_back(f.host);
      EXPECT_TRUE(f.net->calls.empty());
      EXPECT_EQ(f.host.host_state->route_plan, session_plan);
      EXPECT_TRUE(f.host.host_state->dns_applied);
    }
  }
}

TEST(MeshHost, RepointingOnlyWhileTheSessionsDnsIsApplied) {
  Fixture f;
  f.host.mesh_record.os.dns_plan = SessionDnsPlan{{addr("192.0.2.53")}, std::nullopt, std::nullopt};
  // The plan alone is not enough: the host's dns_applied must be set.
  repoint_mesh_dns(f.host, true);
  EXPECT_TRUE(f.net->calls.empty()) << "not applied: nothing changes";
  f.host.host_state->dns_applied = true;
  repoint_mesh_dns(f.host, true);
  repoint_mesh_dns(f.host, false);
  // true repoints to one address and false to the plan's first server, one call each.
  EXPECT_EQ(f.net->calls, (std::vector<std::string>{"repoint dns 100.80.0.53", "repoint dns 192.0.2.53"}));

  f.host.mesh_record.os.split_dns = true;
  // An update carrying a session DNS plan clears the split DNS flag.
  mesh_effects_update(f.host, f.host.mesh_record.os.dns_plan);
  EXPECT_FALSE(f.host.mesh_record.os.split_dns) << "the session's DNS replaces the split DNS";
}

// The mesh's own thread reaches the host only through the lock it is
// given: held while its step runs, and refused once the host stops or goes.
TEST(MeshHost, TheMeshThreadsStepRunsUnderTheRunnerLockWhileTheHostRuns) {
  auto runner = std::make_shared<Runner>();
  EXPECT_FALSE(LinuxMeshSide(runner->host).locked_host()) << "a host without its Runner has no lock to give";
  // Given the Runner, locked_host returns a callable that runs a step under runner->mu and reports
  // whether it ran.
  const auto locked = LinuxMeshSide(runner->host, runner).locked_host();
  ASSERT_TRUE(locked);
  bool held = false;
  EXPECT_TRUE(locked([&](qorv::service::mesh::HostAccess& host) {
    EXPECT_EQ(&host.os(), &runner->host.mesh_record.os);
    // try_lock runs on another thread, since try_lock on a std::mutex already owned by the calling
    // thread is undefined.
    std::thread([&] {
      held = !runner->mu.try_lock();
      if (!held) runner->mu.unlock();
    }).join();
  }));
  EXPECT_TRUE(held) << "the step runs under the Runner lock";

  bool ran = false;
  // Setting stopping, and later dropping the Runner, must each make the callable return false
  // without running the step.
  runner->host.stopping->store(true);
  EXPECT_FALSE(locked([&](qorv::service::mesh::HostAccess&) { ran = true; }));
  runner.reset();
  EXPECT_FALSE(locked([&](qorv::service::mesh::HostAccess&) { ran = true; }));
  EXPECT_FALSE(ran) << "a stopping host, then one that went, runs no step";
}
