// Handshake extensions, inner frames, ledgers, probes and the post-quantum
// exchange: the byte layouts against vectors made by an independent
// implementation, and two in-memory tunnels using them.
#include <gtest/gtest.h>

#include <deque>

#include "noise_test_support.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"
#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum {
namespace {

using namespace testing;
namespace c = crypto;
using namespace std::chrono_literals;

const core::Json& ev() { return extension_vectors(); }
c::Secret32 vector_key() { return c::Secret32(unhex_n<32>(str(ev()["keys"], "static_static"))); }

std::vector<PortRange> ranges_of(const core::Json& j) {
  std::vector<PortRange> out;
  if (j.is_null()) return out;
  for (const auto& r : j) out.emplace_back(r[0].get<std::uint16_t>(), r[1].get<std::uint16_t>());
  return out;
}

TEST(ExtensionVectors, BlocksTrailerMaskAndKeysMatchTheIndependentImplementation) {
  const c::Secret32 key = vector_key();
  const auto& tk = ev()["trailer_keystream"];
  Bytes prefix = unhex(str(tk, "message40")), want = unhex(str(tk, "keystream")), got(want.size());
  trailer_keystream(key, std::span<const std::uint8_t, 40>(prefix.data(), 40), got);
  EXPECT_EQ(hex(got), hex(want));

  for (const auto& v : ev()["extensions"]) {
    SCOPED_TRACE(str(v, "name"));
    const std::size_t base = v["base"].get<std::size_t>();
    const bool v2 = v["v2"].get<bool>();
    const auto bits = v["bits"].get<std::uint32_t>();
    const auto ranges = ranges_of(v["ranges"]);
    const Bytes expected = unhex(str(v, "extended"));
    Bytes msg = unhex(str(v, "message"));
    msg.resize(expected.size() + 40);  // room the writer must not use
    std::size_t end = write_extension_blocks(msg, base, key, v2, bits, ranges.empty() ? nullptr : &ranges);
    ASSERT_EQ(end, expected.size());
    if (v2) apply_trailer(msg, base, end, key);
    EXPECT_EQ(hex(std::span(msg).first(end)), hex(expected));

    ExtensionsRead r = read_extension_blocks(expected, base, key);
    EXPECT_TRUE(r.block);
    EXPECT_EQ(r.v2, v2);
    EXPECT_EQ(r.bits, bits);
    EXPECT_EQ(r.ports.value_or(std::vector<PortRange>{}), ranges);
  }

  const auto& m = ev()["masked_extended"];
  Bytes msg = unhex(str(m, "clear"));
  apply_mask(msg, mask_key(unhex_n<32>(str(m, "static_public"))));
  EXPECT_EQ(hex(msg), str(m, "masked"));

  const auto& pq = ev()["pq"];
  const c::Secret32 psk(unhex_n<32>(str(pq, "psk")));
  EXPECT_EQ(hex(c::hmac_blake2s(psk.span(), {c::as_span(kPqControlLabel)}).span()), str(pq, "control_key"));
  auto filled = [](const core::Json& seed) {
    Bytes b(kPqTotal);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<std::uint8_t>(seed[0].get<unsigned>() + i * seed[1].get<unsigned>());
    return b;
  };
  const Bytes pk = filled(pq["public_key_seed"]), ct = filled(pq["ciphertext_seed"]);
  const c::Secret32 q = pq_derive_key(c::Secret32(unhex_n<32>(str(pq, "shared_secret"))), pq["id"].get<std::uint32_t>(),
                                      pk, ct, unhex_n<32>(str(pq, "initiator_static")),
                                      unhex_n<32>(str(pq, "responder_static")), psk);
  EXPECT_EQ(hex(q.span()), str(pq, "key"));
}

TEST(ExtensionBlocks, TagsFormsAndPortSetsDecideWhatIsTaken) {
  const c::Secret32 key = c::x25519_generate();
  Bytes msg(148 + 24 + 24 + 4 * 65 + 16, 0);
  msg[0] = 1;

  // 65 ranges do not fit the v2 form: the block goes alone and the trailer
  // covers only its magic and bits.
  std::vector<PortRange> many;
  for (std::uint16_t i = 0; i < 65; ++i) many.emplace_back(1000 + 2 * i, 1000 + 2 * i);
  Bytes m = msg;
  std::size_t end = write_extension_blocks(m, 148, key, true, 0x01, &many);
  EXPECT_EQ(end, 148u + 24);
  Bytes clear = m;
  apply_trailer(m, 148, end, key);
  for (std::size_t i = 0; i < m.size(); ++i)
    EXPECT_EQ(m[i] != clear[i], i >= 148 && i < 156 && m[i] != clear[i]) << i;
  EXPECT_FALSE(read_extension_blocks(m, 148, key).ports);
  EXPECT_TRUE(read_extension_blocks(m, 148, key).block);

  // Overlapping ranges: the block counts, the port set does not.
  std::vector<PortRange> overlapping{{100, 200}, {150, 300}};
  m = msg;
  write_extension_blocks(m, 148, key, false, 0x21, &overlapping);
  ExtensionsRead r = read_extension_blocks(m, 148, key);
  EXPECT_TRUE(r.block);
  EXPECT_EQ(r.bits, 0x21u);
  EXPECT_FALSE(r.ports);

  // One flipped bit of the capability tag: no block at all.
  for (bool v2 : {false, true}) {
    m = msg;
    end = write_extension_blocks(m, 148, key, v2, 0x01, nullptr);
    if (v2) apply_trailer(m, 148, end, key);
    EXPECT_TRUE(read_extension_blocks(m, 148, key).block);
    m[148 + 8 + 3] ^= 0x10;
    EXPECT_FALSE(read_extension_blocks(m, 148, key).block) << v2;
  }
  // Another key reads nothing.
  m = msg;
  write_extension_blocks(m, 148, key, false, 0x01, nullptr);
  EXPECT_FALSE(read_extension_blocks(m, 148, c::x25519_generate()).block);

  std::vector<PortRange> sorted{{9, 9}, {1, 5}};
  EXPECT_FALSE(validate_port_ranges(sorted));
  EXPECT_EQ(sorted.front().first, 1);
  std::vector<PortRange> zero{{0, 5}}, backwards{{9, 5}}, none;
  EXPECT_EQ(validate_port_ranges(zero), "ports must be greater than zero");
  EXPECT_EQ(validate_port_ranges(backwards), "port range start must be less than or equal to the end");
  EXPECT_EQ(validate_port_ranges(none), "port set cannot be empty");
  EXPECT_EQ(validate_port_ranges(overlapping), "port intervals must not overlap");
}

TEST(InnerFrames, CodecAndLedgerRecord) {
  Bytes out(64);
  Bytes value{1, 2, 3};
  auto n = encode_frame(FrameType::Ledger, value, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(hex(std::span(out).first(7)), "010300030102" "03");
  EXPECT_EQ(encode_frame(FrameType::Data, value, std::span(out).first(6)).error(), FrameError::BufferTooSmall);
  Bytes big(65536);
  EXPECT_EQ(encode_frame(FrameType::Data, big, out).error(), FrameError::ValueTooLong);

  struct Case {
    Bytes plain;
    std::optional<FrameType> type;  // none: an error
  };
  for (const Case& k : std::vector<Case>{
           {{1, 1, 0, 0}, FrameType::Data},
           {{2, 1, 0, 0}, std::nullopt},                          // version 2
           {{1, 2, 0, 3, 9, 9, 9}, FrameType::Unknown},           // a keepalive with a value
           {{1, 2, 0, 0, 0xAA, 0xBB}, FrameType::Keepalive},      // padding after the frame
           {{1, 9, 0, 0}, FrameType::Unknown},                    // a type nobody sends
           {{1, 1, 0, 5, 1}, std::nullopt},                       // longer than the plaintext
           {{1, 5, 0, 7, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},     // a probe below 8 bytes
           {{1}, std::nullopt},
       }) {
    auto f = decode_frame(k.plain);
    EXPECT_EQ(f.has_value(), k.type.has_value()) << hex(k.plain);
    if (f && k.type) {
      EXPECT_EQ(f->type, *k.type) << hex(k.plain);
    }
  }

  LedgerRecord r{1, 2, 3, 4, 5, 51820, kLedgerEgressOk};
  std::array<std::uint8_t, kLedgerSize> rec{};
  encode_ledger(r, rec);
  EXPECT_EQ(rec[7], 1);
  EXPECT_EQ(rec[36], 51820 >> 8);
  EXPECT_EQ(decode_ledger(rec), r);
  EXPECT_FALSE(decode_ledger(std::span(rec).first(39)));
}

struct SideConfig {
  SideConfig(ObfuscationMode o = ObfuscationMode::Off, PqMode p = PqMode::Off,
             std::optional<PaddingSetting> pad = std::nullopt, bool m = false)
      : obfuscation(o), pq(p), padding(pad), mask(m) {}
  ObfuscationMode obfuscation;
  PqMode pq;
  std::optional<PaddingSetting> padding;
  bool mask;
};

// Two tunnels facing each other on one manual clock; messages go through
// parse_message as the inbound path does.
struct Tunnels {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  c::Secret32 a_key = c::x25519_generate(), b_key = c::x25519_generate();
  std::unique_ptr<PeerTunnel> a, b;

  Tunnels(const SideConfig& sa, const SideConfig& sb) {
    a = make(a_key, b_key, sa, 0x00AAAA00);
    b = make(b_key, a_key, sb, 0x00BBBB00);
  }
  std::unique_ptr<PeerTunnel> make(const c::Secret32& own, const c::Secret32& peer, const SideConfig& s,
                                   std::uint32_t index) {
    PeerTunnelConfig cfg;
    cfg.own_private = own;
    cfg.peer_public = c::x25519_public(peer);
    cfg.local_index = index;
    cfg.pq_mode = s.pq;
    cfg.obfuscation = s.obfuscation;
    if (s.padding) cfg.padding = *s.padding;
    cfg.mask_forced = s.mask;
    cfg.clock = clock;
    return std::make_unique<PeerTunnel>(cfg);
  }

  // Delivers `msg` to `to` (unmasking it first when masked) and returns
  // every message `to` answers with, queued releases included. A result's
  // data stays valid until the next delivery.
  Bytes in, out;
  std::vector<Bytes> deliver(PeerTunnel& to, std::span<const std::uint8_t> msg, TunnResult* result = nullptr) {
    clock->advance(1ms);  // time on the wire: handshake time stamps must grow
    in.assign(msg.begin(), msg.end());
    out.assign(4096, 0);
    bool masked = false;
    if (!(in[0] >= 1 && in[0] <= 4 && in[1] == 0 && in[2] == 0 && in[3] == 0)) {
      apply_mask(in, mask_key(to.handshake().own_public()));
      masked = true;
    }
    auto parsed = parse_message(in, Strictness::Either);
    std::vector<Bytes> replies;
    if (!parsed) {
      if (result) *result = TunnResult::err(parsed.error());
      return replies;
    }
    TunnResult r = to.receiving().receive_message(*parsed, masked, out);
    if (result) *result = r;
    if (r.kind == TunnResult::Kind::Probe && !r.data.empty()) replies.emplace_back(r.data.begin(), r.data.end());
    if (r.kind != TunnResult::Kind::WriteToNetwork) return replies;
    replies.emplace_back(r.data.begin(), r.data.end());
    while (true) {
      TunnResult next = to.queue().next_queued(out);
      if (next.kind != TunnResult::Kind::WriteToNetwork) break;
      replies.emplace_back(next.data.begin(), next.data.end());
    }
    return replies;
  }

  // Runs messages back and forth until neither side has more to say.
  void exchange(PeerTunnel& from, Bytes first) {
    std::deque<std::pair<PeerTunnel*, Bytes>> wire{{&other(from), std::move(first)}};
    for (int i = 0; i < 64 && !wire.empty(); ++i) {
      auto [to, msg] = std::move(wire.front());
      wire.pop_front();
      for (auto& reply : deliver(*to, msg)) wire.emplace_back(&other(*to), std::move(reply));
    }
  }
  PeerTunnel& other(const PeerTunnel& t) { return &t == a.get() ? *b : *a; }

  void handshake() {
    Bytes buf(512);
    auto init = a->handshake().write_initiation(buf, true);
    ASSERT_TRUE(init && !init->empty());
    exchange(*a, Bytes(init->begin(), init->end()));
  }
};

Bytes filled_ipv4_packet(std::size_t total, std::uint8_t fill) {
  Bytes p(total, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  return p;
}

TEST(HandshakeExtensions, FormsFollowTheModesAndPlainStaysPlain) {
  const PaddingSetting pad{true, 20, 20};
  // "auto" with no answer: retries alternate; the plain ones are never
  // padded, the extended ones are.
  Tunnels t({ObfuscationMode::Auto, PqMode::Off, pad}, {});
  Bytes buf(512);
  EXPECT_EQ(t.a->handshake().write_initiation(buf, false)->size(), 148u + 24 + 20);
  EXPECT_EQ(t.a->handshake().write_initiation(buf, true)->size(), 148u);
  EXPECT_EQ(t.a->handshake().write_initiation(buf, true)->size(), 148u + 24 + 20);
  EXPECT_EQ(t.a->handshake().write_initiation(buf, true)->size(), 148u);
  EXPECT_EQ(t.a->handshake().write_initiation(buf, true, true)->size(), 148u + 24 + 20);  // explicit: always extended

  // Obfuscation off never extends, whatever the padding.
  Tunnels off({ObfuscationMode::Off, PqMode::Off, pad}, {});
  EXPECT_EQ(off.a->handshake().write_initiation(buf, true)->size(), 148u);

  // A "required" responder answering a plain initiation: the area after the
  // response is random, readable as no block.
  Tunnels r({}, {ObfuscationMode::Required});
  auto init = r.a->handshake().write_initiation(buf, true);
  auto replies = r.deliver(*r.b, Bytes(init->begin(), init->end()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 92u + 24);
  EXPECT_EQ(r.b->extensions().peer_capability_bits, 0u);
  EXPECT_FALSE(read_extension_blocks(replies[0], 92, c::x25519(r.a_key, c::x25519_public(r.b_key)).value()).block);
}

TEST(HandshakeExtensions, OnlyBothSidesFramingGiveFramesAndLedgers) {
  // Both extended: the sessions frame, keepalives are padded and ledgers
  // travel.
  Tunnels t({ObfuscationMode::Required, PqMode::Off, PaddingSetting{true, 0, 0}, true},
            {ObfuscationMode::Required, PqMode::Off, PaddingSetting{true, 0, 0}, true});
  t.handshake();
  ASSERT_TRUE(t.a->sessions().current_session() && t.b->sessions().current_session());
  EXPECT_TRUE(t.a->sessions().current_session()->inner_frames);
  EXPECT_TRUE(t.b->sessions().current_session()->inner_frames);
  EXPECT_EQ(t.a->extensions().peer_capability_bits & capability::kInnerFrames, 1u);
  Bytes out(512);
  auto keepalive = t.a->sending().encapsulate({}, out);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->size(), kDataOverhead + kFrameHeaderSize);  // padding 0..0: the frame alone

  Bytes pkt = filled_ipv4_packet(60, 0x33);
  auto data = t.a->sending().encapsulate(pkt, out);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), pkt.size() + kDataOverhead + kFrameHeaderSize);
  TunnResult r;
  t.deliver(*t.b, *data, &r);
  ASSERT_EQ(r.kind, TunnResult::Kind::Ipv4Packet);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), r.data.begin(), r.data.end()));
  // The sizes of the data sent (framed plaintext) are kept; keepalives are not.
  ASSERT_EQ(t.a->ledgers().sent_count, 1u);
  EXPECT_EQ(t.a->ledgers().sent_sizes[0], pkt.size() + kFrameHeaderSize);

  auto ledger = t.a->sending().write_ledger(out, 4242);
  ASSERT_TRUE(ledger);
  t.deliver(*t.b, *ledger);
  ASSERT_TRUE(t.b->ledgers().latest);
  EXPECT_EQ(t.b->ledgers().latest->record.source_port, 4242);
  EXPECT_EQ(t.b->counters().rx_ledgers, 1u);
  EXPECT_EQ(t.a->counters().tx_ledgers, 1u);

  // "auto" against a side that does not frame: the session stays plain and
  // no ledger is ever written on it.
  Tunnels plain({ObfuscationMode::Auto}, {ObfuscationMode::Off});
  plain.handshake();
  ASSERT_TRUE(plain.a->sessions().current_session());
  EXPECT_FALSE(plain.a->sessions().current_session()->inner_frames);
  EXPECT_FALSE(plain.a->sending().write_ledger(out, 1));
  EXPECT_FALSE(plain.a->sending().send_probe(FrameType::Probe, 1, 0, 100, out));
}

