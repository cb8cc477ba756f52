// Voucher issuance against an in-process blind signer, the supply's
// issuance decisions and back-off on a manual clock, the connect chain, and
// a process killed while it mints.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "qorv-client/blind_rsa.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "vouchers/chain.hpp"
#include "vouchers/issuance.hpp"
#include "vouchers/upkeep.hpp"

namespace qorv::service::vouchers {
namespace {

using client::ClientReasonCode;
using testkit::read_file;
using testkit::TempDir;
namespace blind_rsa = client::blind_rsa;

// The fixed Unix time, in seconds, that every epoch, voucher and manual clock here is set relative
// to.
constexpr std::int64_t kNow = 1'700'000'000;

// Two 2048-bit keys, generated on the first call and shared by every test in the process. Index 0
// gives the first key and any other index gives the second.
const blind_rsa::PrivateKey& signing_key(int n) {
  static const auto a = *blind_rsa::PrivateKey::generate(2048);
  static const auto b = *blind_rsa::PrivateKey::generate(2048);
  return n == 0 ? a : b;
}

// The epoch carries the base64 SPKI of key n's public half. pss_form picks the PSS-form encoding,
// so a test can show that both encodings are accepted.
client::Epoch epoch(std::string id, int key, std::int64_t started, std::int64_t expires, bool pss_form = false) {
  const auto& pub = signing_key(key).public_key();
  return {std::move(id), core::base64_encode(pss_form ? pub.spki_pss_der() : pub.spki_der()), started, expires};
}

// The backend's issue endpoint in process: blind-signs with the key of the
// epoch named in the body, or answers what the test queued.
struct Signer {
  // Maps an epoch id to a signing_key index. at() throws if a request names an epoch that is
  // missing from the map.
  std::map<std::string, int> epoch_keys;
  core::Json extra = core::Json::object();  // members added to a signed answer
  // Queued answers are returned front first, in place of signing. The request is still recorded in
  // bodies and headers.
  std::deque<std::expected<access::CpAnswer, proto::ReasonCode>> queued;
  std::vector<std::string> bodies;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;

  access::CpSend sender() {
    return [this](const access::CpRequest& r, transport::Deadline) -> std::expected<access::CpAnswer, proto::ReasonCode> {
      EXPECT_EQ(r.kind, access::CpKind::tokens_issue);
      bodies.emplace_back(r.body);
      auto& h = headers.emplace_back();
      // The headers callable is optional. It is called only when present, and only a list it
      // actually returns is recorded.
      if (r.headers)
        if (auto got = r.headers())
          for (auto& x : *got) h.emplace_back(x.name.text(), x.value.text());
      if (!queued.empty()) {
        auto a = std::move(queued.front());
        queued.pop_front();
        return a;
      }
      auto body = core::Json::parse(r.body);
      const std::string id = body["epoch_id"];
      // Only the first blinded message is signed, so the answer's sigs holds a single entry.
      auto blinded = core::hex_decode(body["blinded"][0].get<std::string>());
      const auto& key = signing_key(epoch_keys.at(id));
      auto sig = key.blind_sign(*blinded);
      // Signing with another key than the one blinded under is refused when
      // the message exceeds that key's modulus: any wrong signature will do.
      if (!sig) sig = std::vector<std::uint8_t>(key.public_key().modulus_len(), 0x01);
      // A default success answer with ttl 86400, which the test checks as ttl_secs. Its tags are
      // empty, so the voucher's tag stays all zero, and its budget is 0.
      core::Json out = {{"epoch_id", id},           {"remaining_today", 4}, {"ticket_ttl", 86400},
                        {"sigs", {core::hex_encode(*sig)}}, {"tags", core::Json::array()}, {"ticket_budget_bytes", 0}};
      // Members in extra overwrite these defaults, so a case can replace sigs or ticket_ttl with a
      // malformed value.
      out.update(extra);
      return access::CpAnswer{200, out.dump(), {}};
    };
  }
};

class Issuance : public ::testing::Test {
 protected:
  // A fresh machine key lives in the temp dir. Registration always succeeds, so every issue
  // reaches the signer. Epoch a starts at kNow-1000 and epoch b at kNow-500, and both end at
  // kNow+1000.
  void SetUp() override {
    auto key = access::load_machine_key(dir_.path());
    ASSERT_TRUE(key);
    issuer_.state_dir = dir_.path();
    issuer_.key = std::make_shared<access::MachineKey>(std::move(*key));
    issuer_.send = signer_.sender();
    issuer_.register_device = [](transport::Deadline) -> std::expected<void, std::optional<ClientReasonCode>> {
      return {};
    };
    signer_.epoch_keys = {{"a-e1405", 0}, {"b-e1405", 1}};
    epochs_ = {epoch("a-e1405", 0, kNow - 1000, kNow + 1000), epoch("b-e1405", 1, kNow - 500, kNow + 1000)};
  }
  // allowance_ lives in the fixture, so a refusal's hints persist into the next issue() of the
  // same test.
  std::expected<Voucher, ClientReasonCode> issue() { return issue_voucher(issuer_, epochs_, kNow, transport::kNoDeadline, allowance_); }

