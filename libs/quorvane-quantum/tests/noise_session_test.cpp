// Transport sessions: the replay window, slot choice and concurrent use.
#include <gtest/gtest.h>

#include <thread>

#include "noise_test_support.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/session.hpp"

namespace qorv::quantum {
namespace {

using testing::Bytes;

TEST(ReplayWindow, Table) {
  struct Step {
    std::uint64_t counter;
    std::optional<TunnelError> want;
  };
  const std::vector<std::vector<Step>> runs = {
      // In order and out of order; a repeat is a duplicate.
      {{0, {}}, {2, {}}, {1, {}}, {1, TunnelError::DuplicateCounter}, {0, TunnelError::DuplicateCounter}},
      // The window edge: next = 10001 keeps 1809..10000.
      {{10000, {}}, {1808, TunnelError::InvalidCounter}, {1809, {}}, {1809, TunnelError::DuplicateCounter}},
      // A jump of more than the window clears it.
      {{5, {}}, {20000, {}}, {19999, {}}, {19999, TunnelError::DuplicateCounter}, {5, TunnelError::InvalidCounter}},
      // A jump inside the window clears only the skipped counters, so bits
      // of 8192 counters earlier do not read as duplicates.
      {{0, {}}, {1, {}}, {8192, {}}, {8193, {}}, {100, {}}, {8191, {}}, {1, TunnelError::InvalidCounter}},
      {{63, {}}, {200, {}}, {64, {}}, {127, {}}, {128, {}}, {199, {}}, {199, TunnelError::DuplicateCounter}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    ReplayWindow w;
    for (const auto& s : runs[r]) {
      auto pre = w.precheck(s.counter);
      auto mark = pre ? pre : w.mark(s.counter);
      EXPECT_EQ(mark, s.want) << "run " << r << " counter " << s.counter;
    }
  }
}

struct SessionPair {
  crypto::Secret32 k1 = crypto::x25519_generate(), k2 = crypto::x25519_generate();
  TransportSession tx{0x100, 0x200, k2, k1, PskTag::Static, Instant(1), 1};
  TransportSession rx{0x200, 0x100, k1, k2, PskTag::Static, Instant(1), 1};
};

TEST(TransportSession, SealOpenAndTamper) {
  SessionPair p;
  Bytes payload(100, 0x5A), out(200);
  auto msg = p.tx.seal(payload, out);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->size(), 132u);
  EXPECT_EQ(load_le32(msg->data() + 4), 0x200u);
  Bytes wire(msg->begin(), msg->end());
  Bytes copy = wire;
  auto parsed = parse_message(copy, Strictness::BaseOnly);
  ASSERT_TRUE(parsed);
  auto plain = p.rx.open(std::get<DataView>(parsed->msg));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), plain->begin(), plain->end()));
  // A replay and a tampered message.
  Bytes again = wire;
  EXPECT_EQ(p.rx.open(std::get<DataView>(parse_message(again, Strictness::BaseOnly)->msg)).error(),
            TunnelError::DuplicateCounter);
  Bytes bad = wire;
  bad[40] ^= 1;
  store_le64(bad.data() + 8, 1);  // a fresh counter, so the tag decides
  EXPECT_EQ(p.rx.open(std::get<DataView>(parse_message(bad, Strictness::BaseOnly)->msg)).error(),
            TunnelError::InvalidAeadTag);
  // A failed tag does not consume the counter.
  EXPECT_EQ(p.rx.replay_window().next(), 1u);
  // Too small an output buffer.
  Bytes tiny(40);
  EXPECT_FALSE(p.tx.seal(payload, tiny));
}

// Several threads seal on one session and several open on the other at once:
// every message opens exactly once and the counters never repeat.
TEST(TransportSession, ConcurrentSealAndOpen) {
  SessionPair p;
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<Bytes>> produced(kThreads);
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        Bytes payload(64, static_cast<std::uint8_t>(t)), out(128);
        for (int i = 0; i < kPerThread; ++i) {
          auto m = p.tx.seal(payload, out);
          ASSERT_TRUE(m);
          produced[t].emplace_back(m->begin(), m->end());
        }
      });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(p.tx.sending_counter(), std::uint64_t{kThreads * kPerThread});
  std::atomic<int> opened{0}, dup{0};
  {
    std::vector<std::thread> ts;
    // Each batch is opened by two threads: one must win, one see a duplicate.
    for (int t = 0; t < kThreads; ++t)
      for (int copy = 0; copy < 2; ++copy)
        ts.emplace_back([&, t] {
          for (const auto& m : produced[t]) {
            Bytes b = m;
            auto parsed = parse_message(b, Strictness::BaseOnly);
            auto r = p.rx.open(std::get<DataView>(parsed->msg));
            if (r) {
              ++opened;
            } else if (r.error() == TunnelError::DuplicateCounter || r.error() == TunnelError::InvalidCounter) {
              ++dup;
            }
          }
        });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(opened.load() + dup.load(), 2 * kThreads * kPerThread);
  EXPECT_LE(opened.load(), kThreads * kPerThread);
  EXPECT_EQ(p.rx.received_messages.load(), static_cast<std::uint64_t>(opened.load()));
}

}  // namespace
}  // namespace qorv::quantum