TEST(Ledgers, AlignmentRestartsAndTheBaseline) {
  Tunnels t({ObfuscationMode::Required}, {ObfuscationMode::Required});
  t.handshake();
  Bytes out(512);
  auto session = t.a->sessions().current_session();
  // Crafted ledgers from a: b takes what their record says.
  auto send_ledger = [&](std::uint64_t sent, std::uint64_t received) {
    LedgerRecord rec{sent, 0, received, 0, 0, 0, kLedgerEgressOk};
    std::array<std::uint8_t, kLedgerSize + kFrameHeaderSize> frame{};
    std::array<std::uint8_t, kLedgerSize> value{};
    encode_ledger(rec, value);
    (void)encode_frame(FrameType::Ledger, value, frame);
    auto msg = session->seal(frame, out);
    t.deliver(*t.b, *msg);
  };
  // b has received the handshake's keepalive; with the ledger that makes
  // (rx_packets + 1). A peer that says it sent 100 gets A = 101 - received.
  const std::uint64_t received = t.b->counters().rx_packets + 1;
  send_ledger(100, 0);
  ASSERT_TRUE(t.b->ledgers().alignment);
  EXPECT_EQ(*t.b->ledgers().alignment, static_cast<std::int64_t>(101 - received));
  // A restart (lower count) on the same session is ignored.
  send_ledger(10, 0);
  EXPECT_EQ(t.b->ledgers().latest->record.packets_sent, 100u);
  // A malformed ledger (39 bytes) is counted and dropped.
  std::array<std::uint8_t, 39 + kFrameHeaderSize> short_frame{};
  write_frame_header(FrameType::Ledger, 39, short_frame.data());
  t.deliver(*t.b, *session->seal(short_frame, out));
  EXPECT_EQ(t.b->counters().rx_ledgers, 3u);
  EXPECT_EQ(t.b->ledgers().latest->record.packets_sent, 100u);
  // On a newer session the lower count is taken and the alignment reset.
  t.clock->advance(1s);
  t.handshake();
  session = t.a->sessions().current_session();
  send_ledger(5, 0);
  EXPECT_EQ(t.b->ledgers().latest->record.packets_sent, 5u);
  EXPECT_EQ(*t.b->ledgers().alignment, static_cast<std::int64_t>(6 - t.b->counters().rx_packets));
  // The peer's received count goes back while b kept sending: the baseline
  // makes up the difference, so the get reply never shows a count falling.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.b->sending().encapsulate({}, out));
  send_ledger(6, 2);
  EXPECT_EQ(t.b->ledgers().peer_received_from_us(), 2u);
  send_ledger(7, 1);
  EXPECT_EQ(t.b->ledgers().baseline, t.b->counters().tx_packets - 1);
  EXPECT_EQ(t.b->ledgers().peer_received_from_us(), t.b->counters().tx_packets);
}

