// The dispatchers' answers, the settings change, the diagnostics and
// address reports, the public address probe and the log dump.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "access/access_stack.hpp"
#include "fake_host_network.hpp"
#include "ipc/log_dump.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-proto/envelope.hpp"
#include "qorv-proto/wire.hpp"
#include "session/address_report.hpp"
#include "session/diagnostics_report.hpp"
#include "session/dispatch.hpp"
#include "session/settings.hpp"

using namespace qorv::service::session;
using qorv::proto::Request;
using qorv::proto::Response;
using qorv::testkit::read_file;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;
namespace rq = qorv::proto::request;
namespace rs = qorv::proto::response;

namespace {

// Gives the reason code only when the response is the Error arm, and nullopt for every other arm,
// so a test can compare an answer with a code or check it is no error.
std::optional<ReasonCode> error_of(const Response& r) {
  if (auto* e = std::get_if<rs::Error>(&r)) return e->value;
  return std::nullopt;
}

}  // namespace

namespace {

// The arms of the sessionless requests, recording what reached them.
struct RecordingArms final : AccountArms {
  // One entry per call: the arm and "subject request-name", for example "uid:1000 GetMe"; tests
  // clear it between cases.
  std::vector<std::pair<qorv::proto::SessionlessArm, std::string>> calls;
  // Always answers Ok, so a test sees only where a request went, never what a real arm would do.
  Response answer(qorv::proto::SessionlessArm arm, const std::string& subject, const Request& request) override {
    calls.emplace_back(arm, subject + " " + std::string(qorv::proto::request_name(request)));
    return qorv::proto::ok_response();
  }
};

// A Runner whose host uses a temporary state directory, one fake host network serving as both net
// and tunnel engine, a manual clock and the recording arms. The locked dispatcher gets an address
// probe whose trace never answers and an empty uplink list.
struct DispatchFixture {
  TempDir dir;
  std::shared_ptr<Runner> runner = std::make_shared<Runner>();
  std::shared_ptr<qorv::service::testing::FakeHostNetwork> net =
      std::make_shared<qorv::service::testing::FakeHostNetwork>();
  qorv::core::ManualClock clock;
  std::shared_ptr<RecordingArms> arms = std::make_shared<RecordingArms>();
  // Declared before `locked`, which keeps a pointer to it, so it is built before and destroyed
  // after the dispatcher.
  SessionlessRequests sessionless{arms};
  SessionDispatcher locked{LockedDispatchContext{
      .runner = runner,
      .log_dir = dir / "log",
      .address_probe = std::make_shared<PublicAddressProbe>([](ProbeFamily) { return std::optional<TraceAnswer>(); }),
      .list_uplink = [] { return qorv::hostnet::UplinkAddresses{}; },
      .sessionless = &sessionless}};
  qorv::service::ipc::CallerIdentity caller;

  // The state directory (0700) and log directory (0755) exist before the host is pointed at them.
  DispatchFixture() {
    ::mkdir((dir / "state").c_str(), 0700);
    ::mkdir((dir / "log").c_str(), 0755);
    runner->host.state_dir = dir / "state";
    runner->host.access = std::make_shared<qorv::service::access::AccessHandle>(dir / "state");
    runner->host.net = net;
    runner->host.tunnel_engine = net;
    runner->host.clock = &clock;
    // The subject that every recorded call string, and every expected one, starts with.
    caller.subject = "uid:1000";
  }
  // Goes through the locked path; each test takes lock_runner before calling it.
  Response locked_answer(const Request& r) { return locked.dispatch_locked(caller, r); }
};

}  // namespace

