// The handshake against vectors made by an independent implementation, and
// two in-memory tunnels completing handshakes and exchanging data.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "noise_test_support.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/cookie.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum {
namespace {

using namespace testing;
namespace c = crypto;
using namespace std::chrono_literals;

const core::Json& hs() { return vectors()["handshake"]; }

// Two tunnels facing each other, with fixed keys and a shared manual clock.
struct Pair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  c::Secret32 a_key = c::x25519_generate();
  c::Secret32 b_key = c::x25519_generate();
  std::unique_ptr<PeerTunnel> a, b;

  explicit Pair(PqMode a_mode = PqMode::Off, PqMode b_mode = PqMode::Off,
                std::optional<c::Secret32> psk = std::nullopt) {
    PeerTunnelConfig ca;
    ca.own_private = a_key;
    ca.peer_public = c::x25519_public(b_key);
    ca.preshared_key = psk;
    ca.local_index = 0x00AAAA00;
    ca.pq_mode = a_mode;
    ca.clock = clock;
    PeerTunnelConfig cb;
    cb.own_private = b_key;
    cb.peer_public = c::x25519_public(a_key);
    cb.preshared_key = psk;
    cb.local_index = 0x00BBBB00;
    cb.pq_mode = b_mode;
    cb.clock = clock;
    a = std::make_unique<PeerTunnel>(ca);
    b = std::make_unique<PeerTunnel>(cb);
  }
};

// Delivers `msg` to `to` the way the inbound path does: parse, then receive.
TunnResult deliver(PeerTunnel& to, std::span<const std::uint8_t> msg, Bytes& in, Bytes& out, bool masked = false) {
  in.assign(msg.begin(), msg.end());
  out.assign(2048, 0);
  // Either form: a "require" side extends its handshakes.
  auto parsed = parse_message(in, Strictness::Either);
  if (!parsed) return TunnResult::err(parsed.error());
  return to.receiving().receive_message(*parsed, masked, out);
}

Bytes ipv4_packet(std::size_t total, std::uint8_t fill) {
  Bytes p(total, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 2;
  return p;
}

// Runs a full handshake from `init` to `resp`; returns the keepalive result.
void handshake(PeerTunnel& init, PeerTunnel& resp) {
  Bytes buf(256), in, out, in2, out2;
  auto initiation = init.handshake().write_initiation(buf, true);
  ASSERT_TRUE(initiation && !initiation->empty());
  auto r = deliver(resp, *initiation, in, out);
  ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork) << tunnel_error_name(r.error);
  auto k = deliver(init, r.data, in2, out2);
  ASSERT_EQ(k.kind, TunnResult::Kind::WriteToNetwork) << tunnel_error_name(k.error);
  ASSERT_EQ(k.data.size(), kDataMinSize);  // the keepalive that confirms the session
  Bytes in3, out3;
  auto done = deliver(resp, k.data, in3, out3);
  ASSERT_EQ(done.kind, TunnResult::Kind::Done) << tunnel_error_name(done.error);
}

void expect_data_flows(PeerTunnel& from, PeerTunnel& to, std::uint8_t fill) {
  Bytes pkt = ipv4_packet(60, fill), out(200), in, out2;
  auto msg = from.sending().encapsulate(pkt, out);
  ASSERT_TRUE(msg);
  auto r = deliver(to, *msg, in, out2);
  ASSERT_EQ(r.kind, TunnResult::Kind::Ipv4Packet) << tunnel_error_name(r.error);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), r.data.begin(), r.data.end()));
  EXPECT_EQ(r.source[0], 10);
  EXPECT_EQ(r.source[3], 2);
  EXPECT_TRUE(may_learn_endpoint(r));
}

