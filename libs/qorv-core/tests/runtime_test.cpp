// Clocks, random sources, channels and named threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qorv-core/channel.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/splitmix64.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-core/thread_failure.hpp"

using namespace qorv::core;
using namespace std::chrono_literals;

TEST(Clock, ManualClockMovesAllThreeAndSuspendSkipsMonotonic) {
  ManualClock c(1'800'000'000);
  auto m0 = c.monotonic();
  auto b0 = c.boot();
  EXPECT_EQ(c.unix_seconds(), 1'800'000'000);
  c.advance(1500ms);
  EXPECT_EQ(c.unix_seconds(), 1'800'000'001);
  EXPECT_EQ(c.monotonic() - m0, 1500ms);
  c.suspend(60s);
  EXPECT_EQ(c.monotonic() - m0, 1500ms);
  EXPECT_EQ(c.boot() - b0, 61500ms);
  EXPECT_EQ(c.unix_seconds(), 1'800'000'061);
  c.set_unix_seconds(-2);
  c.advance(500ms);
  EXPECT_EQ(c.unix_seconds(), -2);  // floor, not toward zero
  c.advance(-1000ms);
  EXPECT_EQ(c.unix_seconds(), -3);
}

TEST(Clock, SystemClockOutlivesStaticDestructors) {
  // An exit handler registered before the first use runs after the static
  // destructors of everything first used later; threads and the logger read
  // the clock at that point too.
  const std::string saved_style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          if (Clock::system().unix_seconds() <= 0) std::_Exit(1);
        });
        (void)Clock::system().monotonic();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, saved_style);
}

TEST(Clock, SystemClocksAndSaturation) {
  const Clock& c = Clock::system();
  EXPECT_GT(c.unix_seconds(), 1'600'000'000);
  EXPECT_GE(c.boot().time_since_epoch(), c.monotonic().time_since_epoch() - 1s);  // boot time counts suspends too
  EXPECT_EQ(saturating_add(INT64_MAX - 1, 5), INT64_MAX);
  EXPECT_EQ(saturating_sub(INT64_MIN + 1, 5), INT64_MIN);
  EXPECT_EQ(saturating_sub(0, INT64_MIN), INT64_MAX);
  EXPECT_EQ(saturating_add(-5, 3), -2);
}

TEST(Clock, CivilDatesAndDayCountsGoBothWays) {
  struct Case {
    std::int64_t days;
    CivilDate date;
  };
  for (const auto& c : {Case{0, {1970, 1, 1}}, Case{-1, {1969, 12, 31}}, Case{59, {1970, 3, 1}},
                        Case{11016, {2000, 2, 29}}, Case{-719468, {0, 3, 1}}, Case{-719469, {0, 2, 29}},
                        Case{-719529, {-1, 12, 31}}, Case{2932896, {9999, 12, 31}}}) {
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
  }
  for (std::int64_t days = -800'000; days <= 800'000; days += 37) {
    const CivilDate d = civil_from_days(days);
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days);
  }
}

// The reference outputs for seed 0; the state moves by the step each draw.
TEST(Random, SplitMix64GivesTheReferenceSequence) {
  SplitMix64 g(0);
  EXPECT_EQ(g.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(g.next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(g.next(), 0x06c45d188009454fULL);
  EXPECT_EQ(g.state(), 0xdaa66d2c7ddf743fULL);
}

TEST(Random, SeededIsReproducibleAndUniformStaysInRange) {
  SeededRandom a(7), b(7), c(8);
  std::vector<std::uint64_t> va, vb, vc;
  for (int i = 0; i < 4; ++i) {
    va.push_back(a.next_u64());
    vb.push_back(b.next_u64());
    vc.push_back(c.next_u64());
  }
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = a.uniform(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
    auto w = a.between(49152, 65535);
    ASSERT_GE(w, 49152u);
    ASSERT_LE(w, 65535u);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(a.uniform(0), 0u);
  EXPECT_EQ(a.between(5, 5), 5u);

  FixedRandom f({1, 2, 3});
  std::uint8_t buf[7];
  f.fill(buf);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 7), (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 1}));

  std::uint8_t s1[32] = {}, s2[32] = {};
  Random::system().fill(s1);
  Random::system().fill(s2);
  EXPECT_NE(std::memcmp(s1, s2, 32), 0);
}

TEST(Channel, ManyProducersOneConsumerKeepsEachProducersOrder) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([p, t = tx] mutable {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.send({p, i}));
    });
  }
  tx.reset();
  std::vector<int> next(4, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    ASSERT_EQ(v->second, next[v->first]++);
    ++total;
  }
  // recv() returned nullopt only after every sender was gone and all drained.
  EXPECT_EQ(total, 4000);
  for (auto& t : producers) t.join();
}