// A ledger is kept with what this side had sent and received when it
// arrived, so that its count and ours are of one instant: packets that
// arrive after it change neither until the next ledger.
TEST(Ledgers, AStoredLedgerKeepsTheCountsOfItsArrival) {
  Tunnels t({ObfuscationMode::Required}, {ObfuscationMode::Required});
  t.handshake();
  Bytes out(512);
  const Bytes pkt = filled_ipv4_packet(60, 0x21);
  auto a_sends = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto data = t.a->sending().encapsulate(pkt, out);
      ASSERT_TRUE(data);
      t.deliver(*t.b, *data);
    }
  };
  a_sends(5);
  auto ledger = t.a->sending().write_ledger(out, 1);
  ASSERT_TRUE(ledger);
  t.deliver(*t.b, *ledger);
  ASSERT_TRUE(t.b->ledgers().latest);
  const std::uint64_t at_arrival = t.b->counters().rx_packets;
  EXPECT_EQ(t.b->ledgers().latest->own_packets_received, at_arrival);
  EXPECT_EQ(t.b->ledgers().latest->own_packets_sent, t.b->counters().tx_packets);
  a_sends(7);
  EXPECT_EQ(t.b->counters().rx_packets, at_arrival + 7);
  EXPECT_EQ(t.b->ledgers().latest->own_packets_received, at_arrival);
  // Nothing was lost: what a says it sent grew as much as what b had
  // received by each of its ledgers.
  const std::uint64_t said_before = t.b->ledgers().latest->record.packets_sent;
  ledger = t.a->sending().write_ledger(out, 1);
  ASSERT_TRUE(ledger);
  t.deliver(*t.b, *ledger);
  EXPECT_EQ(t.b->ledgers().latest->record.packets_sent - said_before,
            t.b->ledgers().latest->own_packets_received - at_arrival);
}