TEST(NoiseHandshake, InitiationFromFixedEphemeralsMatchesVector) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_wall(core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(hs().at("wall_seconds").get<std::int64_t>()) +
      std::chrono::nanoseconds(hs().at("wall_nanos").get<std::int64_t>()))));
  PeerTunnelConfig cfg;
  cfg.own_private = c::Secret32(unhex_n<32>(str(hs(), "initiator_static_private")));
  cfg.peer_public = unhex_n<32>(str(hs(), "responder_static_public"));
  cfg.preshared_key = c::Secret32(unhex_n<32>(str(hs(), "preshared_key")));
  cfg.local_index = hs().at("initiator_index_base").get<std::uint32_t>();
  cfg.clock = clock;
  c::Secret32 eph(unhex_n<32>(str(hs(), "initiator_ephemeral_private")));
  cfg.ephemeral_source = [eph] { return eph; };
  PeerTunnel init(cfg);
  EXPECT_EQ(hex(init.handshake().own_public()), str(hs(), "initiator_static_public"));

  Bytes buf(148);
  auto msg = init.handshake().write_initiation(buf, false);
  ASSERT_TRUE(msg);
  EXPECT_EQ(hex(*msg), str(hs(), "initiation"));
  EXPECT_EQ(init.handshake().state(), HandshakeState::InitSent);

  // The responder's vector response completes the handshake; the keepalive
  // and the first data message then match the vector byte for byte.
  Bytes in, out;
  auto k = deliver(init, unhex(str(hs(), "response")), in, out);
  ASSERT_EQ(k.kind, TunnResult::Kind::WriteToNetwork) << tunnel_error_name(k.error);
  EXPECT_EQ(hex(k.data), str(hs(), "keepalive"));
  Bytes pkt = unhex(str(hs(), "data_plaintext")), dout(200);
  auto data = init.sending().encapsulate(pkt, dout);
  ASSERT_TRUE(data);
  EXPECT_EQ(hex(*data), str(hs(), "data_message"));
  // And the responder's first data message decrypts.
  Bytes in2, out2;
  auto r = deliver(init, unhex(str(hs(), "responder_data_message")), in2, out2);
  ASSERT_EQ(r.kind, TunnResult::Kind::Ipv4Packet) << tunnel_error_name(r.error);
  EXPECT_EQ(hex(r.data), str(hs(), "data_plaintext"));
  EXPECT_TRUE(init.handshake().last_rtt().has_value());
}

TEST(NoiseHandshake, ResponderConsumesVectorInitiationAndAnswersWithVectorResponse) {
  auto clock = std::make_shared<ManualClock>();
  PeerTunnelConfig cfg;
  cfg.own_private = c::Secret32(unhex_n<32>(str(hs(), "responder_static_private")));
  cfg.peer_public = unhex_n<32>(str(hs(), "initiator_static_public"));
  cfg.preshared_key = c::Secret32(unhex_n<32>(str(hs(), "preshared_key")));
  cfg.local_index = hs().at("responder_index_base").get<std::uint32_t>();
  cfg.clock = clock;
  c::Secret32 eph(unhex_n<32>(str(hs(), "responder_ephemeral_private")));
  cfg.ephemeral_source = [eph] { return eph; };
  PeerTunnel resp(cfg);

  // The identity recovers the initiator's static key before the peer is known.
  Bytes init_bytes = unhex(str(hs(), "initiation"));
  auto parsed = parse_message(init_bytes, Strictness::BaseOnly);
  ASSERT_TRUE(parsed);
  auto id = StaticIdentity::from_private(cfg.own_private);
  auto prelude = open_initiation(id, std::get<InitiationView>(parsed->msg));
  ASSERT_TRUE(prelude);
  EXPECT_EQ(hex(prelude->initiator_static), str(hs(), "initiator_static_public"));

  Bytes out(200);
  auto r = resp.handshake().consume_initiation(std::get<InitiationView>(parsed->msg), false, false, out, &*prelude);
  ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork) << tunnel_error_name(r.error);
  EXPECT_EQ(hex(r.data), str(hs(), "response"));
  EXPECT_FALSE(resp.sessions().can_send());  // not before the initiator confirms the session

  Bytes in2, out2;
  auto k = deliver(resp, unhex(str(hs(), "keepalive")), in2, out2);
  EXPECT_EQ(k.kind, TunnResult::Kind::Done);
  EXPECT_TRUE(resp.sessions().can_send());
  Bytes in3, out3;
  auto d = deliver(resp, unhex(str(hs(), "data_message")), in3, out3);
  ASSERT_EQ(d.kind, TunnResult::Kind::Ipv4Packet);
  EXPECT_EQ(hex(d.data), str(hs(), "data_plaintext"));

  // The same initiation again is a replay.
  Bytes in4, out4;
  EXPECT_EQ(deliver(resp, unhex(str(hs(), "initiation")), in4, out4).error, TunnelError::WrongTai64nTimestamp);
}