TEST(Channel, BoundedWaitsForRoomAndTryRefusesWhenFull) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), SendError::full);
  std::atomic<bool> sent{false};
  std::thread t([&, tx = tx] mutable {
    ASSERT_TRUE(tx.send(3));  // waits until the consumer makes room
    sent = true;
  });
  EXPECT_EQ(rx.recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, TimedReceiveAndClosing) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_for(20ms).error(), RecvError::timeout);
  EXPECT_EQ(rx.try_recv().error(), RecvError::timeout);
  std::thread late([t = tx] mutable {
    std::this_thread::sleep_for(20ms);
    (void)t.send(9);
  });
  EXPECT_EQ(rx.recv_for(10s).value(), 9);
  late.join();

  ASSERT_TRUE(tx.send(1));
  rx.close();
  EXPECT_EQ(tx.send(2).error(), SendError::closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.recv(), 1);  // queued before the close: still delivered
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::closed);

  // Dropping the receiver closes the channel for senders, also a sender
  // waiting on a full bounded channel.
  auto [btx, brx] = bounded_channel<int>(1);
  ASSERT_TRUE(btx.send(1));
  std::thread blocked([t = btx] mutable { EXPECT_EQ(t.send(2).error(), SendError::closed); });
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(brx); }
  blocked.join();
  EXPECT_EQ(btx.send(3).error(), SendError::closed);
}

