// A peer tunnel's handshake extensions, inner frames and ledgers.
#include <algorithm>
#include <cstring>
#include <limits>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/handshake.hpp"

namespace qorv::quantum {

namespace c = crypto;

namespace {
// Target name under which the debug messages in this file are logged.
constexpr const char* kTunnelFramesTarget = "qorv::net::noise";
// One probe reply's worth of tokens; tokens are counted in billionths of a reply so that a refill
// from an elapsed nanosecond count stays an integer.
constexpr std::uint64_t kProbeUnit = 1'000'000'000ULL;
// The bucket holds at most four replies, so a burst of probes after a long quiet spell gets at
// most four answers before the refill rate takes over.
constexpr std::uint64_t kProbeCapacity = 4 * kProbeUnit;
// Replies per second; with the unit of 1e9 each elapsed nanosecond adds 8 units, so 250 ms adds
// 2e9 units, that is two replies.
constexpr std::uint64_t kProbeRefillPerSecond = 8;
// 2^63, the cap on both counts before their signed difference is formed, so that the difference
// fits an int64.
constexpr std::uint64_t kMax63 = std::uint64_t{1} << 63;
}  // namespace

std::uint32_t PeerTunnel::standing_bits() const {
  std::uint32_t bits =
      (ext_.obfuscation != ObfuscationMode::Off || pq_mode_ == PqMode::Require) ? capability::kInnerFrames : 0u;
  // A device ready for port rotation echoes probes: the peer may probe.
  if (frames_.probe_echo) bits |= capability::kRotationSignal;
  // The rotation bits are added whatever the other conditions are, so they can be advertised even
  // when inner frames are not.
  return bits | ext_.rotation_bits;
}

// Only stores the settings; initiation_carries_block, finish_handshake_message and seal_frame read
// them on later messages.
void PeerTunnel::set_extensions(ObfuscationMode mode, const PaddingSetting& padding) {
  ext_.obfuscation = mode;
  ext_.padding = padding;
}

// Decides whether the next initiation carries extension blocks, and stores the answer in
// last_init_block so that a later forced retry can flip it. In Auto with nothing observed yet, an
// ordinary attempt carries a block, and forced retries without an explicit path then alternate: no
// block, block, no block, and so on.
bool PeerTunnel::initiation_carries_block(bool force, bool explicit_path) {
  bool block = false;
  if (pq_mode_ == PqMode::Require) {
    block = true;
  } else {
    switch (ext_.obfuscation) {
      case ObfuscationMode::Off: block = false; break;
      case ObfuscationMode::Required: block = true; break;
      case ObfuscationMode::Auto:
        // A forced mask, or a peer already seen answering with blocks, settles the choice; a peer
        // seen answering plainly gets none.
        if (ext_.mask_forced || ext_.observed == ExtensionForms::Observed::Extended) block = true;
        else if (ext_.observed == ExtensionForms::Observed::Plain) block = false;
        // Until the peer answers, retries alternate between the two forms.
        else block = (force && !explicit_path) ? !ext_.last_init_block : true;
        break;
    }
  }
  // Recorded for every outcome, including Off and Require, so the alternation resumes from the
  // form actually sent last.
  ext_.last_init_block = block;
  return block;
}

// Completes a handshake message whose fixed part ends at base, with mac2 as its last 16 bytes.
// When active, it writes the extension blocks right after base, applies the v2 trailer where
// needed, remembers which form each initiation used, and appends random padding if the buffer has
// room. Then it hands the final length to finish_message.
std::span<std::uint8_t> PeerTunnel::finish_handshake_message(std::span<std::uint8_t> out, std::size_t base,
                                                             bool send_block, std::uint32_t bits, bool initiation) {
  // Precondition: base is at least 16 and within out, since mac2 is taken as the 16 bytes just
  // before base.
  std::span<std::uint8_t> mac2 = out.subspan(base - 16, 16);
  // Checked afresh each time, so that a mac2 already filled in, by the mask step or by the caller,
  // is never overwritten.
  auto mac2_zero = [&] { return std::all_of(mac2.begin(), mac2.end(), [](std::uint8_t b) { return b == 0; }); };
  if (ext_.mask_on && mac2_zero()) c::fill_random(mac2);
  std::size_t length = base;
  // A message meant to stay plain gets neither blocks nor padding.
  const bool active = send_block && keys_.static_static &&
                      (ext_.obfuscation != ObfuscationMode::Off || pq_mode_ == PqMode::Require);
  if (active) {
    // With padding in use, an all-zero mac2 is also replaced by random bytes, so a padded message
    // never shows a zero field there.
    if (ext_.padding.enabled && ext_.padding.max > 0 && mac2_zero()) c::fill_random(mac2);
    // Initiations use init_v2, which read_extensions sets once the peer has sent a v2 block;
    // responses use resp_v2, which it sets from the peer's initiation.
    const bool v2 = initiation ? ext_.init_v2 : ext_.resp_v2;
    // Null tells the block writer that no own port ranges are configured.
    const std::vector<PortRange>* ports = ext_.own_ports.empty() ? nullptr : &ext_.own_ports;
    // The caller's bits are added to the standing ones; end is the offset just past the written
    // blocks.
    std::size_t end = write_extension_blocks(out, base, *keys_.static_static, v2, standing_bits() | bits, ports);
    if (initiation) {
      if (v2) apply_trailer(out, base, end, *keys_.static_static);
      // The sender index, little-endian at byte 4, is what a response later names as
      // receiver_index; read_extensions matches it against these records.
      const std::uint32_t index = load_le32(out.data() + 4);
      // Two records of recent initiations are kept. A resent index only updates its form, while a
      // new index pushes slot 0 into slot 1 and drops the older one. For example, after indices A,
      // B, C the slots hold C then B.
      if (ext_.sent_forms[0].used && ext_.sent_forms[0].index == index) {
        ext_.sent_forms[0].v2 = v2;
      } else if (ext_.sent_forms[1].used && ext_.sent_forms[1].index == index) {
        ext_.sent_forms[1].v2 = v2;
      } else {
        ext_.sent_forms[1] = ext_.sent_forms[0];
        ext_.sent_forms[0] = {index, v2, true};
      }
    } else if (peer_capability_bits == 0) {
      // A peer that sent no block gets nothing readable back.
      c::fill_random(out.subspan(base, end - base));
    } else if (v2) {
      apply_trailer(out, base, end, *keys_.static_static);
    }
    // From here on the message length includes the blocks, whether they were readable, trailered
    // or randomised.
    length = end;
    std::size_t pad = draw_padding_length(ext_.padding);
    // Padding is added whole or not at all: with out.size() 200, length 180 and pad 30 the message
    // stays at 180.
    if (pad > 0 && out.size() >= length + pad) {
      c::fill_random(out.subspan(length, pad));
      length += pad;
    }
  }
  // The type byte is taken from out[0] before finish_message runs.
  ext_.last_type_sent = out[0];
  return finish_message(out, length);
}

// Parses the extension blocks of a received handshake message and updates what is known of the
// peer: its capability bits, its ports, and which block form to use toward it. In Auto without a
// PQ requirement, it also records whether this message came extended or plain, which
// initiation_carries_block then follows.
void PeerTunnel::read_extensions(std::span<const std::uint8_t> msg, MessageType kind, bool extended,
                                 std::uint32_t receiver_index) {
  if (ext_.obfuscation == ObfuscationMode::Auto && pq_mode_ != PqMode::Require)
    ext_.observed = extended ? ExtensionForms::Observed::Extended : ExtensionForms::Observed::Plain;
  // Blocks start right after the fixed part of this kind of message, matching where
  // finish_handshake_message writes them.
  const std::size_t base = base_size(kind);
  ExtensionsRead r;
  // Parsing needs the static-static key and room for at least one capability block; otherwise r
  // stays as constructed.
  if (keys_.static_static && msg.size() >= base + kCapabilityBlockSize)
    r = read_extension_blocks(msg, base, *keys_.static_static);
  if (kind == MessageType::Initiation) {
    // The form of our response mirrors the peer's initiation: v2 only when a v2 block came.
    ext_.resp_v2 = r.block && r.v2;
  } else if (r.block && !r.v2) {
    // A v1-form response is checked against both remembered initiations by receiver_index.
    for (const auto& f : ext_.sent_forms) {
      if (f.used && f.index == receiver_index && f.v2) {
        // Answered in the v1 form an initiation that went out in v2: not
        // taken.
        peer_capability_bits = 0;
        ext_.peer_ports.reset();
        return;
      }
    }
  }
  // With no block, the peer's bits are cleared, so a later response to it carries only random
  // bytes where blocks would be. The stored peer ports are left as they were.
  if (!r.block) {
    peer_capability_bits = 0;
    return;
  }
  peer_capability_bits = r.bits;
  ext_.peer_ports = std::move(r.ports);
  // Once the peer has shown v2, initiations use v2 from then on; nothing in this file sets it
  // back.
  if (r.v2) ext_.init_v2 = true;
}

// Seals one inner frame into out, after the data header. A session without inner frames may send
// only a keepalive, and it carries an empty plaintext. Otherwise the frame is encoded and padded
// with random bytes: for a keepalive by a drawn padding length, for other types up to
// plaintext_length, never below the frame's own length and never past the room in out.
std::optional<std::span<std::uint8_t>> PeerTunnel::seal_frame(const std::shared_ptr<TransportSession>& s,
                                                              FrameType type, std::span<const std::uint8_t> value,
                                                              std::size_t plaintext_length,
                                                              std::span<std::uint8_t> out) {
  if (!s || !s->can_send() || out.size() < kDataOverhead) return std::nullopt;
  std::size_t length = 0;
  if (!s->inner_frames) {
    if (type != FrameType::Keepalive) return std::nullopt;
  } else {
    // The room for the frame is out.size() minus kDataOverhead, which the check above keeps from
    // underflowing.
    auto n = encode_frame(type, value, out.subspan(kDataHeaderSize, out.size() - kDataOverhead));
    if (!n) return std::nullopt;
    length = *n;
    std::size_t want = type == FrameType::Keepalive ? length + draw_padding_length(ext_.padding) : plaintext_length;
    // For example, with a 9-byte frame, plaintext_length 100 and room 1400, 91 random bytes
    // follow; with plaintext_length 0 the frame goes unpadded.
    want = std::clamp(want, length, out.size() - kDataOverhead);
    if (want > length) c::fill_random(out.subspan(kDataHeaderSize + length, want - length));
    length = want;
  }
  // The plaintext is sealed where it lies in out; msg is the sealed packet within out.
  auto msg = s->seal(out.subspan(kDataHeaderSize, length), out);
  if (!msg) return std::nullopt;
  // Send time, keepalive state and counters change only after a successful seal; tx_bytes counts
  // the sealed size, header and tag included.
  timers_.last_packet_sent = boot_now(*clock_);
  timers_.want_keepalive = false;
  ++counters_.tx_packets;
  counters_.tx_bytes += msg->size();
  return finish_message(*msg, msg->size());
}

// Builds and sends a ledger frame of this side's counters. The received-packet count is shifted by
// the alignment that on_ledger derived from the peer's ledgers, and saturates at 0 and at
// UINT64_MAX.
std::optional<std::span<std::uint8_t>> PeerTunnel::write_ledger(std::span<std::uint8_t> out, std::uint16_t peer_port) {
  auto s = current_session();
  // Only a session that frames may carry one: a plain peer never sees a
  // packet that is not IP.
  if (!s || !s->can_send() || !s->inner_frames) return std::nullopt;
  LedgerRecord r;
  r.packets_sent = counters_.tx_packets;
  r.bytes_sent = counters_.tx_bytes;
  r.packets_received = counters_.rx_packets;
  if (frames_.ledgers.alignment) {
    const std::int64_t a = *frames_.ledgers.alignment;
    if (a >= 0) {
      // A positive shift saturates at UINT64_MAX rather than wrapping.
      const auto add = static_cast<std::uint64_t>(a);
      r.packets_received = r.packets_received > UINT64_MAX - add ? UINT64_MAX : r.packets_received + add;
    } else {
      // The magnitude is formed as -(a+1)+1 so that INT64_MIN never gets negated as a signed
      // value. For a = -5 this gives 4+1 = 5; for INT64_MIN it gives 2^63, which fits in a uint64.
      const auto sub = static_cast<std::uint64_t>(-(a + 1)) + 1;
      r.packets_received = r.packets_received < sub ? 0 : r.packets_received - sub;
    }
  }
  r.bytes_received = counters_.rx_bytes;
  r.initiations_received = counters_.initiations_received;
  r.source_port = peer_port;
  // Every ledger sent from here carries only the kLedgerEgressOk flag.
  r.flags = kLedgerEgressOk;
  std::array<std::uint8_t, kLedgerSize> value{};
  encode_ledger(r, value);
  // A plaintext_length of 0 means the ledger frame gets no padding beyond its own length.
  auto msg = seal_frame(s, FrameType::Ledger, value, 0, out);
  if (msg) ++counters_.tx_ledgers;
  return msg;
}

// Sends a probe or probe reply whose 5-byte payload holds the id big-endian in bytes 0 to 3 and
// the flag in byte 4, the layout deliver_frame reads back.
std::optional<std::span<std::uint8_t>> PeerTunnel::send_probe(FrameType type, std::uint32_t id, std::uint8_t flag,
                                                              std::size_t plaintext_length,
                                                              std::span<std::uint8_t> out) {
  auto s = current_session();
  if (!s || !s->can_send() || !s->inner_frames) return std::nullopt;
  std::array<std::uint8_t, kProbePayloadSize> value{};
  store_be32(value.data(), id);
  value[4] = flag;
  auto msg = seal_frame(s, type, value, plaintext_length, out);
  if (msg) ++counters_.tx_probes;
  return msg;
}

// Token bucket for probe replies. Tokens grow at 8 units per elapsed nanosecond up to
// kProbeCapacity, and one reply costs kProbeUnit. The first call only sets the refill time, so it
// succeeds only if tokens were already there.
bool PeerTunnel::probe_token(Instant now) {
  if (frames_.probe_refill) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *frames_.probe_refill).count();
    if (ns > 0) {
      // ns x 8 replies per second, in 1e-9 reply units: 8 units per ns.
      std::uint64_t add = static_cast<std::uint64_t>(ns) > kProbeCapacity
                              ? kProbeCapacity
                              : static_cast<std::uint64_t>(ns) * kProbeRefillPerSecond;
      frames_.probe_tokens = std::min(kProbeCapacity, frames_.probe_tokens + add);
    }
  }
  // The refill time moves to now even when the clock did not advance or went back, so such a call
  // adds nothing.
  frames_.probe_refill = now;
  if (frames_.probe_tokens < kProbeUnit) return false;
  frames_.probe_tokens -= kProbeUnit;
  return true;
}