  TempDir dir_;
  Signer signer_;
  Issuer issuer_;
  std::vector<client::Epoch> epochs_;
  client::Allowance allowance_;
};

TEST_F(Issuance, MintsAVoucherThatVerifiesUnderTheNewestEpoch) {
  auto v = issue();
  ASSERT_TRUE(v) << client::client_reason_name(v.error());
  EXPECT_EQ(v->epoch_id, "b-e1405");  // started later
  EXPECT_EQ(v->binding, Stamp::General);
  EXPECT_EQ(v->minted_at, kNow);
  EXPECT_EQ(v->ttl_secs, 86400);
  EXPECT_EQ(v->tag, (std::array<std::uint8_t, 16>{}));
  // The secret is an X25519 private key whose public half is the voucher's key.
  EXPECT_EQ(quantum::crypto::x25519_public(v->secret), v->key);
  auto binding = client::ticket_binding_input(v->epoch_id, v->key, v->id);
  ASSERT_TRUE(binding);
  EXPECT_TRUE(blind_rsa::verify(signing_key(1).public_key(), *binding, v->sig));

  // The body: exactly three members in order, the nonce only as its hash.
  ASSERT_EQ(signer_.bodies.size(), 1u);
  std::array<std::uint8_t, 32> hash{};
  SHA256(v->id.data(), v->id.size(), hash.data());
  const std::string& body = signer_.bodies[0];
  // The blinded message for a 2048-bit modulus is 256 bytes, which is 512 hex characters. So the
  // tail starts 512 characters after this head, and the nonce appears only as the hex SHA-256 of
  // the voucher id.
  const std::string head = R"({"epoch_id":"b-e1405","blinded":[")";
  ASSERT_EQ(body.substr(0, head.size()), head);
  EXPECT_EQ(body.substr(head.size() + 512), R"("],"nonce_hash":[")" + core::hex_encode(hash) + R"("]})");
  // Signed by the machine key, with the device header.
  ASSERT_EQ(signer_.headers[0].size(), 4u);
  // The fourth header carries the machine key's device id.
  EXPECT_EQ(signer_.headers[0][3].first, "X-QV-Device");
  EXPECT_EQ(signer_.headers[0][3].second, issuer_.key->device_id());

  // An epoch whose end is now is not valid; the key may come in the PSS form.
  epochs_ = {epoch("a-e1405", 0, kNow - 1000, kNow + 1000, true), epoch("b-e1405", 1, kNow - 500, kNow)};
  v = issue();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->epoch_id, "a-e1405");
  EXPECT_TRUE(blind_rsa::verify(signing_key(0).public_key(), *client::ticket_binding_input("a-e1405", v->key, v->id), v->sig));
  // An epoch starting at kNow+1 has not begun, and with no other epoch the issue fails as
  // CpEpochUnknown.
  epochs_ = {epoch("a-e1405", 0, kNow + 1, kNow + 1000)};
  EXPECT_EQ(issue().error(), ClientReasonCode::CpEpochUnknown);
}

TEST_F(Issuance, TagsBudgetsAndBadSignatures) {
  struct Case {
    core::Json extra;
    std::optional<ClientReasonCode> code;
    bool tagged;
    std::uint64_t budget;
  };
  // 32 hex characters decode to a 16-byte tag and 30 decode to 15. Only 16 bytes are taken as a
  // tag, and 'a' pairs decode to 0xaa.
  const std::string tag16(32, 'a'), tag15(30, 'a');
  // A negative budget becomes 0 while the tag is kept. Empty or non-hex sigs and a string ttl are
  // bad requests. 512 '1' characters decode to 256 well-formed bytes that do not verify, which
  // gives CpTicketInvalid.
  const Case cases[] = {
      {{{"tags", {tag16}}, {"ticket_budget_bytes", 4096}}, std::nullopt, true, 4096},
      {{{"tags", {tag15}}, {"ticket_budget_bytes", 4096}}, std::nullopt, false, 0},
      {{{"tags", {tag16}}, {"ticket_budget_bytes", -5}}, std::nullopt, true, 0},
      {{{"sigs", core::Json::array()}}, ClientReasonCode::CpBadRequest, false, 0},
      {{{"sigs", {"zz"}}}, ClientReasonCode::CpBadRequest, false, 0},
      {{{"sigs", {std::string(512, '1')}}}, ClientReasonCode::CpTicketInvalid, false, 0},
      {{{"ticket_ttl", "long"}}, ClientReasonCode::CpBadRequest, false, 0},
  };
  for (const auto& c : cases) {
    signer_.extra = c.extra;
    auto v = issue();
    if (c.code) {
      ASSERT_FALSE(v) << c.extra.dump();
      EXPECT_EQ(v.error(), *c.code) << c.extra.dump();
      continue;
    }
    ASSERT_TRUE(v) << c.extra.dump();
    EXPECT_EQ(v->tag[0], c.tagged ? 0xaa : 0) << c.extra.dump();
    EXPECT_EQ(v->budget_bytes, c.budget) << c.extra.dump();
  }
  // A signature made with another key does not finalize.
  signer_.extra = core::Json::object();
  // Epoch b is now signed with key 0 while the client blinded under key 1's public key. Whether
  // blind_sign returns a wrong signature or the 0x01 filler is used, finalizing fails.
  signer_.epoch_keys["b-e1405"] = 0;
  EXPECT_EQ(issue().error(), ClientReasonCode::CpTicketInvalid);
}

