#include "quorvane-frame/forwarding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qorv::frame {
namespace {

TEST(ForwardingHeader, RoundTripsAndIgnoresTheReservedBytes) {
  std::array<std::uint8_t, 12> buf{};
  write_forwarding_header({0xA1B2C3D4}, buf);
  EXPECT_EQ(buf[0], 0x7F);
  EXPECT_EQ(buf[1], 0x01);
  buf[2] = 0xEE;  // whatever the sender put there
  auto h = read_forwarding_header(buf);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->chain_id, 0xA1B2C3D4u);
}

TEST(ForwardingHeader, WhatIsNotAChainFrame) {
  const std::vector<std::vector<std::uint8_t>> rows = {
      {0x7F, 0x01, 0, 0, 0, 0, 1},     // seven bytes: too short for the header
      {0x7F, 0x02, 0, 0, 0, 0, 0, 1},  // another version
      {0x45, 0x01, 0, 0, 0, 0, 0, 1},  // an IPv4 packet
      {},
  };
  for (const auto& row : rows) EXPECT_FALSE(read_forwarding_header(row)) << row.size();
}

}  // namespace
}  // namespace qorv::frame