TEST(Ledgers, CountersAtTheEdgesOfTheirRange) {
  // The peer picks every counter of its ledger; the alignment it gives
  // stays in range (no signed overflow) and flows back into b's own ledger.
  constexpr std::uint64_t k63 = std::uint64_t{1} << 63;
  for (std::uint64_t sent : {UINT64_MAX, k63, k63 - 1}) {
    SCOPED_TRACE(sent);
    Tunnels t({ObfuscationMode::Required}, {ObfuscationMode::Required});
    t.handshake();
    Bytes out(512);
    LedgerRecord rec{sent, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT32_MAX, 0, kLedgerEgressOk};
    std::array<std::uint8_t, kLedgerSize + kFrameHeaderSize> frame{};
    std::array<std::uint8_t, kLedgerSize> value{};
    encode_ledger(rec, value);
    (void)encode_frame(FrameType::Ledger, value, frame);
    t.deliver(*t.b, *t.a->sessions().current_session()->seal(frame, out));
    ASSERT_TRUE(t.b->ledgers().alignment);
    const std::uint64_t received = t.b->counters().rx_packets;
    EXPECT_EQ(static_cast<std::uint64_t>(*t.b->ledgers().alignment), k63 - received);

    auto back = t.b->sending().write_ledger(out, 1);
    ASSERT_TRUE(back);
    t.deliver(*t.a, *back);
    ASSERT_TRUE(t.a->ledgers().latest);
    EXPECT_EQ(t.a->ledgers().latest->record.packets_received, k63);
  }
}

