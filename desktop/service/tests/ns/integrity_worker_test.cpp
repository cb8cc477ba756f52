// The integrity worker on the real host of the test's namespace: what the
// session armed comes back after another program removes it, each repair
// is reported, and the notice is limited to one a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qorv-hostnet/nft.hpp"
#include "qorv-testkit/testkit.hpp"
#include "session/integrity_worker.hpp"

namespace {

using namespace qorv::service::session;
using namespace std::chrono_literals;
using qorv::proto::ReasonCode;
using qorv::testkit::sh_ok;

bool table_exists(std::string_view name) {
  auto listing = qorv::hostnet::read_table_listing(name);
  return listing && listing->has_value();
}

struct Worker {
  qorv::core::ManualClock clock;
  std::shared_ptr<qorv::hostnet::BindState> bypass = std::make_shared<qorv::hostnet::BindState>();
  LinuxHostParts parts = make_linux_host_network(bypass);
  std::shared_ptr<HostNetwork> net = parts.net;
  std::shared_ptr<HostState> state = std::make_shared<HostState>();
  std::vector<ReasonCode> notices;
  std::optional<IntegrityWorker> worker;
  Worker() {
    EXPECT_TRUE(qorv::testkit::namespaces_ready());
    IntegrityWorkerLinks links{state, "/nonexistent", [this](ReasonCode c) { notices.push_back(c); }, std::nullopt,
                               &clock, parts.tables, bypass};
    worker.emplace(std::move(links));
  }
  // As the session arms: the apply lock across the change, the record's
  // lock only to write it.
  void arm(KillSwitchMode mode) {
    std::lock_guard applying(state->apply_mu);
    ASSERT_TRUE(net->arm_kill_switch(mode, read_exit_serving(*state)));
    std::lock_guard record(state->mu);
    state->firewall.mode = mode;
  }
};

// A table armed while this device serves as an exit is in place as it
// stands: the worker compares with the exit serving it was applied with.
TEST(IntegrityWorker, TakesTheMeshExitRulesAsPartOfTheKillSwitch) {
  Worker w;
  {
    std::lock_guard record(w.state->mu);
    w.state->exit_serving = qorv::hostnet::ExitServing::On;
  }
  w.arm(KillSwitchIdle{true, false});
  w.worker->pass();
  EXPECT_TRUE(w.notices.empty()) << "nothing to put back";
  EXPECT_NE(sh_ok("nft list table inet qorv").find("100.80.0.0/12"), std::string::npos)
      << "the pass left the exit's forward rules in place";
}

TEST(IntegrityWorker, PutsTheKillSwitchBackAndLimitsTheNotice) {
  Worker w;
  w.arm(KillSwitchIdle{true, false});
  w.worker->pass();
  EXPECT_TRUE(w.notices.empty()) << "nothing to put back";

  sh_ok("nft delete table inet qorv");
  w.worker->pass();
  EXPECT_TRUE(table_exists("qorv"));
  EXPECT_EQ(w.notices, std::vector<ReasonCode>{ReasonCode::NeWfpInitFailed});

  w.clock.advance(30s);
  sh_ok("nft delete table inet qorv");
  w.worker->pass();
  EXPECT_TRUE(table_exists("qorv"));
  EXPECT_EQ(w.notices.size(), 1u) << "a second removal within a minute is held back";

  w.clock.advance(30s);
  sh_ok("nft delete table inet qorv");
  w.worker->pass();
  EXPECT_EQ(w.notices.size(), 2u);
}

TEST(IntegrityWorker, LeavesAnOpenedKillSwitchOpen) {
  Worker w;
  w.arm(KillSwitchIdle{true, false});
  {
    std::scoped_lock l(w.state->apply_mu, w.state->mu);
    ASSERT_TRUE(w.net->disarm_kill_switch());
    w.state->firewall.mode = KillSwitchOpen{};
  }
  w.worker->pass();
  EXPECT_FALSE(table_exists("qorv"));
  EXPECT_TRUE(w.notices.empty());
}

TEST(IntegrityWorker, ReadsTheHostWithoutHoldingTheRecordLock) {
  Worker w;
  w.arm(KillSwitchIdle{true, false});
  sh_ok("nft delete table inet qorv");
  // The session holds the apply lock (a change in progress): the worker
  // reads the host, then waits for the change to end before it repairs,
  // and never keeps the record's lock while it does.
  std::unique_lock applying(w.state->apply_mu);
  std::thread pass([&] { w.worker->pass(); });
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(20ms);
    std::unique_lock record(w.state->mu, std::try_to_lock);
    EXPECT_TRUE(record.owns_lock()) << "the record lock stays free while the worker reads and waits";
  }
  {
    // The session's change: the kill switch is opened.
    std::lock_guard record(w.state->mu);
    w.state->firewall.mode = KillSwitchOpen{};
  }
  applying.unlock();
  pass.join();
  EXPECT_FALSE(table_exists("qorv")) << "what the host was read against no longer holds: nothing is put back";
  EXPECT_TRUE(w.notices.empty());
}

// A pass that throws (here the notice's publication) is logged and the
// worker's thread goes on: the next removal is put back and told.
TEST(IntegrityWorker, ItsThreadGoesOnAfterAPassThatThrows) {
  Worker w;
  w.arm(KillSwitchIdle{true, false});
  std::mutex mu;
  int published = 0;
  auto [tx, rx] = qorv::core::bounded_channel<IntegrityWake>(1);
  IntegrityWorkerLinks links{w.state, "/nonexistent",
                             [&](ReasonCode) {
                               std::lock_guard l(mu);
                               if (++published == 1) throw std::runtime_error("the subscribers' queue failed");
                             },
                             std::move(rx), &w.clock, w.parts.tables, w.bypass};
  IntegrityWorker worker(std::move(links));
  std::atomic<bool> stop{false};
  std::thread thread([&] { worker.run(stop); });
  auto published_count = [&] {
    std::lock_guard l(mu);
    return published;
  };
  auto wait_for_published = [&](int n) {
    for (int i = 0; i < 500 && published_count() < n; ++i) std::this_thread::sleep_for(20ms);
    return published_count() >= n;
  };

  sh_ok("nft delete table inet qorv");
  (void)tx.try_send(IntegrityWake{});
  EXPECT_TRUE(wait_for_published(1));
  // Past the notice's limit, so the next repair is told again.
  w.clock.advance(61s);
  sh_ok("nft delete table inet qorv");
  (void)tx.try_send(IntegrityWake{});
  EXPECT_TRUE(wait_for_published(2)) << "the pass after the one that threw ran";
  EXPECT_TRUE(table_exists("qorv"));
  stop = true;
  thread.join();
}

}  // namespace
