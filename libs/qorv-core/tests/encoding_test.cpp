#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"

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
