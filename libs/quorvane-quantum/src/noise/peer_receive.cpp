// A peer tunnel's incoming messages: the dispatch of each parsed message,
// the decryption of data messages and the delivery of what they carry.
#include <algorithm>
#include <cstring>

#include "quorvane-frame/forwarding.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum {

namespace {
constexpr const char* kReceiveTarget = "qorv::net::noise";
// One probe reply costs kProbeUnit token units, and a full bucket holds four replies' worth, so at
// most four echoes can leave back to back.
constexpr std::uint64_t kProbeUnit = 1'000'000'000ULL;
constexpr std::uint64_t kProbeCapacity = 4 * kProbeUnit;
constexpr std::uint64_t kProbeRefillPerSecond = 8;
// Counters are capped just under 2^63 before they are compared, so that their difference fits in
// an int64_t.
constexpr std::uint64_t kMax63 = std::uint64_t{1} << 63;
}  // namespace

// Finds the session in the slot that the receiver index maps to and opens the message, or finishes
// one that was opened earlier. On success it records the receive, clears post-quantum failure
// state for a post-quantum session, lets choose_current decide whether this slot becomes current,
// and passes the plaintext on. Failures after the slot lookup go through fail, which also counts
// replay errors.
TunnResult PeerReceiving::decrypt_data(const DataView& msg, std::span<std::uint8_t> out, const PreOpened* pre) {
  PeerTunnel& t = tunnel();
  const std::size_t slot = SessionSet::slot_of(msg.receiver_index);
  auto session = t.sessions().slots().in_slot(slot);
  if (!session) {
    QORV_TRACE(kReceiveTarget, "No current session available", {"peer", t.label_});
    return TunnResult::err(TunnelError::NoCurrentSession);
  }
  auto fail = [&](TunnelError e) {
    if (e == TunnelError::InvalidCounter) ++t.counters_.replay_invalid_counter;
    if (e == TunnelError::DuplicateCounter) ++t.counters_.replay_duplicate_counter;
    QORV_DEBUG(kReceiveTarget, "Packet decryption failed", {"peer", t.label_}, {"err", tunnel_error_name(e)});
    return TunnResult::err(e);
  };
  // A slot can hold a newer session than the one the sender addressed, so the full index must
  // match, not just the slot.
  if (session->local_index() != msg.receiver_index) return fail(TunnelError::WrongIndex);
  std::expected<std::span<std::uint8_t>, TunnelError> plain;
  if (pre) {
    // Decrypted under a session that has since left its slot: the bytes are
    // plaintext now and cannot be opened again.
    if (pre->session != session) return fail(TunnelError::NoCurrentSession);
    // The error from the earlier open is reported as if the message had been opened now.
    if (!pre->result) return fail(pre->result.error());
    // The bytes were already opened under this same session, so commit_open is called on the
    // message instead of opening it again.
    plain = session->commit_open(msg);
  } else {
    plain = session->open(msg);
  }
  if (!plain) return fail(plain.error());

  // The time carried by the pre-opened record is preferred; the clock is read only when there is
  // none.
  const Instant now = pre && pre->received_at ? *pre->received_at : boot_now(*t.clock_);
  ++t.counters_.rx_packets;
  t.counters_.rx_bytes += msg.bytes.size();
  // usable_for_data reads this flag for static sessions in Respond mode, so the first
  // authenticated receive lets that session carry data.
  session->data_received.store(true, std::memory_order_relaxed);
  // A post-quantum session that decrypts shows the exchange worked. The failure count and backoff
  // exponent return to zero, so a later pq_fail starts again with quick restarts and the 30 s
  // base.
  if (session->tag() == PskTag::PostQuantum) {
    t.post_quantum().pq_.consecutive_failures = 0;
    t.post_quantum().pq_.backoff_exponent = 0;
    t.post_quantum().pq_.reinit_window.reset();
  }
  // Receiving on a newer session is what moves this side over to it. choose_current still applies
  // its own rules and may keep the current one.
  t.sessions().choose_current(slot);
  t.timers_.last_packet_received = now;
  // encapsulate sets want_handshake on each data send; any authenticated receive clears it here.
  t.timers_.want_handshake = false;
  t.timers_.not_before.reset();
  t.timers_.dormancy_count = 0;
  return deliver_plaintext(*plain, msg.bytes.size(), *session, out, now);
}