// The session starts Failed with CpNoCandidate so the connect below has an earlier failure to
// keep.
TEST(Dispatch, LockedRequestsAnswerFromTheSessionAndRefuseWhatIsNotBuilt) {
  DispatchFixture f;
  f.runner->session.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpNoCandidate);
  // Held for the whole test, since every request here goes through the locked dispatcher.
  auto lock = lock_runner(*f.runner);

  auto status = f.locked_answer(Request(rq::GetStatus{}));
  ASSERT_TRUE(std::holds_alternative<rs::Status>(status));
  EXPECT_EQ(std::get<rs::Status>(status).value.state, f.runner->session.phase);
  EXPECT_TRUE(std::holds_alternative<rs::Ok>(f.locked_answer(Request(rq::Subscribe{}))));
  EXPECT_TRUE(std::holds_alternative<rs::Ok>(f.locked_answer(Request(rq::RequestRecheck{}))));
  EXPECT_EQ(f.locked_answer(Request(rq::CheckForUpdate{})),
            Response(rs::UpdateStatus{qorv::proto::UpdateStatus(qorv::proto::update_status::UpToDate{})}));

  // Settings come from memory; a file that could not be read is its error,
  // never the stand-in the firewall goes by.
  auto settings = f.locked_answer(Request(rq::GetSettings{}));
  ASSERT_TRUE(std::holds_alternative<rs::Settings>(settings));
  EXPECT_FALSE(std::get<rs::Settings>(settings).value.kill_switch);
  write_file(f.dir / "state/settings.json", "{not json");
  // Reloading the corrupt file makes the held settings carry an error, and GetSettings then
  // answers CpInternal in place of settings.
  hold_settings(f.runner->host, load_settings(f.dir / "state"));
  EXPECT_EQ(error_of(f.locked_answer(Request(rq::GetSettings{}))), ReasonCode::CpInternal);

  // A connect that fails before it starts keeps the earlier failure: the
  // answer is that phase's code, never Ok.
  EXPECT_EQ(error_of(f.locked_answer(Request(rq::Connect{.location = "de", .hops = qorv::proto::HopChoice::automatic}))),
            ReasonCode::CpNoCandidate);
  // A mesh UseFleet command and a log dump are both answered NeServiceUnavailable on this path.
  for (const Request& r : {Request(rq::Mesh{qorv::proto::MeshCommand(qorv::proto::mesh_command::UseFleet{})}),
                           Request(rq::DumpLog{})})
    EXPECT_EQ(error_of(f.locked_answer(r)), ReasonCode::NeServiceUnavailable) << qorv::proto::request_name(r);

  // A sessionless request that reaches the locked dispatcher is passed on.
  EXPECT_TRUE(std::holds_alternative<rs::Ok>(f.locked_answer(Request(rq::GetMe{}))));
  // Exactly one call: none of the earlier requests reached the arms, only GetMe.
  ASSERT_EQ(f.arms->calls.size(), 1u);
  EXPECT_EQ(f.arms->calls[0].second, "uid:1000 GetMe");

  // A disconnect clears the target and leaves the failed phase to rest.
  f.runner->session.target_location = "de";
  // Both the target and the retry's location are set, so the Disconnect's clearing of each one
  // shows.
  f.runner->session.retry.location = "de";
  EXPECT_TRUE(std::holds_alternative<rs::Ok>(f.locked_answer(Request(rq::Disconnect{}))));
  EXPECT_FALSE(f.runner->session.target_location);
  EXPECT_FALSE(f.runner->session.retry.location);
}

// What the dispatcher builds is what a client reads back.
TEST(Dispatch, ReportsReadBackFromTheWire) {
  DispatchFixture f;
  Session& s = f.runner->session;
  // A Connected session on "smart" whose pick is se-sto: the status must then report smart, se-sto
  // as the chosen location and a single route.
  s.phase = SessionPhase::of(Phase::Connected);
  s.live.emplace();
  s.live->location_id = "se-sto";
  s.connected_at = f.clock.monotonic();
  s.target_location = "smart";
  s.smart_choice = "se-sto";
  // A log line with a code gives the diagnostics and ask reports something to read.
  write_file(f.dir / "log/qorv-service.log", "2026-01-02T03:04:05Z WARN  x code=cp.unreachable\n");
  auto lock = lock_runner(*f.runner);
  for (const Request& r : {Request(rq::GetStatus{}), Request(rq::GetDiagnostics{}), Request(rq::GetAddresses{}),
                           Request(rq::GetAskDiag{.app_version = "1", .os_version = "x"})}) {
    const Response answer = f.locked_answer(r);
    EXPECT_FALSE(error_of(answer)) << qorv::proto::request_name(r);
    // Each answer is wrapped in an envelope, turned to text and parsed back; an equal body shows
    // the wire form keeps everything the dispatcher built.
    const std::string text = qorv::proto::to_text(qorv::proto::ResponseEnvelope{3, answer});
    auto back = qorv::proto::from_text<qorv::proto::ResponseEnvelope>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(back->body == answer) << text;
  }
  auto status = std::get<rs::Status>(f.locked_answer(Request(rq::GetStatus{}))).value;
  EXPECT_EQ(status.location, "se-sto");
  EXPECT_TRUE(status.smart);
  EXPECT_EQ(status.chosen_location, "se-sto");
  EXPECT_EQ(status.route, qorv::proto::RouteKind::single);
}