TEST(NoiseHandshake, TwoTunnelsHandshakeBothWaysAndExchangeData) {
  Pair p(PqMode::Off, PqMode::Off, c::x25519_generate());
  handshake(*p.a, *p.b);
  expect_data_flows(*p.a, *p.b, 0x11);
  expect_data_flows(*p.b, *p.a, 0x22);
  auto first = p.a->sessions().current_session();

  // Now the other direction starts a handshake; both switch to the newer session.
  p.clock->advance(1s);
  handshake(*p.b, *p.a);
  expect_data_flows(*p.a, *p.b, 0x33);
  expect_data_flows(*p.b, *p.a, 0x44);
  EXPECT_NE(p.a->sessions().current_session(), first);
  EXPECT_EQ(p.a->handshake().state(), HandshakeState::None);
  EXPECT_EQ(p.b->handshake().state(), HandshakeState::None);
  EXPECT_EQ(p.a->counters().initiations_received, 1u);
}

TEST(NoiseHandshake, HandshakeEdgeCases) {
  Pair p;
  Bytes small(147), buf(256), buf2(256), in, out;
  // A short buffer: an error and no state change.
  EXPECT_EQ(p.a->handshake().write_initiation(small, true).error(), TunnelError::DestinationBufferTooSmall);
  EXPECT_EQ(p.a->handshake().state(), HandshakeState::None);
  EXPECT_EQ(p.a->counters().initiations_sent, 0u);

  // Unforced while a handshake runs: nothing.
  auto first = p.a->handshake().write_initiation(buf, false);
  ASSERT_TRUE(first && !first->empty());
  Bytes first_copy(first->begin(), first->end());
  auto none = p.a->handshake().write_initiation(buf2, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A retry; the response to the first (previous) initiation still completes.
  p.clock->advance(5s);
  auto retry = p.a->handshake().write_initiation(buf2, true);
  ASSERT_TRUE(retry && !retry->empty());
  EXPECT_NE(load_le32(retry->data() + 4), load_le32(first_copy.data() + 4));
  auto r = deliver(*p.b, first_copy, in, out);
  ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork);
  Bytes response(r.data.begin(), r.data.end());

  // A response naming no sent initiation.
  Bytes wrong = response;
  store_le32(wrong.data() + 8, 0x12345678);
  Bytes in2, out2;
  EXPECT_EQ(deliver(*p.a, wrong, in2, out2).error, TunnelError::UnexpectedPacket);

  Bytes in3, out3;
  auto k = deliver(*p.a, response, in3, out3);
  ASSERT_EQ(k.kind, TunnResult::Kind::WriteToNetwork) << tunnel_error_name(k.error);
  EXPECT_EQ(p.a->handshake().state(), HandshakeState::None);
  EXPECT_EQ(p.a->counters().initiations_sent, 0u);
  // The same response again finds no initiation.
  Bytes in4, out4;
  EXPECT_EQ(deliver(*p.a, response, in4, out4).error, TunnelError::UnexpectedPacket);
}

TEST(NoiseHandshake, TimestampReplayGuard) {
  Pair p;
  Bytes buf(256), in, out;
  auto i1 = p.a->handshake().write_initiation(buf, true);
  Bytes m1(i1->begin(), i1->end());
  // Same wall time: same timestamp (the clock has not moved).
  Bytes buf2(256);
  auto i2 = p.a->handshake().write_initiation(buf2, true);
  Bytes m2(i2->begin(), i2->end());
  p.clock->advance(1ns);
  Bytes buf3(256);
  auto i3 = p.a->handshake().write_initiation(buf3, true);
  Bytes m3(i3->begin(), i3->end());

  EXPECT_EQ(deliver(*p.b, m1, in, out).kind, TunnResult::Kind::WriteToNetwork);
  EXPECT_EQ(deliver(*p.b, m2, in, out).error, TunnelError::WrongTai64nTimestamp);
  // A larger nanosecond part with the same seconds is accepted.
  EXPECT_EQ(deliver(*p.b, m3, in, out).kind, TunnResult::Kind::WriteToNetwork);
  // A wall-clock jump backwards does not move the time stamp back.
  p.clock->set_wall(p.clock->wall() - 3600s);
  p.clock->advance(1ms);
  Bytes buf4(256);
  auto i4 = p.a->handshake().write_initiation(buf4, true);
  Bytes m4(i4->begin(), i4->end());
  EXPECT_EQ(deliver(*p.b, m4, in, out).kind, TunnResult::Kind::WriteToNetwork);
}

