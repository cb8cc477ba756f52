// The control-plane request kinds, the answer's retry delay, the code
// mappings and the deadline bounds.
#include "access/cp_request.hpp"

#include <gtest/gtest.h>

#include "qorv-core/text.hpp"

#include <thread>

#include "qorv-client/requests.hpp"
#include "qorv-core/build_config.hpp"

namespace qorv::service::access {
namespace {

using client::ClientReasonCode;
using proto::ReasonCode;

TEST(CpKinds, MethodHostAndRetryRules) {
  for (CpKind k : {CpKind::catalog, CpKind::catalog_sig}) {
    EXPECT_TRUE(is_catalog_kind(k));
    EXPECT_FALSE(cp_kind_info(k).post);
    EXPECT_EQ(host_of(cp_kind_info(k).role), build_config::backend_host_catalog);
  }
  EXPECT_EQ(cp_kind_info(CpKind::catalog_sig).path, "/v3/catalog.json.sig");
  EXPECT_EQ(cp_kind_info(CpKind::connect).role, HostRole::session);
  EXPECT_EQ(cp_kind_info(CpKind::connect).path, "/v1/connect");
  // A request that may have reached the server is sent again only when that
  // is harmless: the ladder and the access engine agree on which those are,
  // and nothing the backend spends or registers is among them.
  for (int k = 0; k <= static_cast<int>(CpKind::number_commit); ++k) {
    const CpKindInfo& info = cp_kind_info(static_cast<CpKind>(k));
    const auto endpoint = client::classify_api_request(host_of(info.role), info.post ? "POST" : "GET", info.path);
    EXPECT_EQ(info.resend_safe, !client::sent_once(endpoint)) << info.path;
  }
  for (CpKind k : {CpKind::tokens_issue, CpKind::connect, CpKind::device_register})
    EXPECT_FALSE(cp_kind_info(k).resend_safe) << cp_kind_info(k).path;
  EXPECT_TRUE(cp_kind_info(CpKind::me).resend_safe);
  EXPECT_FALSE(cp_kind_info(CpKind::device_register).read_request);
  EXPECT_EQ(cp_kind_info(CpKind::number_commit).path, "/v1/account/number/commit");
  for (int k = 2; k <= static_cast<int>(CpKind::number_commit); ++k) {
    EXPECT_TRUE(cp_kind_info(static_cast<CpKind>(k)).post) << k;
    EXPECT_FALSE(is_catalog_kind(static_cast<CpKind>(k))) << k;
  }
}

TEST(CpAnswer, RetryAfterIsASignedDecimal) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"30", 30}, {"+7", 7}, {"-2", -2}, {"0", 0}, {"abc", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"1.5", std::nullopt}, {" 3", std::nullopt}, {"3 ", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"+-5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(core::parse_decimal_i64(text), expected) << text;
}

TEST(CpCodes, JoinedByTheirTexts) {
  EXPECT_EQ(reason_from_api_code(ClientReasonCode::CpCatalogUnsigned), ReasonCode::CpCatalogUnsigned);
  EXPECT_EQ(api_code_from_reason(ReasonCode::CpCatalogUnsigned), ClientReasonCode::CpCatalogUnsigned);
  for (ReasonCode code : {ReasonCode::NeReauthRequired, ReasonCode::NeServiceUnavailable,
                          ReasonCode::NeAdapterCreateFailed, ReasonCode::NeWfpInitFailed})
    EXPECT_EQ(api_code_from_reason(code), ClientReasonCode::CpUnreachable) << proto::reason_code_text(code);
}

TEST(CpDeadlines, StepBudgetInsideAndOutsideAConnect) {
  using std::chrono::milliseconds;
  constexpr std::int64_t kNow = 1'800'000'000'000;
  const ApiHostVerdict unresolved_now{false, kNow - 1000};
  const struct {
    const char* name;
    std::optional<std::int64_t> mark;
    std::optional<ApiHostVerdict> verdict;
    milliseconds left;
  } cases[] = {
      {"outside a connect", std::nullopt, unresolved_now, milliseconds(30000)},
      {"connect just began", kNow, std::nullopt, milliseconds(20000)},
      {"API host just failed to resolve", kNow, unresolved_now, milliseconds(8000)},
      {"verdict 10 s old", kNow, ApiHostVerdict{false, kNow - 10000}, milliseconds(20000)},
      {"the host resolved", kNow, ApiHostVerdict{true, kNow}, milliseconds(20000)},
      {"40 s into the connect", kNow - 40000, unresolved_now, milliseconds(5000)},
      {"50 s into the connect", kNow - 50000, std::nullopt, milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(access_time_left(kNow, c.mark, c.verdict), c.left) << c.name;

  // The deadline of a step taken now: 30 s outside a connect, and a
  // connect that began 50 s ago has nothing left.
  const auto before = transport::Clock::now();
  EXPECT_GE(access_deadline(), before + std::chrono::seconds(30));
  const auto now_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto spent = access_deadline(now_ms - 50000);
  EXPECT_LE(spent, transport::Clock::now());
  EXPECT_GT(access_deadline(now_ms), before + std::chrono::seconds(15));

  // The connect's start and now are read on one clock: a session clock far
  // from the machine's still gives a connect begun now its whole budget.
  const core::ManualClock session_clock(1'000'000);
  EXPECT_GT(access_deadline(session_clock.unix_millis(), session_clock), before + std::chrono::seconds(15));
  const auto session_spent = access_deadline(session_clock.unix_millis() - 50000, session_clock);
  EXPECT_LE(session_spent, transport::Clock::now());
}

TEST(CpDeadlines, CatalogueFetchesAreBoundedToSixSeconds) {
  auto before = transport::Clock::now();
  auto far = clamp_deadline(before + std::chrono::seconds(30));
  auto after = transport::Clock::now();
  EXPECT_GE(far, before + std::chrono::seconds(6));
  EXPECT_LE(far, after + std::chrono::seconds(6));
  // A nearer deadline stays; one already passed is now.
  auto near = before + std::chrono::seconds(2);
  EXPECT_EQ(clamp_deadline(near), near);
  auto past = clamp_deadline(before - std::chrono::seconds(1));
  EXPECT_GE(past, after);
  EXPECT_LE(past, transport::Clock::now());
  EXPECT_GE(deadline_in(std::chrono::seconds(1), std::chrono::nanoseconds(5)), after + std::chrono::seconds(1));
}

}  // namespace
}  // namespace qorv::service::access
