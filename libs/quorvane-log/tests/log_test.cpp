#include <gtest/gtest.h>

#include "quorvane-log/log.hpp"

TEST(Log, KeyForLog) {
  std::array<std::uint8_t, 32> key{};
  EXPECT_EQ(qorv::log::key_for_log(key), "<zero>");
  key[0] = 0xff;
  EXPECT_EQ(qorv::log::key_for_log(key), "/wAA\u2026AAA=");
}

TEST(Log, MacroCompilesWithAndWithoutFields) {
  QORV_DEBUG("qorv::net::noise", "not shown");
  QORV_INFO("qorv::net::noise", "handshake done", {"peer", "abc"}, {"n", 5u}, {"ok", true});
  SUCCEED();
}
