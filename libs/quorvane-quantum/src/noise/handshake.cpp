#include "quorvane-quantum/noise/handshake.hpp"

#include <cstring>

#include "quorvane-frame/forwarding.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum {

namespace c = crypto;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {
constexpr const char* kTarget = "qorv::net::noise";
}  // namespace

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

std::expected<InitiationPrelude, TunnelError> open_initiation(const StaticIdentity& own, const InitiationView& msg) {
  InitiationPrelude p;
  c::Key32 h = c::blake2s({kInitialHash, own.public_key});
  h = c::blake2s({h, msg.ephemeral()});
  c::Secret32 ck = c::kdf1(kInitialChainingKey, msg.ephemeral());
  auto dh = c::x25519(own.private_key, msg.ephemeral());
  if (!dh) return std::unexpected(TunnelError::WrongKey);
  auto [ck2, k] = c::kdf2(ck.span(), dh->span());
  if (!c::ChaChaPoly(k).open_to(0, h, msg.encrypted_static(), p.initiator_static))
    return std::unexpected(TunnelError::InvalidAeadTag);
  p.hash = c::blake2s({h, msg.encrypted_static()});
  p.chaining_key = ck2;
  return p;
}

PeerTunnel::PeerTunnel(PeerTunnelConfig config)
    : clock_(config.clock ? std::move(config.clock) : system_clock()),
      own_private_(config.own_private),
      own_public_(c::x25519_public(config.own_private)),
      peer_public_(config.peer_public),
      static_static_(c::x25519(config.own_private, config.peer_public)),
      mac1_key_(c::blake2s({c::as_span(kLabelMac1), config.peer_public})),
      cookie_key_(c::blake2s({c::as_span(kLabelCookie), config.peer_public})),
      send_mask_key_(mask_key(config.peer_public)),
      psk_(config.preshared_key ? *config.preshared_key : c::Secret32{}),
      control_key_(c::hmac_blake2s(psk_.span(), {c::as_span(kPqControlLabel)})),
      ephemeral_source_(std::move(config.ephemeral_source)),
      label_("peer(" + log::key_for_log(config.peer_public) + ")"),
      pq_mode_(config.pq_mode),
      strictness_(config.strictness),
      padding_(config.padding),
      mask_forced_(config.mask_forced),
      mask_on_(config.mask_forced),
      obfuscation_(config.obfuscation),
      init_v2_(config.trailer_v2 || config.mask_forced),
      own_ports_(std::move(config.ports)),
      pq_shared_(config.pq_shared ? std::move(config.pq_shared) : std::make_shared<PqShared>()),
      masked_initiations_(std::move(config.masked_initiations)),
      index_base_(config.local_index & 0xFFFFFF00u),
      index_(config.local_index & 0xFFFFFF00u) {
  wall_at_creation_ = wall_now(*clock_);
  mono_at_creation_ = boot_now(*clock_);
  Instant now = mono_at_creation_;
  timers_.created = now;
  timers_.session_established = now;
  timers_.last_handshake_started = now;
  timers_.last_initiation_sent = now;
  timers_.last_packet_received = now;
  timers_.last_packet_sent = now;
  timers_.last_data_received = now;
  timers_.last_data_sent = now;
  timers_.last_persistent_keepalive = now;
  cookie_.received = now;
  jitter_state_ = c::random_u64();
  if (jitter_state_ == 0) jitter_state_ = 0x9E3779B97F4A7C15ULL;
}

std::uint32_t PeerTunnel::next_index() {
  index_ = (index_ & 0xFFFFFF00u) | ((index_ + 1) & 0xFFu);
  return index_;
}

c::Secret32 PeerTunnel::new_ephemeral() { return ephemeral_source_ ? ephemeral_source_() : c::x25519_generate(); }

