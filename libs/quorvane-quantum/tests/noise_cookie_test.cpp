// The handshake rate limiter and cookies: a flood beyond the limit is
// answered with cookie replies, the initiator's next message carries mac2
// and passes; and a cookie reply never counts as proof of where a peer is.
#include <gtest/gtest.h>

#include <thread>

#include "noise_test_support.hpp"
#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/cookie.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"
#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum {
namespace {

using namespace testing;
namespace c = crypto;
using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  c::Secret32 server_key = c::x25519_generate();
  c::Key32 server_pub = c::x25519_public(server_key);
  RateLimiter limiter{server_pub, RateLimiter::kPeerLimit, clock};

  std::unique_ptr<PeerTunnel> client(std::uint32_t index = 0x00C00000) {
    PeerTunnelConfig cfg;
    cfg.own_private = c::x25519_generate();
    cfg.peer_public = server_pub;
    cfg.local_index = index;
    cfg.clock = clock;
    return std::make_unique<PeerTunnel>(cfg);
  }
};

const CookieAddress kAddrA = cookie_address_v4(std::array<std::uint8_t, 4>{192, 0, 2, 7});
const CookieAddress kAddrB = cookie_address_v4(std::array<std::uint8_t, 4>{192, 0, 2, 8});

// Checks one message through the limiter; returns the result and keeps the
// reply bytes.
TunnResult check(RateLimiter& l, Bytes& msg, const std::optional<CookieAddress>& src, Bytes& out) {
  out.assign(128, 0);
  auto parsed = parse_message(msg, Strictness::Either);
  EXPECT_TRUE(parsed);
  return l.verify_handshake(*parsed, src, out, false);
}

TEST(Cookies, FloodGetsCookieRepliesAndMac2Passes) {
  Fixture f;
  auto cl = f.client();
  Bytes buf(256), out;
  // Ten initiations within the second pass; the eleventh gets a cookie reply.
  for (int i = 0; i < 10; ++i) {
    auto m = cl->handshake().write_initiation(buf, true);
    Bytes msg(m->begin(), m->end());
    EXPECT_EQ(check(f.limiter, msg, kAddrA, out).kind, TunnResult::Kind::Done) << i;
  }
  auto m = cl->handshake().write_initiation(buf, true);
  Bytes msg(m->begin(), m->end());
  auto r = check(f.limiter, msg, kAddrA, out);
  ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork);
  ASSERT_EQ(r.data.size(), kCookieReplySize);
  EXPECT_EQ(r.data[0], 3);
  EXPECT_EQ(load_le32(r.data.data() + 4), load_le32(msg.data() + 4));
  EXPECT_FALSE(r.authenticated);
  EXPECT_FALSE(may_learn_endpoint(r));
  Bytes reply(r.data.begin(), r.data.end());
  // Without a source address under load: UnderLoad.
  EXPECT_EQ(check(f.limiter, msg, std::nullopt, out).error, TunnelError::UnderLoad);

  // The client takes the cookie; its next initiation carries mac2 and passes
  // even under load.
  auto parsed = parse_message(reply, Strictness::BaseOnly);
  ASSERT_TRUE(parsed);
  auto cr = cl->receiving().receive_message(*parsed, false, out);
  EXPECT_EQ(cr.kind, TunnResult::Kind::Done) << tunnel_error_name(cr.error);
  ASSERT_TRUE(cl->handshake().cookie_state().cookie);
  EXPECT_EQ(*cl->handshake().cookie_state().cookie, f.limiter.cookie_for(kAddrA));
  auto m2 = cl->handshake().write_initiation(buf, true);
  Bytes msg2(m2->begin(), m2->end());
  EXPECT_EQ(check(f.limiter, msg2, kAddrA, out).kind, TunnResult::Kind::Done);
  // From another address the cookie is wrong: a new cookie reply.
  EXPECT_EQ(check(f.limiter, msg2, kAddrB, out).kind, TunnResult::Kind::WriteToNetwork);

  // A second later the count starts again.
  f.clock->advance(1s);
  f.limiter.reset();
  auto m3 = cl->handshake().write_initiation(buf, true);
  Bytes msg3(m3->begin(), m3->end());
  EXPECT_EQ(check(f.limiter, msg3, kAddrB, out).kind, TunnResult::Kind::Done);
}