TEST(Probes, EchoedAtTheirLengthWithinTheBucket) {
  Tunnels t({ObfuscationMode::Required}, {ObfuscationMode::Required});
  t.handshake();
  t.b->set_probe_echo(true);
  Bytes out(2048);
  auto probe = t.a->sending().send_probe(FrameType::Probe, 77, 1, 1400, out);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->size(), 1400u + kDataOverhead);
  const Bytes sent(probe->begin(), probe->end());
  TunnResult r;
  auto echo = t.deliver(*t.b, sent, &r);
  ASSERT_EQ(r.kind, TunnResult::Kind::Probe);
  EXPECT_EQ(r.probe_id, 77u);
  EXPECT_EQ(r.probe_flag, 1);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].size(), sent.size());
  TunnResult back;
  t.deliver(*t.a, echo[0], &back);
  EXPECT_EQ(back.kind, TunnResult::Kind::ProbeReply);
  EXPECT_EQ(back.probe_id, 77u);

  // Nine at one instant after a quiet while: the burst of four (one used).
  // (Each delivery moves the clock by 1 ms: 9 ms refill 0.07 of a reply.)
  t.clock->advance(10s);
  std::size_t replies = 0;
  for (int i = 0; i < 9; ++i) {
    auto p = t.a->sending().send_probe(FrameType::Probe, 100 + i, 0, 200, out);
    replies += t.deliver(*t.b, Bytes(p->begin(), p->end())).size();
  }
  EXPECT_EQ(replies, 4u);
}

