/*
 * Checks that start_crypto, called by eight threads at once, succeeds for every caller and leaves
 * libsodium initialised.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qorv-core/crypto.hpp"

using namespace qorv::core;

TEST(CryptoStart, RacingCallersAllSeeOneStart) {
  std::atomic<int> started{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (start_crypto()) ++started;
    });
  // Clearing the jthreads joins them before the count is read.
  threads.clear();
  EXPECT_EQ(started.load(), 8);
  // libsodium answers 1 once it has been initialised.
  EXPECT_EQ(sodium_init(), 1);
}