TEST(Cookies, MacChecksTimeBucketsAndAddresses) {
  Fixture f;
  auto cl = f.client();
  Bytes buf(256), out;
  auto m = cl->handshake().write_initiation(buf, true);
  Bytes msg(m->begin(), m->end());
  // A bad mac1 is refused even when the limiter is not under load.
  Bytes bad = msg;
  bad[120] ^= 1;
  EXPECT_EQ(check(f.limiter, bad, kAddrA, out).error, TunnelError::InvalidMac);
  // A message for another identity has the wrong mac1 as well.
  RateLimiter other(c::x25519_public(c::x25519_generate()), 10, f.clock);
  EXPECT_EQ(check(other, msg, kAddrA, out).error, TunnelError::InvalidMac);
  // Data and cookie replies pass unchecked.
  Bytes data(32, 0);
  data[0] = 4;
  EXPECT_EQ(check(f.limiter, data, kAddrA, out).kind, TunnResult::Kind::Done);

  // The cookie changes when the 128-second bucket changes.
  f.clock->advance(127s);
  auto at127 = f.limiter.cookie_for(kAddrA);
  f.clock->advance(2s);
  auto at129 = f.limiter.cookie_for(kAddrA);
  EXPECT_NE(at127, at129);
  // IPv4 senders share a cookie across ports (only the address is bound);
  // different addresses do not.
  EXPECT_EQ(f.limiter.cookie_for(kAddrA), f.limiter.cookie_for(cookie_address_v4(std::array<std::uint8_t, 4>{192, 0, 2, 7})));
  EXPECT_NE(f.limiter.cookie_for(kAddrA), f.limiter.cookie_for(kAddrB));
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  EXPECT_NE(f.limiter.cookie_for(cookie_address_v6(v6)), f.limiter.cookie_for(kAddrA));
}

TEST(Cookies, CookieReplyChecksAndMaskedReplies) {
  Fixture f;
  auto cl = f.client();
  Bytes buf(256), out(128);
  // No message sent yet: unexpected.
  Bytes early(64, 0);
  early[0] = 3;
  auto pe = parse_message(early, Strictness::BaseOnly);
  EXPECT_EQ(cl->receiving().receive_message(*pe, false, out).error, TunnelError::UnexpectedPacket);

  auto m = cl->handshake().write_initiation(buf, true);
  Bytes msg(m->begin(), m->end());
  for (int i = 0; i < 10; ++i) check(f.limiter, msg, kAddrA, out);
  auto r = check(f.limiter, msg, kAddrA, out);
  ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork);
  Bytes reply(r.data.begin(), r.data.end());

  // A reply to another index is WrongIndex and changes nothing.
  Bytes wrong = reply;
  store_le32(wrong.data() + 4, load_le32(wrong.data() + 4) + 1);
  auto pw = parse_message(wrong, Strictness::BaseOnly);
  EXPECT_EQ(cl->receiving().receive_message(*pw, false, out).error, TunnelError::WrongIndex);
  EXPECT_FALSE(cl->handshake().cookie_state().cookie);
  // A tampered reply fails its tag.
  Bytes tampered = reply;
  tampered[40] ^= 1;
  auto pt = parse_message(tampered, Strictness::BaseOnly);
  EXPECT_EQ(cl->receiving().receive_message(*pt, false, out).error, TunnelError::InvalidAeadTag);
  EXPECT_FALSE(cl->handshake().cookie_state().cookie);

  // A masked message gets a masked reply under the identity's receive key.
  RateLimiter masked(f.server_pub, 0, f.clock, mask_key(f.server_pub));
  out.assign(128, 0);
  auto parsed = parse_message(msg, Strictness::Either);
  auto mr = masked.verify_handshake(*parsed, kAddrA, out, true);
  ASSERT_EQ(mr.kind, TunnResult::Kind::WriteToNetwork);
  EXPECT_NE(mr.data[0], 3);  // masked
  apply_mask(mr.data, mask_key(f.server_pub));
  EXPECT_EQ(mr.data[0], 3);
  Bytes small(63);
  auto pm = parse_message(msg, Strictness::Either);
  EXPECT_EQ(masked.verify_handshake(*pm, kAddrA, small, false).error, TunnelError::DestinationBufferTooSmall);
}