TEST(Thread, FullNameKeptKernelNameCut) {
  std::string full, kernel;
  auto t = spawn("qorv-integritywatch", [&] {
    full = current_thread_name().value_or("");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(full, "qorv-integritywatch");
  EXPECT_EQ(kernel, "qorv-integrityw");
  EXPECT_EQ(kernel.size(), 15u);

  std::optional<std::string> unnamed = "x";
  auto u = spawn("", [&] { unnamed = current_thread_name(); });
  ASSERT_TRUE(u);
  u->join();
  EXPECT_EQ(unnamed, std::nullopt);
  EXPECT_EQ(current_thread_name(), "main");
}

// A handle that goes while its thread runs waits for it, whether dropped
// or assigned over, so the thread never runs on past a frame it borrows
// from; a thread that drops its own handle goes on.
TEST(Thread, ADroppedHandleWaitsForItsThread) {
  auto slow = [](std::shared_ptr<std::atomic<int>> finished) {
    return [finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished->fetch_add(1);
    };
  };
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    auto dropped = spawn("qorv-dropped", slow(finished));
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(finished->load(), 1) << "the dropped handle waited";

  auto kept = spawn("qorv-kept", slow(finished));
  ASSERT_TRUE(kept);
  auto next = spawn("qorv-next", [] {});
  ASSERT_TRUE(next);
  *kept = std::move(*next);
  EXPECT_EQ(finished->load(), 2) << "the handle assigned over waited";
  kept->join();

  std::promise<Thread> own;
  std::promise<void> gone;
  auto self = spawn("qorv-self", [handle = std::make_shared<std::future<Thread>>(own.get_future()), &gone] {
    { Thread mine = handle->get(); }
    gone.set_value();
  });
  ASSERT_TRUE(self);
  own.set_value(std::move(*self));
  gone.get_future().wait();
}

// A group's owner waits for every thread it started: join_all returns
// only after each has finished, threads that ended are reaped when the
// next starts, and a member that joins its own group is not waited for.
TEST(Thread, AGroupJoinsEveryThreadItStarted) {
  std::atomic<int> finished{0};
  {
    ThreadGroup group;
    auto release = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(group.spawn("qorv-group", [&, release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished.fetch_add(1);
      }));
    EXPECT_EQ(group.size(), 3u);
    release->store(true);
    group.join_all();
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(group.size(), 0u);

    // Ended threads are joined when the next one starts: a long-lived
    // group does not grow with every thread it ever ran.
    for (int i = 0; i < 50; ++i) {
      std::atomic<bool> ran{false};
      ASSERT_TRUE(group.spawn("", [&] { ran = true; }));
      while (!ran.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(group.size(), 50u);
    group.join_all();

    // A member that joins the group waits for the others, not for itself.
    std::atomic<bool> member_done{false};
    ASSERT_TRUE(group.spawn("", [&] {
      group.join_all();
      member_done = true;
    }));
    while (!member_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The destructor joins what is left (the member itself).
    ASSERT_TRUE(group.spawn("qorv-group", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished.fetch_add(1);
    }));
  }
  EXPECT_EQ(finished.load(), 4);
}

// An exception that escapes a thread's function ends that thread alone: the
// reporter hears the thread's name and the exception's text, a channel the
// function held closes, a group counts the thread as ended, and the
// process goes on.
namespace {
std::mutex g_reports_mu;
std::vector<std::pair<std::string, std::string>> g_reports;
void note_report(std::string_view thread, std::string_view what) noexcept {
  std::lock_guard l(g_reports_mu);
  g_reports.emplace_back(thread, what);
}
std::vector<std::pair<std::string, std::string>> reports() {
  std::lock_guard l(g_reports_mu);
  return g_reports;
}
}  // namespace

TEST(Thread, AFunctionThatThrowsEndsItsThreadAloneAndIsReported) {
  set_thread_failure_reporter(&note_report);
  auto [tx, rx] = bounded_channel<int>(1);
  auto t = spawn("qorv-thrower", [tx = std::move(tx)] { throw std::runtime_error("broken on purpose"); });
  ASSERT_TRUE(t);
  t->join();
  auto u = spawn("", [] { throw 7; });
  ASSERT_TRUE(u);
  u->join();
  // The sender went with the thread's function.
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::closed);
  const std::vector<std::pair<std::string, std::string>> want = {{"qorv-thrower", "broken on purpose"},
                                                                 {"", "not a standard exception"}};
  EXPECT_EQ(reports(), want);

  ThreadGroup group;
  ASSERT_TRUE(group.spawn("qorv-group", [] { throw std::logic_error("group member broke"); }));
  while (reports().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thrower counts as ended: the next start reaps it.
  ASSERT_TRUE(group.spawn("", [] {}));
  EXPECT_EQ(group.size(), 1u);
  group.join_all();
  set_thread_failure_reporter(nullptr);
}

TEST(Thread, StackSizeRule) {
  struct Case {
    const char* value;
    std::size_t size;
  } cases[] = {
      {nullptr, 2097152}, {"", 2097152},        {"8388608", 8388608}, {"abc", 2097152},
      {"-5", 2097152},    {"1048576x", 2097152}, {"99999999999999999999999", 2097152},
  };
  for (const auto& c : cases) EXPECT_EQ(stack_size_from_env(c.value), c.size) << (c.value ? c.value : "(unset)");

  // glibc hands a new thread a cached stack up to four times the size asked
  // for, and earlier tests in this process leave 8 MiB stacks in that cache;
  // so the sizes are checked in a freshly started copy of this program.
  const std::string saved_style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto stack_of = [](std::optional<std::size_t> size) -> std::size_t {
          std::size_t seen = 0;
          auto t = spawn("qorv-stack", [&] {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &seen);
            pthread_attr_destroy(&attr);
          }, size);
          if (!t) std::_Exit(3);
          t->join();
          return seen;
        };
        // Default first: a cached larger stack would serve a smaller request.
        if (stack_of(std::nullopt) != default_stack_size()) std::_Exit(1);
        if (stack_of(4 * 1024 * 1024) != 4u * 1024 * 1024) std::_Exit(2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, saved_style);
}
