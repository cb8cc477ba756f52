// The report token pool against a blind signer made here: refill, fill,
// the checks of a fill, and taking a token.
#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "qorv-access/token_pool.hpp"

namespace qorv::access {
namespace {

namespace pt = client::private_token;

constexpr std::int64_t kDay = 19700;
constexpr std::int64_t kNoon = (kDay * 86400 + 43200) * 1000;

class TokenPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = client::blind_rsa::PrivateKey::generate(2048);
    ASSERT_TRUE(key);
    signer_.emplace(std::move(*key));
    keys_ = {{"report-d" + std::to_string(kDay), core::base64_encode(signer_->public_key().spki_der()), kDay * 86400,
              kDay * 86400 + 86400}};
  }
  std::vector<std::string> sign(const TokenRefillRequest& request) {
    std::vector<std::string> out;
    for (const auto& b : request.blinded) out.push_back(core::hex_encode(*signer_->blind_sign(b)));
    return out;
  }
  std::optional<client::blind_rsa::PrivateKey> signer_;
  std::vector<client::ReportKey> keys_;
};

TEST_F(TokenPoolTest, RefillFillAndTake) {
  TokenPool pool;
  auto request = pool.refill(keys_, kNoon);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->blinded.size(), 2u);
  EXPECT_EQ(request->respond_by, kDay * 86400 + 86340);
  EXPECT_FALSE(pool.refill(keys_, kNoon + 1000));  // still outstanding
  ASSERT_TRUE(pool.fill(keys_[0].id, sign(*request), kNoon + 2000));
  ASSERT_EQ(pool.wallet.tokens.size(), 2u);
  for (const auto& text : pool.wallet.tokens) {
    auto token = pt::parse_authorization_value(text);
    ASSERT_TRUE(token);
    EXPECT_TRUE(pt::verify_token(signer_->public_key(), *token));
  }
  EXPECT_FALSE(pool.refill(keys_, kNoon + 3000));  // filled today
  const auto first = pool.wallet.tokens.front();
  ASSERT_TRUE(pool.take(0xab, kNoon + 4000));
  EXPECT_EQ(pool.held->text, first);
  EXPECT_EQ(pool.held->time, kNoon + 2000);
  EXPECT_EQ(pool.wallet.tokens.size(), 1u);
  // A new day empties the wallet before taking.
  EXPECT_FALSE(pool.take(0xab, kNoon + 86400000));
}

TEST_F(TokenPoolTest, RefusedFillsAndQuietTimes) {
  TokenPool pool;
  EXPECT_FALSE(pool.refill(keys_, (kDay * 86400 + 30) * 1000));          // the first minute of the day
  EXPECT_FALSE(pool.refill(keys_, (kDay * 86400 + 86400 - 60) * 1000));  // its last 61 seconds
  auto other_day = keys_;
  other_day[0].started_at += 1;
  EXPECT_FALSE(pool.refill(other_day, kNoon));  // the key's window is not exactly the day

  auto request = pool.refill(keys_, kNoon);
  ASSERT_TRUE(request);
  auto signatures = sign(*request);
  signatures[1][0] = signatures[1][0] == '0' ? '1' : '0';  // a signature that does not finalise
  EXPECT_FALSE(pool.fill(keys_[0].id, signatures, kNoon + 1000));
  EXPECT_TRUE(pool.wallet.tokens.empty());  // the good first token is discarded too
  EXPECT_EQ(pool.fill_failed_day, static_cast<std::uint32_t>(kDay));
  EXPECT_FALSE(pool.refill(keys_, kNoon + 2000));  // no second request that day
  auto next_day = keys_;
  next_day.push_back({"report-d" + std::to_string(kDay + 1), keys_[0].spki, (kDay + 1) * 86400, (kDay + 2) * 86400});
  EXPECT_TRUE(pool.refill(next_day, kNoon + 86400000));

  TokenPool wrong_key;
  auto r = wrong_key.refill(keys_, kNoon);
  ASSERT_TRUE(r);
  EXPECT_FALSE(wrong_key.fill("report-d1", sign(*r), kNoon));
  EXPECT_FALSE(wrong_key.fill(keys_[0].id, sign(*r), kNoon));  // nothing outstanding any more
}

}  // namespace
}  // namespace qorv::access