TEST(PostQuantum, FragmentBudgets) {
  EXPECT_EQ(pq_fragment_data(1284), 1024u);  // 1024 + 544: two fragments
  EXPECT_EQ(pq_fragment_data(kPqMinBudget), 392u);
  EXPECT_EQ((kPqTotal + 391) / 392, 4u);  // the floor still fits a reassembly
  PqReassembly r;
  r.count = 2;
  PqFragmentHeader h;
  h.count = 2;
  Bytes data(1024, 1);
  EXPECT_TRUE(r.add(h, data));
  EXPECT_TRUE(r.add(h, data));  // a repeat
  EXPECT_FALSE(r.complete());
  h.index = 1;
  h.offset = 1000;  // overlaps the first
  EXPECT_FALSE(r.add(h, std::span(data).first(544)));
  h.offset = 1024;
  EXPECT_TRUE(r.add(h, std::span(data).first(544)));
  EXPECT_TRUE(r.complete());
  h.index = 5;  // beyond the count
  EXPECT_FALSE(r.add(h, data));
}

TEST(PostQuantum, RequireAndRespondAgreeAndOnlyThePostQuantumSessionCarriesData) {
  Tunnels t({ObfuscationMode::Off, PqMode::Require}, {ObfuscationMode::Auto, PqMode::Respond});
  Bytes pkt = filled_ipv4_packet(80, 0x5A), out(4096);
  // The packet waits: the first session is a control session.
  ASSERT_TRUE(t.a->queue().queue_packet(pkt));
  t.handshake();
  EXPECT_EQ(t.a->post_quantum().pq_state_name(), "on");
  EXPECT_EQ(t.b->post_quantum().pq_state_name(), "on");
  ASSERT_TRUE(t.a->sessions().current_session());
  EXPECT_EQ(t.a->sessions().current_session()->tag(), PskTag::PostQuantum);
  EXPECT_EQ(t.a->post_quantum().pq_shared()->exchanges.load(), 1u);
  EXPECT_EQ(t.b->post_quantum().pq_shared()->exchanges.load(), 1u);
  EXPECT_EQ(t.a->queue().queued_packets(), 0u);  // released on the post-quantum session
  EXPECT_GE(t.b->counters().rx_data_packets, 1u);
  EXPECT_EQ(t.b->counters().rx_data_on_control, 0u);

  // The next handshake offers the key both hold and stays post-quantum.
  t.clock->advance(2s);
  t.handshake();
  EXPECT_EQ(t.a->sessions().current_session()->tag(), PskTag::PostQuantum);
  EXPECT_EQ(t.a->post_quantum().pq_shared()->exchanges.load(), 1u);
}