// Counts the keepalive. When packets are waiting and this session may carry data, it answers with
// the next output of next_queued, which can be a post-quantum step message before any queued
// packet. The result is marked authenticated because it answers a decrypted message.
TunnResult PeerReceiving::after_keepalive(const TransportSession& session, std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  ++t.counters_.rx_keepalives;
  // A keepalive: the moment to release packets queued for a session.
  if (t.queue().queued_packets() != 0 && t.sessions().usable_for_data(session)) {
    TunnResult r = t.queue().next_queued(out);
    if (r.kind == TunnResult::Kind::WriteToNetwork) {
      r.authenticated = true;
      return r;
    }
  }
  // Anything other than a network write from the queue still ends as an authenticated done.
  return TunnResult::done(true);
}

TunnResult PeerReceiving::deliver_plaintext(std::span<std::uint8_t> plain, std::size_t wire_length,
                                            const TransportSession& session, std::span<std::uint8_t> out, Instant now) {
  // Framing sessions always take the frame path. On other sessions a first byte of 0x01, which no
  // IPv4 or IPv6 packet starts with, also does. Empty plaintext on a plain session is a keepalive.
  PeerTunnel& t = tunnel();
  if (session.inner_frames || (!plain.empty() && plain[0] == 0x01))
    return deliver_frame(plain, wire_length, session, out, now);
  if (plain.empty()) return after_keepalive(session, out);
  // A plain session that may not carry data (control or empty tag, or static under Require) drops
  // the IP packet but counts it.
  if (!t.sessions().usable_for_data(session)) {
    ++t.counters_.rx_data_on_control;
    return TunnResult::done(true);
  }
  return deliver_ip(plain, wire_length, now);
}

// Hands up packets with a forwarding header as chain frames without any IP check. Anything else
// must be IPv4 or IPv6 and is trimmed to the length its header states. The result points into
// plain and is not a copy.
TunnResult PeerReceiving::deliver_ip(std::span<std::uint8_t> plain, std::size_t wire_length, Instant now) {
  PeerTunnel& t = tunnel();
  if (plain.empty()) return TunnResult::err(TunnelError::InvalidPacket);
  ++t.counters_.rx_data_packets;
  t.counters_.rx_data_wire_bytes += wire_length;
  LedgerState& ledgers = t.frames_.ledgers;
  // Wire length minus the data overhead, capped at 16 bits, goes into a ring of recent sizes;
  // sizes_next wraps at the ring's length.
  ledgers.sizes[ledgers.sizes_next] = static_cast<std::uint16_t>(std::min<std::size_t>(wire_length - kDataOverhead, 65535));
  ledgers.sizes_next = (ledgers.sizes_next + 1) % ledgers.sizes.size();
  if (auto header = frame::read_forwarding_header(plain)) {
    TunnResult r;
    r.kind = TunnResult::Kind::ChainFrame;
    r.data = plain;
    r.chain_id = header->chain_id;
    r.authenticated = true;
    t.timers_.last_data_received = now;
    t.timers_.want_keepalive = true;
    return r;
  }
  TunnResult r;
  r.authenticated = true;
  std::size_t total = 0;
  std::uint8_t version = plain[0] >> 4;
  // For IPv4, the total length sits in bytes 2 and 3 and the source address at offset 12. For
  // example, 0x05 0xDC gives a total of 1500.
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
  // Bytes past the stated length, such as padding, are cut off by first(total). A stated length
  // longer than the plaintext is rejected.
  if (total > plain.size()) return TunnResult::err(TunnelError::InvalidPacket);
  r.data = plain.first(total);
  t.timers_.last_data_received = now;
  t.timers_.want_keepalive = true;
  return r;
}

