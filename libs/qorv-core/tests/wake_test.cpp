/*
 * Checks that WakeSignal calls its waker once for each pending stretch: repeated wake() calls
 * collapse until clear() rearms it.
 */
#include <gtest/gtest.h>

#include "qorv-core/wake.hpp"

namespace qorv::core {
namespace {

TEST(WakeSignal, OneWakePerPendingStretch) {
  WakeSignal w;
  int calls = 0;
  w.set_waker([&] { ++calls; });
  w.wake();
  w.wake();
  EXPECT_EQ(calls, 1);
  w.clear();
  w.wake();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qorv::core
