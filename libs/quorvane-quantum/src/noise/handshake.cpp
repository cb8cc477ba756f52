/*
 * Runs a Noise-style handshake for one peer tunnel. The initiator sends an ephemeral key, its
 * encrypted static key and an encrypted timestamp. The responder checks these, picks a pre-shared
 * key according to the post-quantum mode, and answers. The initiator then finds which of its
 * offered keys the answer used. Both sides derive a TransportSession and install it through the
 * owning PeerTunnel, updating its timers, counters, extension and post-quantum state. Two
 * initiation slots are kept, so a response to the previous attempt can still complete. A verified
 * cookie reply stores a cookie that add_macs uses for mac2.
 */
#include "quorvane-quantum/noise/handshake.hpp"

#include <cstring>

#include "quorvane-frame/forwarding.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/noise/mask.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum {

namespace c = crypto;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {
constexpr const char* kTarget = "qorv::net::noise";
}  // namespace

// Fixed starting chaining key and hash used by both initiator and responder. Changing either value
// breaks the handshake with every peer.
const c::Key32 kInitialChainingKey = {0x60, 0xe2, 0x6d, 0xae, 0xf3, 0x27, 0xef, 0xc0, 0x2e, 0xc3, 0x35,
                                      0xe2, 0xa0, 0x25, 0xd2, 0xd0, 0x16, 0xeb, 0x42, 0x06, 0xf8, 0x72,
                                      0x77, 0xf5, 0x2d, 0x38, 0xd1, 0x98, 0x8b, 0x78, 0xcd, 0x36};
const c::Key32 kInitialHash = {0x22, 0x11, 0xb3, 0x61, 0x08, 0x1a, 0xc5, 0x66, 0x69, 0x12, 0x43,
                               0xdb, 0x45, 0x8a, 0xd5, 0x32, 0x2d, 0x9c, 0x6c, 0x66, 0x22, 0x93,
                               0xe8, 0xb7, 0x0e, 0xe1, 0x9c, 0x65, 0xba, 0x07, 0x9e, 0xf3};

StaticIdentity StaticIdentity::from_private(const c::Secret32& private_key) {
  StaticIdentity id;
  id.private_key = private_key;
  id.public_key = c::x25519_public(private_key);
  return id;
}

// The responder's first half, which needs only its static identity. It mixes its public key and
// the ephemeral key into the hash, performs the DH of its static key with the ephemeral key, and
// decrypts the initiator's static key. The result can be passed to consume_initiation as prelude
// so the work is not repeated.
std::expected<InitiationPrelude, TunnelError> open_initiation(const StaticIdentity& own, const InitiationView& msg) {
  InitiationPrelude p;
  c::Key32 h = c::blake2s({kInitialHash, own.public_key});
  h = c::blake2s({h, msg.ephemeral()});
  c::Secret32 ck = c::kdf1(kInitialChainingKey, msg.ephemeral());
  auto dh = c::x25519(own.private_key, msg.ephemeral());
  // An empty DH result is reported as WrongKey.
  if (!dh) return std::unexpected(TunnelError::WrongKey);
  auto [ck2, k] = c::kdf2(ck.span(), dh->span());
  if (!c::ChaChaPoly(k).open_to(0, h, msg.encrypted_static(), p.initiator_static))
    return std::unexpected(TunnelError::InvalidAeadTag);
  // The hash absorbs the ciphertext rather than the plaintext, matching the initiator.
  p.hash = c::blake2s({h, msg.encrypted_static()});
  p.chaining_key = ck2;
  return p;
}

namespace {

// Precomputes the per-peer keys once: the static-static DH, mac1 and cookie keys derived from the
// peer's public key (the peer's RateLimiter derives them from its own), the send mask, and a
// control key derived from the psk. Without a configured preshared key, psk stays
// default-constructed.
PeerKeys make_keys(const PeerTunnelConfig& config) {
  PeerKeys k;
  k.own_private = config.own_private;
  k.own_public = c::x25519_public(config.own_private);
  k.peer_public = config.peer_public;
  k.static_static = c::x25519(config.own_private, config.peer_public);
  k.mac1 = c::blake2s({c::as_span(kLabelMac1), config.peer_public});
  k.cookie = c::blake2s({c::as_span(kLabelCookie), config.peer_public});
  k.send_mask = mask_key(config.peer_public);
  if (config.preshared_key) k.psk = *config.preshared_key;
  k.control = c::hmac_blake2s(k.psk.span(), {c::as_span(kPqControlLabel)});
  return k;
}

}  // namespace