// Sends handshake messages to the handshake part and data messages to decrypt_data. Every error
// result, from any branch, is tallied once in the per-error counters.
TunnResult PeerReceiving::receive_message(const ParsedMessage& msg, bool masked, std::span<std::uint8_t> out,
                                          const PreOpened* pre) {
  PeerTunnel& t = tunnel();
  TunnResult r;
  switch (msg.type()) {
    case MessageType::Initiation:
      r = t.handshake().consume_initiation(std::get<InitiationView>(msg.msg), msg.extended, masked, out);
      break;
    case MessageType::Response:
      r = t.handshake().consume_response(std::get<ResponseView>(msg.msg), msg.extended, masked, out);
      break;
    case MessageType::CookieReply:
      r = t.handshake().consume_cookie_reply(std::get<CookieReplyView>(msg.msg), msg.extended);
      break;
    case MessageType::Data:
      r = decrypt_data(std::get<DataView>(msg.msg), out, pre);
      break;
  }
  if (r.is_err()) count_error(r.error);
  return r;
}

// Token bucket for probe replies: it refills by the time elapsed since the last call, then spends
// one unit if the bucket holds one. The first call has no refill time, so it only stamps the time.
bool PeerReceiving::probe_token(Instant now) {
  PeerTunnel& t = tunnel();
  if (t.frames_.probe_refill) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *t.frames_.probe_refill).count();
    if (ns > 0) {
      // ns x 8 replies per second, in 1e-9 reply units: 8 units per ns.
      std::uint64_t add = static_cast<std::uint64_t>(ns) > kProbeCapacity
                              ? kProbeCapacity
                              : static_cast<std::uint64_t>(ns) * kProbeRefillPerSecond;
      t.frames_.probe_tokens = std::min(kProbeCapacity, t.frames_.probe_tokens + add);
    }
  }
  // The time is stamped even when no reply is allowed, so the same interval is never credited
  // twice.
  t.frames_.probe_refill = now;
  if (t.frames_.probe_tokens < kProbeUnit) return false;
  t.frames_.probe_tokens -= kProbeUnit;
  return true;
}

// Stores the peer's ledger report and updates the baseline it is measured against. Exit-flagged
// ledgers are kept apart and compared with data packets sent; they skip the session-order check
// and the alignment. Other ledgers whose sent count went down are accepted only from a newer
// session.
void PeerReceiving::on_ledger(std::span<const std::uint8_t> value, const TransportSession& session) {
  PeerTunnel& t = tunnel();
  // Only the first kLedgerSize bytes are decoded; any longer tail is ignored.
  auto rec = decode_ledger(value.first(std::min<std::size_t>(value.size(), kLedgerSize)));
  if (!rec) {
    QORV_DEBUG(kReceiveTarget, "malformed ledger frame ignored", {"peer", t.label_}, {"length", value.size()});
    return;
  }
  const Instant now = boot_now(*t.clock_);
  const std::uint64_t data_sent = t.counters_.tx_data_packets();
  // If this is the first record, or neither count went down, the baseline is cleared once our sent
  // count is below received + b/2 (saturating). If either count went down, the baseline becomes
  // how far our sent count is ahead of their received count, or zero. For example, b = 100,
  // received = 1000 and sent = 1040 give a bound of 1050, so b becomes 0.
  auto update_baseline = [](std::uint64_t& b, const std::optional<StoredLedger>& stored, const LedgerRecord& r,
                            std::uint64_t sent) {
    const std::uint64_t received = r.packets_received;
    if (!stored || (r.packets_sent >= stored->record.packets_sent &&
                    r.packets_received >= stored->record.packets_received)) {
      const std::uint64_t half = b / 2;
      const std::uint64_t bound = received > UINT64_MAX - half ? UINT64_MAX : received + half;
      if (sent < bound) b = 0;
    } else {
      b = sent > received ? sent - received : 0;
    }
  };
  if ((rec->flags & 0x06) == kLedgerExit) {
    update_baseline(t.frames_.ledgers.exit_baseline, t.frames_.ledgers.exit, *rec, data_sent);
    t.frames_.ledgers.exit = StoredLedger{*rec, now, t.counters_.tx_packets, data_sent, t.counters_.rx_packets};
    return;
  }
  bool went_lower = false;
  if (t.frames_.ledgers.latest && rec->packets_sent < t.frames_.ledgers.latest->record.packets_sent) {
    // The peer's counts restarted: taken only from a newer session.
    const bool newer = session.established() > t.frames_.ledgers.session_established ||
                       (session.established() == t.frames_.ledgers.session_established &&
                        session.local_index() != t.frames_.ledgers.session_index);
    // A lower count from the same or an older session is dropped whole; latest, baseline and
    // alignment stay as they were.
    if (!newer) return;
    went_lower = true;
  }
  t.frames_.ledgers.session_index = session.local_index();
  t.frames_.ledgers.session_established = session.established();
  // Alignment is set on the first ledger and again after a restart. write_ledger adds it to our
  // received count. For example, if the peer sent 500 and we received 480, then theirs = 501 and
  // the alignment is +21.
  if (!t.frames_.ledgers.alignment || went_lower) {
    const std::uint64_t theirs = std::min(rec->packets_sent, kMax63 - 1) + 1;
    const std::uint64_t ours = std::min(t.counters_.rx_packets, kMax63 - 1);
    // Both sides are the peer's to choose up to 2^63: the difference is
    // taken in unsigned form, each way, and only then given its sign.
    t.frames_.ledgers.alignment = theirs >= ours
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(theirs - ours, INT64_MAX))
                             : -static_cast<std::int64_t>(ours - theirs);
  }
  // Unlike the exit ledger, this baseline is checked against all packets sent, not only data
  // packets.
  update_baseline(t.frames_.ledgers.baseline, t.frames_.ledgers.latest, *rec, t.counters_.tx_packets);
  t.frames_.ledgers.latest = StoredLedger{*rec, now, t.counters_.tx_packets, data_sent, t.counters_.rx_packets};
}