TEST(PostQuantum, ARespondSideThatAnswersWithTheStaticKeyEndsTheExchange) {
  Tunnels t({ObfuscationMode::Off, PqMode::Require}, {ObfuscationMode::Auto, PqMode::Off});
  Bytes buf(512);
  auto init = t.a->handshake().write_initiation(buf, true);
  auto replies = t.deliver(*t.b, Bytes(init->begin(), init->end()));
  ASSERT_EQ(replies.size(), 1u);
  TunnResult r;
  t.deliver(*t.a, replies[0], &r);
  EXPECT_EQ(r.error, TunnelError::PqUnsupported);
  EXPECT_EQ(t.a->post_quantum().pq_state_name(), "unsupported");
  EXPECT_FALSE(t.a->post_quantum().pq_step(buf));
}

TEST(PostQuantum, APeerThatStartsOverWithoutDataIsGivenTheControlKey) {
  Tunnels t({ObfuscationMode::Off, PqMode::Require}, {ObfuscationMode::Auto, PqMode::Respond});
  t.handshake();
  ASSERT_EQ(t.a->post_quantum().pq_state_name(), "on");
  // The respond side initiates (twice); the tag of the session each answer
  // gives it.
  Bytes buf(512);
  auto start_over = [&] {
    auto init = t.b->handshake().write_initiation(buf, true);
    EXPECT_TRUE(init && !init->empty());
    auto response = t.deliver(*t.a, Bytes(init->begin(), init->end()));
    EXPECT_EQ(response.size(), 1u);
    t.deliver(*t.b, response.at(0));  // its keepalive is lost: no data arrives
    return t.b->sessions().session_in_slot(load_le32(response.at(0).data() + 8))->tag();
  };
  // The require side answers with the key they agreed on...
  t.clock->advance(1s);
  EXPECT_EQ(start_over(), PskTag::PostQuantum);
  EXPECT_EQ(t.a->post_quantum().pq().peer_reinits, 0u);
  // ...and when the peer starts over ten seconds on, without a word on that
  // session, it has lost the key: the control key it is, and a new exchange.
  t.clock->advance(10s);
  EXPECT_EQ(start_over(), PskTag::Control);
  EXPECT_EQ(t.a->post_quantum().pq().peer_reinits, 1u);
  EXPECT_EQ(t.a->post_quantum().pq().resets, 1u);
  EXPECT_FALSE(t.a->handshake().holds_pq_key());
  EXPECT_EQ(t.a->post_quantum().pq_state_name(), "pending");
}