PeerHandshake::PeerHandshake(PeerTunnelConfig& config)
    : keys_(make_keys(config)),
      ephemeral_source_(std::move(config.ephemeral_source)),
      masked_initiations_(std::move(config.masked_initiations)) {
  // Only the upper 24 bits of the configured index are kept as the base for indexes this side
  // hands out.
  hs_.index_base = config.local_index & 0xFFFFFF00u;
  hs_.index = hs_.index_base;
}

c::Secret32 PeerHandshake::new_ephemeral() { return ephemeral_source_ ? ephemeral_source_() : c::x25519_generate(); }

c::Tai64n PeerHandshake::timestamp_now() const {
  // Wall time at creation plus monotonic time since: later wall-clock jumps
  // do not move the time stamp.
  const nanoseconds since = hs_.wall_at_creation + (boot_now(*tunnel().clock_) - hs_.boot_at_creation);
  std::int64_t ns = since.count();
  // Splits nanoseconds into seconds and a remainder: 1,500,000,000 ns becomes 1 s and 500,000,000
  // ns.
  return c::tai64n(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

RetryJitter::RetryJitter() : state_(c::random_u64()) {
  // An all-zero xorshift state would stay zero forever, so it is replaced by a fixed nonzero seed.
  if (state_ == 0) state_ = 0x9E3779B97F4A7C15ULL;
}

// A xorshift64* step. The jitter is the output modulo kMax + 1, in milliseconds, giving a value
// from 0 to kMax inclusive.
void RetryJitter::draw() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  const std::uint64_t out = state_ * 0x2545F4914F6CDD1DULL;
  jitter_ = milliseconds(static_cast<std::int64_t>(out % static_cast<std::uint64_t>(kMax.count() + 1)));
}

// base is the message length before any extension blocks. mac1 at base - 32 covers every earlier
// byte; mac2 at base - 16 covers everything through mac1 and is zero without a cookie. mac1 and
// the sender index are recorded so that a later cookie reply can be matched and opened.
void PeerHandshake::add_macs(std::span<std::uint8_t> msg, std::size_t base) {
  auto m1 = c::mac(keys_.mac1, {msg.first(base - 32)});
  std::memcpy(msg.data() + base - 32, m1.data(), 16);
  if (cookie_.cookie) {
    auto m2 = c::mac(*cookie_.cookie, {msg.first(base - 16)});
    std::memcpy(msg.data() + base - 16, m2.data(), 16);
  } else {
    std::memset(msg.data() + base - 16, 0, 16);
  }
  cookie_.last_mac1 = m1;
  cookie_.last_mac1_index = load_le32(msg.data() + 4);
}

// ---- initiation ----------------------------------------------------------------

std::expected<std::span<std::uint8_t>, TunnelError> PeerHandshake::write_initiation(std::span<std::uint8_t> out,
                                                                                    bool force, bool explicit_path) {
  PeerTunnel& t = tunnel();
  Instant now = boot_now(*t.clock_);
  // When not forced, an in-progress handshake or a future not_before gives an empty span rather
  // than an error, meaning nothing to send yet.
  if (!force) {
    if (hs_.state != HandshakeState::None && hs_.state != HandshakeState::Expired) return std::span<std::uint8_t>{};
    if (t.timers_.not_before) {
      if (*t.timers_.not_before > now) return std::span<std::uint8_t>{};
      t.timers_.not_before.reset();
    }
  }
  if (out.size() < kInitiationSize) return std::unexpected(TunnelError::DestinationBufferTooSmall);
  if (!keys_.static_static) return std::unexpected(TunnelError::WrongKey);

  HandshakeState previous_state = hs_.state;
  // After expiry every timer restarts from now, as if a new session began.
  if (hs_.state == HandshakeState::Expired) {
    t.timers_.session_established = now;
    t.timers_.last_handshake_started = now;
    t.timers_.last_packet_received = now;
    t.timers_.last_packet_sent = now;
    t.timers_.last_data_received = now;
    t.timers_.last_data_sent = now;
    t.timers_.last_persistent_keepalive = now;
    cookie_.received = now;
  }

  InitiationSlot slot;
  // Pre-shared-key candidates by the post-quantum mode.
  if (t.pq_mode_ == PqMode::Off) {
    slot.candidates[0] = {PskTag::Static, keys_.psk};
  } else {
    // Candidates are ordered post-quantum key, control key, static key. consume_response tries
    // them in this order, and its offered_q check reads slot 0.
    std::size_t n = 0;
    if (keys_.pq) slot.candidates[n++] = {PskTag::PostQuantum, *keys_.pq};
    slot.candidates[n++] = {PskTag::Control, keys_.control};
    slot.candidates[n++] = {PskTag::Static, keys_.psk};
  }
  slot.pq = t.pq_mode_ == PqMode::Require && keys_.pq.has_value();

  std::uint32_t index = hs_.next_index();
  std::uint8_t* m = out.data();
  // Zeroing makes mac2 and any untouched bytes zero. Layout: type 1, sender index at 4, ephemeral
  // key at 8, encrypted static key at 40, encrypted timestamp at 88, MACs at the end.
  std::memset(m, 0, kInitiationSize);
  store_le32(m, 1);
  store_le32(m + 4, index);

  c::Key32 h = c::blake2s({kInitialHash, keys_.peer_public});
  slot.ephemeral_private = new_ephemeral();
  c::Key32 e_pub = c::x25519_public(slot.ephemeral_private);
  std::memcpy(m + 8, e_pub.data(), 32);
  h = c::blake2s({h, e_pub});
  c::Secret32 ck = c::kdf1(kInitialChainingKey, e_pub);

  auto es = c::x25519(slot.ephemeral_private, keys_.peer_public);
  if (!es) return std::unexpected(TunnelError::WrongKey);
  // First DH: the ephemeral key with the peer's static key, used to encrypt this side's static
  // key.
  auto [ck1, k1] = c::kdf2(ck.span(), es->span());
  if (!c::ChaChaPoly(k1).seal_to(0, h, keys_.own_public, out.subspan(40, 48)))
    return std::unexpected(TunnelError::InvalidPacket);
  h = c::blake2s({h, out.subspan(40, 48)});

  // Second DH, the precomputed static-static secret, keys the timestamp encryption.
  auto [ck2, k2] = c::kdf2(ck1.span(), keys_.static_static->span());
  auto ts = timestamp_now();
  if (!c::ChaChaPoly(k2).seal_to(0, h, ts, out.subspan(88, 28))) return std::unexpected(TunnelError::InvalidPacket);
  h = c::blake2s({h, out.subspan(88, 28)});

  add_macs(out, kInitiationSize);

  slot.state = t.pq_mode_ == PqMode::Require ? HandshakeState::InitSentPq : HandshakeState::InitSent;
  slot.chaining_key = ck2;
  slot.hash = h;
  slot.sent = now;
  slot.local_index = index;
  // The previous initiation moves to slot 1, so a late response to it still finds a match.
  hs_.slots[1] = hs_.slots[0];
  hs_.slots[0] = slot;
  hs_.state = slot.state;

  std::uint32_t bits = 0;
  if (t.pq_mode_ == PqMode::Require) bits = capability::kPqRequires | (keys_.pq ? capability::kPqHoldsKey : 0u);
  // Extension blocks are appended after the fixed message, so the returned span can be longer than
  // kInitiationSize.
  auto finished = t.extensions().finish_handshake_message(
      out, kInitiationSize, t.extensions().initiation_carries_block(force, explicit_path), bits, true);
  if (t.extensions().mask_on() && masked_initiations_) masked_initiations_->remember(keys_.send_mask, index, now);

  // Saturates rather than wrapping at UINT32_MAX.
  if (t.counters_.initiations_sent != UINT32_MAX) ++t.counters_.initiations_sent;
  if (!t.timers_.attempt_started) t.timers_.attempt_started = now;
  // Retransmissions during an attempt leave last_handshake_started unchanged.
  if (previous_state == HandshakeState::None || previous_state == HandshakeState::Expired)
    t.timers_.last_handshake_started = now;
  t.timers_.last_initiation_sent = now;
  t.timers_.last_packet_sent = now;
  t.timers_.want_keepalive = false;
  // A new jitter is drawn for each initiation sent.
  jitter_.draw();
  QORV_DEBUG(kTarget, "Sending handshake initiation", {"peer", t.label_}, {"index", index});
  return finished;
}

// In Respond mode, peer capability bit 0x20 selects the control key. If bit 0x40 is also set and a
// post-quantum key is held, the post-quantum key is chosen instead. Without bit 0x20 the static
// key is used. Require mode never chooses the static key.
void PeerHandshake::responder_psk(PskCandidate& chosen) const {
  const PeerTunnel& t = tunnel();
  switch (t.pq_mode_) {
    case PqMode::Off:
      chosen = {PskTag::Static, keys_.psk};
      return;
    case PqMode::Respond:
      if (t.extensions().peer_capability_bits & 0x20u) {
        if ((t.extensions().peer_capability_bits & 0x40u) && keys_.pq)
          chosen = {PskTag::PostQuantum, *keys_.pq};
        else
          chosen = {PskTag::Control, keys_.control};
      } else {
        chosen = {PskTag::Static, keys_.psk};
      }
      return;
    case PqMode::Require:
      if (keys_.pq)
        chosen = {PskTag::PostQuantum, *keys_.pq};
      else
        chosen = {PskTag::Control, keys_.control};
      return;
  }
}

TunnResult PeerHandshake::consume_initiation(const InitiationView& msg, bool extended, bool masked,
                                             std::span<std::uint8_t> out, const InitiationPrelude* prelude) {
  PeerTunnel& t = tunnel();
  QORV_DEBUG(kTarget, "Receiving handshake initiation", {"peer", t.label_}, {"extended", extended});
  Instant now = boot_now(*t.clock_);
  t.timers_.last_initiation_received = now;
  if (t.counters_.initiations_received != UINT32_MAX) ++t.counters_.initiations_received;

  std::optional<InitiationPrelude> own;
  // Without a prelude, the expensive first half is done here with this peer's own keys.
  if (prelude == nullptr) {
    StaticIdentity id;
    id.private_key = keys_.own_private;
    id.public_key = keys_.own_public;
    auto p = open_initiation(id, msg);
    if (!p) return TunnResult::err(p.error());
    own = std::move(*p);
    prelude = &*own;
  }
  // The sender's decrypted static key must be this tunnel's configured peer.
  if (!c::equal_ct(prelude->initiator_static, keys_.peer_public)) return TunnResult::err(TunnelError::WrongKey);
  if (!keys_.static_static) return TunnResult::err(TunnelError::WrongKey);

  auto [ck, k] = c::kdf2(prelude->chaining_key.span(), keys_.static_static->span());
  c::Tai64n ts{};
  if (!c::ChaChaPoly(k).open_to(0, prelude->hash, msg.encrypted_timestamp(), ts))
    return TunnResult::err(TunnelError::InvalidAeadTag);
  // The timestamp holds 8 big-endian seconds bytes and 4 nanosecond bytes. It must be strictly
  // newer than the last accepted one, so a replayed initiation is refused. After (100 s, 5 ns),
  // another (100, 5) fails and (100, 6) passes. It is recorded before the response is built.
  std::uint64_t seconds = 0;
  for (int i = 0; i < 8; ++i) seconds = (seconds << 8) | ts[i];
  std::uint32_t nanos = 0;
  for (int i = 8; i < 12; ++i) nanos = (nanos << 8) | ts[i];
  bool newer = seconds > hs_.last_ts_seconds || (seconds == hs_.last_ts_seconds && nanos > hs_.last_ts_nanos);
  if (!newer) return TunnResult::err(TunnelError::WrongTai64nTimestamp);
  hs_.last_ts_seconds = seconds;
  hs_.last_ts_nanos = nanos;

  hs_.received.hash = c::blake2s({prelude->hash, msg.encrypted_timestamp()});
  hs_.received.chaining_key = ck;
  std::memcpy(hs_.received.ephemeral.data(), msg.ephemeral().data(), 32);
  hs_.received.sender_index = msg.sender_index;
  hs_.received_masked = masked;
  t.extensions().read_extensions(msg.bytes, MessageType::Initiation, extended, 0);
  t.extensions().ext_.answering_extended = extended;
  responder_psk(hs_.received.psk);
  // Within 14 s of answering with the post-quantum key, a fresh initiation is treated as a peer
  // reinit. After 14 s the window is dropped.
  if (t.pq_mode_ == PqMode::Require && t.post_quantum().pq_.reinit_window) {
    if (now - *t.post_quantum().pq_.reinit_window >= std::chrono::seconds(14)) {
      t.post_quantum().pq_.reinit_window.reset();
    } else {
      // The peer started over while the Q session carried nothing: it lost
      // its key. Answer with the control key and agree on a new one.
      hs_.received.psk = {PskTag::Control, keys_.control};
      ++t.post_quantum().pq_.peer_reinits;
      t.post_quantum().pq_fail("pq_peer_reinit");
    }
  } else if (t.pq_mode_ == PqMode::Require && hs_.received.psk.tag == PskTag::PostQuantum) {
    // Opens the reinit window each time the post-quantum key is chosen in Require mode.
    t.post_quantum().pq_.reinit_window = now;
  }
  // A crossing initiation moves this side's pending one into slot 1, where consume_response still
  // looks for it.
  if (hs_.state == HandshakeState::InitSent || hs_.state == HandshakeState::InitSentPq) {
    hs_.slots[1] = hs_.slots[0];
    hs_.slots[0] = InitiationSlot{};
  }
  hs_.state = HandshakeState::InitReceived;

  // With no room to answer, the state stays InitReceived so that write_response can be called
  // later.
  if (out.size() < kResponseSize) return TunnResult::done(true);
  auto resp = write_response(out);
  if (!resp) return TunnResult::err(resp.error());
  return TunnResult::write(*resp, true);
}

std::expected<std::span<std::uint8_t>, TunnelError> PeerHandshake::write_response(std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  // Only valid directly after consume_initiation accepted a message.
  if (hs_.state != HandshakeState::InitReceived) return std::unexpected(TunnelError::UnexpectedPacket);
  if (out.size() < kResponseSize) return std::unexpected(TunnelError::DestinationBufferTooSmall);

  c::Secret32 e = new_ephemeral();
  c::Key32 e_pub = c::x25519_public(e);
  auto ee = c::x25519(e, hs_.received.ephemeral);
  auto se = c::x25519(e, keys_.peer_public);
  if (!ee || !se) return std::unexpected(TunnelError::WrongKey);

  // Layout: type 2, own index at 4, the initiator's index at 8, ephemeral key at 12, an empty
  // sealed payload (16-byte tag) at 44.
  std::uint32_t index = hs_.next_index();
  std::uint8_t* m = out.data();
  std::memset(m, 0, kResponseSize);
  store_le32(m, 2);
  store_le32(m + 4, index);
  store_le32(m + 8, hs_.received.sender_index);
  std::memcpy(m + 12, e_pub.data(), 32);

  c::Key32 h = c::blake2s({hs_.received.hash, e_pub});
  c::Secret32 ck = c::kdf1(hs_.received.chaining_key.span(), e_pub);
  ck = c::kdf1(ck.span(), ee->span());
  ck = c::kdf1(ck.span(), se->span());
  // The chosen pre-shared key is mixed in last. A third output goes into the hash, so the tag at
  // 44 only opens for the initiator holding the same key.
  auto [ck3, tau, k] = c::kdf3(ck.span(), hs_.received.psk.key.span());
  h = c::blake2s({h, tau.span()});
  if (!c::ChaChaPoly(k).seal_to(0, h, {}, out.subspan(44, 16))) return std::unexpected(TunnelError::InvalidPacket);
  auto [t1, t2] = c::kdf2(ck3.span(), {});

  Instant now = boot_now(*t.clock_);
  // The initiator passes the two derived keys in the opposite order, so each side's first key is
  // the other side's second.
  auto session = std::make_shared<TransportSession>(index, hs_.received.sender_index, t1, t2, hs_.received.psk.tag, now,
                                                    t.sessions().sessions_.next_serial());
  session->inner_frames = t.extensions().frames_agreed();
  add_macs(out, kResponseSize);
  hs_.state = HandshakeState::None;

  t.extensions().set_header_form(hs_.received_masked);
  t.post_quantum().pq_session_installed(*session);
  t.sessions().install_session(std::move(session), false);
  t.counters_.initiations_sent = 0;
  t.timers_.attempt_started.reset();
  t.timers_.last_packet_sent = now;
  t.timers_.want_keepalive = false;
  // The chaining key is wiped once the session keys are derived.
  hs_.received.chaining_key.clear();
  bool block = false;
  if (t.pq_mode_ == PqMode::Require || t.extensions().obfuscation() == ObfuscationMode::Required)
    block = true;
  else if (t.extensions().obfuscation() == ObfuscationMode::Auto)
    block = t.extensions().ext_.answering_extended;
  std::uint32_t bits = t.pq_mode_ == PqMode::Respond ? capability::kPqResponds : 0u;
  auto finished = t.extensions().finish_handshake_message(out, kResponseSize, block, bits, false);
  QORV_DEBUG(kTarget, "Sending handshake response", {"peer", t.label_}, {"index", index});
  return finished;
}

TunnResult PeerHandshake::consume_response(const ResponseView& msg, bool extended, bool masked,
                                           std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  QORV_DEBUG(kTarget, "Receiving handshake response", {"peer", t.label_}, {"extended", extended});
  InitiationSlot* slot = nullptr;
  // The response names this side's index, which may belong to either of the two slots.
  for (auto& s : hs_.slots) {
    if ((s.state == HandshakeState::InitSent || s.state == HandshakeState::InitSentPq) &&
        s.local_index == msg.receiver_index) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return TunnResult::err(TunnelError::UnexpectedPacket);

  c::Key32 h = c::blake2s({slot->hash, msg.ephemeral()});
  c::Secret32 ck = c::kdf1(slot->chaining_key.span(), msg.ephemeral());
  auto ee = c::x25519(slot->ephemeral_private, msg.ephemeral());
  auto se = c::x25519(keys_.own_private, msg.ephemeral());
  if (!ee || !se) return TunnResult::err(TunnelError::WrongKey);
  ck = c::kdf1(ck.span(), ee->span());
  ck = c::kdf1(ck.span(), se->span());

  const PskCandidate* winner = nullptr;
  c::Secret32 ck_final;
  // Trial decryption in offer order: the first candidate whose key opens the empty payload wins.
  for (const auto& cand : slot->candidates) {
    if (cand.tag == PskTag::Empty) continue;
    auto [ck3, tau, k] = c::kdf3(ck.span(), cand.key.span());
    c::Key32 h2 = c::blake2s({h, tau.span()});
    std::array<std::uint8_t, 0> empty{};
    if (c::ChaChaPoly(k).open_to(0, h2, msg.encrypted_empty(), empty)) {
      winner = &cand;
      ck_final = ck3;
      break;
    }
  }
  const bool offered_q = slot->candidates[0].tag == PskTag::PostQuantum;
  if (winner == nullptr) {
    // Two consecutive failed post-quantum offers are needed before a failure is recorded. The
    // first failure only raises the streak to 1; the second resets it and calls pq_fail.
    if (offered_q && t.pq_mode_ == PqMode::Require && ++t.post_quantum().pq_.mismatch_streak >= 2) {
      t.post_quantum().pq_.mismatch_streak = 0;
      ++t.post_quantum().pq_.mismatches;
      t.post_quantum().pq_fail("pq_mismatch");
    }
    return TunnResult::err(TunnelError::InvalidAeadTag);
  }
  PskTag tag = winner->tag;
  t.extensions().read_extensions(msg.bytes, MessageType::Response, extended, msg.receiver_index);
  if (tag == PskTag::PostQuantum) {
    t.post_quantum().pq_.mismatch_streak = 0;
    t.post_quantum().pq_.consecutive_failures = 0;
  }

  // A responder that answered with the static key cannot give this side
  // post-quantum sessions.
  if (t.pq_mode_ == PqMode::Require && tag == PskTag::Static) {
    slot->state = HandshakeState::None;
    ++t.post_quantum().pq_.base_answers;
    if (t.post_quantum().pq_.state != PqRequireState::Ended) t.post_quantum().pq_end("pq_base_answer");
    return TunnResult::err(TunnelError::PqUnsupported);
  }
  // A control-key answer is dropped when a usable post-quantum session already exists. The slot
  // closes without installing a weaker session.
  if (tag == PskTag::Control && slot->pq && t.sessions().current_session() &&
      t.sessions().current_session()->tag() == PskTag::PostQuantum && t.sessions().usable_for_data()) {
    slot->state = HandshakeState::None;
    return TunnResult::done(true);
  }
  if (tag == PskTag::Control && offered_q && t.pq_mode_ == PqMode::Require) {
    // The responder no longer holds the key this side offered.
    ++t.post_quantum().pq_.lost;
    t.post_quantum().pq_fail("pq_lost");
  }

  auto [t1, t2] = c::kdf2(ck_final.span(), {});
  Instant now = boot_now(*t.clock_);
  // The round-trip time is measured from when this slot's initiation was sent.
  rtt_ = duration_cast<milliseconds>(now - slot->sent);
  std::uint32_t index = slot->local_index;
  auto session = std::make_shared<TransportSession>(index, msg.sender_index, t2, t1, tag, now,
                                                    t.sessions().sessions_.next_serial());
  slot->state = HandshakeState::None;
  slot->chaining_key.clear();
  slot->ephemeral_private.clear();
  hs_.state = HandshakeState::None;
  t.counters_.initiations_sent = 0;
  t.timers_.attempt_started.reset();

  t.extensions().set_header_form(masked);
  t.timers_.last_packet_received = now;
  t.timers_.want_handshake = false;
  session->inner_frames = t.extensions().frames_agreed();
  auto new_session = session;
  t.post_quantum().pq_session_installed(*session);
  t.sessions().install_session(std::move(session), true);
  // The new session becomes current in the slot selected by its index modulo kSessionSlots.
  t.sessions().choose_current(index % PeerTunnel::kSessionSlots);
  QORV_DEBUG(kTarget, "Handshake complete", {"peer", t.label_}, {"index", index},
             {"rtt_ms", static_cast<std::int64_t>(rtt_->count())});

  // An immediate keepalive over the new session shows the responder that the initiator completed.
  // If sealing fails, the handshake still counts as done.
  auto keepalive = t.sending().seal_frame(new_session, FrameType::Keepalive, {}, 0, out);
  if (!keepalive) return TunnResult::done(true);
  ++t.counters_.tx_keepalives;
  return TunnResult::write(*keepalive, true);
}

TunnResult PeerHandshake::consume_cookie_reply(const CookieReplyView& msg, bool extended) {
  PeerTunnel& t = tunnel();
  QORV_DEBUG(kTarget, "Receiving cookie reply", {"peer", t.label_}, {"extended", extended});
  // A reply is only meaningful after this side sent a message with a mac1.
  if (!cookie_.last_mac1) return TunnResult::err(TunnelError::UnexpectedPacket);
  if (msg.receiver_index != cookie_.last_mac1_index) return TunnResult::err(TunnelError::WrongIndex);
  std::array<std::uint8_t, 16> cookie{};
  // Opened with the stored mac1 as associated data, matching how the RateLimiter seals it.
  if (!c::xchacha_open(keys_.cookie, msg.nonce(), msg.encrypted_cookie(), *cookie_.last_mac1, cookie))
    return TunnResult::err(TunnelError::InvalidAeadTag);
  // Only an authenticated reply tells which form the peer speaks.
  if (t.extensions().obfuscation() == ObfuscationMode::Auto && t.pq_mode_ != PqMode::Require)
    t.extensions().ext_.observed = extended ? ExtensionForms::Observed::Extended : ExtensionForms::Observed::Plain;
  // The next add_macs call uses this cookie to fill mac2.
  cookie_.cookie = cookie;
  cookie_.received = boot_now(*t.clock_);
  QORV_DEBUG(kTarget, "Cookie set", {"peer", t.label_});
  // Anyone who saw our initiation can write a valid cookie reply: it is
  // consumed, but it is not traffic from the peer and proves nothing about
  // where the peer is.
  return TunnResult::done(false);
}

// Clears both slots, including ephemeral keys and chaining keys. With the state Expired, the next
// write_initiation restarts every timer.
void PeerHandshake::expire_initiations() {
  for (auto& s : hs_.slots) {
    s = InitiationSlot{};
    s.state = HandshakeState::Expired;
  }
  hs_.state = HandshakeState::Expired;
}

}  // namespace qorv::quantum