TunnResult PeerReceiving::deliver_frame(std::span<std::uint8_t> plain, std::size_t wire_length,
                                        const TransportSession& session, std::span<std::uint8_t> out, Instant now) {
  PeerTunnel& t = tunnel();
  auto f = decode_frame(plain);
  if (!f) return TunnResult::err(TunnelError::InvalidPacket);
  // value is the frame body inside plain, at the offset and length that decode_frame reported.
  std::span<std::uint8_t> value = plain.subspan(f->value_offset, f->value_length);
  switch (f->type) {
    case FrameType::Data:
      if (!t.sessions().usable_for_data(session)) {
        ++t.counters_.rx_data_on_control;
        return TunnResult::done(true);
      }
      return deliver_ip(value, wire_length, now);
    case FrameType::Keepalive:
      return after_keepalive(session, out);
    case FrameType::Ledger:
      ++t.counters_.rx_ledgers;
      on_ledger(value, session);
      return TunnResult::done(true);
    case FrameType::ChainLedger:
      QORV_DEBUG(kReceiveTarget, "chain ledger on a direct session, ignored", {"peer", t.label_});
      return TunnResult::done(true);
    // A reply is sent only when echo is on and the bucket has a token, and it is sized to the
    // received plaintext. The probe result is returned either way, with data set only when a reply
    // was sealed.
    case FrameType::Probe: {
      ++t.counters_.rx_probes;
      TunnResult r;
      r.kind = TunnResult::Kind::Probe;
      r.probe_id = load_be32(value.data());
      r.probe_flag = value[4];
      r.authenticated = true;
      if (t.frames_.probe_echo && probe_token(now)) {
        if (auto reply = t.sending().send_probe(FrameType::ProbeReply, r.probe_id, 0, plain.size(), out))
          r.data = *reply;
      }
      return r;
    }
    case FrameType::ProbeReply: {
      ++t.counters_.rx_probes;
      TunnResult r;
      r.kind = TunnResult::Kind::ProbeReply;
      r.probe_id = load_be32(value.data());
      r.authenticated = true;
      return r;
    }
    case FrameType::PqFragment: return t.post_quantum().pq_on_fragment(session, value, out);
    case FrameType::Unknown:
      break;
  }
  // Frames of unknown type reach this point after the switch. They are counted and accepted as
  // authenticated, not treated as errors.
  ++t.counters_.rx_unknown_frames;
  QORV_DEBUG(kReceiveTarget, "inner frame kind not understood, ignored", {"peer", t.label_}, {"kind", f->raw_type});
  return TunnResult::done(true);
}

// The errors array is indexed by the enum's numeric value.
void PeerReceiving::count_error(TunnelError e) { ++tunnel().counters_.errors[static_cast<std::size_t>(e)]; }

}  // namespace qorv::quantum
