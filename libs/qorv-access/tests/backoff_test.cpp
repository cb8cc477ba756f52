// The core's back-off table, its random delays, the answer watch and the
// answer filter.
#include <gtest/gtest.h>

#include "qorv-access/backoff.hpp"
#include "qorv-proto/reason_code.hpp"

namespace qorv::access {
namespace {

using Role = client::BackendRole;

// Over 1000 draws the report policy's first delay stays in [60000, 120000), and at attempt 10 it
// stays at least 60000 and under 21600000 + 60000.
TEST(Backoff, DelaysStayInTheirRanges) {
  CoreRandom random(7);
  for (int i = 0; i < 1000; ++i) {
    const auto first = backoff_delay(kBackoffReport, 0, random);
    EXPECT_GE(first, 60000);
    EXPECT_LT(first, 120000);
    const auto tenth = backoff_delay(kBackoffReport, 10, random);
    EXPECT_GE(tenth, 60000);
    EXPECT_LT(tenth, 21600000 + 60000);
    EXPECT_LT(backoff_delay(kBackoffQuick, 40, random), 60250);  // the shift stops at 30, the cap holds
  }
  // With this policy the delay at attempt 3 is exactly 5, whatever the random source draws.
  EXPECT_EQ(backoff_delay(BackoffPolicy{5, 0, 100}, 3, random), 5);
}

TEST(Backoff, FixedDelaysWithoutJitterAndClearing) {
  CoreRandom random(1);
  // Without jitter the API delays are exact: each schedule counts one more attempt, giving 30000,
  // then 120000, then 600000, where growth stops.
  HostBackoff fixed(false);
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 4; ++i) {
    fixed.schedule(Role::api, 1000, random);
    seen.push_back(*fixed.next_at(Role::api) - 1000);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{30000, 120000, 600000, 600000}));
  fixed.schedule(Role::report, 0, random);
  EXPECT_GE(fixed.report_due_at(), 60000);  // the report role is always jittered
  fixed.clear(Role::api);
  EXPECT_FALSE(fixed.next_at(Role::api));
  // clear_all also clears the report role, whose due time then reads 0.
  fixed.clear_all();
  EXPECT_EQ(fixed.report_due_at(), 0);
}

TEST(Backoff, RetryAfterValues) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // The header name matches in any case and the value is trimmed; 7200 s comes back as 3600000 ms,
  // so an hour is the most it yields.
  EXPECT_EQ(retry_after_ms(H{{"Retry-After", " 7200 "}}), 3600000);
  // A negative number, trailing letters or a bare sign each give 0.
  EXPECT_EQ(retry_after_ms(H{{"retry-after", "-5"}}), 0);
  EXPECT_EQ(retry_after_ms(H{{"RETRY-AFTER", "12ab"}}), 0);
  // Only the first retry-after header counts and a leading + is accepted: +30 gives 30000 and the
  // later 99 is ignored.
  EXPECT_EQ(retry_after_ms(H{{"x", "1"}, {"retry-after", "+30"}, {"retry-after", "99"}}), 30000);
  EXPECT_EQ(retry_after_ms(H{{"retry-after", "+"}}), 0);
}

TEST(Backoff, OwnIdsAndWatch) {
  OwnRequestIds own;
  const auto a = own.next();
  // Own ids carry kOwnBit, the first being the bit alone, so host request ids such as 1 never read
  // as own.
  EXPECT_EQ(a, OwnRequestIds::kOwnBit);
  EXPECT_TRUE(own.is_own(a));
  EXPECT_FALSE(own.is_own(a + 1));  // not handed out yet
  EXPECT_FALSE(own.is_own(1));
  AnswerWatch watch;
  // The watch keeps 64 ids; the 65th evicts the oldest, and take removes an id so a second take
  // finds nothing.
  for (std::uint64_t id = 1; id <= 65; ++id) watch.add(id, Role::api);
  EXPECT_FALSE(watch.take(1));  // the 65th dropped the oldest
  EXPECT_EQ(watch.take(65), Role::api);
  EXPECT_FALSE(watch.take(65));
}

