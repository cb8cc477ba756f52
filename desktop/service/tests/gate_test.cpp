/*
 * Tests gate_request, which decides for each request whether the caller is refused, whether an
 * owner confirmation is needed, and which dispatcher answers it. The Gate fixture wires
 * IpcHandlers to fakes that only record request names and answer ok. Its RequestRouter is built
 * over the fixture's Runner mutex and stop flag. Each test then checks the gate's reply against
 * what reached the fakes, the confirmer calls and the owner-store reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ipc/handlers.hpp"

namespace {

using namespace qorv::service::ipc;
namespace rq = qorv::proto::request;
namespace mc = qorv::proto::mesh_command;
using qorv::proto::ReasonCode;
using qorv::proto::Request;
using qorv::proto::Response;

// try_lock must fail here, so a locked dispatch that reaches this fake without the Runner held
// fails the test; runner must point at the fixture's mutex before any dispatch.
struct FakeLocked : LockedDispatcher {
  std::mutex* runner = nullptr;
  std::vector<std::string> seen;
  Response dispatch_locked(const CallerIdentity&, const Request& r) override {
    // Called with the Runner lock held.
    EXPECT_FALSE(runner->try_lock());
    seen.emplace_back(qorv::proto::request_name(r));
    return qorv::proto::ok_response();
  }
};
struct FakeSessionless : SessionlessDispatcher {
  std::vector<std::string> seen;
  Response dispatch_sessionless(const CallerIdentity&, const Request& r) override {
    seen.emplace_back(qorv::proto::request_name(r));
    return qorv::proto::ok_response();
  }
};
struct FakePublished : PublishedReader {
  std::vector<std::string> seen;
  Response read_published(const CallerIdentity&, const Request& r) override {
    seen.emplace_back(qorv::proto::request_name(r));
    return qorv::proto::ok_response();
  }
};
// One answer serves both methods. The recorded call names let tests tell a plain confirmation from
// a number-change one.
struct FakeConfirmer : OwnerConfirmer {
  bool answer = true;
  std::vector<std::string> calls;
  bool confirm(const CallerIdentity&, const ChallengeFn&) override {
    calls.push_back("confirm");
    return answer;
  }
  bool confirm_number_change(const CallerIdentity&, const ChallengeFn&) override {
    calls.push_back("number_change");
    return answer;
  }
};

struct Gate : ::testing::Test {
  std::mutex runner;
  std::atomic<bool> stop{false};
  FakeLocked locked;
  FakeSessionless sessionless;
  std::shared_ptr<FakeConfirmer> confirmer = std::make_shared<FakeConfirmer>();
  // Left empty, this means no owner is recorded; the lambda in the constructor counts each read so
  // tests can prove the store was not consulted.
  std::optional<std::string> owner;
  int owner_reads = 0;
  // The router keeps the mutex, stop flag and fakes declared above; h is declared after them, so
  // it is destroyed first and never outlives them.
  IpcHandlers h;
  CallerIdentity uid1000{"uid:1000", CallerClass::Allowed, PinnedProcess{1, 2, 1000}};

  Gate() {
    locked.runner = &runner;
    h.read_owner_subject = [this] {
      ++owner_reads;
      return owner;
    };
    h.confirmer = confirmer;
    // locked.runner is set before the router exists, so the lock check in FakeLocked has a mutex
    // to probe.
    h.router = std::make_shared<RequestRouter>(runner, stop, locked, sessionless);
    h.read_log_dump = [] { return std::string("log text"); };
  }
  Response gate(const Request& r, const CallerIdentity& c) { return gate_request(c, r, h, -1); }
  Response gate(const Request& r) { return gate(r, uid1000); }
};

Response err(ReasonCode c) { return qorv::proto::error_response(c); }

// Refusal by caller class comes before every other step: no owner read, dispatcher or confirmer is
// reached for any kind of request.
TEST_F(Gate, RefusedCallersGetPermissionDeniedForEveryRequest) {
  owner = "uid:1000";
  for (auto cls : {CallerClass::Remote, CallerClass::Unverified}) {
    CallerIdentity c{"uid:1000", cls, PinnedProcess{1, 2, 1000}};
    EXPECT_EQ(gate(Request(rq::DumpLog{}), c), err(ReasonCode::NePermissionDenied));
    EXPECT_EQ(gate(Request(rq::GetStatus{}), c), err(ReasonCode::NePermissionDenied));
    EXPECT_EQ(gate(Request(rq::Unlink{}), c), err(ReasonCode::NePermissionDenied));
    EXPECT_EQ(gate(Request(rq::CreateAccount{}), c), err(ReasonCode::NePermissionDenied));
    EXPECT_EQ(gate(Request(rq::Mesh{qorv::proto::MeshCommand(mc::InviteCreate{})}), c),
              err(ReasonCode::NePermissionDenied));
  }
  // The owner store is not read for a caller that is refused anyway.
  EXPECT_EQ(owner_reads, 0);
  EXPECT_TRUE(locked.seen.empty());
  EXPECT_TRUE(sessionless.seen.empty());
  EXPECT_TRUE(confirmer->calls.empty());
}

// The Runner is held on this thread; a DumpLog that waited for it would never return, so the reply
// comes from read_log_dump alone.
TEST_F(Gate, DumpLogIsAnsweredByTheGateWithoutTheRunner) {
  std::lock_guard busy(runner);  // a session pass holds the Runner
  EXPECT_EQ(gate(Request(rq::DumpLog{})), Response(qorv::proto::response::Log{"log text"}));
}

// Traced with no owner: GetMe needs no confirmation; RevealAccountNumber is refused without
// asking; the refused CreateAccount asks once, then three granted ones ask. That makes 4 calls,
// and only the dispatched requests appear in sessionless.seen.
TEST_F(Gate, OwnerGatedRequestsWithoutARecordedOwner) {
  EXPECT_EQ(gate(Request(rq::GetMe{})), qorv::proto::ok_response());
  EXPECT_EQ(gate(Request(rq::RevealAccountNumber{})), err(ReasonCode::NeReauthRequired));
  EXPECT_TRUE(confirmer->calls.empty());
  confirmer->answer = false;
  EXPECT_EQ(gate(Request(rq::CreateAccount{})), err(ReasonCode::NeReauthRequired));
  confirmer->answer = true;
  EXPECT_EQ(gate(Request(rq::CreateAccount{})), qorv::proto::ok_response());
  EXPECT_EQ(gate(Request(rq::Link{"1234"})), qorv::proto::ok_response());
  EXPECT_EQ(gate(Request(rq::PairClaim{"c"})), qorv::proto::ok_response());
  EXPECT_EQ(confirmer->calls.size(), 4u);
  EXPECT_EQ(sessionless.seen, (std::vector<std::string>{"GetMe", "CreateAccount", "Link", "PairClaim"}));
}

// With an owner set, a different uid is refused before any confirmer call. The owner's Unlink asks
// confirm twice (false, then true), and CommitNumberChange uses the number-change path.
TEST_F(Gate, OwnerGatedRequestsWithARecordedOwner) {
  owner = "uid:1000";
  CallerIdentity other{"uid:1001", CallerClass::Allowed, PinnedProcess{1, 3, 1001}};
  EXPECT_EQ(gate(Request(rq::Unlink{}), other), err(ReasonCode::NeReauthRequired));
  EXPECT_EQ(gate(Request(rq::CreateAccount{}), other), err(ReasonCode::NeReauthRequired));
  EXPECT_TRUE(confirmer->calls.empty());
  confirmer->answer = false;
  EXPECT_EQ(gate(Request(rq::Unlink{})), err(ReasonCode::NeReauthRequired));
  confirmer->answer = true;
  EXPECT_EQ(gate(Request(rq::Unlink{})), qorv::proto::ok_response());
  EXPECT_EQ(gate(Request(rq::CommitNumberChange{"x"})), qorv::proto::ok_response());
  EXPECT_EQ(confirmer->calls, (std::vector<std::string>{"confirm", "confirm", "number_change"}));
}

// The confirmer says no throughout, so only SetEnabled passes; the two granting commands each ask
// once and are refused, leaving 2 calls and one locked dispatch.
TEST_F(Gate, MeshCommandsNeedTheOwnerOnlyForTheFourGrantingOnes) {
  owner = "uid:1000";
  confirmer->answer = false;
  EXPECT_EQ(gate(Request(rq::Mesh{qorv::proto::MeshCommand(mc::SetEnabled{})})), qorv::proto::ok_response());
  EXPECT_EQ(gate(Request(rq::Mesh{qorv::proto::MeshCommand(mc::InviteCreate{})})), err(ReasonCode::NeReauthRequired));
  EXPECT_EQ(gate(Request(rq::Mesh{qorv::proto::MeshCommand(mc::GrantExtend{})})), err(ReasonCode::NeReauthRequired));
  EXPECT_EQ(confirmer->calls.size(), 2u);
  EXPECT_EQ(locked.seen, std::vector<std::string>{"Mesh"});
}

// Setting stop refuses the lock-routed GetStatus with NeServiceUnavailable, while the sessionless
// GetMe is still served.
TEST_F(Gate, RoutingSetsAndTheStopFlag) {
  EXPECT_TRUE(is_sessionless(Request(rq::GetDevices{})));
  EXPECT_TRUE(is_sessionless(Request(rq::AskConfirm{})));
  EXPECT_FALSE(is_sessionless(Request(rq::GetStatus{})));
  EXPECT_FALSE(is_sessionless(Request(rq::Subscribe{})));
  EXPECT_FALSE(is_sessionless(Request(rq::GetMesh{})));
  EXPECT_EQ(gate(Request(rq::GetStatus{})), qorv::proto::ok_response());
  stop = true;
  EXPECT_EQ(gate(Request(rq::GetStatus{})), err(ReasonCode::NeServiceUnavailable));
  EXPECT_EQ(gate(Request(rq::GetMe{})), qorv::proto::ok_response());
  EXPECT_EQ(locked.seen, std::vector<std::string>{"GetStatus"});
  EXPECT_EQ(sessionless.seen, std::vector<std::string>{"GetMe"});
}

// The thread's GetStatus must block on the held Runner while GetDevices returns. The 50 ms sleep
// only gives the blocked thread time to finish if it wrongly could.
TEST_F(Gate, LockFreeRequestsDoNotWaitForTheRunner) {
  std::unique_lock busy(runner);
  std::atomic<bool> locked_done{false};
  std::thread t([&] {
    gate(Request(rq::GetStatus{}));
    locked_done = true;
  });
  EXPECT_EQ(gate(Request(rq::GetDevices{})), qorv::proto::ok_response());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(locked_done.load());
  busy.unlock();
  t.join();
  EXPECT_TRUE(locked_done.load());
}

// While a connect holds the Runner lock, the reads of the published state
// are answered, and a Disconnect raises the cancel before it waits, so that
// the holder can give up; it is dispatched once the lock is free.
TEST_F(Gate, PublishedReadsAnswerWhileTheRunnerIsHeldAndADisconnectCallsOffTheHolder) {
  FakePublished published;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // This router also gets the published reader and the shared cancel flag, which the earlier
  // router had none of.
  h.router = std::make_shared<RequestRouter>(runner, stop, locked, sessionless, &published, cancel);
  std::unique_lock busy(runner);
  for (const Request& r : {Request(rq::GetStatus{}), Request(rq::Subscribe{}), Request(rq::GetSettings{}),
                           Request(rq::GetDiagnostics{}), Request(rq::GetAskDiag{})})
    EXPECT_EQ(gate(r), qorv::proto::ok_response());
  EXPECT_EQ(published.seen,
            (std::vector<std::string>{"GetStatus", "Subscribe", "GetSettings", "GetDiagnostics", "GetAskDiag"}));
  EXPECT_FALSE(cancel->load()) << "a read calls nothing off";

  std::thread disconnect([&] { gate(Request(rq::Disconnect{})); });
  // Polls for up to 500 × 10 ms = 5 s, so the Disconnect must raise cancel while still waiting for
  // the lock.
  for (int i = 0; i < 500 && !cancel->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(locked.seen.empty());
  busy.unlock();
  disconnect.join();
  EXPECT_EQ(locked.seen, std::vector<std::string>{"Disconnect"});

  // With stop set, even a published read is refused: published.seen stays at the five earlier
  // reads.
  stop = true;
  EXPECT_EQ(gate(Request(rq::GetStatus{})), err(ReasonCode::NeServiceUnavailable));
  EXPECT_EQ(published.seen.size(), 5u);
}

}  // namespace