// A cookie reply in the plain form for an "auto" peer: nothing about the
// peer changes before the reply is authenticated, and even an authentic one
// is not traffic from the peer (its last-received stamp stays).
TEST(Cookies, CookieReplyChangesNothingBeforeItIsAuthenticated) {
  struct Case {
    const char* name;
    void (*forge)(Bytes&);
    bool authentic;
  };
  const Case cases[] = {
      {"another index", [](Bytes& m) { store_le32(m.data() + 4, load_le32(m.data() + 4) + 1); }, false},
      {"bad tag", [](Bytes& m) { m[40] ^= 1; }, false},
      {"authentic", [](Bytes&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    RateLimiter always(f.server_pub, 0, f.clock);
    auto cl = f.client();
    cl->extensions().set_extensions(ObfuscationMode::Auto, {});
    Bytes buf(512), out(128);
    auto m = cl->handshake().write_initiation(buf, true, true);
    ASSERT_TRUE(m);
    ASSERT_GT(m->size(), kInitiationSize);  // nothing seen yet: the extended form
    Bytes initiation(m->begin(), m->end());
    auto r = check(always, initiation, kAddrA, out);
    ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork);
    Bytes reply(r.data.begin(), r.data.end());
    c.forge(reply);

    const Instant received_before = cl->timers().last_packet_received;
    f.clock->advance(1s);
    auto parsed = parse_message(reply, Strictness::BaseOnly);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(cl->receiving().receive_message(*parsed, false, out).is_err(), !c.authentic);
    EXPECT_EQ(cl->handshake().cookie_state().cookie.has_value(), c.authentic);
    EXPECT_EQ(cl->timers().last_packet_received, received_before);
    // Only the authentic plain reply teaches the plain form.
    auto next = cl->handshake().write_initiation(buf, true, true);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size() == kInitiationSize, c.authentic);
  }
}

TEST(Cookies, VectorCookieReplyIsConsumed) {
  const auto& hs = vectors()["handshake"];
  auto clock = std::make_shared<ManualClock>();
  PeerTunnelConfig cfg;
  cfg.own_private = c::Secret32(unhex_n<32>(str(hs, "initiator_static_private")));
  cfg.peer_public = unhex_n<32>(str(hs, "responder_static_public"));
  cfg.preshared_key = c::Secret32(unhex_n<32>(str(hs, "preshared_key")));
  cfg.local_index = hs.at("initiator_index_base").get<std::uint32_t>();
  cfg.clock = clock;
  clock->set_wall(core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(hs.at("wall_seconds").get<std::int64_t>()) +
      std::chrono::nanoseconds(hs.at("wall_nanos").get<std::int64_t>()))));
  c::Secret32 eph(unhex_n<32>(str(hs, "initiator_ephemeral_private")));
  cfg.ephemeral_source = [eph] { return eph; };
  PeerTunnel init(cfg);
  Bytes buf(256), out(128);
  ASSERT_EQ(hex(*init.handshake().write_initiation(buf, true)), str(hs, "initiation"));
  Bytes reply = unhex(str(hs, "cookie_reply"));
  auto parsed = parse_message(reply, Strictness::BaseOnly);
  auto r = init.receiving().receive_message(*parsed, false, out);
  EXPECT_EQ(r.kind, TunnResult::Kind::Done);
  ASSERT_TRUE(init.handshake().cookie_state().cookie);
  EXPECT_EQ(hex(*init.handshake().cookie_state().cookie), str(hs, "cookie"));
  // The next initiation's mac2 is MAC(cookie, bytes 0..132).
  auto next = init.handshake().write_initiation(buf, true);
  auto mac2 = c::mac(*init.handshake().cookie_state().cookie, {next->first(132)});
  EXPECT_TRUE(std::equal(mac2.begin(), mac2.end(), next->begin() + 132));
}

