#include <gtest/gtest.h>

#include <type_traits>

#include "qorv-core/encoding.hpp"
#include "qorv-core/secret_text.hpp"

using namespace qorv::core;

TEST(Encoding, Base64RoundTripsAndIsStrict) {
  const Bytes data{0xfb, 0xff, 0x00, 0x10};
  EXPECT_EQ(base64_encode(data), "+/8AEA==");
  EXPECT_EQ(base64url_encode(data), "-_8AEA");
  EXPECT_EQ(*base64_decode("+/8AEA=="), data);
  EXPECT_EQ(*base64url_decode("-_8AEA"), data);
  for (const char* bad : {"+/8AEA", "+/8AEA=", "-_8AEA==", "+/8AEB==", "+/8 AEA==", "+/8AEA==x"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  EXPECT_FALSE(base64url_decode("+/8AEA"));
  EXPECT_FALSE(base64url_decode("-_8AEB"));  // non-zero trailing bits
  // A byte from 0x80 up is no digit of either alphabet (each was once read
  // as the digit 63).
  for (int b = 0x80; b <= 0xff; ++b) {
    const std::string high{'A', 'A', 'A', static_cast<char>(b)};
    EXPECT_FALSE(base64_decode(high)) << b;
    EXPECT_FALSE(base64url_decode(high)) << b;
  }
  EXPECT_FALSE(base64_decode_exact<3>("\xc3\xbf" "AA"));
  EXPECT_TRUE(base64_decode("")->empty());
  EXPECT_FALSE(base64_decode_exact<4>("AAAA"));
  EXPECT_TRUE(base64_decode_exact<3>("AAAA"));
}

TEST(Encoding, Hex) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

namespace qorv::core {
namespace {

// Key text is moved and grown, never copied: what it holds survives every
// move and every growth of its buffer, and a moved-from text is empty.
TEST(SecretText, KeepsItsTextAcrossGrowthAndMoves) {
  SecretText t;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "private_key=" + std::string(64, static_cast<char>('a' + i % 26)) + "\n";
    t.append(line);
    expected += line;
  }
  t.push_back('\n');
  expected += '\n';
  EXPECT_EQ(t.view(), expected);

  SecretText moved(std::move(t));
  EXPECT_EQ(moved.view(), expected);
  EXPECT_TRUE(t.empty());
  SecretText short_text(std::string("k=1\n"));  // held inside the string object
  SecretText assigned(std::string("x"));
  assigned = std::move(short_text);
  EXPECT_EQ(assigned.view(), "k=1\n");
  EXPECT_TRUE(short_text.empty());
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), expected);
  static_assert(!std::is_copy_constructible_v<SecretText> && !std::is_copy_assignable_v<SecretText>);
}

}  // namespace
}  // namespace qorv::core
