// The whole engine core with reports on, on a virtual clock: the race's
// winner becomes a report record, the token pool asks for signatures and
// keeps the tokens, and the batch goes to the route host with a
// PrivateToken the report key verifies; a support report goes to the
// report host and its result comes back as a notice.
#include <gtest/gtest.h>

#include "qorv-client/private_token.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-access/access_core.hpp"
#include "qorv-access/outbox.hpp"
#include "effect_log.hpp"

namespace qorv::access {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kReportCoreDay = 19700;
constexpr std::int64_t kMorning = kReportCoreDay * 86400 + 6 * 3600;  // Unix seconds, 06:00 UTC

struct ReportCore : test::EffectLog {
  std::array<std::uint8_t, 32> seed{7};
  core::ManualClock clock{kMorning};
  std::optional<client::blind_rsa::PrivateKey> report_key;
  std::unique_ptr<EngineCore> core;
  std::int64_t t = 1000;  // the host's boot time

  ReportCore() {
    EXPECT_TRUE(core::start_crypto());
    auto key = client::blind_rsa::PrivateKey::generate(2048);
    EXPECT_TRUE(key);
    report_key.emplace(std::move(*key));
    AccessCoreSettings s;
    s.seed = 11;
    s.built_at = t;
    s.clock = &clock;
    s.catalog_keys = {test::catalogue_key(seed)};
    core = make_access_core(s);
  }
  std::string catalogue() const {
    const auto start = kReportCoreDay * 86400;
    return R"({"generated_at":1,"expires_at":2,"report_keys":[{"id":"report-d)" + std::to_string(kReportCoreDay) +
           R"(","spki":")" + core::base64_encode(report_key->public_key().spki_der()) +
           R"(","started_at":)" + std::to_string(start) + R"(,"expires_at":)" + std::to_string(start + 86400) +
           R"(}],"report_policy":{"min_age_s":300,"jitter_s":2700}})";
  }
  void run(EngineCommand c) {
    core->handle(std::move(c), t);
    drain(*core);
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    t += d.count();
  }
  const HttpRequestAction* sent(client::ApiEndpoint endpoint) const {
    for (auto it = effects.rbegin(); it != effects.rend(); ++it)
      if (const auto* h = std::get_if<HttpRequestAction>(&*it); h && h->request.endpoint == endpoint) return h;
    return nullptr;
  }
  // The direct probe answers: a winner on the current network.
  void win() {
    const HttpRequestAction* probe = nullptr;
    for (const auto& e : effects)
      if (const auto* h = std::get_if<HttpRequestAction>(&e); h && h->request.path == "/healthz") probe = h;
    ASSERT_TRUE(probe);
    run(ExchangeAnswerCommand{probe->id, HttpAnswer{200, {}, "ok cc=DE"}});
  }
};

TEST(ReportCore, WinnerReportedWithATokenOfTheIssuer) {
  ReportCore c;
  c.run(SwitchCommand{EngineSwitch::reports, true});
  c.run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string("wifi.home")}});
  c.run(test::signed_catalogue(c.seed, c.catalogue()));
  ASSERT_NO_FATAL_FAILURE(c.win());

  // The pool asks for two signatures, to be answered before the day ends.
  const auto refill = c.notices(kTokenRefillNotice);
  ASSERT_EQ(refill.size(), 1u);
  EXPECT_EQ(refill[0].value, static_cast<std::uint64_t>(kReportCoreDay * 86400 + 86340));
  ASSERT_EQ(refill[0].texts.size(), 2u);
  std::vector<std::string> signatures;
  for (const auto& blinded : refill[0].texts)
    signatures.push_back(core::hex_encode(*c.report_key->blind_sign(core::as_bytes(blinded))));
  c.advance(1s);
  c.run(TokenSignaturesCommand{"report-d" + std::to_string(kReportCoreDay), signatures});
  EXPECT_FALSE(c.sent(client::endpoint::route_batch)) << "tokens are not spent in their first half hour";

  // Records are old enough after 5 minutes, the token after 30; the jitter
  // adds at most 45 minutes.
  for (int minute = 0; minute < 80 && !c.sent(client::endpoint::route_batch); ++minute) {
    c.advance(60s);
    c.run(TickCommand{});
  }
  const auto* batch = c.sent(client::endpoint::route_batch);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->request.path, "/v1/route/batch");
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(batch->route));
  EXPECT_EQ(std::get<DirectRoute>(batch->route).host, client::backend_hosts()[5].host);
  EXPECT_NE(batch->request.body.find(R"("road":"direct")"), std::string::npos) << batch->request.body;
  std::string authorization;
  for (const auto& [name, value] : batch->request.headers)
    if (name == "authorization") authorization = value;
  auto token = client::private_token::parse_authorization_value(authorization);
  ASSERT_TRUE(token) << authorization;
  EXPECT_TRUE(client::private_token::verify_token(c.report_key->public_key(), *token));

  const auto id = batch->id;
  c.run(ExchangeAnswerCommand{id, HttpAnswer{200, {}, "{}"}});
  EXPECT_TRUE(c.all<AnswerNotice>().empty()) << "the batch's answer is the core's own";
  const auto persists = c.all<PersistAction>();
  std::optional<PersistAction> last;
  for (const auto& p : persists)
    if (p.slot == kRouteOutboxSlot) last = p;
  ASSERT_TRUE(last && last->text);
  EXPECT_TRUE(last->discard);
  EXPECT_NE(last->text->find(R"("ring":[])"), std::string::npos) << *last->text;
  EXPECT_NE(last->text->find(R"("up":[)" + std::to_string(kReportCoreDay) + ",1]"), std::string::npos) << *last->text;
}

SupportReport support_report() {
  SupportReport r;
  r.code = "R1";
  r.host = std::string(client::backend_hosts()[3].host);
  r.request = {"POST", "/v1/support/report", {{"x-qv-report", "R1.a"}}, "text", client::endpoint::support_report};
  r.report_id = 77;
  r.lifetime_ms = 600000;
  return r;
}

TEST(ReportCore, SupportReportGoesToTheReportHost) {
  ReportCore c;
  c.run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string("wifi.home")}});
  c.run(SupportReportCommand{support_report()});
  const auto* upload = c.sent(client::endpoint::support_report);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->request.body, "text");
  c.run(ExchangeAnswerCommand{upload->id, HttpAnswer{201, {}, "{}"}});
  const auto results = c.notices(kSupportResultNotice);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].texts, std::vector<std::string>{"0"});
  EXPECT_EQ(results[1].value, 77u);
  EXPECT_EQ(results[1].texts, std::vector<std::string>{"1"});
  EXPECT_TRUE(c.all<AnswerNotice>().empty());
}

// The upload runs under a request id of the core's own: a cancel the host
// sends for one is not the host's to give, and the upload goes on to its
// answer.
TEST(ReportCore, TheHostCannotCancelTheCoresOwnUpload) {
  ReportCore c;
  c.run(NetworkCommand{NetworkEvent{NetworkEventKind::changed, 0, std::string("wifi.home")}});
  c.run(SupportReportCommand{support_report()});
  const auto* upload = c.sent(client::endpoint::support_report);
  ASSERT_TRUE(upload);
  const auto exchange = upload->id;
  for (std::uint64_t seq = 0; seq < 4; ++seq) c.run(CancelRequestCommand{OwnRequestIds::kOwnBit | seq});
  EXPECT_TRUE(c.all<CancelAction>().empty());
  c.run(ExchangeAnswerCommand{exchange, HttpAnswer{201, {}, "{}"}});
  const auto results = c.notices(kSupportResultNotice);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].texts, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qorv::access