// The diagnostics summary is read from what the session published and the
// device's live handshake age, while a connect holds the Runner lock.
TEST(Dispatch, TheAskDiagAnswersFromThePublishedStateWhileTheRunnerIsHeld) {
  DispatchFixture f;
  // Answers from what publish_state stored, not from the live session, so it can answer while the
  // Runner lock is held elsewhere.
  PublishedReads published(f.runner, f.dir / "log");
  const Request ask(rq::GetAskDiag{.app_version = "1", .os_version = "x"});
  struct Case {
    bool device_open;
    std::optional<std::chrono::nanoseconds> age;
    const char* shown;
  };
  // For example a 30 s handshake shows as lt_2m and 900 s as gt_10m; with the device closed the 30
  // s age is never read and shows as none.
  const Case cases[] = {
      {true, std::chrono::seconds(30), "lt_2m"},
      {true, std::chrono::seconds(900), "gt_10m"},
      {false, std::chrono::seconds(30), "none"},  // no device: its age is not read
  };
  for (const auto& c : cases) {
    {
      auto lock = lock_runner(*f.runner);
      f.runner->session.phase = SessionPhase::of(Phase::Authorizing);
      if (c.device_open) f.runner->host.device.held_by_session();
      else f.runner->host.device.closed();
      // The published state is what the read below sees; its Authorizing phase shows as
      // "connecting".
      publish_state(f.runner->session, f.runner->host);
    }
    // Set after publishing, so an open device's age shown below is read from the device live, not
    // from the published copy.
    f.net->handshake_age = c.age;
    // This thread holds the Runner lock through the read, so read_published must answer without
    // taking it.
    auto held = lock_runner(*f.runner);  // a connect holds it
    const Response answer = published.read_published(f.caller, ask);
    ASSERT_TRUE(std::holds_alternative<rs::AskDiag>(answer)) << qorv::proto::to_text(qorv::proto::ResponseEnvelope{3, answer});
    auto j = qorv::core::parse_strict(std::get<rs::AskDiag>(answer).json);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["connection_state"], "connecting");
    EXPECT_EQ((*j)["hops"], 1);
    EXPECT_EQ((*j)["session"]["handshake_age"], c.shown);
  }
}

TEST(Dispatch, SessionlessRequestsReachTheirArmAndSessionRequestsAreRefused) {
  using qorv::proto::SessionlessArm;
  DispatchFixture f;
  struct Case {
    Request request;
    SessionlessArm arm;
  };
  // Eleven requests across the four arms; each must land exactly once, in its own arm, tagged with
  // the caller's subject.
  const Case cases[] = {
      {Request(rq::GetMe{}), SessionlessArm::Device},
      {Request(rq::GetDevices{}), SessionlessArm::Device},
      {Request(rq::RenameDevice{}), SessionlessArm::Device},
      {Request(rq::CreateAccount{}), SessionlessArm::Account},
      {Request(rq::PairClaim{}), SessionlessArm::Account},
      {Request(rq::DeleteAccount{}), SessionlessArm::Account},
      {Request(rq::PrepareNumberChange{}), SessionlessArm::NumberChange},
      {Request(rq::CommitNumberChange{}), SessionlessArm::NumberChange},
      {Request(rq::SubmitReport{}), SessionlessArm::Support},
      {Request(rq::AskConfirm{}), SessionlessArm::Support},
      {Request(rq::MintSupportCode{}), SessionlessArm::Support},
  };
  for (const auto& c : cases) {
    f.arms->calls.clear();
    EXPECT_TRUE(std::holds_alternative<rs::Ok>(f.sessionless.dispatch_sessionless(f.caller, c.request)));
    ASSERT_EQ(f.arms->calls.size(), 1u) << qorv::proto::request_name(c.request);
    EXPECT_EQ(f.arms->calls[0].first, c.arm) << qorv::proto::request_name(c.request);
    EXPECT_EQ(f.arms->calls[0].second, "uid:1000 " + std::string(qorv::proto::request_name(c.request)));
  }
  f.arms->calls.clear();
  // Session requests sent down the sessionless path get NeServiceUnavailable and never reach an
  // arm.
  for (const Request& r : {Request(rq::GetStatus{}), Request(rq::SetSettings{}), Request(rq::GetMesh{})})
    EXPECT_EQ(error_of(f.sessionless.dispatch_sessionless(f.caller, r)), ReasonCode::NeServiceUnavailable)
        << qorv::proto::request_name(r);
  EXPECT_TRUE(f.arms->calls.empty());
}

namespace {

// Default tunnel settings except for the kill switch.
qorv::proto::TunnelSettings with_kill_switch(bool on) {
  qorv::proto::TunnelSettings s;
  s.kill_switch = on;
  return s;
}

}  // namespace