TEST_F(Issuance, RefusalsFillTheAllowanceAndFailuresKeepIt) {
  // A 429's next_ticket_at and window are copied into the allowance.
  signer_.queued.push_back(access::CpAnswer{429, R"({"error":"rate_limited","next_ticket_at":1700000120,"window":"day"})", {}});
  EXPECT_EQ(issue().error(), ClientReasonCode::CpRateLimited);
  EXPECT_EQ(allowance_.next_ticket_at, 1700000120);
  EXPECT_EQ(allowance_.window, "day");
  // A 201 is a refusal too.
  signer_.queued.push_back(access::CpAnswer{201, R"({"error":"quota_exceeded"})", {}});
  EXPECT_EQ(issue().error(), ClientReasonCode::CpQuotaExceeded);
  // The 201 refusal carries no next_ticket_at, and the earlier 1700000120 is cleared. The
  // allowance takes the latest refusal's fields, not a merge.
  EXPECT_FALSE(allowance_.next_ticket_at);
  // No answer: the request's code; the allowance stays as it was.
  allowance_.window = "kept";
  signer_.queued.push_back(std::unexpected(proto::ReasonCode::CpUnreachable));
  // A request that got no answer returns the transport's code and leaves the allowance untouched.
  EXPECT_EQ(issue().error(), ClientReasonCode::CpUnreachable);
  EXPECT_EQ(allowance_.window, "kept");

  // Registration first: its code, else unreachable or blocked.
  const auto sent = signer_.bodies.size();
  issuer_.register_device = [](transport::Deadline) -> std::expected<void, std::optional<ClientReasonCode>> {
    return std::unexpected(ClientReasonCode::CpSuspended);
  };
  EXPECT_EQ(issue().error(), ClientReasonCode::CpSuspended);
  issuer_.register_device = [](transport::Deadline) -> std::expected<void, std::optional<ClientReasonCode>> {
    return std::unexpected(std::nullopt);
  };
  EXPECT_EQ(issue().error(), ClientReasonCode::CpUnreachable);
  // With registration unanswered, a direct path that access has turned off reports CpAccessBlocked
  // instead of CpUnreachable.
  issuer_.access_off_direct = [] { return true; };
  EXPECT_EQ(issue().error(), ClientReasonCode::CpAccessBlocked);
  EXPECT_EQ(signer_.bodies.size(), sent);
}

TEST_F(Issuance, MeshKeysRideAlongAndTheCredentialIsStored) {
  MeshKeys keys;
  keys.mesh_pk.fill(1);
  keys.note_pk.fill(2);
  issuer_.mesh_keys = [&] { return std::optional(keys); };
  // 172 bytes with a leading 1. With every other byte of the expiry zero, the decoded expiry is
  // 0x77.
  core::Bytes credential(172, 0);
  credential[0] = 1;
  credential[107] = 0x77;  // expiry, big-endian
  struct Case {
    std::size_t length;
    bool stored;
  } cases[] = {{171, false}, {172, true}};
  for (const auto& c : cases) {
    // State and file are reset for each case, so one case's result cannot show up in the next.
    auto& state = *issuer_.mesh_credential;
    state.expiry = 0;
    state.refresh_failed = false;
    state.changed = false;
    ::unlink((dir_ / "mesh.credential").c_str());
    signer_.extra = {{"mesh_credential", core::base64_encode(core::ByteView(credential.data(), c.length))}};
    ASSERT_TRUE(issue());
    // The mesh member comes last in the body, holding both public keys in base64.
    EXPECT_EQ(signer_.bodies.back().substr(signer_.bodies.back().find(R"(,"mesh")")),
              R"(,"mesh":{"mesh_pk":")" + core::base64_encode(keys.mesh_pk) + R"(","note_pk":")" +
                  core::base64_encode(keys.note_pk) + R"("}})");
    EXPECT_EQ(state.refresh_failed.load(), !c.stored);
    EXPECT_EQ(state.changed.load(), c.stored);
    EXPECT_EQ(state.expiry.load(), c.stored ? 0x77 : 0);
    EXPECT_EQ(::access((dir_ / "mesh.credential").c_str(), F_OK) == 0, c.stored);
  }
}

// waiting ignores the time and offers every token. ready follows up, so a test can hold the
// engine.
struct FakeRider : ReportTokenRider {
  bool up = true;
  std::vector<std::string> tokens;
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> delivered;
  bool ready() const override { return up; }
  std::vector<std::string> waiting(std::int64_t) override { return tokens; }
  void deliver(std::optional<std::string> key, std::vector<std::string> sigs) override {
    delivered.emplace_back(std::move(key), std::move(sigs));
  }
};

