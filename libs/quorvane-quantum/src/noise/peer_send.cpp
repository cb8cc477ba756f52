// A peer tunnel's outgoing data messages: encapsulation on the current
// session, sealed now or left to the caller's batch, and the inner frames
// sealed on a session of the caller's choosing.
#include <algorithm>
#include <cstring>

#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum {

namespace c = crypto;

// Finishes a seal that encapsulate began in pending mode, then applies the mask captured at that
// time. The mask must come after encryption, so a failed seal returns false and leaves the message
// unmasked.
bool PeerSending::PendingSeal::complete() const {
  if (!seal()) return false;
  if (mask) apply_mask(message, *mask);
  return true;
}

bool PeerSending::PendingSeal::seal() const { return session && session->finish_seal(counter, message); }

// Where a caller should place the payload, counted from the data header, so that encapsulate can
// skip its memmove. This is the frame header size on a framing current session and 0 otherwise.
std::size_t PeerSending::payload_offset() const {
  const PeerTunnel& t = tunnel();
  const auto current = t.sessions().slots().current_slot();
  if (!current) return 0;
  const std::shared_ptr<TransportSession>& s = t.sessions().slots().in_slot(*current);
  return s && s->inner_frames ? kFrameHeaderSize : 0;
}

// Encrypts payload on the current session into out. With pending, only begin_seal runs, and the
// session, counter and mask are stored so the caller can finish later. Without it, the message is
// sealed and finished now. An empty payload is a keepalive: it needs no data permission and is the
// only thing padded. Timers and counters are updated in both modes.
std::optional<std::span<std::uint8_t>> PeerSending::encapsulate(std::span<const std::uint8_t> payload,
                                                                std::span<std::uint8_t> out, PendingSeal* pending,
                                                                std::optional<Instant> sent_at) {
  PeerTunnel& t = tunnel();
  // By reference: a copy would change the session's reference count,
  // which the receiving side shares, twice for every packet.
  const auto current = t.sessions().slots().current_slot();
  if (!current) return std::nullopt;
  const std::shared_ptr<TransportSession>& s = t.sessions().slots().in_slot(*current);
  if (!s || !s->can_send()) return std::nullopt;
  const bool keepalive = payload.empty();
  if (!keepalive && !t.sessions().usable_for_data(*s)) return std::nullopt;
  if (s->inner_frames) {
    // The frame is built in place behind the message header; the packet
    // moves 4 bytes further in. Only keepalives are padded.
    std::size_t pad = keepalive ? draw_padding_length(t.extensions().ext_.padding) : 0;
    // Too small even without padding fails. Too small only because of the padding just drops the
    // padding.
    if (out.size() < payload.size() + kDataOverhead + kFrameHeaderSize) return std::nullopt;
    if (out.size() < payload.size() + kDataOverhead + kFrameHeaderSize + pad) pad = 0;
    std::uint8_t* body = out.data() + kDataHeaderSize;
    // memmove, because the payload may already lie inside out and overlap the destination.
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
    // The message length is known before the seal is finished: the payload plus the data overhead.
    msg = out.first(payload.size() + kDataOverhead);
    pending->session = s;
    pending->message = *msg;
    pending->counter = *counter;
    pending->mask.reset();
    // The mask is recorded only when masking is on; complete() applies it after the encryption.
    if (t.extensions().ext_.mask_on) pending->mask = t.handshake().keys().send_mask;
  } else {
    msg = s->seal(payload, out);
    if (!msg) return std::nullopt;
  }
  const Instant now = sent_at ? *sent_at : boot_now(*t.clock_);
  t.timers_.last_packet_sent = now;
  t.timers_.want_keepalive = false;
  if (!keepalive) {
    t.timers_.last_data_sent = now;
    t.timers_.want_handshake = true;
    LedgerState& ledgers = t.frames_.ledgers;
    // On framing sessions the recorded size includes the frame header, since payload was reset to
    // cover it.
    ledgers.sent_sizes[ledgers.sent_next] = static_cast<std::uint16_t>(std::min<std::size_t>(payload.size(), 65535));
    ledgers.sent_next = (ledgers.sent_next + 1) % ledgers.sent_sizes.size();
    // sent_count stops at the ring length, so it tells how many ring entries hold real sizes.
    ledgers.sent_count = std::min(ledgers.sent_count + 1, ledgers.sent_sizes.size());
  } else {
    ++t.counters_.tx_keepalives;
  }
  ++t.counters_.tx_packets;
  t.counters_.tx_bytes += msg->size();
  if (pending) return *msg;  // masked after the encryption (complete(), or a batch for all its datagrams)
  return t.extensions().finish_message(*msg, msg->size());
}