TEST(NoiseHandshake, WrongPeerKeyIsRefused) {
  Pair p;
  // A third party that knows b's public key but is not a.
  PeerTunnelConfig cfg;
  cfg.own_private = c::x25519_generate();
  cfg.peer_public = c::x25519_public(p.b_key);
  cfg.clock = p.clock;
  PeerTunnel mallory(cfg);
  Bytes buf(256), in, out;
  auto m = mallory.handshake().write_initiation(buf, true);
  EXPECT_EQ(deliver(*p.b, *m, in, out).error, TunnelError::WrongKey);
  EXPECT_EQ(p.b->handshake().state(), HandshakeState::None);
}

TEST(NoiseHandshake, PostQuantumModesPickTaggedKeys) {
  // A "require" initiator offers the control key; a "respond" responder
  // answers with it when the initiator says it requires post-quantum.
  Pair p(PqMode::Require, PqMode::Respond, c::x25519_generate());
  p.b->extensions().peer_capability_bits = 0x20;
  handshake(*p.a, *p.b);
  auto cur = p.a->sessions().current_session();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->tag(), PskTag::Control);
  EXPECT_FALSE(p.a->sessions().usable_for_data());
  Bytes out(200);
  EXPECT_FALSE(p.a->sending().encapsulate(ipv4_packet(40, 1), out));  // no user data on a control session
  EXPECT_TRUE(p.a->sending().encapsulate({}, out));                   // keepalives are fine

  // Both hold the same post-quantum key: the next handshake is tagged 2.
  c::Secret32 q = c::x25519_generate();
  p.a->handshake().set_pq_key(q);
  p.b->handshake().set_pq_key(q);
  p.b->extensions().peer_capability_bits = 0x60;
  p.clock->advance(1s);
  handshake(*p.a, *p.b);
  EXPECT_EQ(p.a->sessions().current_session()->tag(), PskTag::PostQuantum);
  expect_data_flows(*p.a, *p.b, 0x55);

  // A responder answering with the static key is refused by a "require" initiator.
  Pair q2(PqMode::Require, PqMode::Off);
  Bytes buf(256), in, o, in2, o2;
  auto m = q2.a->handshake().write_initiation(buf, true);
  auto r = deliver(*q2.b, *m, in, o);
  ASSERT_EQ(r.kind, TunnResult::Kind::WriteToNetwork);
  EXPECT_EQ(deliver(*q2.a, r.data, in2, o2).error, TunnelError::PqUnsupported);
}

TEST(NoiseSessions, UsableForDataAndQueuedPackets) {
  // A responder with a queued packet releases it when the initiator's
  // keepalive confirms the session.
  Pair p;
  Bytes pkt = ipv4_packet(48, 0x66);
  ASSERT_TRUE(p.b->queue().queue_packet(pkt));
  Bytes buf(256), in, out, in2, out2, in3, out3;
  auto init = p.a->handshake().write_initiation(buf, false);
  auto resp = deliver(*p.b, *init, in, out);
  auto keep = deliver(*p.a, resp.data, in2, out2);
  ASSERT_EQ(keep.kind, TunnResult::Kind::WriteToNetwork);
  auto released = deliver(*p.b, keep.data, in3, out3);
  ASSERT_EQ(released.kind, TunnResult::Kind::WriteToNetwork);
  EXPECT_EQ(p.b->queue().queued_packets(), 0u);
  Bytes in4, out4;
  auto got = deliver(*p.a, released.data, in4, out4);
  ASSERT_EQ(got.kind, TunnResult::Kind::Ipv4Packet);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), got.data.begin(), got.data.end()));

  // The initiator's queue drains through next_queued once it can send.
  ASSERT_TRUE(p.a->queue().queue_packet(pkt));
  Bytes o(256);
  auto nq = p.a->queue().next_queued(o);
  ASSERT_EQ(nq.kind, TunnResult::Kind::WriteToNetwork);
  EXPECT_EQ(p.a->queue().next_queued(o).kind, TunnResult::Kind::Done);

  // A data message whose receiver index has the right slot but another
  // upper part is WrongIndex.
  Bytes data(nq.data.begin(), nq.data.end());
  store_le32(data.data() + 4, load_le32(data.data() + 4) ^ 0x100);
  Bytes in5, out5;
  EXPECT_EQ(deliver(*p.b, data, in5, out5).error, TunnelError::WrongIndex);
  // A slot without a session.
  store_le32(data.data() + 4, load_le32(data.data() + 4) + 3);
  EXPECT_EQ(deliver(*p.b, data, in5, out5).error, TunnelError::NoCurrentSession);
}

