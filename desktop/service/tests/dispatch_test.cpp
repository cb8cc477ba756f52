// The status report, the dispatchers' answers and the log dump.
#include <gtest/gtest.h>

#include <regex>

#include "fake_host_network.hpp"
#include "ipc/log_dump.hpp"
#include "qorv-testkit/testkit.hpp"
#include "session/dispatch.hpp"
#include "session/settings.hpp"
#include "session/status_report.hpp"

using namespace qorv::service::session;
using qorv::proto::Request;
using qorv::proto::Response;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;
namespace rq = qorv::proto::request;
namespace rs = qorv::proto::response;

namespace {

std::optional<ReasonCode> error_of(const Response& r) {
  if (auto* e = std::get_if<rs::Error>(&r)) return e->value;
  return std::nullopt;
}

}  // namespace

TEST(StatusReport, IdleLeavesTheLiveFieldsOutAndNamesTheBuild) {
  Session s;
  qorv::core::ManualClock clock;
  auto st = build_status(s, clock);
  EXPECT_EQ(st.state, SessionPhase::of(Phase::Idle));
  EXPECT_FALSE(st.exit_city || st.uptime_secs || st.location || st.mtu || st.live_remote_port || st.route);
  EXPECT_EQ(st.pq_state, qorv::proto::PqState::off);
  EXPECT_TRUE(st.via.empty());
  ASSERT_TRUE(st.service_commit);
  EXPECT_TRUE(std::regex_match(*st.service_commit, std::regex("[0-9a-f]{7}"))) << *st.service_commit;
  EXPECT_FALSE(st.retrying);
  EXPECT_FALSE(st.truth);
}

TEST(StatusReport, RetryingTowardsAnotherLocationAndTerminalFailures) {
  qorv::core::ManualClock clock;
  Session s;
  s.phase = SessionPhase::of(Phase::Connected);
  s.live.emplace();
  s.live->location_id = "se-sto";
  s.connected_at = clock.monotonic();
  clock.advance(std::chrono::seconds(95));
  s.target_location = "smart";
  s.smart_choice = "de-fra";
  s.retry_location = "de-fra";
  auto st = build_status(s, clock);
  EXPECT_EQ(st.location, "se-sto");
  EXPECT_EQ(st.uptime_secs, 95u);
  EXPECT_EQ(st.route, qorv::proto::RouteKind::single);
  EXPECT_TRUE(st.smart);
  EXPECT_EQ(st.chosen_location, "de-fra");
  EXPECT_TRUE(st.retrying);
  ASSERT_TRUE(st.truth);
  EXPECT_EQ(st.truth->headline, qorv::proto::TruthHeadline::reconnecting);
  EXPECT_EQ(st.truth->caption, qorv::proto::TruthCaption::reaching);
  EXPECT_TRUE(st.truth->moved);

  // Retrying to the location already served: no fixed record.
  s.smart_choice = "se-sto";
  st = build_status(s, clock);
  EXPECT_TRUE(st.retrying);
  EXPECT_FALSE(st.truth);

  // A terminal failure ends the retries, whatever target is kept.
  s.live.reset();
  s.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpSuspended);
  st = build_status(s, clock);
  EXPECT_FALSE(st.retrying);
  EXPECT_FALSE(st.uptime_secs);
  EXPECT_FALSE(st.location) << "no live tunnel serves a location";
  s.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpUnreachable);
  EXPECT_TRUE(build_status(s, clock).retrying);
}

TEST(Dispatch, AnswersFromTheSessionAndRefusesWhatIsNotThere) {
  auto runner = std::make_shared<Runner>();
  TempDir dir;
  auto net = std::make_shared<qorv::service::testing::FakeHostNetwork>();
  runner->host.state_dir = dir.path();
  runner->host.net = net;
  runner->session.phase = SessionPhase::with_code(Phase::Failed, ReasonCode::CpNoCandidate);
  SessionDispatcher locked(runner);
  UnavailableSessionlessDispatcher sessionless;
  qorv::service::ipc::CallerIdentity caller;
  auto lock = lock_runner(*runner);

  auto status = locked.dispatch_locked(caller, Request(rq::GetStatus{}));
  ASSERT_TRUE(std::holds_alternative<rs::Status>(status));
  EXPECT_EQ(std::get<rs::Status>(status).value.state, runner->session.phase);
  EXPECT_TRUE(std::holds_alternative<rs::Ok>(locked.dispatch_locked(caller, Request(rq::Subscribe{}))));

  // Settings come from memory; a file that could not be read is its error,
  // never the stand-in the firewall goes by.
  auto settings = locked.dispatch_locked(caller, Request(rq::GetSettings{}));
  ASSERT_TRUE(std::holds_alternative<rs::Settings>(settings));
  EXPECT_FALSE(std::get<rs::Settings>(settings).value.kill_switch);
  write_file(dir / "settings.json", "{not json");
  hold_settings(runner->host, load_settings(dir.path()));
  EXPECT_EQ(error_of(locked.dispatch_locked(caller, Request(rq::GetSettings{}))), ReasonCode::CpInternal);

  for (const Request& r : {Request(rq::Connect{.location = "de", .hops = qorv::proto::HopChoice::automatic}),
                           Request(rq::GetDiagnostics{}),
                           Request(rq::SetSettings{qorv::proto::TunnelSettings{}}), Request(rq::DumpLog{})})
    EXPECT_EQ(error_of(locked.dispatch_locked(caller, r)), ReasonCode::NeServiceUnavailable)
        << qorv::proto::request_name(r);
  for (const Request& r : {Request(rq::GetMe{}), Request(rq::CreateAccount{}), Request(rq::GetDevices{})})
    EXPECT_EQ(error_of(sessionless.dispatch_sessionless(caller, r)), ReasonCode::NeServiceUnavailable)
        << qorv::proto::request_name(r);

  // A disconnect clears the target and leaves the failed phase to rest.
  runner->session.target_location = "de";
  runner->session.retry_location = "de";
  EXPECT_TRUE(std::holds_alternative<rs::Ok>(locked.dispatch_locked(caller, Request(rq::Disconnect{}))));
  EXPECT_FALSE(runner->session.target_location);
  EXPECT_FALSE(runner->session.retry_location);
}

TEST(LogDump, RotatedFileFirstAndInvalidFilesLeftOut) {
  TempDir dir;
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir / "missing"), "");
  write_file(dir / "qorv-service.log", "b1\nb2\n");
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "b1\nb2\n");
  write_file(dir / "qorv-service.log.1", "a1\na2");
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "a1\na2b1\nb2\n");
  write_file(dir / "qorv-service.log.1", "a1 \xff\n");
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "b1\nb2\n");
  write_file(dir / "qorv-service.log.1", "caf\xc3\xa9 \xe2\x82\xac\n");
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "caf\xc3\xa9 \xe2\x82\xac\nb1\nb2\n");
  write_file(dir / "qorv-service.log.1", "overlong \xc0\xaf\n");
  EXPECT_EQ(qorv::service::ipc::read_log_dump(dir.path()), "b1\nb2\n");
}