TEST(PostQuantum, ThreeFailuresRestartAtOnceTheFourthBacksOff) {
  Tunnels t({ObfuscationMode::Off, PqMode::Require}, {ObfuscationMode::Auto, PqMode::Respond});
  Bytes buf(512), out(512);
  auto first = t.a->handshake().write_initiation(buf, true);
  Bytes init(first->begin(), first->end());
  for (std::uint32_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    t.clock->advance(1s);
    auto response = t.deliver(*t.b, init);
    ASSERT_EQ(response.size(), 1u);
    t.deliver(*t.a, response[0]);  // the offer starts; its fragments are lost
    ASSERT_TRUE(t.a->post_quantum().pq().keys);
    // The respond side refuses the offer as a mismatch, on the new control
    // session.
    PqFragmentHeader h;
    h.kind = PqKind::Refusal;
    h.reason = PqRefusal::Mismatch;
    h.id = t.a->post_quantum().pq().id;
    h.total = 0;
    std::array<std::uint8_t, kFrameHeaderSize + kPqFragmentHeader> frame{};
    write_frame_header(FrameType::PqFragment, kPqFragmentHeader, frame.data());
    encode_pq_header(h, frame.data() + kFrameHeaderSize);
    auto session = t.b->sessions().session_in_slot(round);
    ASSERT_TRUE(session && session->tag() == PskTag::Control);
    t.deliver(*t.a, *session->seal(frame, out));
    EXPECT_EQ(t.a->post_quantum().pq().resets, round);
    if (round < 4) {
      EXPECT_EQ(t.a->post_quantum().pq_state_name(), "pending");
      // A fresh control session is wanted first.
      auto again = t.a->post_quantum().pq_step(buf);
      ASSERT_TRUE(again);
      ASSERT_EQ((*again)[0], 1);
      init.assign(again->begin(), again->end());
    }
  }
  EXPECT_EQ(t.a->post_quantum().pq_state_name(), "failed");
  EXPECT_GE(t.a->post_quantum().pq().backoff, 30s);
  EXPECT_LE(t.a->post_quantum().pq().backoff, 37500ms);
  EXPECT_FALSE(t.a->post_quantum().pq_step(buf));
  t.clock->advance(38s);
  t.a->post_quantum().pq_step(buf);
  EXPECT_EQ(t.a->post_quantum().pq().state, PqRequireState::Exchanging);
  EXPECT_EQ(t.a->post_quantum().pq().consecutive_failures, 0u);
  EXPECT_EQ(t.a->post_quantum().pq().backoff_exponent, 1);  // the next back-off doubles
  EXPECT_EQ(t.a->post_quantum().pq_state_name(), "failed");
}

TEST(HeaderMask, CookieRepliesAreKnownByTheInitiationsSentMasked) {
  MaskedInitiations recent;
  const c::Key32 key = mask_key(c::x25519_public(c::x25519_generate()));
  const Instant t0 = std::chrono::seconds(100);
  recent.remember(key, 0x00AAAA01, t0);
  Bytes reply(64, 0x77);
  store_le32(reply.data(), 3);
  store_le32(reply.data() + 4, 0x00AAAA01);
  Bytes masked = reply;
  apply_mask(masked, key);

  Bytes m = masked;
  EXPECT_TRUE(recent.unmask_cookie_reply(m, t0 + 1s));
  EXPECT_EQ(m, reply);
  m = masked;
  EXPECT_FALSE(recent.unmask_cookie_reply(m, t0 + 6s));  // too late
  EXPECT_EQ(m, masked);
  Bytes other = reply;
  store_le32(other.data() + 4, 0x00AAAA02);  // answers no initiation sent
  apply_mask(other, key);
  EXPECT_FALSE(recent.unmask_cookie_reply(other, t0 + 1s));
  // Four newer initiations push the oldest out.
  for (std::uint32_t i = 1; i <= 4; ++i) recent.remember(key, 0x00BBBB00 + i, t0 + std::chrono::milliseconds(i));
  m = masked;
  EXPECT_FALSE(recent.unmask_cookie_reply(m, t0 + 1s));

  // A tunnel with the mask on remembers its initiations.
  auto shared = std::make_shared<MaskedInitiations>();
  PeerTunnelConfig cfg;
  cfg.own_private = c::x25519_generate();
  const c::Secret32 peer = c::x25519_generate();
  cfg.peer_public = c::x25519_public(peer);
  cfg.local_index = 0x00CCCC00;
  cfg.mask_forced = true;
  cfg.masked_initiations = shared;
  auto clock = std::make_shared<ManualClock>();
  cfg.clock = clock;
  PeerTunnel t(cfg);
  Bytes buf(512);
  ASSERT_TRUE(t.handshake().write_initiation(buf, true));
  Bytes cookie(64, 0x11);
  store_le32(cookie.data(), 3);
  store_le32(cookie.data() + 4, 0x00CCCC01);
  apply_mask(cookie, mask_key(c::x25519_public(peer)));
  EXPECT_TRUE(shared->unmask_cookie_reply(cookie, t.now()));
}

}  // namespace
}  // namespace qorv::quantum
