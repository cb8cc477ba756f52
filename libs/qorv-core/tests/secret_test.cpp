#include "qorv-core/secret.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qorv::core {
namespace {

TEST(EqualCt, ComparesWholeContentsAndLength) {
  const std::vector<std::uint8_t> base{1, 2, 3, 4};
  struct Case {
    std::vector<std::uint8_t> other;
    bool equal;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, true},
      {{1, 2, 3, 5}, false},     // the last byte differs
      {{0, 2, 3, 4}, false},     // the first byte differs
      {{1, 2, 3}, false},        // a prefix is not equal
      {{1, 2, 3, 4, 0}, false},  // nor a longer string
  };
  for (const auto& c : cases) EXPECT_EQ(equal_ct(base, c.other), c.equal) << c.other.size();
  EXPECT_TRUE(equal_ct({}, {}));
}

TEST(Secret, ClearZeroesAndComparisonReadsTheBytes) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0xAB);
  Secret32 a(bytes);
  Secret32 b = a;
  EXPECT_TRUE(a == b);
  b[31] = 0xAC;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a[31], 0xAB);  // a copy owns its own bytes

  a.clear();
  for (std::uint8_t byte : a.bytes()) EXPECT_EQ(byte, 0);
  EXPECT_TRUE(a == Secret32{});
}

}  // namespace
}  // namespace qorv::core