TEST(NoiseSessions, PostQuantumSessionRules) {
  // Under "respond", a tag-0 session carries data only after data arrived on it.
  Pair r(PqMode::Respond, PqMode::Off);
  handshake(*r.a, *r.b);
  EXPECT_EQ(r.a->sessions().current_session()->tag(), PskTag::Static);
  EXPECT_FALSE(r.a->sessions().usable_for_data());
  Bytes out(200);
  EXPECT_FALSE(r.a->sending().encapsulate(ipv4_packet(40, 1), out));
  expect_data_flows(*r.b, *r.a, 0x77);
  EXPECT_TRUE(r.a->sessions().usable_for_data());
  expect_data_flows(*r.a, *r.b, 0x78);

  // Data arriving on a control session is dropped and counted.
  Pair c(PqMode::Require, PqMode::Respond);
  c.b->extensions().peer_capability_bits = 0x20;
  handshake(*c.a, *c.b);
  auto control = c.b->sessions().current_session();
  ASSERT_TRUE(control);
  ASSERT_EQ(control->tag(), PskTag::Control);
  Bytes pkt = ipv4_packet(40, 2), o(200), in, o2;
  auto msg = control->seal(pkt, o);
  ASSERT_TRUE(msg);
  auto res = deliver(*c.a, *msg, in, o2);
  EXPECT_EQ(res.kind, TunnResult::Kind::Done);
  EXPECT_EQ(c.a->counters().rx_data_on_control, 1u);
  // Replays are counted as such.
  Bytes in2, o3;
  EXPECT_EQ(deliver(*c.a, *msg, in2, o3).error, TunnelError::DuplicateCounter);
  EXPECT_EQ(c.a->counters().replay_duplicate_counter, 1u);
}

TEST(NoiseSessions, ExpireDropsEverything) {
  Pair p;
  handshake(*p.a, *p.b);
  ASSERT_TRUE(p.a->sessions().can_send());
  p.a->queue().queue_packet(ipv4_packet(40, 1));
  p.a->expire();
  EXPECT_EQ(p.a->handshake().state(), HandshakeState::Expired);
  EXPECT_FALSE(p.a->sessions().can_send());
  EXPECT_EQ(p.a->queue().queued_packets(), 0u);
  // An expired peer writes its next initiation even unforced, and resets its stamps.
  p.clock->advance(10s);
  Bytes buf(256);
  auto m = p.a->handshake().write_initiation(buf, false);
  ASSERT_TRUE(m && !m->empty());
  EXPECT_EQ(p.a->timers().last_packet_received, boot_now(*p.clock));
  // Sessions older than the limit are dropped.
  Pair q;
  handshake(*q.a, *q.b);
  q.clock->advance(180s);
  q.a->sessions().expire_sessions(180s);
  EXPECT_TRUE(q.a->sessions().can_send());
  q.clock->advance(1ms);
  q.a->sessions().expire_sessions(180s);
  EXPECT_FALSE(q.a->sessions().can_send());
}

// Two workers drive the two ends of a tunnel at once, each under its peer's
// mutex as the engine does, while a third seals on a shared session.
TEST(NoiseSessions, ConcurrentPeersUnderTheirMutexes) {
  Pair p;
  handshake(*p.a, *p.b);
  std::mutex ma, mb;
  std::atomic<int> delivered{0};
  auto pump = [&](PeerTunnel& from, std::mutex& fm, PeerTunnel& to, std::mutex& tm, std::uint8_t fill) {
    Bytes pkt = ipv4_packet(80, fill), out(256), in, o2;
    for (int i = 0; i < 300; ++i) {
      std::optional<Bytes> wire;
      {
        std::lock_guard l(fm);
        auto m = from.sending().encapsulate(pkt, out);
        if (m) wire.emplace(m->begin(), m->end());
      }
      if (!wire) continue;
      std::lock_guard l(tm);
      auto r = deliver(to, *wire, in, o2);
      if (r.kind == TunnResult::Kind::Ipv4Packet) ++delivered;
    }
  };
  auto shared = p.a->sessions().current_session();
  std::thread t1(pump, std::ref(*p.a), std::ref(ma), std::ref(*p.b), std::ref(mb), 1);
  std::thread t2(pump, std::ref(*p.b), std::ref(mb), std::ref(*p.a), std::ref(ma), 2);
  std::thread t3([&] {
    Bytes out(128);
    for (int i = 0; i < 300; ++i) shared->seal({}, out);
  });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(delivered.load(), 600);
}

}  // namespace
}  // namespace qorv::quantum