// Anyone who saw an initiation can forge a valid cookie reply from public
// values alone. It is consumed, but it is never authenticated, so it can
// never teach the peer a new endpoint; authenticated messages can.
TEST(Cookies, ForgedCookieReplyNeverMovesTheEndpoint) {
  Fixture f;
  auto cl = f.client();
  Bytes buf(256), out(256);
  auto m = cl->handshake().write_initiation(buf, true);
  Bytes initiation(m->begin(), m->end());

  // The on-path attacker: cookie key from the server's public key, AD = mac1.
  auto cookie_key = c::blake2s({c::as_span(kLabelCookie), f.server_pub});
  Bytes forged(64, 0);
  store_le32(forged.data(), 3);
  std::memcpy(forged.data() + 4, initiation.data() + 4, 4);
  std::array<std::uint8_t, 24> nonce{};
  c::fill_random(nonce);
  std::memcpy(forged.data() + 8, nonce.data(), 24);
  std::array<std::uint8_t, 16> cookie{};
  ASSERT_TRUE(c::xchacha_seal(cookie_key, nonce, cookie, std::span(initiation).subspan(116, 16),
                              std::span(forged).subspan(32, 32)));
  auto pf = parse_message(forged, Strictness::BaseOnly);
  auto r = cl->receiving().receive_message(*pf, false, out);
  EXPECT_EQ(r.kind, TunnResult::Kind::Done);
  EXPECT_FALSE(r.authenticated);
  EXPECT_FALSE(may_learn_endpoint(r));

  // The authenticated response that follows may teach the endpoint.
  PeerTunnelConfig sc;
  sc.own_private = f.server_key;
  sc.peer_public = cl->handshake().own_public();
  sc.local_index = 0x00D00000;
  sc.clock = f.clock;
  PeerTunnel server(sc);
  Bytes in = initiation, sout(256);
  auto pi = parse_message(in, Strictness::BaseOnly);
  auto resp = server.receiving().receive_message(*pi, false, sout);
  ASSERT_EQ(resp.kind, TunnResult::Kind::WriteToNetwork);
  EXPECT_TRUE(may_learn_endpoint(resp));
  Bytes rb(resp.data.begin(), resp.data.end());
  auto pr = parse_message(rb, Strictness::BaseOnly);
  auto k = cl->receiving().receive_message(*pr, false, out);
  ASSERT_EQ(k.kind, TunnResult::Kind::WriteToNetwork);
  EXPECT_TRUE(may_learn_endpoint(k));
  // Failures never teach it.
  Bytes rb2 = rb;
  auto pr2 = parse_message(rb2, Strictness::BaseOnly);
  auto again = cl->receiving().receive_message(*pr2, false, out);
  EXPECT_TRUE(again.is_err());
  EXPECT_FALSE(may_learn_endpoint(again));
}

// Many workers share one limiter: the count is exact and a flood past the
// limit is answered with cookie replies only.
TEST(Cookies, SharedLimiterUnderConcurrentFlood) {
  Fixture f;
  RateLimiter shared(f.server_pub, RateLimiter::kIdentityLimit, f.clock);
  auto cl = f.client();
  Bytes buf(256);
  auto m = cl->handshake().write_initiation(buf, true);
  Bytes msg(m->begin(), m->end());
  std::atomic<int> passed{0}, cookies{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      Bytes local = msg, out(128);
      for (int i = 0; i < 100; ++i) {
        auto parsed = parse_message(local, Strictness::Either);
        auto r = shared.verify_handshake(*parsed, kAddrA, out, false);
        if (r.kind == TunnResult::Kind::Done) ++passed;
        if (r.kind == TunnResult::Kind::WriteToNetwork) ++cookies;
      }
    });
  ts.emplace_back([&] {
    for (int i = 0; i < 50; ++i) shared.reset();  // the clock does not move: no reset happens
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 100);
  EXPECT_EQ(cookies.load(), 300);
}

}  // namespace
}  // namespace qorv::quantum