// What a settings change does to the firewall, by the session's state.
TEST(SettingsChange, KillSwitchFollowsTheSessionState) {
  // Per case: phase and live record shape the session, steps are effects already applied, armed is
  // the firewall's held state, kill_switch the wanted value, calls the fake network's expected
  // calls in order, steps_after the applied effects afterwards.
  struct Case {
    const char* name;
    Phase phase;
    bool live;
    std::vector<EffectStep> steps;
    bool armed;
    bool kill_switch;
    std::vector<std::string> calls;
    std::vector<EffectStep> steps_after;
  };
  // The two call sequences the fake records: arming the idle firewall, and opening it entirely.
  const std::vector<std::string> arm_idle = {"arm idle", "remove guard"};
  const std::vector<std::string> open = {"disarm", "remove guard", "remove marker"};
  // For example "idle on arms and holds": Idle, nothing applied, not armed, switch on gives "arm
  // idle", "remove guard" and Firewall as an applied step; a Routes or Dns step marks a connect's
  // effects, which stay untouched either way.
  const Case cases[] = {
      {"idle on arms and holds", Phase::Idle, false, {}, false, true, arm_idle, {EffectStep::Firewall}},
      {"idle on re-arms a held one", Phase::Idle, false, {EffectStep::Firewall}, true, true, arm_idle,
       {EffectStep::Firewall}},
      {"a connect's steps stay", Phase::Failed, false, {EffectStep::Firewall, EffectStep::Routes}, true, true, {},
       {EffectStep::Firewall, EffectStep::Routes}},
      {"idle off opens a held one", Phase::Idle, false, {EffectStep::Firewall}, true, false, open, {}},
      {"off leaves a connect's firewall", Phase::Idle, false, {EffectStep::Firewall, EffectStep::Dns}, true, false,
       {}, {EffectStep::Firewall, EffectStep::Dns}},
      {"off opens a leftover table", Phase::Idle, false, {}, true, false, open, {}},
      {"off with nothing armed", Phase::Idle, false, {}, false, false, {}, {}},
      {"connected without a live record", Phase::Reasserting, false, {}, false, true, {}, {}},
      {"live on: the tunnel mode", Phase::Connected, true, {EffectStep::Firewall, EffectStep::Device}, true, true,
       {"arm tunnel", "remove guard"}, {EffectStep::Firewall, EffectStep::Device}},
      {"live off opens", Phase::Handshaking, true, {EffectStep::Firewall}, true, false, open, {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so recorded calls and applied steps start empty.
    DispatchFixture f;
    auto& session = f.runner->session;
    session.phase = SessionPhase::of(c.phase);
    if (c.live) session.live.emplace();
    auto& applied = f.runner->host.applied;
    for (EffectStep step : c.steps) applied.made(step);
    f.runner->host.host_state->firewall.armed = c.armed;
    auto lock = lock_runner(*f.runner);
    EXPECT_TRUE(std::holds_alternative<rs::Ok>(f.locked_answer(Request(rq::SetSettings{with_kill_switch(c.kill_switch)}))))
        << c.name;
    EXPECT_EQ(f.net->calls, c.calls) << c.name;
    EXPECT_EQ(applied.steps(), c.steps_after) << c.name;
    // The held kill switch follows the request in every case, whatever the firewall did.
    EXPECT_EQ(f.runner->host.settings.kill_switch, c.kill_switch) << c.name;
  }
}

TEST(SettingsChange, RegionStaysInMemoryAndFailuresKeepTheOldSettings) {
  DispatchFixture f;
  auto lock = lock_runner(*f.runner);
  LinuxHost& host = f.runner->host;
  // Settings that could not be read at start stand in until a change is
  // written.
  host.settings = fail_closed_settings();
  // Stands for settings that failed to load: fail-closed values held together with CpInternal.
  host.settings_error = ReasonCode::CpInternal;

  qorv::proto::TunnelSettings wanted = with_kill_switch(false);
  // The region lands only in host.region; the held settings and the written file keep region null,
  // as the checks below show.
  wanted.region = "DE";
  wanted.dns = qorv::proto::DnsChoice::quad9;
  wanted.routing.network_aware = false;
  ASSERT_TRUE(std::holds_alternative<rs::Ok>(f.locked_answer(Request(rq::SetSettings{wanted}))));
  EXPECT_EQ(host.region, "DE");
  EXPECT_FALSE(host.settings_error);
  EXPECT_EQ(host.settings.region, std::nullopt);
  EXPECT_EQ(host.settings.dns, qorv::proto::DnsChoice::quad9);
  EXPECT_NE(read_file(f.dir / "state/settings.json").find("\"region\": null"), std::string::npos);
  EXPECT_TRUE(qorv::testkit::read_file(f.dir / "state/route_hints_off").empty());
  auto got = f.locked_answer(Request(rq::GetSettings{}));
  ASSERT_TRUE(std::holds_alternative<rs::Settings>(got));
  EXPECT_EQ(std::get<rs::Settings>(got).value.region, std::nullopt);

  // A kill switch that cannot be armed fails the change with its code and
  // writes nothing; the region has changed all the same.
  const std::string before = read_file(f.dir / "state/settings.json");
  // Arming fails, so the change answers NeWfpInitFailed, the file and held kill switch stay as
  // they were, and no step is applied; the region was already taken as SE.
  f.net->fail_arm = true;
  wanted = with_kill_switch(true);
  wanted.region = "SE";
  EXPECT_EQ(error_of(f.locked_answer(Request(rq::SetSettings{wanted}))), ReasonCode::NeWfpInitFailed);
  EXPECT_EQ(read_file(f.dir / "state/settings.json"), before);
  EXPECT_FALSE(host.settings.kill_switch);
  EXPECT_EQ(host.region, "SE");
  EXPECT_TRUE(f.runner->host.applied.empty());

  // A file that cannot be written: cp.internal, the firewall change stays,
  // the held settings do not change.
  f.net->fail_arm = false;
  // Writing settings below this path fails because it names a file.
  host.state_dir = f.dir / "state/settings.json";  // a file where the directory should be
  EXPECT_EQ(error_of(f.locked_answer(Request(rq::SetSettings{with_kill_switch(true)}))), ReasonCode::CpInternal);
  EXPECT_FALSE(host.settings.kill_switch);
  // The firewall was armed before the write failed, so that step stays applied while the held kill
  // switch stays off.
  EXPECT_EQ(f.runner->host.applied.steps(), std::vector<EffectStep>{EffectStep::Firewall});
}

TEST(Diagnostics, BundleHeaderAndLogTail) {
  DispatchFixture f;
  std::string log;
  for (int i = 1; i <= 250; ++i) log += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  write_file(f.dir / "log/qorv-service.log", log);
  f.runner->session.phase = SessionPhase::with_code(Phase::Degraded, ReasonCode::NetMtuBlackhole);
  f.runner->session.health.published = ReasonCode::NetMtuBlackhole;
  auto lock = lock_runner(*f.runner);
  auto answer = f.locked_answer(Request(rq::GetDiagnostics{}));
  ASSERT_TRUE(std::holds_alternative<rs::Diagnostics>(answer));
  auto decoded = qorv::core::base64_decode(std::get<rs::Diagnostics>(answer).value);
  ASSERT_TRUE(decoded);
  const std::string bundle(decoded->begin(), decoded->end());
  // The header is the state with its code in parentheses, then the verdict taken from the
  // published health.
  std::string want = "state: degraded (net.mtu_blackhole)\nverdict: net.mtu_blackhole\n";
  for (int i = 51; i <= 250; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(bundle, want);

  qorv::proto::Status idle;
  // An idle status and no log text give the two header lines and the blank line that closes the
  // header.
  EXPECT_EQ(build_diagnostics_bundle(idle, ""), "state: idle\nverdict: net.idle\n\n");
  // A live session's city and uptime, its state as the status prints it.
  qorv::proto::Status live;
  live.state = SessionPhase::of(Phase::Connected);
  live.verdict = ReasonCode::NetWorking;
  live.exit_city = "Frankfurt";
  live.uptime_secs = 61;
  EXPECT_EQ(build_diagnostics_bundle(live, ""),
            "state: connected\nverdict: net.working\nexit_city: Frankfurt\nuptime_secs: 61\n\n");
}

// The bundle names the location the session aims at: a smart request's
// pick (none before one), or the location asked for.
TEST(Diagnostics, BundleNamesTheLocationTheSessionAims) {
  DispatchFixture f;
  auto lock = lock_runner(*f.runner);
  auto bundle = [&f] {
    auto answer = f.locked_answer(Request(rq::GetDiagnostics{}));
    EXPECT_TRUE(std::holds_alternative<rs::Diagnostics>(answer));
    auto decoded = qorv::core::base64_decode(std::get<rs::Diagnostics>(answer).value);
    EXPECT_TRUE(decoded);
    return std::string(decoded->begin(), decoded->end());
  };
  const std::string head = "state: idle\nverdict: net.idle\n";
  auto& s = f.runner->session;
  // A smart request with nothing picked yet gives no location line.
  s.requested_location = "smart";
  EXPECT_EQ(bundle(), head + "\n") << "nothing picked yet";
  s.smart_choice = "se-sto";
  s.target_location = "se-sto";
  EXPECT_EQ(bundle(), head + "location: se-sto\n\n");
  s.requested_location = "de-fra";
  EXPECT_EQ(bundle(), head + "location: de-fra\n\n") << "an earlier pick stays out of a plain request";
  s.requested_location.reset();
  EXPECT_EQ(bundle(), head + "\n");
}

TEST(Diagnostics, AskDiagReadsTheCodesTheLogNames) {
  qorv::proto::Status status;
  status.state = SessionPhase::of(Phase::Handshaking);
  // Only cp.unreachable and net.blocked_at_handshake come through: the unknown codes, the PANIC
  // line, the line with a malformed timestamp and the short line add nothing.
  std::string log =
      "2026-01-02T03:04:05Z WARN dial failed code=cp.unreachable\n"
      "2026-01-02T03:04:06Z INFO probe code=net.blocked_at_handshake code=cp.X code=foo.bar code=net.a\n"
      "2026-01-02T03:04:07Z ERROR PANIC: boom code=cp.internal\n"
      "2026-1-02T03:04:07Z ERROR code=cp.internal\n"
      "short line\n"
      "2026-01-02T03:05:00Z ERROR again code=cp.unreachable\n";
  // The first line is then 60 s old and falls in lt_10m, while the net.blocked line (59 s) and the
  // last line (5 s) fall in lt_1m, as the events below expect.
  const std::int64_t now = 1767323045 + 60;  // a minute after the first line
  AskDiagInput in;
  in.status = &status;
  in.log_text = log;
  in.now_unix = now;
  in.app_version = "1.2";
  in.os_version = "deb";
  auto parsed = qorv::core::parse_strict(build_ask_diag(in));
  ASSERT_TRUE(parsed);
  const auto& j = *parsed;
  EXPECT_EQ(j["connection_state"], "connecting");
  // Recent codes keep log order, repeats included.
  EXPECT_EQ(j["recent_codes"], qorv::core::Json::parse(R"(["cp.unreachable","net.blocked_at_handshake","cp.unreachable"])"));
  // One health entry per code with its count across the log: cp.unreachable appears twice.
  EXPECT_EQ(j["health"], qorv::core::Json::parse(R"([
      {"code":"net.blocked_at_handshake","count":1,"severity":"error"},
      {"code":"cp.unreachable","count":2,"severity":"warn"}])"));
  EXPECT_EQ(j["events"], qorv::core::Json::parse(R"([
      {"age":"lt_1m","code":"cp.unreachable","count":1,"level":"error"},
      {"age":"lt_1m","code":"net.blocked_at_handshake","count":1,"level":"info"},
      {"age":"lt_10m","code":"cp.unreachable","count":1,"level":"warn"}])"));
  EXPECT_EQ(j["session"], qorv::core::Json::parse(R"({"handshake_age":"none"})"));
  // Integer division: the hour count since the epoch.
  EXPECT_EQ(j["hour_bucket"], now / 3600);
  EXPECT_TRUE(j["market"].is_null());
  // Compact, members in byte order.
  const std::string text = build_ask_diag(in);
  // Compact output with members in byte order puts access_method first.
  EXPECT_EQ(text.substr(0, 52), R"({"access_method":"direct","app_version":"1.2","conne)");
  EXPECT_EQ(text.find(' '), std::string::npos);

  // An empty log and an idle session.
  status.state = SessionPhase::of(Phase::Idle);
  in.log_text = "";
  auto empty = qorv::core::parse_strict(build_ask_diag(in));
  // Idle gives a null session rather than an object, and the three code lists come back empty
  // while hops stays 1.
  EXPECT_TRUE((*empty)["session"].is_null());
  EXPECT_TRUE((*empty)["events"].empty() && (*empty)["health"].empty() && (*empty)["recent_codes"].empty());
  EXPECT_EQ((*empty)["hops"], 1);
}

TEST(Diagnostics, HealthKeepsTheSixteenCodesFirstMetLatest) {
  std::string log;
  // Twenty distinct codes, net.ca through net.ct, one per line.
  for (char c = 'a'; c < 'a' + 20; ++c) log += std::string("2026-01-02T03:04:05Z INFO x code=net.c") + c + "\n";
  qorv::proto::Status status;
  AskDiagInput in;
  in.status = &status;
  in.log_text = log;
  auto j = *qorv::core::parse_strict(build_ask_diag(in));
  // Latest first: net.ct leads and net.ce is the sixteenth, so net.ca to net.cd drop out; events
  // stop at 15 and recent codes at 8.
  ASSERT_EQ(j["health"].size(), 16u);
  EXPECT_EQ(j["health"][0]["code"], "net.ct");
  EXPECT_EQ(j["health"][15]["code"], "net.ce");
  EXPECT_EQ(j["events"].size(), 15u);
  EXPECT_EQ(j["recent_codes"].size(), 8u);
}

namespace {

// A trace page that answers from a script, one answer per request.
struct ScriptedTrace {
  // The mutex guards `asked` and `answer`; the condition variable wakes a waiter whenever a
  // request arrives.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProbeFamily> asked;
  // The default answer is status 200 with an ip line, read as found 203.0.113.7.
  std::optional<TraceAnswer> answer = TraceAnswer{200, "fl=1\nip=203.0.113.7\nts=1\n"};

  // The sender shares the script, so a probe thread never outlives it.
  static TraceSender sender(const std::shared_ptr<ScriptedTrace>& self) {
    // Each request is recorded under the lock before the current scripted answer is returned.
    return [self](ProbeFamily f) {
      std::lock_guard l(self->mu);
      self->asked.push_back(f);
      self->cv.notify_all();
      return self->answer;
    };
  }
};

// Waits until the probe of the situation has stored a result; after that
// its thread no longer touches the sender or the clock.
qorv::proto::PublicProbe settled(PublicAddressProbe& probe, const ProbeKey& key,
                                 ProbeFamily family = ProbeFamily::V4) {
  // Up to 2000 tries 5 ms apart, about 10 s, with the same flags each time, before giving up with
  // checking.
  for (int i = 0; i < 2000; ++i) {
    auto p = probe.probe(family, false, true, true, false, key);
    if (p.state != qorv::proto::PublicProbe::State::Checking) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return qorv::proto::PublicProbe::checking();
}

}  // namespace

// A trace that throws is a failed probe, not one checking for ever.
TEST(AddressProbe, ATraceThatThrowsFails) {
  // Every trace call throws; settled must see failed rather than wait out its tries on checking.
  PublicAddressProbe probe([](ProbeFamily) -> std::optional<TraceAnswer> { throw std::runtime_error("trace failed"); });
  EXPECT_EQ(settled(probe, ProbeKey{}), qorv::proto::PublicProbe::failed());
}

TEST(AddressProbe, CachesPerSituationForNineSeconds) {
  using qorv::proto::PublicProbe;
  qorv::core::ManualClock clock;
  auto script = std::make_shared<ScriptedTrace>();
  ScriptedTrace& trace = *script;
  PublicAddressProbe probe(ScriptedTrace::sender(script), clock);
  const ProbeKey idle{};

  // No address, a tunnel without one, a transition: answered at once.
  EXPECT_EQ(probe.probe(ProbeFamily::V4, false, false, false, false, idle),
            PublicProbe::none(qorv::proto::ProbeNoneReason::NoAddress));
  ProbeKey connected;
  connected.connected = true;
  EXPECT_EQ(probe.probe(ProbeFamily::V6, false, true, false, false, connected),
            PublicProbe::none(qorv::proto::ProbeNoneReason::TunnelHasNone));
  EXPECT_EQ(probe.probe(ProbeFamily::V4, true, true, true, false, idle), PublicProbe::checking());
  EXPECT_TRUE(trace.asked.empty());
  EXPECT_FALSE(probe.checked_at());

  // The first settled probe asks the trace once and then reports when it checked.
  EXPECT_EQ(settled(probe, idle), PublicProbe::found("203.0.113.7"));
  EXPECT_EQ(probe.checked_at(), 1'700'000'000u);
  EXPECT_EQ(trace.asked.size(), 1u);

  // Fresh for 9 s; then a new probe, and another situation never reuses it.
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(probe.probe(ProbeFamily::V4, false, true, false, false, idle), PublicProbe::found("203.0.113.7"));
  clock.advance(std::chrono::seconds(3));
  trace.answer = TraceAnswer{403, "ip=203.0.113.7\n"};
  EXPECT_EQ(settled(probe, idle), PublicProbe::failed());

  // force skips a fresh result and starts a probe.
  std::unique_lock l(trace.mu);
  const auto asked = trace.asked.size();
  trace.answer = TraceAnswer{200, "ip=198.51.100.4\n"};
  l.unlock();
  EXPECT_EQ(probe.probe(ProbeFamily::V4, false, true, false, true, idle), PublicProbe::checking());
  l.lock();
  // Waits up to 30 s for the forced probe to reach the trace, then polls past the old failed
  // result until the new address lands.
  EXPECT_TRUE(trace.cv.wait_for(l, std::chrono::seconds(30), [&] { return trace.asked.size() > asked; }));
  l.unlock();
  for (int i = 0; i < 2000 && probe.probe(ProbeFamily::V4, false, true, false, false, idle) == PublicProbe::failed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(probe.probe(ProbeFamily::V4, false, true, false, false, idle), PublicProbe::found("198.51.100.4"));

  // Another situation never reuses the result.
  ProbeKey other = connected;
  // A tunnel address changes the key, so the cached address is not served and a new probe starts.
  other.tunnel_v4 = "10.64.0.2";
  EXPECT_EQ(probe.probe(ProbeFamily::V4, false, false, true, false, other), PublicProbe::checking());
  EXPECT_EQ(settled(probe, other), PublicProbe::found("198.51.100.4"));
}

TEST(AddressProbe, TraceAnswers) {
  using qorv::proto::PublicProbe;
  // The first ip line with a non-blank value wins, trimmed of spaces and CR; the blank one is
  // skipped and the later one ignored. No ip line, a non-200 status or no answer all give failed.
  EXPECT_EQ(read_trace_answer(TraceAnswer{200, "h=x\nip=   \nip= 2001:db8::5 \r\nip=1.2.3.4\n"}),
            PublicProbe::found("2001:db8::5"));
  EXPECT_EQ(read_trace_answer(TraceAnswer{200, "h=x\nloc=SE\n"}), PublicProbe::failed());
  EXPECT_EQ(read_trace_answer(TraceAnswer{403, "ip=1.2.3.4\n"}), PublicProbe::failed());
  EXPECT_EQ(read_trace_answer(std::nullopt), PublicProbe::failed());
}

TEST(AddressReport, LocalAddressesAndTheSituation) {
  DispatchFixture f;
  qorv::hostnet::UplinkAddresses uplink;
  uplink.network = "wifi";
  // Loopback and link-local entries are left out; the v4 list keeps input order while the v6 list
  // comes back with ::1 before ::9.
  for (const char* a : {"127.0.0.1", "192.168.1.20", "169.254.3.3", "10.0.0.5"}) uplink.local_v4.push_back(*qorv::core::IpAddress::parse(a));
  for (const char* a : {"fe80::1", "2001:db8::9", "::1", "2001:db8::1"}) uplink.local_v6.push_back(*qorv::core::IpAddress::parse(a));
  PublicAddressProbe probe(ScriptedTrace::sender(std::make_shared<ScriptedTrace>()), f.clock);
  auto list = [&] { return uplink; };
  Session& s = f.runner->session;

  // Idle: no tunnel fields, a 64-character device id, and a v4 probe started in the background,
  // hence checking.
  auto out = build_addresses(s, f.runner->host, false, probe, list);
  EXPECT_EQ(out.network, qorv::proto::NetworkKind::Wifi);
  EXPECT_EQ(out.local_v4, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(out.local_v6, (std::vector<std::string>{"2001:db8::1", "2001:db8::9"}));
  EXPECT_EQ(out.public_v4, qorv::proto::PublicProbe::checking());
  ASSERT_TRUE(out.device_id);
  EXPECT_EQ(out.device_id->size(), 64u);
  EXPECT_FALSE(out.tunnel_v4 || out.session_public_key);

  // While handshaking nothing is probed.
  s.phase = SessionPhase::of(Phase::Handshaking);
  out = build_addresses(s, f.runner->host, false, probe, list);
  EXPECT_EQ(out.public_v6, qorv::proto::PublicProbe::checking());

  // The idle probes started first found the address.
  EXPECT_EQ(settled(probe, ProbeKey{}, ProbeFamily::V4), qorv::proto::PublicProbe::found("203.0.113.7"));
  EXPECT_EQ(settled(probe, ProbeKey{}, ProbeFamily::V6), qorv::proto::PublicProbe::found("203.0.113.7"));

  // Connected: the tunnel's IPv4 address and the session key make a new
  // situation, probed through the tunnel; a tunnel without IPv6 has none.
  s.phase = SessionPhase::of(Phase::Connected);
  s.live.emplace();
  s.live->session_pub.fill(9);
  // The device gets an IPv4 address and no IPv6 one.
  f.runner->host.device.addressed({*qorv::core::IpAddress::parse("10.64.0.2"), std::nullopt});
  out = build_addresses(s, f.runner->host, false, probe, list);
  EXPECT_EQ(out.tunnel_v4, "10.64.0.2");
  EXPECT_FALSE(out.tunnel_v6);
  EXPECT_EQ(out.session_public_key, qorv::core::base64_encode(s.live->session_pub));
  EXPECT_EQ(out.public_v4, qorv::proto::PublicProbe::checking()) << "the idle answer does not serve the tunnel";
  EXPECT_EQ(out.public_v6, qorv::proto::PublicProbe::none(qorv::proto::ProbeNoneReason::TunnelHasNone));
  // The tunnel situation: connected, its IPv4 address, no IPv6 and the session key.
  const ProbeKey tunnel{true, "10.64.0.2", std::nullopt, s.live->session_pub};
  EXPECT_EQ(settled(probe, tunnel, ProbeFamily::V4), qorv::proto::PublicProbe::found("203.0.113.7"));
}

TEST(LogDump, RotatedFileFirstAndInvalidFilesLeftOut) {
  TempDir dir;
  // A missing directory gives an empty dump.
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir / "missing"), "");
  write_file(dir / "qorv-service.log", "b1\nb2\n");
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "b1\nb2\n");
  write_file(dir / "qorv-service.log.1", "a1\na2");
  // The rotated .1 file comes first, joined as it is with no newline added: "a1\na2" then
  // "b1\nb2\n".
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "a1\na2b1\nb2\n");
  write_file(dir / "qorv-service.log.1", "a1 \xff\n");
  // A rotated file with invalid UTF-8, a lone 0xff here and an overlong sequence below, is left
  // out whole, while valid multibyte text is kept.
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "b1\nb2\n");
  write_file(dir / "qorv-service.log.1", "caf\xc3\xa9 \xe2\x82\xac\n");
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "caf\xc3\xa9 \xe2\x82\xac\nb1\nb2\n");
  write_file(dir / "qorv-service.log.1", "overlong \xc0\xaf\n");
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "b1\nb2\n");
}