TEST_F(Issuance, ReportTokensRideAlongAndAreDeliveredFromAnyTwoHundred) {
  auto rider = std::make_shared<FakeRider>();
  // Ten tokens are offered, but the body carries only the first seven.
  for (int i = 0; i < 10; ++i) rider->tokens.push_back("t" + std::to_string(i));
  issuer_.reports = rider;
  signer_.extra = {{"report_key", "rk"}, {"report_sigs", {"s1", 7, "s2"}}};
  ASSERT_TRUE(issue());
  const std::string& body = signer_.bodies.back();
  // With a rider attached, the body opens with blinded, not epoch_id.
  EXPECT_EQ(body.substr(0, 13), R"({"blinded":[")");
  EXPECT_NE(body.find(R"("nonce_hash":[")"), std::string::npos);
  EXPECT_EQ(body.substr(body.find(R"(,"report_blinded")")),
            R"(,"report_blinded":["t0","t1","t2","t3","t4","t5","t6"]})");
  ASSERT_EQ(rider->delivered.size(), 1u);
  EXPECT_EQ(rider->delivered[0].first, "rk");
  // The non-string 7 among the report sigs is dropped and the two strings are delivered in order.
  EXPECT_EQ(rider->delivered[0].second, (std::vector<std::string>{"s1", "s2"}));

  // A 201 answer is a refusal, and its report signatures are still delivered.
  signer_.queued.push_back(access::CpAnswer{201, R"({"report_sigs":["s3"]})", {}});
  EXPECT_FALSE(issue());
  ASSERT_EQ(rider->delivered.size(), 2u);
  EXPECT_EQ(rider->delivered[1].second, (std::vector<std::string>{"s3"}));
  // An engine that is held gets nothing and the body carries no tokens.
  rider->up = false;
  ASSERT_TRUE(issue());
  EXPECT_EQ(signer_.bodies.back().find("report_blinded"), std::string::npos);
  EXPECT_EQ(rider->delivered.size(), 2u);
}

// ---- the supply --------------------------------------------------------------

Voucher stock(std::uint8_t n, std::int64_t minted, Stamp stamp = Stamp::General, std::string where = {}) {
  // Filling id and key with n gives each n a distinct voucher_id. With ttl 86400, a voucher minted
  // more than a day before now has expired.
  Voucher v;
  v.epoch_id = "x";
  v.id.fill(n);
  v.key.fill(n);
  v.minted_at = minted;
  v.ttl_secs = 86400;
  v.binding = stamp;
  v.target = std::move(where);
  return v;
}

// A mint that answers from a queue; an empty queue mints a fresh voucher.
struct FakeMint {
  // Each queued failure also writes its allowance into the caller's, the way a refusal does.
  std::deque<std::pair<ClientReasonCode, client::Allowance>> failures;
  std::vector<std::int64_t> calls;
  std::vector<transport::Deadline> deadlines;
  // Minted vouchers start at 100, so in the chain tests key_of(100) names the one a refresh
  // minted.
  std::uint8_t next = 100;
  Mint mint() {
    return [this](std::span<const client::Epoch>, std::int64_t now, transport::Deadline deadline,
                  client::Allowance& allowance) -> std::expected<Voucher, ClientReasonCode> {
      calls.push_back(now);
      deadlines.push_back(deadline);
      if (!failures.empty()) {
        auto [code, a] = failures.front();
        failures.pop_front();
        allowance = a;
        return std::unexpected(code);
      }
      return stock(next++, now);
    };
  }
};

class Supplying : public ::testing::Test {
 protected:
  // A seed of 7 makes the random refresh and retry times repeat from run to run. pause only
  // records the asked delay, so a test never sleeps.
  void SetUp() override {
    state_.ring.state_dir = dir_.path();
    supply_.clock = &clock_;
    supply_.random = &random_;
    supply_.epochs = &epochs_;
    supply_.mint = mint_.mint();
    supply_.pause = [this](std::chrono::seconds s) { pauses_.push_back(s); };
  }
  std::int64_t now() const { return clock_.unix_seconds(); }
  // Asks for location A, whose result lists the vouchers on offer for it.
  std::vector<std::uint64_t> ask(std::string_view location = "A") {
    return vouchers_for_location(state_, supply_, location);
  }

  TempDir dir_;
  core::ManualClock clock_{kNow};
  core::SeededRandom random_{7};
  std::vector<client::Epoch> epochs_;
  FakeMint mint_;
  std::vector<std::chrono::seconds> pauses_;
  Supply supply_;
  VoucherState state_;
};

TEST_F(Supplying, AnEmptyRingIssuesAtOnceAndWritesTheRing) {
  auto ids = ask();
  ASSERT_EQ(mint_.calls.size(), 1u);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], voucher_id(state_.ring.vouchers[0]));
  // The refresh time is cleared by a successful mint.
  EXPECT_FALSE(state_.refresh_at);  // cleared by the mint
  EXPECT_EQ(decode_ring(read_file(dir_ / "vouchers.bin"))->size(), 1u);

  // Failing, the refresh time comes from now + 86400 and stays.
  state_ = VoucherState{};
  state_.ring.state_dir = dir_.path();
  mint_.failures.push_back({ClientReasonCode::CpRateLimited, {}});
  EXPECT_TRUE(ask().empty());
  ASSERT_TRUE(state_.refresh_at);
  // The refresh time lies between now+86400-88200 and now+86400-1861, which is kNow-1800 to
  // kNow+84539, so the window spans 86339 s.
  EXPECT_GE(*state_.refresh_at, now() + 86400 - 88200);
  EXPECT_LE(*state_.refresh_at, now() + 86400 - 1861);
  EXPECT_EQ(state_.last_failure->code, ClientReasonCode::CpRateLimited);
  EXPECT_EQ(state_.attempts, 1u);
}

