// Keeping a session past its answer's expiry, on a manual clock against the
// fake host network and a connect road the test answers: the renewal with a
// sibling voucher, the re-chain to a fresh answer on the running device,
// its back-off and notices, and the notice and reconnect at the expiry.
#include <gtest/gtest.h>

#include <deque>

#include "accounts/accounts.hpp"
#include "qorv-client/connect.hpp"
#include "qorv-core/json.hpp"
#include "session/connect.hpp"
#include "session/renewal.hpp"
#include "session/upkeep.hpp"
#include "support/session_host.hpp"

using namespace qorv::service::session;
using qorv::proto::ReasonCode;
namespace vouchers = qorv::service::vouchers;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// A connect answer through one exit server; pubkey byte `key` repeated.
std::string answer_text(std::string_view server, char key, std::string_view overlay, std::int64_t expires_at) {
  const std::string pub = key == 'A' ? "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=" : "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  return R"({"session":"s","session_secret":"x","expires_at":)" + std::to_string(expires_at) +
         R"(,"overlay":{"v4":")" + std::string(overlay) +
         R"("},"dns":["10.64.0.1"],"push":{"ws":"wss://127.0.0.1:1/push"},"hops":[{"role":"exit","endpoint":")" +
         std::string(server) + R"(:51820","pubkey":")" + pub +
         R"(","allowed_ips":["0.0.0.0/0"],"transport":"udp","psk_mode":"none","keepalive":25}],"bind":"b","install":"sent"})";
}

vouchers::Voucher voucher(std::uint8_t nonce, std::uint8_t key, std::int64_t minted, vouchers::Stamp stamp,
                          std::string where) {
  vouchers::Voucher v;
  v.epoch_id = "x";
  v.id.fill(nonce);
  v.key.fill(key);
  v.secret.bytes().fill(key);
  v.minted_at = minted;
  v.ttl_secs = 86400;
  v.binding = stamp;
  v.target = std::move(where);
  return v;
}

struct UpkeepFixture : qorv::service::testing::SessionHost {
  std::deque<std::string> answers;  // the road's next answers; empty: refused
  std::vector<std::string> asked;   // the bodies sent

  explicit UpkeepFixture(std::int64_t expires_in) : SessionHost(kNow) {
    host.connect_road.send = [this](const qorv::service::access::CpRequest& r, qorv::transport::Deadline)
        -> std::expected<qorv::service::access::CpAnswer, ReasonCode> {
      asked.emplace_back(r.body);
      if (answers.empty()) return qorv::service::access::CpAnswer{429, R"({"error":"rate_limited"})", {}};
      auto body = std::move(answers.front());
      answers.pop_front();
      return qorv::service::access::CpAnswer{200, std::move(body), {}};
    };
    host.connect_road.deadline = [] { return qorv::transport::kNoDeadline; };
    LiveSession live;
    live.requested_location = "de-fra";
    live.answer = *qorv::client::read_connect_response(answer_text("192.0.2.1", 'A', "10.64.0.2", kNow + expires_in));
    live.session_pub.fill(1);
    live.session_priv.bytes().fill(1);
    live.voucher = vouchers::voucher_id(voucher(1, 1, 0, vouchers::Stamp::Target, "de-fra"));
    live.chained_at = clock.monotonic() - std::chrono::seconds(1000);
    live.renew_at = kNow + expires_in - 1800;
    live.ends_soon_at = kNow + expires_in - 300;
    live.refresh_at = kNow + expires_in;  // no ticket check unless a test wants one
    live.renewal.tickets_checked = true;
    session.live = std::move(live);
  }
  void upkeep() { session_upkeep(session, host, clock.unix_seconds()); }
  std::size_t vouchers_with_key(std::uint8_t key) const {
    std::array<std::uint8_t, 32> k{};
    k.fill(key);
    return static_cast<std::size_t>(std::count_if(host.vouchers.ring.vouchers.begin(), host.vouchers.ring.vouchers.end(),
                                                  [&](const auto& v) { return v.key == k; }));
  }
};

// The carrier capabilities a connect body offers, in order.
std::vector<std::string> carrier_caps(const std::string& body) {
  std::vector<std::string> out;
  auto doc = qorv::core::parse_strict(body);
  if (!doc) return {"unreadable"};
  for (const auto& cap : (*doc)["caps"])
    if (cap.get<std::string>().starts_with("carrier_") || cap.get<std::string>() == "fwd_v1")
      out.push_back(cap.get<std::string>());
  return out;
}

}  // namespace