namespace qorv::quantum {
namespace {

// Encryption left for later and decryption done ahead, the way the data
// path shares them with a helper thread: messages sealed out of order still
// open, a pre-opened message is taken once, a failed or stale pre-opening
// drops the message.
TEST(NoiseSessions, PendingSealsAndPreOpenedMessages) {
  Pair p;
  handshake(*p.a, *p.b);
  std::vector<Bytes> packets, buffers;
  std::vector<PeerSending::PendingSeal> pending(4);
  std::vector<std::span<std::uint8_t>> messages;
  buffers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    packets.push_back(ipv4_packet(80, static_cast<std::uint8_t>(0x30 + i)));
    buffers.emplace_back(200);
    auto msg = p.a->sending().encapsulate(packets.back(), buffers.back(), &pending[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(msg);
    messages.push_back(*msg);
  }
  for (int i = 3; i >= 0; --i) ASSERT_TRUE(pending[static_cast<std::size_t>(i)].complete());

  // Message 0 the usual way; 1 and 2 (and a replay of 1) pre-opened.
  Bytes in, out;
  auto r0 = deliver(*p.b, messages[0], in, out);
  ASSERT_EQ(r0.kind, TunnResult::Kind::Ipv4Packet) << tunnel_error_name(r0.error);

  struct Ahead {
    Bytes wire;
    std::optional<ParsedMessage> parsed;
    PeerReceiving::PreOpened pre;
  };
  auto open_ahead = [&](std::span<const std::uint8_t> msg) {
    auto a = std::make_unique<Ahead>();
    a->wire.assign(msg.begin(), msg.end());
    auto parsed = parse_message(a->wire, Strictness::BaseOnly);
    EXPECT_TRUE(parsed);
    a->parsed = *parsed;
    const auto& view = std::get<DataView>(a->parsed->msg);
    a->pre.session = p.b->sessions().session_for(view);
    EXPECT_TRUE(a->pre.session);
    a->pre.result = a->pre.session->open_payload(view);
    return a;
  };
  auto one = open_ahead(messages[1]);
  auto two = open_ahead(messages[2]);
  auto replay = open_ahead(messages[1]);  // decrypts too: nothing is recorded yet
  EXPECT_TRUE(replay->pre.result);
  for (auto* a : {one.get(), two.get()}) {
    Bytes o(2048);
    auto r = p.b->receiving().receive_message(*a->parsed, false, o, &a->pre);
    ASSERT_EQ(r.kind, TunnResult::Kind::Ipv4Packet) << tunnel_error_name(r.error);
    EXPECT_EQ(r.data[20], a == one.get() ? 0x31 : 0x32);
  }
  Bytes o(2048);
  EXPECT_EQ(p.b->receiving().receive_message(*replay->parsed, false, o, &replay->pre).error,
            TunnelError::DuplicateCounter);

  // A forged message fails ahead and is refused in its turn; a message
  // pre-opened under a session that has left its slot is dropped.
  Bytes forged(messages[3].begin(), messages[3].end());
  forged[40] ^= 1;
  auto bad = open_ahead(forged);
  EXPECT_EQ(bad->pre.result.error(), TunnelError::InvalidAeadTag);
  EXPECT_EQ(p.b->receiving().receive_message(*bad->parsed, false, o, &bad->pre).error, TunnelError::InvalidAeadTag);
  auto good = open_ahead(messages[3]);
  good->pre.session = std::make_shared<TransportSession>(0x1, 0x2, c::x25519_generate(), c::x25519_generate(),
                                                        PskTag::Static, Instant(1), 99);
  EXPECT_EQ(p.b->receiving().receive_message(*good->parsed, false, o, &good->pre).error, TunnelError::NoCurrentSession);
}

}  // namespace
}  // namespace qorv::quantum