// Test double that records which own answers reach the batch and upload owners and how often the
// upload is hurried.
struct Owners final : OwnAnswers {
  std::optional<std::uint64_t> batch;
  std::optional<std::uint64_t> upload;
  std::vector<std::uint64_t> batch_answers, upload_answers;
  int hurried = 0;
  std::optional<std::uint64_t> batch_in_flight() const override { return batch; }
  void batch_answer(const AnswerNotice& a, std::int64_t) override { batch_answers.push_back(a.id); }
  bool upload_in_flight(std::uint64_t id) const override { return upload == id; }
  void upload_answer(const AnswerNotice& a, std::int64_t) override { upload_answers.push_back(a.id); }
  void hurry_upload(std::int64_t) override { ++hurried; }
};

TEST(AnswerFilter, OwnAnswersGoToTheirOwnersHostAnswersStayInOrder) {
  CoreRandom random(3);
  HostBackoff backoff(true);
  AnswerWatch watch;
  OwnRequestIds own;
  Owners owners;
  const auto batch = own.next();
  const auto upload = own.next();
  const auto stray = own.next();
  owners.batch = batch;
  owners.upload = upload;
  watch.add(10, Role::api);
  watch.add(11, Role::sync);
  watch.add(12, Role::route);
  const std::uint8_t internal = static_cast<std::uint8_t>(proto::ReasonCode::CpInternal);
  std::deque<EngineEffect> queue = {CancelAction{99}};  // before the pass: not looked at
  queue.push_back(AnswerNotice{10, DirectRoute{}, AnswerError{}});
  queue.push_back(AnswerNotice{batch, DirectRoute{}, HttpAnswer{200, {}, ""}});
  queue.push_back(CancelAction{1});
  queue.push_back(AnswerNotice{11, DirectRoute{}, HttpAnswer{503, {}, ""}});
  queue.push_back(AnswerNotice{upload, DirectRoute{}, HttpAnswer{200, {}, ""}});
  queue.push_back(AnswerNotice{12, DirectRoute{}, AnswerError{internal}});
  // stray is an own id that neither owner claims.
  queue.push_back(AnswerNotice{stray, DirectRoute{}, HttpAnswer{200, {}, ""}});
  queue.push_back(AnswerNotice{13, DirectRoute{}, AnswerError{}});  // not watched
  backoff.schedule(Role::sync, 0, random);
  // Run at time 5000, with the sync role already backed off before the pass.
  AnswerFilter{backoff, watch, own, random, owners}.run(queue, 1, 5000);

  std::vector<std::uint64_t> ids;
  for (const auto& e : queue) {
    if (const auto* a = std::get_if<AnswerNotice>(&e)) ids.push_back(a->id);
    // Cancels are listed as 1000 + id so both kinds of effect compare in one list.
    if (const auto* c = std::get_if<CancelAction>(&e)) ids.push_back(1000 + c->id);
  }
  // The batch, upload and stray own answers leave the queue, stray reaching no owner; host answers
  // and the cancel keep their order, the unwatched 13 included.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1099, 10, 1001, 11, 12, 13}));
  EXPECT_EQ(owners.batch_answers, std::vector<std::uint64_t>{batch});
  EXPECT_EQ(owners.upload_answers, std::vector<std::uint64_t>{upload});
  // hurry_upload ran once during the pass.
  EXPECT_EQ(owners.hurried, 1);
  EXPECT_TRUE(backoff.next_at(Role::api));   // the failed API request backs off
  EXPECT_FALSE(backoff.next_at(Role::sync));  // any HTTP answer clears the role
  EXPECT_FALSE(backoff.next_at(Role::route));  // refused by the core itself: no back-off
}

}  // namespace
}  // namespace qorv::access