// 1,900 s before the expiry nothing is asked; at 1,800 s the sibling voucher
// renews the answer once. An answer through another server is dropped and
// takes every voucher of the session key with it.
TEST(SessionRenewal, RenewsOnceAtItsTimeAndDropsAnotherServer) {
  for (bool other_server : {false, true}) {
    SCOPED_TRACE(other_server);
    UpkeepFixture f(1900);
    auto lapsed = voucher(3, 1, kNow - 10, vouchers::Stamp::Sibling, "de-fra");
    lapsed.ttl_secs = 60;  // newest, but over by the renewal
    f.host.vouchers.ring.vouchers = {voucher(1, 1, kNow - 100, vouchers::Stamp::Target, "de-fra"),
                                     voucher(2, 1, kNow - 50, vouchers::Stamp::Sibling, "de-fra"), lapsed};
    const std::int64_t renewed_until = kNow + 100 + 86400;
    f.answers = {answer_text(other_server ? "192.0.2.9" : "192.0.2.1", 'A', "10.64.0.2", renewed_until)};
    f.upkeep();
    EXPECT_TRUE(f.asked.empty());
    f.clock.advance(std::chrono::seconds(100));
    f.upkeep();
    f.clock.advance(std::chrono::seconds(1));
    f.upkeep();
    ASSERT_EQ(f.asked.size(), 1u);
    const auto& live = *f.session.live;
    if (other_server) {
      EXPECT_EQ(live.answer.expires_at, kNow + 1900);
      EXPECT_EQ(f.vouchers_with_key(1), 0u);
      EXPECT_TRUE(live.renewal.tried);
      continue;
    }
    EXPECT_EQ(live.answer.expires_at, renewed_until);
    EXPECT_EQ(live.voucher, vouchers::voucher_id(voucher(2, 1, 0, vouchers::Stamp::Sibling, "")));
    EXPECT_FALSE(live.renewal.tried);
    EXPECT_GT(live.ends_soon_at, kNow + 86400 - 700);
    // The same peer with the same key: the engine keeps what it has.
    EXPECT_TRUE(f.net->engine_texts.empty());
    EXPECT_EQ(f.session.phase.kind, Phase::Connected);
  }
}

// Past ends_soon_at the session moves to the fresh answer's server with the
// new voucher's key on the same device: new peer, new addresses, the host
// route of the old server swapped for the new one, the old key's vouchers
// forgotten, and the handshake watch waiting for the new chain.
TEST(SessionRechain, MovesTheRunningDeviceToTheNewServerAndKey) {
  UpkeepFixture f(500);
  f.host.vouchers.ring.vouchers = {voucher(1, 1, kNow - 100, vouchers::Stamp::Target, "de-fra"),
                                   voucher(7, 7, kNow - 10, vouchers::Stamp::General, "")};
  f.host.settings.split_tunnel_exclude = {"198.51.100.0/24"};
  qorv::hostnet::RoutePlan plan;
  plan.exclusions = {*qorv::hostnet::parse_ip_prefix("198.51.100.0/24"), *qorv::hostnet::parse_ip_prefix("192.0.2.1/32")};
  plan.tunnel_v4 = *qorv::core::IpAddress::parse("10.64.0.2");
  f.host.host_state->route_plan = plan;
  f.session.live->renewal.tried = true;
  f.answers = {answer_text("192.0.2.2", 'B', "10.64.0.3/32", kNow + 86400)};
  f.clock.advance(std::chrono::seconds(200));
  f.upkeep();

  ASSERT_EQ(f.asked.size(), 1u);
  ASSERT_TRUE(f.session.live);
  const auto& live = *f.session.live;
  std::array<std::uint8_t, 32> seven{};
  seven.fill(7);
  EXPECT_EQ(live.session_pub, seven);
  EXPECT_EQ(live.answer.expires_at, kNow + 86400);
  ASSERT_EQ(f.net->engine_texts.size(), 1u);
  EXPECT_NE(f.net->engine_texts[0].find("192.0.2.2:51820"), std::string::npos);
  const auto& calls = f.net->calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "readdress tunnel 10.64.0.3 mtu 1416"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "install routes 198.51.100.0/24 192.0.2.2/32"), calls.end());
  EXPECT_EQ(f.host.host_state->route_plan->tunnel_v4, *qorv::core::IpAddress::parse("10.64.0.3"));
  EXPECT_EQ(f.vouchers_with_key(1), 0u);
  EXPECT_EQ(live.probe_source, qorv::core::IpAddress::parse("10.64.0.3"));
  EXPECT_TRUE(f.session.chain_switch.in_flight);
  EXPECT_EQ(f.session.chain_switch.roads_before, "udp");
  ASSERT_TRUE(f.session.connected_at);

  // A second re-chain waits three minutes; the new handshake closes the switch.
  f.net->handshake_age = std::chrono::seconds(1);
  f.clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(watch_handshake(f.session, f.host));
  EXPECT_FALSE(f.session.chain_switch.in_flight);
  EXPECT_FALSE(f.session.chain_switch.roads_before);
  EXPECT_EQ(f.session.phase.kind, Phase::Connected);
}