// A mint serving a connect ends within the connect's step deadline, taken
// when the mint starts; outside a connect it gets a step of its own.
TEST_F(Supplying, AMintEndsWithinTheDeadlineItIsGiven) {
  // The deadline callback is asked exactly once, when the mint starts, and its answer passes to
  // the mint unchanged.
  const auto given = transport::Clock::now() + std::chrono::seconds(7);
  int asked = 0;
  supply_.deadline = [&] {
    ++asked;
    return given;
  };
  ask();
  ASSERT_EQ(mint_.deadlines.size(), 1u);
  EXPECT_EQ(mint_.deadlines[0], given);
  EXPECT_EQ(asked, 1);

  state_ = VoucherState{};
  state_.ring.state_dir = dir_.path();
  // Without a callback, the mint gets a deadline at least 30 s after the ask began.
  supply_.deadline = nullptr;
  const auto before = transport::Clock::now();
  ask();
  ASSERT_EQ(mint_.deadlines.size(), 2u);
  EXPECT_GE(mint_.deadlines[1], before + std::chrono::seconds(30));
}

TEST_F(Supplying, RefreshTimeSpansItsWholeWindow) {
  // Random 0 gives the window's start at expiry-88200.
  EXPECT_EQ(refresh_time(100000, 0), 100000 - 88200);
  // This value adds 1379 minutes and 3599 seconds, 86339 s in all, landing on expiry-1861, the
  // window's end.
  EXPECT_EQ(refresh_time(100000, 1379 + 1380ull * 3599), 100000 - 88200 + 1379 * 60 + 3599);
  EXPECT_EQ(refresh_time(100000, 1379 + 1380ull * 3599), 100000 - 1861);
}

TEST_F(Supplying, WhenToTopUpARingThatStillHasVouchers) {
  // Two unexpired usable vouchers: never, whatever the refresh time.
  state_.ring.vouchers = {stock(1, kNow - 10), stock(2, kNow - 5, Stamp::Target, "A")};
  state_.refresh_at = kNow - 1;
  auto ids = ask();
  EXPECT_TRUE(mint_.calls.empty());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{voucher_id(stock(2, 0)), voucher_id(stock(1, 0))}));

  // One voucher, the refresh time passed, a connect 30 s ago.
  state_.ring.vouchers = {stock(1, kNow - 10)};
  // A connect 30 s ago with the tunnel not carrying traffic holds the top-up back. An active
  // bypass lets it go ahead.
  state_.last_connect_attempt = kNow - 30;
  ask();
  EXPECT_TRUE(mint_.calls.empty());  // the tunnel isn't carrying traffic: a connect may be under way
  supply_.bypass_active = true;
  ask();
  EXPECT_EQ(mint_.calls.size(), 1u);
  // Without the bypass, once the connect is a minute old.
  state_.ring.vouchers = {stock(1, kNow - 10)};
  state_.refresh_at = kNow - 1;
  supply_.bypass_active = false;
  // The connect is now 60 s old, old enough for the top-up to proceed without the bypass.
  clock_.advance(std::chrono::seconds(30));
  ask();
  EXPECT_EQ(mint_.calls.size(), 2u);
  // Before the refresh time: no.
  state_.ring.vouchers = {stock(1, now() - 10)};
  state_.refresh_at = now() + 1;
  ask();
  EXPECT_EQ(mint_.calls.size(), 2u);
}

TEST_F(Supplying, StoppingOrNoCatalogueHandsOutWhatTheRingHolds) {
  // Voucher 2 was minted 90000 s ago, past its 86400 s ttl, and the ask drops it from the ring.
  state_.ring.vouchers = {stock(1, kNow - 10), stock(2, kNow - 90000)};  // 2 has expired
  supply_.stopping = true;
  EXPECT_EQ(ask(), std::vector<std::uint64_t>{voucher_id(stock(1, 0))});
  supply_.stopping = false;
  supply_.epochs = nullptr;
  EXPECT_EQ(ask(), std::vector<std::uint64_t>{voucher_id(stock(1, 0))});
  EXPECT_TRUE(mint_.calls.empty());
  EXPECT_EQ(state_.ring.vouchers.size(), 1u);
  EXPECT_FALSE(state_.refresh_at);
}

TEST_F(Supplying, BackOffUsesTheHintOnlyWithinADayAndKeepsItsCap) {
  struct Case {
    std::optional<std::int64_t> hint;  // relative to now
    std::int64_t lo, hi;               // the retry time's range, relative to now
  };
  // A hint is used only when it lies in the future and at most a day away. 120 and 86400 are used
  // exactly, while 90000, 0, -5 and no hint fall back to 1 to 10 s.
  const Case cases[] = {{120, 120, 120}, {90000, 1, 10}, {0, 1, 10}, {-5, 1, 10}, {86400, 86400, 86400}, {{}, 1, 10}};
  for (const auto& c : cases) {
    state_.attempts = 0;
    client::Allowance a;
    if (c.hint) a.next_ticket_at = now() + *c.hint;
    auto r = apply_issuance_result(state_, std::unexpected(ClientReasonCode::CpRateLimited), now(), a, random_);
    EXPECT_EQ(r.error(), ClientReasonCode::CpRateLimited);
    EXPECT_GE(state_.retry_at - now(), c.lo);
    EXPECT_LE(state_.retry_at - now(), c.hi);
  }
  // Twenty failures in a row: the delay still stays within an hour.
  state_.attempts = 0;
  std::int64_t longest = 0;
  // Two hundred failures in a row. From the 21st on, each delay stays within 3600 s, and the
  // longest exceeds 1800.
  for (int i = 0; i < 200; ++i) {
    (void)apply_issuance_result(state_, std::unexpected(ClientReasonCode::CpInternal), now(), {}, random_);
    if (i >= 20) longest = std::max(longest, state_.retry_at - now());
  }
  EXPECT_LE(longest, 3600);
  EXPECT_GT(longest, 1800);  // the cap is what holds it, not a smaller span
  // No issuance before the retry time; a success ends the back-off.
  const auto calls = mint_.calls.size();
  // An ask before the retry time mints nothing. At the retry time it mints, and the success resets
  // attempts, retry_at and last_failure.
  ask();
  EXPECT_EQ(mint_.calls.size(), calls);
  clock_.set_unix_seconds(state_.retry_at);
  EXPECT_EQ(ask().size(), 1u);
  EXPECT_EQ(state_.attempts, 0u);
  EXPECT_EQ(state_.retry_at, 0);
  EXPECT_FALSE(state_.last_failure);
}