c::Tai64n PeerTunnel::timestamp_now() const {
  // Wall time at creation plus monotonic time since: later wall-clock jumps
  // do not move the time stamp.
  nanoseconds t = wall_at_creation_ + (boot_now(*clock_) - mono_at_creation_);
  std::int64_t ns = t.count();
  return c::tai64n(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

void PeerTunnel::draw_jitter() {
  std::int64_t bound = std::min<std::int64_t>(jitter_max_.count(), kMaxRetryJitter.count());
  if (bound <= 0) {
    jitter_ = nanoseconds(0);
    return;
  }
  jitter_state_ ^= jitter_state_ >> 12;
  jitter_state_ ^= jitter_state_ << 25;
  jitter_state_ ^= jitter_state_ >> 27;
  std::uint64_t out = jitter_state_ * 0x2545F4914F6CDD1DULL;
  jitter_ = milliseconds(static_cast<std::int64_t>(out % static_cast<std::uint64_t>(bound + 1)));
}

void PeerTunnel::add_macs(std::span<std::uint8_t> msg, std::size_t base) {
  auto m1 = c::mac(mac1_key_, {msg.first(base - 32)});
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

std::span<std::uint8_t> PeerTunnel::finish_message(std::span<std::uint8_t> out, std::size_t length) {
  auto msg = out.first(length);
  if (mask_on_) apply_mask(msg, send_mask_key_);
  return msg;
}

void PeerTunnel::set_header_form(bool masked) {
  if (mask_forced_ || masked == mask_on_) return;
  mask_on_ = masked;
  QORV_DEBUG(kTarget, "Header form changed", {"peer", label_}, {"form", masked ? "Obfuscated" : "Plain"});
}

// ---- initiation ----------------------------------------------------------------

std::expected<std::span<std::uint8_t>, TunnelError> PeerTunnel::write_initiation(std::span<std::uint8_t> out,
                                                                                  bool force, bool explicit_path) {
  Instant now = boot_now(*clock_);
  if (!force) {
    if (state_ != HandshakeState::None && state_ != HandshakeState::Expired) return std::span<std::uint8_t>{};
    if (timers_.not_before) {
      if (*timers_.not_before > now) return std::span<std::uint8_t>{};
      timers_.not_before.reset();
    }
  }
  if (out.size() < kInitiationSize) return std::unexpected(TunnelError::DestinationBufferTooSmall);
  if (!static_static_) return std::unexpected(TunnelError::WrongKey);

  HandshakeState previous_state = state_;
  if (state_ == HandshakeState::Expired) {
    timers_.session_established = now;
    timers_.last_handshake_started = now;
    timers_.last_packet_received = now;
    timers_.last_packet_sent = now;
    timers_.last_data_received = now;
    timers_.last_data_sent = now;
    timers_.last_persistent_keepalive = now;
    cookie_.received = now;
  }

  InitiationSlot slot;
  // Pre-shared-key candidates by the post-quantum mode.
  if (pq_mode_ == PqMode::Off) {
    slot.candidates[0] = {PskTag::Static, psk_};
  } else {
    std::size_t n = 0;
    if (pq_key_) slot.candidates[n++] = {PskTag::PostQuantum, *pq_key_};
    slot.candidates[n++] = {PskTag::Control, control_key_};
    slot.candidates[n++] = {PskTag::Static, psk_};
  }
  slot.pq = pq_mode_ == PqMode::Require && pq_key_.has_value();

  std::uint32_t index = next_index();
  std::uint8_t* m = out.data();
  std::memset(m, 0, kInitiationSize);
  store_le32(m, 1);
  store_le32(m + 4, index);

  c::Key32 h = c::blake2s({kInitialHash, peer_public_});
  slot.ephemeral_private = new_ephemeral();
  c::Key32 e_pub = c::x25519_public(slot.ephemeral_private);
  std::memcpy(m + 8, e_pub.data(), 32);
  h = c::blake2s({h, e_pub});
  c::Secret32 ck = c::kdf1(kInitialChainingKey, e_pub);

  auto es = c::x25519(slot.ephemeral_private, peer_public_);
  if (!es) return std::unexpected(TunnelError::WrongKey);
  auto [ck1, k1] = c::kdf2(ck.span(), es->span());
  if (!c::ChaChaPoly(k1).seal_to(0, h, own_public_, out.subspan(40, 48)))
    return std::unexpected(TunnelError::InvalidPacket);
  h = c::blake2s({h, out.subspan(40, 48)});

  auto [ck2, k2] = c::kdf2(ck1.span(), static_static_->span());
  auto ts = timestamp_now();
  if (!c::ChaChaPoly(k2).seal_to(0, h, ts, out.subspan(88, 28))) return std::unexpected(TunnelError::InvalidPacket);
  h = c::blake2s({h, out.subspan(88, 28)});

  add_macs(out, kInitiationSize);

  slot.state = pq_mode_ == PqMode::Require ? HandshakeState::InitSentPq : HandshakeState::InitSent;
  slot.chaining_key = ck2;
  slot.hash = h;
  slot.sent = now;
  slot.local_index = index;
  slots_[1] = slots_[0];
  slots_[0] = slot;
  state_ = slot.state;

  std::uint32_t bits = 0;
  if (pq_mode_ == PqMode::Require) bits = capability::kPqRequires | (pq_key_ ? capability::kPqHoldsKey : 0u);
  auto finished =
      finish_handshake_message(out, kInitiationSize, initiation_carries_block(force, explicit_path), bits, true);
  if (mask_on_ && masked_initiations_) masked_initiations_->remember(send_mask_key_, index, now);

  if (counters_.initiations_sent != UINT32_MAX) ++counters_.initiations_sent;
  if (!timers_.attempt_started) timers_.attempt_started = now;
  if (previous_state == HandshakeState::None || previous_state == HandshakeState::Expired)
    timers_.last_handshake_started = now;
  timers_.last_initiation_sent = now;
  timers_.last_packet_sent = now;
  timers_.want_keepalive = false;
  draw_jitter();
  QORV_DEBUG(kTarget, "Sending handshake initiation", {"peer", label_}, {"index", index});
  return finished;
}

void PeerTunnel::responder_psk(PskCandidate& chosen) const {
  switch (pq_mode_) {
    case PqMode::Off:
      chosen = {PskTag::Static, psk_};
      return;
    case PqMode::Respond:
      if (peer_capability_bits & 0x20u) {
        if ((peer_capability_bits & 0x40u) && pq_key_)
          chosen = {PskTag::PostQuantum, *pq_key_};
        else
          chosen = {PskTag::Control, control_key_};
      } else {
        chosen = {PskTag::Static, psk_};
      }
      return;
    case PqMode::Require:
      if (pq_key_)
        chosen = {PskTag::PostQuantum, *pq_key_};
      else
        chosen = {PskTag::Control, control_key_};
      return;
  }
}

TunnResult PeerTunnel::consume_initiation(const InitiationView& msg, bool extended, bool masked,
                                          std::span<std::uint8_t> out, const InitiationPrelude* prelude) {
  QORV_DEBUG(kTarget, "Receiving handshake initiation", {"peer", label_}, {"extended", extended});
  Instant now = boot_now(*clock_);
  timers_.last_initiation_received = now;
  if (counters_.initiations_received != UINT32_MAX) ++counters_.initiations_received;

  std::optional<InitiationPrelude> own;
  if (prelude == nullptr) {
    StaticIdentity id;
    id.private_key = own_private_;
    id.public_key = own_public_;
    auto p = open_initiation(id, msg);
    if (!p) return TunnResult::err(p.error());
    own = std::move(*p);
    prelude = &*own;
  }
  if (!c::equal_ct(prelude->initiator_static, peer_public_)) return TunnResult::err(TunnelError::WrongKey);
  if (!static_static_) return TunnResult::err(TunnelError::WrongKey);

  auto [ck, k] = c::kdf2(prelude->chaining_key.span(), static_static_->span());
  c::Tai64n ts{};
  if (!c::ChaChaPoly(k).open_to(0, prelude->hash, msg.encrypted_timestamp(), ts))
    return TunnResult::err(TunnelError::InvalidAeadTag);
  std::uint64_t seconds = 0;
  for (int i = 0; i < 8; ++i) seconds = (seconds << 8) | ts[i];
  std::uint32_t nanos = 0;
  for (int i = 8; i < 12; ++i) nanos = (nanos << 8) | ts[i];
  bool newer = seconds > last_ts_seconds_ || (seconds == last_ts_seconds_ && nanos > last_ts_nanos_);
  if (!newer) return TunnResult::err(TunnelError::WrongTai64nTimestamp);
  last_ts_seconds_ = seconds;
  last_ts_nanos_ = nanos;

  received_.hash = c::blake2s({prelude->hash, msg.encrypted_timestamp()});
  received_.chaining_key = ck;
  std::memcpy(received_.ephemeral.data(), msg.ephemeral().data(), 32);
  received_.sender_index = msg.sender_index;
  received_masked_ = masked;
  read_extensions(msg.bytes, MessageType::Initiation, extended, 0);
  answering_extended_ = extended;
  responder_psk(received_.psk);
  if (pq_mode_ == PqMode::Require && pq_.reinit_window) {
    if (now - *pq_.reinit_window >= std::chrono::seconds(14)) {
      pq_.reinit_window.reset();
    } else {
      // The peer started over while the Q session carried nothing: it lost
      // its key. Answer with the control key and agree on a new one.
      received_.psk = {PskTag::Control, control_key_};
      ++pq_.peer_reinits;
      pq_fail("pq_peer_reinit");
    }
  } else if (pq_mode_ == PqMode::Require && received_.psk.tag == PskTag::PostQuantum) {
    pq_.reinit_window = now;
  }
  if (state_ == HandshakeState::InitSent || state_ == HandshakeState::InitSentPq) {
    slots_[1] = slots_[0];
    slots_[0] = InitiationSlot{};
  }
  state_ = HandshakeState::InitReceived;

  if (out.size() < kResponseSize) return TunnResult::done(true);
  auto resp = write_response(out);
  if (!resp) return TunnResult::err(resp.error());
  return TunnResult::write(*resp, true);
}

std::expected<std::span<std::uint8_t>, TunnelError> PeerTunnel::write_response(std::span<std::uint8_t> out) {
  if (state_ != HandshakeState::InitReceived) return std::unexpected(TunnelError::UnexpectedPacket);
  if (out.size() < kResponseSize) return std::unexpected(TunnelError::DestinationBufferTooSmall);

  c::Secret32 e = new_ephemeral();
  c::Key32 e_pub = c::x25519_public(e);
  auto ee = c::x25519(e, received_.ephemeral);
  auto se = c::x25519(e, peer_public_);
  if (!ee || !se) return std::unexpected(TunnelError::WrongKey);

  std::uint32_t index = next_index();
  std::uint8_t* m = out.data();
  std::memset(m, 0, kResponseSize);
  store_le32(m, 2);
  store_le32(m + 4, index);
  store_le32(m + 8, received_.sender_index);
  std::memcpy(m + 12, e_pub.data(), 32);

  c::Key32 h = c::blake2s({received_.hash, e_pub});
  c::Secret32 ck = c::kdf1(received_.chaining_key.span(), e_pub);
  ck = c::kdf1(ck.span(), ee->span());
  ck = c::kdf1(ck.span(), se->span());
  auto [ck3, tau, k] = c::kdf3(ck.span(), received_.psk.key.span());
  h = c::blake2s({h, tau.span()});
  if (!c::ChaChaPoly(k).seal_to(0, h, {}, out.subspan(44, 16))) return std::unexpected(TunnelError::InvalidPacket);
  auto [t1, t2] = c::kdf2(ck3.span(), {});

  Instant now = boot_now(*clock_);
  auto session = std::make_shared<TransportSession>(index, received_.sender_index, t1, t2, received_.psk.tag, now,
                                                    ++session_serial_);
  session->inner_frames = (standing_bits() & capability::kInnerFrames) && (peer_capability_bits & capability::kInnerFrames);
  add_macs(out, kResponseSize);
  state_ = HandshakeState::None;

  set_header_form(received_masked_);
  pq_session_installed(*session);
  install_session(std::move(session), false);
  counters_.initiations_sent = 0;
  timers_.attempt_started.reset();
  timers_.last_packet_sent = now;
  timers_.want_keepalive = false;
  received_.chaining_key.clear();
  bool block = false;
  if (pq_mode_ == PqMode::Require || obfuscation_ == ObfuscationMode::Required) block = true;
  else if (obfuscation_ == ObfuscationMode::Auto) block = answering_extended_;
  std::uint32_t bits = pq_mode_ == PqMode::Respond ? capability::kPqResponds : 0u;
  auto finished = finish_handshake_message(out, kResponseSize, block, bits, false);
  QORV_DEBUG(kTarget, "Sending handshake response", {"peer", label_}, {"index", index});
  return finished;
}

TunnResult PeerTunnel::consume_response(const ResponseView& msg, bool extended, bool masked,
                                        std::span<std::uint8_t> out) {
  QORV_DEBUG(kTarget, "Receiving handshake response", {"peer", label_}, {"extended", extended});
  InitiationSlot* slot = nullptr;
  for (auto& s : slots_) {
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
  auto se = c::x25519(own_private_, msg.ephemeral());
  if (!ee || !se) return TunnResult::err(TunnelError::WrongKey);
  ck = c::kdf1(ck.span(), ee->span());
  ck = c::kdf1(ck.span(), se->span());

  const PskCandidate* winner = nullptr;
  c::Secret32 ck_final;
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
    if (offered_q && pq_mode_ == PqMode::Require && ++pq_.mismatch_streak >= 2) {
      pq_.mismatch_streak = 0;
      ++pq_.mismatches;
      pq_fail("pq_mismatch");
    }
    return TunnResult::err(TunnelError::InvalidAeadTag);
  }
  PskTag tag = winner->tag;
  read_extensions(msg.bytes, MessageType::Response, extended, msg.receiver_index);
  if (tag == PskTag::PostQuantum) {
    pq_.mismatch_streak = 0;
    pq_.consecutive_failures = 0;
  }

  // A responder that answered with the static key cannot give this side
  // post-quantum sessions.
  if (pq_mode_ == PqMode::Require && tag == PskTag::Static) {
    slot->state = HandshakeState::None;
    ++pq_.base_answers;
    if (pq_.state != PqRequireState::Ended) pq_end("pq_base_answer");
    return TunnResult::err(TunnelError::PqUnsupported);
  }
  if (tag == PskTag::Control && slot->pq && current_session() && current_session()->tag() == PskTag::PostQuantum &&
      usable_for_data()) {
    slot->state = HandshakeState::None;
    return TunnResult::done(true);
  }
  if (tag == PskTag::Control && offered_q && pq_mode_ == PqMode::Require) {
    // The responder no longer holds the key this side offered.
    ++pq_.lost;
    pq_fail("pq_lost");
  }

  auto [t1, t2] = c::kdf2(ck_final.span(), {});
  Instant now = boot_now(*clock_);
  rtt_ = duration_cast<milliseconds>(now - slot->sent);
  std::uint32_t index = slot->local_index;
  auto session =
      std::make_shared<TransportSession>(index, msg.sender_index, t2, t1, tag, now, ++session_serial_);
  slot->state = HandshakeState::None;
  slot->chaining_key.clear();
  slot->ephemeral_private.clear();
  state_ = HandshakeState::None;
  counters_.initiations_sent = 0;
  timers_.attempt_started.reset();

  set_header_form(masked);
  timers_.last_packet_received = now;
  timers_.want_handshake = false;
  session->inner_frames = (standing_bits() & capability::kInnerFrames) && (peer_capability_bits & capability::kInnerFrames);
  auto new_session = session;
  pq_session_installed(*session);
  install_session(std::move(session), true);
  choose_current(index % kSessionSlots);
  QORV_DEBUG(kTarget, "Handshake complete", {"peer", label_}, {"index", index},
             {"rtt_ms", static_cast<std::int64_t>(rtt_->count())});

  auto keepalive = seal_frame(new_session, FrameType::Keepalive, {}, 0, out);
  if (!keepalive) return TunnResult::done(true);
  ++counters_.tx_keepalives;
  return TunnResult::write(*keepalive, true);
}

TunnResult PeerTunnel::consume_cookie_reply(const CookieReplyView& msg, bool extended) {
  QORV_DEBUG(kTarget, "Receiving cookie reply", {"peer", label_}, {"extended", extended});
  if (!cookie_.last_mac1) return TunnResult::err(TunnelError::UnexpectedPacket);
  if (msg.receiver_index != cookie_.last_mac1_index) return TunnResult::err(TunnelError::WrongIndex);
  std::array<std::uint8_t, 16> cookie{};
  if (!c::xchacha_open(cookie_key_, msg.nonce(), msg.encrypted_cookie(), *cookie_.last_mac1, cookie))
    return TunnResult::err(TunnelError::InvalidAeadTag);
  // Only an authenticated reply tells which form the peer speaks.
  if (obfuscation_ == ObfuscationMode::Auto && pq_mode_ != PqMode::Require)
    observed_ = extended ? ObservedForm::Extended : ObservedForm::Plain;
  cookie_.cookie = cookie;
  cookie_.received = boot_now(*clock_);
  QORV_DEBUG(kTarget, "Cookie set", {"peer", label_});
  // Anyone who saw our initiation can write a valid cookie reply: it is
  // consumed, but it is not traffic from the peer and proves nothing about
  // where the peer is.
  return TunnResult::done(false);
}

// ---- sessions ------------------------------------------------------------------

void PeerTunnel::install_session(std::shared_ptr<TransportSession> s, bool initiator) {
  std::size_t slot = s->local_index() % kSessionSlots;
  Instant now = s->established();
  if (current_ && *current_ == slot && sessions_[slot] && !initiator) {
    // The slot being replaced is the current one; an unconfirmed responder
    // session must not take over sending by accident.
    current_.reset();
  }
  sessions_[slot] = std::move(s);
  timers_.session_established = now;
  timers_.session_initiator = initiator;
  timers_.last_handshake_wall = wall_now(*clock_);
  timers_.not_before.reset();
  timers_.dormancy_count = 0;
}

bool PeerTunnel::usable_for_data(const TransportSession& s) const {
  switch (s.tag()) {
    case PskTag::Control: return false;
    case PskTag::PostQuantum: return true;
    case PskTag::Static:
      switch (pq_mode_) {
        case PqMode::Off: return true;
        case PqMode::Respond: return s.data_received.load(std::memory_order_relaxed);
        case PqMode::Require: return false;
      }
      return false;
    case PskTag::Empty: return false;
  }
  return false;
}

std::shared_ptr<TransportSession> PeerTunnel::current_session() const {
  if (!current_) return nullptr;
  return sessions_[*current_];
}

bool PeerTunnel::can_send() const {
  auto s = current_session();
  return s && s->can_send();
}

bool PeerTunnel::usable_for_data() const {
  auto s = current_session();
  return s && usable_for_data(*s);
}

void PeerTunnel::choose_current(std::size_t slot) {
  if (current_ && *current_ == slot) return;
  const auto& fresh = sessions_[slot];
  if (!fresh) return;
  auto cur = current_session();
  bool take = false;
  if (!cur) {
    take = true;
  } else if (fresh->established() > cur->established()) {
    take = true;
  } else if (fresh->established() == cur->established()) {
    take = !(fresh->tag() == PskTag::Static && (cur->tag() == PskTag::Control || cur->tag() == PskTag::PostQuantum));
  } else {
    take = !usable_for_data(*cur) && fresh->tag() == PskTag::PostQuantum;
  }
  if (!take) return;
  current_ = slot;
  QORV_DEBUG(kTarget, "Switched to new session", {"peer", label_}, {"index", fresh->local_index()});
}

void PeerTunnel::expire() {
  for (auto& s : slots_) {
    s = InitiationSlot{};
    s.state = HandshakeState::Expired;
  }
  state_ = HandshakeState::Expired;
  for (auto& s : sessions_) s.reset();
  current_.reset();
  queue_.clear();
}

void PeerTunnel::expire_sessions(std::chrono::nanoseconds max_age) {
  Instant now = boot_now(*clock_);
  for (std::size_t i = 0; i < kSessionSlots; ++i) {
    if (sessions_[i] && now - sessions_[i]->established() > max_age) {
      QORV_DEBUG(kTarget, "Session expired", {"peer", label_}, {"index", sessions_[i]->local_index()});
      sessions_[i].reset();
      if (current_ && *current_ == i) current_.reset();
    }
  }
}

void PeerTunnel::count_error(TunnelError e) { ++counters_.errors[static_cast<std::size_t>(e)]; }

std::shared_ptr<TransportSession> PeerTunnel::session_for(const DataView& msg) const {
  auto session = sessions_[msg.receiver_index % kSessionSlots];
  if (!session || session->local_index() != msg.receiver_index) return nullptr;
  return session;
}

TunnResult PeerTunnel::decrypt_data(const DataView& msg, std::span<std::uint8_t> out, const PreOpened* pre) {
  std::size_t slot = msg.receiver_index % kSessionSlots;
  auto session = sessions_[slot];
  if (!session) {
    QORV_TRACE(kTarget, "No current session available", {"peer", label_});
    return TunnResult::err(TunnelError::NoCurrentSession);
  }
  auto fail = [&](TunnelError e) {
    if (e == TunnelError::InvalidCounter) ++counters_.replay_invalid_counter;
    if (e == TunnelError::DuplicateCounter) ++counters_.replay_duplicate_counter;
    QORV_DEBUG(kTarget, "Packet decryption failed", {"peer", label_}, {"err", tunnel_error_name(e)});
    return TunnResult::err(e);
  };
  if (session->local_index() != msg.receiver_index) return fail(TunnelError::WrongIndex);
  std::expected<std::span<std::uint8_t>, TunnelError> plain;
  if (pre) {
    // Decrypted under a session that has since left its slot: the bytes are
    // plaintext now and cannot be opened again.
    if (pre->session != session) return fail(TunnelError::NoCurrentSession);
    if (!pre->result) return fail(pre->result.error());
    plain = session->commit_open(msg);
  } else {
    plain = session->open(msg);
  }
  if (!plain) return fail(plain.error());

  const Instant now = pre && pre->received_at ? *pre->received_at : boot_now(*clock_);
  ++counters_.rx_packets;
  counters_.rx_bytes += msg.bytes.size();
  session->data_received.store(true, std::memory_order_relaxed);
  if (session->tag() == PskTag::PostQuantum) {
    pq_.consecutive_failures = 0;
    pq_.backoff_exponent = 0;
    pq_.reinit_window.reset();
  }
  choose_current(slot);
  timers_.last_packet_received = now;
  timers_.want_handshake = false;
  timers_.not_before.reset();
  timers_.dormancy_count = 0;
  return deliver_plaintext(*plain, msg.bytes.size(), *session, out, now);
}

TunnResult PeerTunnel::after_keepalive(const TransportSession& session, std::span<std::uint8_t> out) {
  ++counters_.rx_keepalives;
  // A keepalive: the moment to release packets queued for a session.
  if (!queue_.empty() && usable_for_data(session)) {
    TunnResult r = next_queued(out);
    if (r.kind == TunnResult::Kind::WriteToNetwork) {
      r.authenticated = true;
      return r;
    }
  }
  return TunnResult::done(true);
}

TunnResult PeerTunnel::deliver_plaintext(std::span<std::uint8_t> plain, std::size_t wire_length,
                                         const TransportSession& session, std::span<std::uint8_t> out, Instant now) {
  if (session.inner_frames || (!plain.empty() && plain[0] == 0x01))
    return deliver_frame(plain, wire_length, session, out, now);
  if (plain.empty()) return after_keepalive(session, out);
  if (!usable_for_data(session)) {
    ++counters_.rx_data_on_control;
    return TunnResult::done(true);
  }
  return deliver_ip(plain, wire_length, now);
}

TunnResult PeerTunnel::deliver_ip(std::span<std::uint8_t> plain, std::size_t wire_length, Instant now) {
  if (plain.empty()) return TunnResult::err(TunnelError::InvalidPacket);
  ++counters_.rx_data_packets;
  counters_.rx_data_wire_bytes += wire_length;
  ledgers_.sizes[ledgers_.sizes_next] = static_cast<std::uint16_t>(std::min<std::size_t>(wire_length - kDataOverhead, 65535));
  ledgers_.sizes_next = (ledgers_.sizes_next + 1) % ledgers_.sizes.size();
  if (auto header = frame::read_forwarding_header(plain)) {
    TunnResult r;
    r.kind = TunnResult::Kind::ChainFrame;
    r.data = plain;
    r.chain_id = header->chain_id;
    r.authenticated = true;
    timers_.last_data_received = now;
    timers_.want_keepalive = true;
    return r;
  }
  TunnResult r;
  r.authenticated = true;
  std::size_t total = 0;
  std::uint8_t version = plain[0] >> 4;
  if (version == 4 && plain.size() >= 20) {
    total = (std::size_t(plain[2]) << 8) | plain[3];
    r.kind = TunnResult::Kind::Ipv4Packet;
    std::memcpy(r.source.data(), plain.data() + 12, 4);
  } else if (version == 6 && plain.size() >= 40) {
    total = ((std::size_t(plain[4]) << 8) | plain[5]) + 40;
    r.kind = TunnResult::Kind::Ipv6Packet;
    std::memcpy(r.source.data(), plain.data() + 8, 16);
  } else {
    return TunnResult::err(TunnelError::InvalidPacket);
  }
  if (total > plain.size()) return TunnResult::err(TunnelError::InvalidPacket);
  r.data = plain.first(total);
  timers_.last_data_received = now;
  timers_.want_keepalive = true;
  return r;
}

TunnResult PeerTunnel::receive_message(const ParsedMessage& msg, bool masked, std::span<std::uint8_t> out,
                                       const PreOpened* pre) {
  TunnResult r;
  switch (msg.type()) {
    case MessageType::Initiation:
      r = consume_initiation(std::get<InitiationView>(msg.msg), msg.extended, masked, out);
      break;
    case MessageType::Response:
      r = consume_response(std::get<ResponseView>(msg.msg), msg.extended, masked, out);
      break;
    case MessageType::CookieReply:
      r = consume_cookie_reply(std::get<CookieReplyView>(msg.msg), msg.extended);
      break;
    case MessageType::Data:
      r = decrypt_data(std::get<DataView>(msg.msg), out, pre);
      break;
  }
  if (r.is_err()) count_error(r.error);
  return r;
}

// ---- sending -------------------------------------------------------------------

bool PeerTunnel::PendingSeal::complete() const {
  if (!seal()) return false;
  if (mask) apply_mask(message, *mask);
  return true;
}

bool PeerTunnel::PendingSeal::seal() const { return session && session->finish_seal(counter, message); }

std::size_t PeerTunnel::payload_offset() const {
  if (!current_) return 0;
  const std::shared_ptr<TransportSession>& s = sessions_[*current_];
  return s && s->inner_frames ? kFrameHeaderSize : 0;
}

std::optional<std::span<std::uint8_t>> PeerTunnel::encapsulate(std::span<const std::uint8_t> payload,
                                                               std::span<std::uint8_t> out, PendingSeal* pending,
                                                               std::optional<Instant> sent_at) {
  // By reference: a copy would change the session's reference count,
  // which the receiving side shares, twice for every packet.
  if (!current_) return std::nullopt;
  const std::shared_ptr<TransportSession>& s = sessions_[*current_];
  if (!s || !s->can_send()) return std::nullopt;
  const bool keepalive = payload.empty();
  if (!keepalive && !usable_for_data(*s)) return std::nullopt;
  if (s->inner_frames) {
    // The frame is built in place behind the message header; the packet
    // moves 4 bytes further in. Only keepalives are padded.
    std::size_t pad = keepalive ? draw_padding_length(padding_) : 0;
    if (out.size() < payload.size() + kDataOverhead + kFrameHeaderSize) return std::nullopt;
    if (out.size() < payload.size() + kDataOverhead + kFrameHeaderSize + pad) pad = 0;
    std::uint8_t* body = out.data() + kDataHeaderSize;
    if (!keepalive && payload.data() != body + kFrameHeaderSize)
      std::memmove(body + kFrameHeaderSize, payload.data(), payload.size());
    write_frame_header(keepalive ? FrameType::Keepalive : FrameType::Data, payload.size(), body);
    if (pad) c::fill_random(std::span<std::uint8_t>(body + kFrameHeaderSize + payload.size(), pad));
    payload = std::span<const std::uint8_t>(body, kFrameHeaderSize + payload.size() + pad);
  }
  std::optional<std::span<std::uint8_t>> msg;
  if (pending) {
    auto counter = s->begin_seal(payload, out);
    if (!counter) return std::nullopt;
    msg = out.first(payload.size() + kDataOverhead);
    pending->session = s;
    pending->message = *msg;
    pending->counter = *counter;
    pending->mask.reset();
    if (mask_on_) pending->mask = send_mask_key_;
  } else {
    msg = s->seal(payload, out);
    if (!msg) return std::nullopt;
  }
  const Instant now = sent_at ? *sent_at : boot_now(*clock_);
  timers_.last_packet_sent = now;
  timers_.want_keepalive = false;
  if (!keepalive) {
    timers_.last_data_sent = now;
    timers_.want_handshake = true;
    ledgers_.sent_sizes[ledgers_.sent_next] = static_cast<std::uint16_t>(std::min<std::size_t>(payload.size(), 65535));
    ledgers_.sent_next = (ledgers_.sent_next + 1) % ledgers_.sent_sizes.size();
    ledgers_.sent_count = std::min(ledgers_.sent_count + 1, ledgers_.sent_sizes.size());
  } else {
    ++counters_.tx_keepalives;
  }
  ++counters_.tx_packets;
  counters_.tx_bytes += msg->size();
  if (pending) return *msg;  // masked after the encryption (complete(), or a batch for all its datagrams)
  return finish_message(*msg, msg->size());
}

bool PeerTunnel::queue_packet(std::span<const std::uint8_t> packet) {
  if (queue_.size() >= kMaxQueued) return false;
  queue_.emplace_back(packet.begin(), packet.end());
  return true;
}

TunnResult PeerTunnel::next_queued(std::span<std::uint8_t> out) {
  if (pq_mode_ != PqMode::Off) {
    if (auto m = pq_step(out)) return TunnResult::write(*m, false);
  }
  if (queue_.empty()) return TunnResult::done();
  if (can_send() && !usable_for_data()) return TunnResult::done();
  std::vector<std::uint8_t> packet = std::move(queue_.front());
  queue_.pop_front();
  auto msg = encapsulate(packet, out);
  if (!msg) {
    if (queue_.size() <= kMaxQueued - 1) queue_.push_front(std::move(packet));
    return TunnResult::done();
  }
  return TunnResult::write(*msg, false);
}

}  // namespace qorv::quantum
