/*
 * Tests the port-map task, the driver and the command queue on a one-thread io_context with a
 * one-thread pool. FakeProtocol records each call in a CallLog and either maps to a fixed address
 * with a 600 s lease, fails, or throws. Each test drives the runtime queue from a side coroutine
 * that polls with until, then compares the recorded call order. io.run returns only once the task
 * and driver have ended, so an early end or a hang shows in the log or hits the 60 s bound.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver_tasks.hpp"

namespace qorv::portmap {
namespace {

using namespace std::chrono_literals;

// Calls of the fake protocols, in order, e.g. "NatPmp request held=Pcp".
struct CallLog {
  // Locked because the fakes log from the pool thread while the tests read on the io thread.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

class FakeProtocol final : public PortMapProtocol {
 public:
  FakeProtocol(PortMapKind k, bool maps, std::shared_ptr<CallLog> log, bool throws = false)
      : kind_(k), maps_(maps), throws_(throws), log_(std::move(log)) {}
  PortMapKind kind() const override { return kind_; }
  std::expected<PortMapping, PortMapError> request_mapping(std::uint16_t port, std::chrono::seconds lifetime,
                                                           const std::optional<PortMapping>& held) override {
    log_->add(std::string(to_string(kind_)) + " request " + std::to_string(lifetime.count()) +
              (held ? " held=" + std::string(to_string(held->kind)) : ""));
    if (throws_) throw std::invalid_argument("stoul");  // what a parser throws on a gateway's junk
    // A non-mapping fake fails without throwing, so the driver moves on to the next protocol.
    if (!maps_) return std::unexpected(PortMapError::timeout);
    PortMapping m;
    m.kind = kind_;
    m.internal_port = port;
    m.external = *SocketAddress::parse("203.0.113.1:40000");
    // The driver then asks for this lease as its lifetime, which shows as "request 600" in later
    // calls.
    m.lease_s = 600;
    return m;
  }
  std::expected<void, PortMapError> release_mapping(const PortMapping& m) override {
    log_->add(std::string(to_string(kind_)) + " release " + std::to_string(m.internal_port));
    return {};
  }

 private:
  PortMapKind kind_;
  bool maps_;
  bool throws_;
  std::shared_ptr<CallLog> log_;
};

struct DriverFixture : ::testing::Test {
  asio::io_context io{1};
  // Members are destroyed in reverse order, so the pool is destroyed before the context, which is
  // the order the driver relies on.
  asio::thread_pool blocking{1};  // goes before the context
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<PortMapSlot> slot = std::make_shared<PortMapSlot>();
  std::shared_ptr<CommandQueue> runtime = std::make_shared<CommandQueue>(io.get_executor(), 0);

  std::function<ProtocolList()> protocols(bool upnp, bool pcp, bool natpmp) {
    return [=, this] {
      ProtocolList l;
      l.push_back(std::make_unique<FakeProtocol>(PortMapKind::Upnp, upnp, log));
      l.push_back(std::make_unique<FakeProtocol>(PortMapKind::Pcp, pcp, log));
      l.push_back(std::make_unique<FakeProtocol>(PortMapKind::NatPmp, natpmp, log));
      return l;
    };
  }
  // Polls on the executor until `cond` holds.
  asio::awaitable<void> until(std::function<bool()> cond) {
    // Polls every millisecond on the io thread until the condition holds.
    asio::steady_timer t(io);
    while (!cond()) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

TEST_F(DriverFixture, WalksInOrderRemapsAndReleasesThroughTheMakingProtocol) {
  PortMapTaskOptions opt;
  opt.slot_copy = 1ms;
  // A one-hour renewal keeps the driver from renewing, so the second walk here comes only from the
  // Remap.
  opt.driver.renew = [](std::uint32_t) { return std::chrono::milliseconds(std::chrono::hours(1)); };
  std::optional<SocketAddress> seen;
  asio::co_spawn(io, port_map_task(blocking, 41000, runtime, slot, protocols(false, false, true), opt), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await until([&] { return slot->get().has_value(); });
        seen = slot->get();
        runtime->try_push(PortMapCommand::Remap);
        // Seven calls: the three of the first walk, the release, and the three of the walk after
        // the Remap.
        co_await until([&] { return log->count() >= 7; });
        runtime->try_push(PortMapCommand::Stop);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->to_string(), "203.0.113.1:40000");
  // After the Remap the lifetime is the granted 600 and nothing is held, since the release cleared
  // current; the Stop ends with a second release.
  EXPECT_EQ(log->calls, (std::vector<std::string>{
                            "Upnp request 7200", "Pcp request 7200", "NatPmp request 7200",
                            "NatPmp release 41000",  // Remap
                            "Upnp request 600", "Pcp request 600", "NatPmp request 600",
                            "NatPmp release 41000",  // Stop
                        }));
}

TEST_F(DriverFixture, RenewalsCarryTheHeldMappingAndAClosedQueueStops) {
  PortMapTaskOptions opt;
  opt.slot_copy = 1ms;
  // A 1 ms renewal makes the second round a renewal that carries the PCP mapping.
  opt.driver.renew = [](std::uint32_t) { return 1ms; };
  asio::co_spawn(io, port_map_task(blocking, 41000, runtime, slot, protocols(false, true, true), opt), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await until([&] { return log->count() >= 4; });
        // Closing makes the task read Stop, which still waits for the driver's release, so that
        // release is the last call.
        runtime->close();
      },
      asio::detached);
  io.run();
  ASSERT_GE(log->calls.size(), 5u);
  EXPECT_EQ(log->calls[0], "Upnp request 7200");
  EXPECT_EQ(log->calls[1], "Pcp request 7200");
  // Each protocol of the renewal round receives the held mapping, UPnP included, though only PCP
  // maps.
  EXPECT_EQ(log->calls[2], "Upnp request 600 held=Pcp");
  EXPECT_EQ(log->calls[3], "Pcp request 600 held=Pcp");
  EXPECT_EQ(log->calls.back(), "Pcp release 41000");
}

TEST_F(DriverFixture, AProtocolThatThrowsIsRetriedAndTheOthersStillRun) {
  PortMapTaskOptions opt;
  opt.slot_copy = 1ms;
  // A 1 ms all-failed wait makes the rounds repeat quickly.
  opt.driver.all_failed = 1ms;
  auto make = [this] {
    ProtocolList l;
    // This UPnP fake throws std::invalid_argument, which the driver's per-protocol catch handles.
    l.push_back(std::make_unique<FakeProtocol>(PortMapKind::Upnp, false, log, true));
    l.push_back(std::make_unique<FakeProtocol>(PortMapKind::Pcp, false, log));
    return l;
  };
  asio::co_spawn(io, port_map_task(blocking, 41000, runtime, slot, make, opt), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await until([&] { return log->count() >= 4; });
        runtime->try_push(PortMapCommand::Stop);
      },
      asio::detached);
  // A driver that died on the first throw never gets to four calls.
  io.run_for(60s);
  ASSERT_GE(log->calls.size(), 4u);
  // Two full rounds: the throw in round one neither skipped PCP nor ended the driver.
  EXPECT_EQ(std::vector(log->calls.begin(), log->calls.begin() + 4),
            (std::vector<std::string>{"Upnp request 7200", "Pcp request 7200", "Upnp request 7200", "Pcp request 7200"}));
}

// A round that throws past the gateway's own failures (here something no
// parser throws) is logged and fails that round alone: the driver asks again
// after the failure's wait.
TEST_F(DriverFixture, ARoundThatThrowsIsFollowedByTheNext) {
  struct Foreign {};
  class Throwing final : public PortMapProtocol {
   public:
    explicit Throwing(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PortMapKind kind() const override { return PortMapKind::Upnp; }
    std::expected<PortMapping, PortMapError> request_mapping(std::uint16_t, std::chrono::seconds,
                                                             const std::optional<PortMapping>&) override {
      log_->add("Upnp request");
      // Not derived from std::exception, so it passes the per-protocol catch and reaches the
      // round's catch-all.
      throw Foreign{};
    }
    std::expected<void, PortMapError> release_mapping(const PortMapping&) override { return {}; }

   private:
    std::shared_ptr<CallLog> log_;
  };
  PortMapTaskOptions opt;
  opt.slot_copy = 1ms;
  opt.driver.all_failed = 1ms;
  auto make = [this] {
    ProtocolList l;
    l.push_back(std::make_unique<Throwing>(log));
    return l;
  };
  asio::co_spawn(io, port_map_task(blocking, 41000, runtime, slot, make, opt), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Three requests mean three rounds ran after the throws.
        co_await until([&] { return log->count() >= 3; });
        runtime->try_push(PortMapCommand::Stop);
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_GE(log->count(), 3u);
  // Each throwing round skipped the store and nothing ever mapped, so the slot stays empty.
  EXPECT_FALSE(slot->get()) << "no round mapped";
}

TEST_F(DriverFixture, FullQueueDropsRemapButStopWaits) {
  auto q = std::make_shared<CommandQueue>(io.get_executor(), 4);
  // A capacity-4 queue takes four Remaps and drops the fifth.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q->try_push(PortMapCommand::Remap));
  EXPECT_FALSE(q->try_push(PortMapCommand::Remap));
  std::vector<PortMapCommand> seen;
  bool stop_queued = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Waits on the full queue until the reader's first pop cancels room_.
        co_await q->push(PortMapCommand::Stop);
        stop_queued = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto c = co_await q->next_within(1h);
          seen.push_back(*c);
          if (*c == PortMapCommand::Stop) co_return;
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(stop_queued);
  // Four Remaps, then the Stop that the waiting push added.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back(), PortMapCommand::Stop);
}

}  // namespace
}  // namespace qorv::portmap