// Only a back-off that followed a blocked name lookup ends when the names
// resolve again; the next ask then mints at once.
TEST_F(Supplying, ABlockedLookupsBackOffEndsWhenTheNamesResolve) {
  // Of these three codes, only CpDnsBlocked has its retry time cleared by end_dns_backoff.
  for (const auto code : {ClientReasonCode::CpDnsBlocked, ClientReasonCode::CpRateLimited,
                          ClientReasonCode::CpUnreachable}) {
    state_.attempts = 0;
    (void)apply_issuance_result(state_, std::unexpected(code), now(), {}, random_);
    const auto until = state_.retry_at;
    ASSERT_GT(until, now());
    end_dns_backoff(state_);
    EXPECT_EQ(state_.retry_at, code == ClientReasonCode::CpDnsBlocked ? 0 : until)
        << client::client_reason_name(code);
  }
  (void)apply_issuance_result(state_, std::unexpected(ClientReasonCode::CpDnsBlocked), now(), {}, random_);
  end_dns_backoff(state_);
  const auto calls = mint_.calls.size();
  EXPECT_EQ(ask().size(), 1u);
  EXPECT_EQ(mint_.calls.size(), calls + 1);
}

TEST_F(Supplying, AnUnreachableBackendIsAskedOnceMoreAfterASecond) {
  // Two unreachable answers in one ask: the second try comes after a one-second pause, and the
  // pair counts as one attempt. A later rate-limited failure pauses nothing.
  mint_.failures = {{ClientReasonCode::CpUnreachable, {}}, {ClientReasonCode::CpUnreachable, {}}};
  EXPECT_TRUE(ask().empty());
  EXPECT_EQ(mint_.calls.size(), 2u);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::seconds>{std::chrono::seconds(1)}));
  EXPECT_EQ(state_.attempts, 1u);  // the pair counts as one failure
  mint_.failures = {{ClientReasonCode::CpRateLimited, {}}};
  clock_.set_unix_seconds(state_.retry_at);
  ask();
  EXPECT_EQ(pauses_.size(), 1u);
}

TEST_F(Supplying, MeshCredentialRefreshIsSpacedOut) {
  std::int64_t last = 0;
  // The session pass's two steps: the check under the lock, the mint after.
  MeshCredentialState credential;
  auto mesh_credential_pass = [&credential](VoucherState& state, const Supply& supply, bool keys_shown,
                                            std::int64_t& last_refresh) {
    if (mesh_credential_due(supply, credential, keys_shown, last_refresh)) refresh_vouchers(state, supply);
  };
  // An expiry 43200 s away is not due. At 43199 s a refresh is due only while the keys are shown,
  // and refreshes are then spaced 900 s apart: at 899 s none comes, at 900 s one does.
  credential.expiry = now() + 43200;
  mesh_credential_pass(state_, supply_, true, last);
  EXPECT_TRUE(mint_.calls.empty());
  credential.expiry = now() + 43199;
  mesh_credential_pass(state_, supply_, false, last);
  EXPECT_TRUE(mint_.calls.empty());
  mesh_credential_pass(state_, supply_, true, last);
  EXPECT_EQ(mint_.calls.size(), 1u);
  EXPECT_EQ(last, now());
  clock_.advance(std::chrono::seconds(899));
  mesh_credential_pass(state_, supply_, true, last);
  EXPECT_EQ(mint_.calls.size(), 1u);
  clock_.advance(std::chrono::seconds(1));
  mesh_credential_pass(state_, supply_, true, last);
  EXPECT_EQ(mint_.calls.size(), 2u);
  // After a failed refresh, the next waits 43200 s after the last one, although the expiry has
  // passed long before.
  credential.refresh_failed = true;
  clock_.advance(std::chrono::seconds(43199));
  mesh_credential_pass(state_, supply_, true, last);
  EXPECT_EQ(mint_.calls.size(), 2u);
  clock_.advance(std::chrono::seconds(1));
  mesh_credential_pass(state_, supply_, true, last);
  EXPECT_EQ(mint_.calls.size(), 3u);
}