// Takes in a ledger frame from the peer. Ledgers whose flags match kLedgerExit are stored apart,
// with their own baseline, and touch neither alignment nor session tracking. Other ledgers whose
// sent count dropped are taken only from a newer session, and such a drop recomputes the alignment
// that write_ledger applies.
void PeerTunnel::on_ledger(std::span<const std::uint8_t> value, const TransportSession& session) {
  // Only the first kLedgerSize bytes are decoded; any extra bytes are ignored.
  auto rec = decode_ledger(value.first(std::min<std::size_t>(value.size(), kLedgerSize)));
  if (!rec) {
    QORV_DEBUG(kTunnelFramesTarget, "malformed ledger frame ignored", {"peer", label_}, {"length", value.size()});
    return;
  }
  const Instant now = boot_now(*clock_);
  const std::uint64_t data_sent = counters_.tx_data_packets();
  // If counts did not go down, the baseline b is cleared once sent falls below received + b/2, and
  // is kept otherwise. If counts went down, b becomes sent − received, floored at 0. For example,
  // with b=100 and received=1000: sent 1040 is below the bound of 1050 and clears b, while sent
  // 1060 keeps it.
  auto update_baseline = [](std::uint64_t& b, const std::optional<StoredLedger>& stored, const LedgerRecord& r,
                            std::uint64_t sent) {
    const std::uint64_t received = r.packets_received;
    if (!stored || (r.packets_sent >= stored->record.packets_sent &&
                    r.packets_received >= stored->record.packets_received)) {
      const std::uint64_t half = b / 2;
      // The bound saturates instead of wrapping when received is near UINT64_MAX.
      const std::uint64_t bound = received > UINT64_MAX - half ? UINT64_MAX : received + half;
      if (sent < bound) b = 0;
    } else {
      b = sent > received ? sent - received : 0;
    }
  };
  // The flag bits selected by 0x06 must equal kLedgerExit exactly.
  if ((rec->flags & 0x06) == kLedgerExit) {
    update_baseline(frames_.ledgers.exit_baseline, frames_.ledgers.exit, *rec, data_sent);
    // Each snapshot stores the record with the arrival time and our own counters at that moment.
    frames_.ledgers.exit = StoredLedger{*rec, now, counters_.tx_packets, data_sent, counters_.rx_packets};
    return;
  }
  bool went_lower = false;
  if (frames_.ledgers.latest && rec->packets_sent < frames_.ledgers.latest->record.packets_sent) {
    // The peer's counts restarted: taken only from a newer session.
    const bool newer = session.established() > frames_.ledgers.session_established ||
                       (session.established() == frames_.ledgers.session_established &&
                        session.local_index() != frames_.ledgers.session_index);
    if (!newer) return;
    went_lower = true;
  }
  // Every accepted non-exit ledger records the session it came on, for the next restart check.
  frames_.ledgers.session_index = session.local_index();
  frames_.ledgers.session_established = session.established();
  // The alignment is set on the first ledger and after a restart, and is kept otherwise.
  if (!frames_.ledgers.alignment || went_lower) {
    // For example, if the peer reports 10 packets sent and we counted 8 received, theirs is 11,
    // ours is 8 and the alignment is +3, which write_ledger then adds to our received count.
    const std::uint64_t theirs = std::min(rec->packets_sent, kMax63 - 1) + 1;
    const std::uint64_t ours = std::min(counters_.rx_packets, kMax63 - 1);
    // Both sides are the peer's to choose up to 2^63: the difference is
    // taken in unsigned form, each way, and only then given its sign.
    frames_.ledgers.alignment = theirs >= ours
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(theirs - ours, INT64_MAX))
                             : -static_cast<std::int64_t>(ours - theirs);
  }
  // The main baseline compares against all packets sent, while the exit baseline above uses only
  // data packets.
  update_baseline(frames_.ledgers.baseline, frames_.ledgers.latest, *rec, counters_.tx_packets);
  frames_.ledgers.latest = StoredLedger{*rec, now, counters_.tx_packets, data_sent, counters_.rx_packets};
}