// Seals one inner frame on the given session, which need not be the current one, and does not
// consult usable_for_data. Plain sessions accept only an empty keepalive. On framing sessions a
// keepalive gets a random padding length, and other frames are padded up to plaintext_length,
// clamped between the frame's length and what out can hold. For example, a 12-byte frame with
// plaintext_length 1200 is sealed as 1200 bytes, the last 1188 of them random.
std::optional<std::span<std::uint8_t>> PeerSending::seal_frame(const std::shared_ptr<TransportSession>& s,
                                                               FrameType type, std::span<const std::uint8_t> value,
                                                               std::size_t plaintext_length,
                                                               std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  if (!s || !s->can_send() || out.size() < kDataOverhead) return std::nullopt;
  std::size_t length = 0;
  if (!s->inner_frames) {
    if (type != FrameType::Keepalive) return std::nullopt;
  } else {
    // The frame is encoded in place after the data header, leaving room for the full data
    // overhead.
    auto n = encode_frame(type, value, out.subspan(kDataHeaderSize, out.size() - kDataOverhead));
    if (!n) return std::nullopt;
    length = *n;
    std::size_t want =
        type == FrameType::Keepalive ? length + draw_padding_length(t.extensions().ext_.padding) : plaintext_length;
    want = std::clamp(want, length, out.size() - kDataOverhead);
    if (want > length) c::fill_random(out.subspan(kDataHeaderSize + length, want - length));
    length = want;
  }
  auto msg = s->seal(out.subspan(kDataHeaderSize, length), out);
  if (!msg) return std::nullopt;
  // Unlike encapsulate, this leaves last_data_sent and want_handshake alone, so frames do not
  // count as data.
  t.timers_.last_packet_sent = boot_now(*t.clock_);
  t.timers_.want_keepalive = false;
  ++t.counters_.tx_packets;
  t.counters_.tx_bytes += msg->size();
  return t.extensions().finish_message(*msg, msg->size());
}

// Reports our counters to the peer. packets_received is shifted by the alignment learned from the
// peer's ledgers, saturating at 0 and UINT64_MAX.
std::optional<std::span<std::uint8_t>> PeerSending::write_ledger(std::span<std::uint8_t> out, std::uint16_t peer_port) {
  PeerTunnel& t = tunnel();
  auto s = t.sessions().current_session();
  // Only a session that frames may carry one: a plain peer never sees a
  // packet that is not IP.
  if (!s || !s->can_send() || !s->inner_frames) return std::nullopt;
  LedgerRecord r;
  r.packets_sent = t.counters_.tx_packets;
  r.bytes_sent = t.counters_.tx_bytes;
  r.packets_received = t.counters_.rx_packets;
  if (t.frames_.ledgers.alignment) {
    const std::int64_t a = *t.frames_.ledgers.alignment;
    if (a >= 0) {
      const auto add = static_cast<std::uint64_t>(a);
      r.packets_received = r.packets_received > UINT64_MAX - add ? UINT64_MAX : r.packets_received + add;
    } else {
      // -(a + 1) + 1 gives |a| without negating INT64_MIN directly. For example, a = -21 gives 20
      // + 1 = 21.
      const auto sub = static_cast<std::uint64_t>(-(a + 1)) + 1;
      r.packets_received = r.packets_received < sub ? 0 : r.packets_received - sub;
    }
  }
  r.bytes_received = t.counters_.rx_bytes;
  r.initiations_received = t.counters_.initiations_received;
  r.source_port = peer_port;
  r.flags = kLedgerEgressOk;
  std::array<std::uint8_t, kLedgerSize> value{};
  encode_ledger(r, value);
  // A plaintext_length of 0 is raised by the clamp in seal_frame to the frame's own length, so no
  // padding is added.
  auto msg = seal_frame(s, FrameType::Ledger, value, 0, out);
  if (msg) ++t.counters_.tx_ledgers;
  return msg;
}

std::optional<std::span<std::uint8_t>> PeerSending::send_probe(FrameType type, std::uint32_t id, std::uint8_t flag,
                                                               std::size_t plaintext_length,
                                                               std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  auto s = t.sessions().current_session();
  if (!s || !s->can_send() || !s->inner_frames) return std::nullopt;
  // The body is the 32-bit id, big-endian, followed by the flag byte, which are the offsets
  // deliver_frame reads back.
  std::array<std::uint8_t, kProbePayloadSize> value{};
  store_be32(value.data(), id);
  value[4] = flag;
  auto msg = seal_frame(s, type, value, plaintext_length, out);
  if (msg) ++t.counters_.tx_probes;
  return msg;
}

}  // namespace qorv::quantum