// The refresh a disconnect or the stop calls off: none starts while the
// cancel is raised, and a mint it ended leaves the back-off as it was.
TEST_F(Supplying, ACalledOffRefreshCountsAsNoFailure) {
  // With the cancel already raised, refresh_vouchers never calls the mint.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  supply_.cancel = cancel;
  refresh_vouchers(state_, supply_);
  EXPECT_TRUE(mint_.calls.empty());

  cancel->store(false);
  // The mint raises the cancel and then fails. That failure must leave attempts, retry_at and
  // last_failure untouched.
  supply_.mint = [&](std::span<const client::Epoch>, std::int64_t, transport::Deadline, client::Allowance&)
      -> std::expected<Voucher, ClientReasonCode> {
    cancel->store(true);
    return std::unexpected(ClientReasonCode::CpUnreachable);
  };
  refresh_vouchers(state_, supply_);
  EXPECT_EQ(state_.attempts, 0u);
  EXPECT_EQ(state_.retry_at, 0);
  EXPECT_FALSE(state_.last_failure);
}

// ---- the connect chain -------------------------------------------------------

const std::string kAnswer = R"({"session":"s","session_secret":"x","expires_at":1700090000,)"
                            R"("overlay":{"v4":"10.64.0.2"},"dns":[],"push":{"ws":"wss://p/x"},"hops":[],)"
                            R"("bind":"b","install":"i"})";

class Chain : public Supplying {
 protected:
  void SetUp() override {
    Supplying::SetUp();
    // Each request's session_pubkey is recorded. Queued replies are returned first, and after them
    // every request gets a 200 with kAnswer.
    road_.send = [this](const access::CpRequest& r,
                        transport::Deadline) -> std::expected<access::CpAnswer, proto::ReasonCode> {
      auto body = core::Json::parse(r.body);
      sent_.push_back(body["session_pubkey"]);
      if (replies_.empty()) return access::CpAnswer{200, kAnswer, {}};
      auto a = std::move(replies_.front());
      replies_.pop_front();
      return a;
    };
    road_.deadline = [] { return transport::kNoDeadline; };
  }
  // The session key the chain sends for stock voucher n.
  static std::string key_of(std::uint8_t n) { return core::base64_encode(stock(n, 0).key); }
  static access::CpAnswer refused(std::string_view code) {
    return {403, R"({"error":")" + std::string(code) + R"("})", {}};
  }
  std::expected<ChainGranted, ChainRefused> run(std::vector<std::uint64_t> spent = {}) {
    return run_chain(state_, supply_, road_, ChainRequest{.location = "A"}, spent);
  }

  ChainRoad road_;
  std::deque<std::expected<access::CpAnswer, proto::ReasonCode>> replies_;
  std::vector<std::string> sent_;
};

TEST_F(Chain, RetiredVouchersAreForgottenAndASecondIsTried) {
  // ticket_expired retires voucher 3 and the chain tries voucher 2. epoch_unknown retires that one
  // too and ends the chain with the answered code after two sends, with voucher 1 still in the
  // ring.
  state_.ring.vouchers = {stock(1, kNow - 30), stock(2, kNow - 20), stock(3, kNow - 10)};
  replies_ = {refused("ticket_expired"), refused("epoch_unknown")};
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, proto::ReasonCode::CpEpochUnknown);
  EXPECT_TRUE(r.error().answered);
  EXPECT_EQ(sent_, (std::vector<std::string>{key_of(3), key_of(2)}));  // newest first
  ASSERT_EQ(state_.ring.vouchers.size(), 1u);
  EXPECT_EQ(decode_ring(read_file(dir_ / "vouchers.bin"))->size(), 1u);  // forgotten on disk too

  // The next run offers voucher 1, the one voucher left, and the default 200 grants it.
  r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->voucher, voucher_id(stock(1, 0)));
  EXPECT_EQ(r->sk_pub, stock(1, 0).key);
}

TEST_F(Chain, CodesNotTiedToTheVoucherEndTheChain) {
  state_.ring.vouchers = {stock(1, kNow - 30), stock(2, kNow - 20)};
  // A request with no answer ends the chain after one send, keeps both vouchers and reports
  // answered as false. An answered node_unavailable also ends it after one send.
  replies_ = {std::unexpected(proto::ReasonCode::CpTicketInvalid)};  // no answer from the backend
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, proto::ReasonCode::CpTicketInvalid);
  EXPECT_FALSE(r.error().answered);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(state_.ring.vouchers.size(), 2u);
  replies_ = {refused("node_unavailable")};
  r = run();
  EXPECT_EQ(r.error().code, proto::ReasonCode::CpNodeUnavailable);
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(Chain, ASingleVoucherInUseRefreshesTheSupplyOnce) {
  // The single voucher is in use, so the supply is refreshed once. The minted voucher 100 is
  // tried, is in use too, and both leave the ring.
  state_.ring.vouchers = {stock(1, kNow - 30)};
  state_.refresh_at = kNow + 10000;  // one voucher is enough for now
  replies_ = {refused("ticket_in_use"), refused("ticket_in_use")};
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, proto::ReasonCode::CpTicketInUse);
  EXPECT_EQ(mint_.calls.size(), 1u);  // the refresh minted one
  EXPECT_EQ(sent_, (std::vector<std::string>{key_of(1), key_of(100)}));
  EXPECT_TRUE(state_.ring.vouchers.empty());
}