// Decodes one inner frame of a decrypted transport packet and dispatches it by type. Data goes to
// IP delivery only on a session usable for data. Ledgers and probes update counters and state. A
// probe may be answered with a reply written into out and returned in r.data. Kinds that are not
// understood are counted, logged and dropped without error.
TunnResult PeerTunnel::deliver_frame(std::span<std::uint8_t> plain, std::size_t wire_length,
                                     const TransportSession& session, std::span<std::uint8_t> out, Instant now) {
  auto f = decode_frame(plain);
  if (!f) return TunnResult::err(TunnelError::InvalidPacket);
  std::span<std::uint8_t> value = plain.subspan(f->value_offset, f->value_length);
  switch (f->type) {
    case FrameType::Data:
      if (!usable_for_data(session)) {
        ++counters_.rx_data_on_control;
        // Data on a session not usable for data is counted and dropped, while the packet itself is
        // still reported as handled.
        return TunnResult::done(true);
      }
      return deliver_ip(value, wire_length, now);
    case FrameType::Keepalive:
      return after_keepalive(session, out);
    case FrameType::Ledger:
      ++counters_.rx_ledgers;
      on_ledger(value, session);
      return TunnResult::done(true);
    case FrameType::ChainLedger:
      QORV_DEBUG(kTunnelFramesTarget, "chain ledger on a direct session, ignored", {"peer", label_});
      return TunnResult::done(true);
    case FrameType::Probe: {
      ++counters_.rx_probes;
      TunnResult r;
      r.kind = TunnResult::Kind::Probe;
      r.probe_id = load_be32(value.data());
      r.probe_flag = value[4];
      r.authenticated = true;
      // A reply is sent only when echo is enabled and the bucket has a token. It is padded to the
      // probe's plaintext size, so both directions carry packets of the same length.
      if (frames_.probe_echo && probe_token(now)) {
        if (auto reply = send_probe(FrameType::ProbeReply, r.probe_id, 0, plain.size(), out)) r.data = *reply;
      }
      return r;
    }
    case FrameType::ProbeReply: {
      ++counters_.rx_probes;
      TunnResult r;
      r.kind = TunnResult::Kind::ProbeReply;
      r.probe_id = load_be32(value.data());
      r.authenticated = true;
      return r;
    }
    case FrameType::PqFragment:
      // PQ fragments are handed on whole, with out, for the fragment handler to answer.
      return pq_on_fragment(session, value, out);
    case FrameType::Unknown:
      break;
  }
  ++counters_.rx_unknown_frames;
  QORV_DEBUG(kTunnelFramesTarget, "inner frame kind not understood, ignored", {"peer", label_}, {"kind", f->raw_type});
  return TunnResult::done(true);
}

}  // namespace qorv::quantum
