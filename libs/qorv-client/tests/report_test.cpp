/*
 * Tests the report-token helpers. They cover the daily wallet, which is emptied when the Unix day
 * changes, and the cursor that picks report keys by id or by validity window. They also cover the
 * token input, whose digest is taken over a challenge naming the route host.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "qorv-client/report.hpp"
#include "qorv-core/build_config.hpp"

using namespace qorv::client;

TEST(ReportWallet, RollsOverOncePerDay) {
  // The wallet starts on day 0 because 86399 is the last second of day 0, so rolling at that same
  // second changes nothing.
  ReportWallet w{{"t"}, {1}, unix_day(86399), true};
  EXPECT_EQ(w.day, 0);
  report_budget_roll_day(w, 86399);
  EXPECT_EQ(w.tokens.size(), 1u);
  EXPECT_TRUE(w.filled);
  // 86400 starts day 1, so tokens and minted are cleared and filled is reset.
  report_budget_roll_day(w, 86400);
  EXPECT_TRUE(w.tokens.empty() && w.minted.empty());
  EXPECT_EQ(w.day, 1);
  EXPECT_FALSE(w.filled);
  // unix_day rounds down toward negative infinity: -1 and -86400 fall on day -1, and -86401 on day
  // -2.
  EXPECT_EQ(unix_day(-1), -1);
  EXPECT_EQ(unix_day(-86400), -1);
  EXPECT_EQ(unix_day(-86401), -2);
}

TEST(ReportKeys, FindByIdOrWindowAndMoveOn) {
  std::vector<ReportKey> keys = {{"a", "k", 0, 100}, {"b", "k", 100, 200}, {"c", "k", 0, 50}, {"d", "k", 150, 160}};
  ReportKeyCursor at100(keys);
  // The cursor moves past each key it returns, so a second call at 100 finds no remaining key
  // whose window holds 100.
  EXPECT_EQ(at100.find_report_key("zz", 100)->id, "b");  // a's window ends exactly at 100
  EXPECT_EQ(at100.find_report_key("zz", 100), nullptr);
  ReportKeyCursor by_id(keys);
  // At time 155 with id c, b and d match by window and c matches by id. They come back in table
  // order, one per call, then nullptr.
  EXPECT_EQ(by_id.find_report_key("c", 155)->id, "b");
  EXPECT_EQ(by_id.find_report_key("c", 155)->id, "c");
  EXPECT_EQ(by_id.find_report_key("c", 155)->id, "d");
  EXPECT_EQ(by_id.find_report_key("c", 155), nullptr);
}

TEST(ReportToken, InputHashesAChallengeNamingTheRouteHost) {
  std::array<std::uint8_t, 32> nonce{}, key_id{};
  nonce.fill(0xaa);
  key_id.fill(0xbb);
  auto m = report_token_input(nonce, key_id);
  ASSERT_EQ(m.size(), 98u);
  EXPECT_EQ(m[0], 0x00);
  EXPECT_EQ(m[1], 0x02);
  EXPECT_TRUE(std::all_of(m.begin() + 2, m.begin() + 34, [](auto b) { return b == 0xaa; }));
  EXPECT_TRUE(std::all_of(m.begin() + 66, m.end(), [](auto b) { return b == 0xbb; }));

  // The challenge: type, issuer length and name, empty context, empty origin info.
  const std::string_view issuer = qorv::build_config::backend_host_route;
  // Two-byte big-endian issuer length, the issuer, then three zero bytes: a one-byte context
  // length and a two-byte origin-info length.
  const std::string wire = std::string{'\x00', '\x02', static_cast<char>(issuer.size() >> 8),
                                       static_cast<char>(issuer.size() & 0xff)} +
                           std::string(issuer) + std::string(3, '\0');
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), digest.data());
  // The digest sits at bytes 34 to 65, between the nonce and key id checked above.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), m.begin() + 34));
}