// Failures back off; the user hears once per answer: at once for a missing
// voucher, for other codes only when the next try would miss the expiry.
TEST(SessionRechain, FailuresBackOffAndTellAtMostOnce) {
  struct Case {
    ReasonCode code;
    std::int64_t expires_in;
    std::vector<ReasonCode> told;
  };
  const Case cases[] = {
      {ReasonCode::CpRateLimited, 86400, {}},
      {ReasonCode::NeNoVoucher, 86400, {ReasonCode::NeNoVoucher}},
      // Every back-off reaches past an expiry one second away.
      {ReasonCode::CpRateLimited, 1, {ReasonCode::NeSessionEndsSoon}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qorv::proto::reason_code_text(c.code));
    UpkeepFixture f(c.expires_in);
    for (int i = 0; i < 3; ++i) {
      const std::int64_t now = f.clock.unix_seconds();
      rechain_failed(f.session, f.host, now, kNow + c.expires_in, c.code);
      EXPECT_GE(f.session.live->renewal.rechain_retry_at, now + 1);
      EXPECT_LE(f.session.live->renewal.rechain_retry_at, now + (10 << i));
    }
    EXPECT_EQ(f.session.live->renewal.rechain_failures, 3u);
    EXPECT_EQ(f.notices(), c.told);
  }
  // Through the pass: the refused chain leaves the live session running.
  UpkeepFixture f(500);
  f.session.live->renewal.tried = true;
  f.clock.advance(std::chrono::seconds(200));
  f.upkeep();
  EXPECT_EQ(f.session.live->renewal.rechain_failures, 1u);
  EXPECT_EQ(f.session.phase.kind, Phase::Connected);
}

// At the expiry the user is told and the session reconnects in place, but
// not within three minutes of the last chain.
TEST(SessionExpiry, TellsAndReconnectsUnlessJustChained) {
  UpkeepFixture f(-1);
  f.session.live->renewal.tried = true;
  f.session.live->chained_at = f.clock.monotonic() - std::chrono::seconds(100);
  f.upkeep();
  EXPECT_TRUE(f.notices().empty());
  EXPECT_TRUE(f.session.live);
  f.clock.advance(std::chrono::seconds(80));
  f.upkeep();
  EXPECT_EQ(f.notices(), (std::vector<ReasonCode>{ReasonCode::NeRenewGap}));
  EXPECT_FALSE(f.session.live);
  EXPECT_EQ(f.session.retry.location, "de-fra");
}

// The renewal and the re-chain offer the carrier race on one hop while the
// allowance lets the road be used, forwarding while the connect found the
// network's carrier memory in force, and never prefer a WebSocket carrier.
TEST(SessionRechain, TheRequestOffersTheCarrierAsTheConnectDecided) {
  using Caps = std::vector<std::string>;
  struct Case {
    const char* name;
    HopChoice hops;
    std::optional<HopChoice> hop_override;
    std::optional<std::string> allowance;
    bool remembered;
    Caps caps;
  };
  const Case cases[] = {
      {"automatic", HopChoice::automatic, std::nullopt, std::nullopt, false, {"carrier_race_v1"}},
      {"remembered", HopChoice::single, std::nullopt, "ok", true, {"carrier_race_v1", "fwd_v1"}},
      {"two hops", HopChoice::always, std::nullopt, std::nullopt, true, {"fwd_v1"}},
      {"the user asked for one hop", HopChoice::always, HopChoice::single, "over", false, {"carrier_race_v1"}},
      {"exhausted", HopChoice::automatic, std::nullopt, "exhausted", false, {}},
      {"none", HopChoice::single, std::nullopt, "none", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<qorv::proto::BackupRoute> route;
    if (c.allowance) {
      route.emplace();
      route->state = *c.allowance;
      route->resets_at = kNow + 86400;
    }
    // A renewal (refused: no answers) and a re-chain.
    for (bool renewal : {true, false}) {
      UpkeepFixture f(renewal ? 1800 : 500);
      f.session.live->hops = f.session.live->requested_hops = c.hops;
      f.session.hop_override = c.hop_override;
      f.session.carrier_choice.remembered = c.remembered;
      f.host.carrier_allowance->publish(route);
      if (renewal) {
        f.host.vouchers.ring.vouchers = {voucher(1, 1, kNow - 100, vouchers::Stamp::Target, "de-fra"),
                                         voucher(2, 1, kNow - 50, vouchers::Stamp::Sibling, "de-fra")};
      } else {
        f.host.vouchers.ring.vouchers = {voucher(7, 7, kNow - 10, vouchers::Stamp::General, "")};
        f.session.live->renewal.tried = true;
        f.clock.advance(std::chrono::seconds(200));
      }
      f.upkeep();
      ASSERT_FALSE(f.asked.empty()) << (renewal ? "renewal" : "re-chain");
      EXPECT_EQ(carrier_caps(f.asked.front()), c.caps) << (renewal ? "renewal" : "re-chain");
    }
  }
}