TEST_F(Chain, SpentVouchersAreNeverOfferedAndAStoppingServiceSendsNothing) {
  state_.ring.vouchers = {stock(1, kNow - 30)};
  supply_.epochs = nullptr;  // nothing to mint with
  // The only voucher is marked spent and nothing can be minted, which gives NeNoVoucher. A
  // recorded issuance failure's code is reported in its place.
  auto r = run({voucher_id(stock(1, 0))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, proto::ReasonCode::NeNoVoucher);
  state_.last_failure = IssuanceFailure{ClientReasonCode::CpQuotaExceeded, {}};
  EXPECT_EQ(run({voucher_id(stock(1, 0))}).error().code, proto::ReasonCode::CpQuotaExceeded);
  // A stopping service fails both the chain and a single attempt as NeServiceUnavailable, and
  // sends nothing.
  supply_.stopping = true;
  EXPECT_EQ(run().error().code, proto::ReasonCode::NeServiceUnavailable);
  EXPECT_EQ(attempt_with_voucher(state_, supply_, road_, voucher_id(stock(1, 0)), ChainRequest{.location = "A"})
                .error()
                .code,
            proto::ReasonCode::NeServiceUnavailable);
  EXPECT_TRUE(sent_.empty());
  // The number of hops sent for each choice: single and automatic send 1, always sends 2, three
  // sends 3.
  EXPECT_EQ(hops_sent(proto::HopChoice::single), 1);
  EXPECT_EQ(hops_sent(proto::HopChoice::automatic), 1);
  EXPECT_EQ(hops_sent(proto::HopChoice::always), 2);
  EXPECT_EQ(hops_sent(proto::HopChoice::three), 3);
}

// A disconnect calls the connect off while it waits: the mint it ended is
// not tried again and counts as no failure of the backend, and the chain
// makes no second attempt.
TEST_F(Chain, ACalledOffConnectStopsTheMintAndTheChain) {
  // The cancel is raised inside the mint, so the unreachable answer is neither retried after a
  // pause nor counted.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  supply_.cancel = cancel;
  supply_.mint = [&](std::span<const client::Epoch>, std::int64_t, transport::Deadline, client::Allowance&)
      -> std::expected<Voucher, ClientReasonCode> {
    cancel->store(true);
    return std::unexpected(ClientReasonCode::CpUnreachable);
  };
  EXPECT_TRUE(ask().empty());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(state_.attempts, 0u);
  EXPECT_EQ(state_.retry_at, 0);
  EXPECT_FALSE(state_.last_failure);

  cancel->store(false);
  state_.ring.vouchers = {stock(1, kNow - 30), stock(2, kNow - 20)};
  state_.refresh_at = kNow + 10000;
  // The send raises the cancel. The chain stops after this one send with both vouchers kept, and
  // the next run sends nothing at all.
  road_.send = [&](const access::CpRequest&,
                   transport::Deadline) -> std::expected<access::CpAnswer, proto::ReasonCode> {
    sent_.emplace_back("sent");
    cancel->store(true);
    return std::unexpected(proto::ReasonCode::NeServiceUnavailable);
  };
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, proto::ReasonCode::NeServiceUnavailable);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(state_.ring.vouchers.size(), 2u);
  EXPECT_EQ(run().error().code, proto::ReasonCode::NeServiceUnavailable) << "nothing starts while called off";
  EXPECT_EQ(sent_.size(), 1u);
}

// ---- a process killed while it mints -----------------------------------------

TEST_F(Issuance, AProcessKilledWhileMintingLeavesAReadableRing) {
  // seen holds the ring size the previous round left. Each round must leave a ring that decodes,
  // is larger, and verifies voucher by voucher.
  std::size_t seen = 0;
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child refreshes in a loop until it is killed. Its clock stays at kNow, so the epochs
    // copied from the fixture stay valid.
    if (child == 0) {
      VoucherState state;
      state.ring = load_voucher_ring(dir_.path(), kNow);
      Supply supply;
      core::ManualClock clock(kNow);
      supply.clock = &clock;
      std::vector<client::Epoch> epochs = epochs_;
      supply.epochs = &epochs;
      supply.mint = [this](std::span<const client::Epoch> e, std::int64_t now, transport::Deadline,
                           client::Allowance& a) {
        return issue_voucher(issuer_, e, now, transport::kNoDeadline, a);
      };
      for (;;) refresh_vouchers(state, supply);
    }
    // Kill it at some moment after it minted at least once more.
    auto grown = [&] {
      auto t = core::read_file_nofollow(dir_ / "vouchers.bin");
      // A missing or empty file counts as not grown.
      auto r = t && *t ? decode_ring(**t) : std::nullopt;
      return r && r->size() > seen;
    };
    // The parent waits up to 1000 × 10 ms for growth, then 7 × round ms more (0, 7, 14, 21, 28),
    // so each kill lands at a different point in the write.
    for (int i = 0; i < 1000 && !grown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto text = core::read_file_nofollow(dir_ / "vouchers.bin");
    ASSERT_TRUE(text && *text) << round;
    auto ring = decode_ring(**text);
    ASSERT_TRUE(ring) << round;
    EXPECT_GT(ring->size(), seen);
    seen = ring->size();
    for (const Voucher& v : *ring)
      EXPECT_TRUE(blind_rsa::verify(signing_key(v.epoch_id == "a-e1405" ? 0 : 1).public_key(),
                                    *client::ticket_binding_input(v.epoch_id, v.key, v.id), v.sig));
  }
}

}  // namespace
}  // namespace qorv::service::vouchers
