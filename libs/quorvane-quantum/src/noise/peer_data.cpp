// A peer tunnel's data messages: the receive entry, decryption and delivery
// of what a session carries, encapsulation on the current session, and the
// packets queued until a session can carry them.
#include <algorithm>
#include <cstring>

#include "quorvane-frame/forwarding.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/noise/handshake.hpp"

namespace qorv::quantum {

namespace c = crypto;

namespace {
constexpr const char* kDataTarget = "qorv::net::noise";
}  // namespace

TunnResult PeerTunnel::decrypt_data(const DataView& msg, std::span<std::uint8_t> out, const PreOpened* pre) {
  // The receiver index picks a slot, and that slot's session must still own exactly this index,
  // otherwise the packet fails with WrongIndex.
  const std::size_t slot = SessionSet::slot_of(msg.receiver_index);
  auto session = sessions_.in_slot(slot);
  if (!session) {
    QORV_TRACE(kDataTarget, "No current session available", {"peer", label_});
    return TunnResult::err(TunnelError::NoCurrentSession);
  }
  // Replay failures are counted by kind; every failure is logged and returned as is.
  auto fail = [&](TunnelError e) {
    if (e == TunnelError::InvalidCounter) ++counters_.replay_invalid_counter;
    if (e == TunnelError::DuplicateCounter) ++counters_.replay_duplicate_counter;
    QORV_DEBUG(kDataTarget, "Packet decryption failed", {"peer", label_}, {"err", tunnel_error_name(e)});
    return TunnResult::err(e);
  };
  if (session->local_index() != msg.receiver_index) return fail(TunnelError::WrongIndex);
  std::expected<std::span<std::uint8_t>, TunnelError> plain;
  if (pre) {
    // Decrypted under a session that has since left its slot: the bytes are
    // plaintext now and cannot be opened again.
    if (pre->session != session) return fail(TunnelError::NoCurrentSession);
    if (!pre->result) return fail(pre->result.error());
    // pre holds a decryption already made on this same session, so it is committed instead of
    // opened again.
    plain = session->commit_open(msg);
  } else {
    plain = session->open(msg);
  }
  if (!plain) return fail(plain.error());

  // The receive time recorded with a pre-opened packet wins over reading the clock now.
  const Instant now = pre && pre->received_at ? *pre->received_at : boot_now(*clock_);
  ++counters_.rx_packets;
  counters_.rx_bytes += msg.bytes.size();
  session->data_received.store(true, std::memory_order_relaxed);
  // Authenticated data on a post-quantum session clears the PQ failure count, backoff and reinit
  // window.
  if (session->tag() == PskTag::PostQuantum) {
    pq_.consecutive_failures = 0;
    pq_.backoff_exponent = 0;
    pq_.reinit_window.reset();
  }
  choose_current(slot);
  timers_.last_packet_received = now;
  // Any authenticated data clears the pending handshake request, its not-before time and the
  // dormancy count.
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
  // The frame path is chosen before the empty check, so even an empty plaintext on a framed
  // session goes to deliver_frame.
  if (session.inner_frames || (!plain.empty() && plain[0] == 0x01))
    return deliver_frame(plain, wire_length, session, out, now);
  if (plain.empty()) return after_keepalive(session, out);
  // Non-empty data on a session not usable for data is counted and dropped, yet still reported as
  // authenticated.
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
  LedgerState& ledgers = frames_.ledgers;
  // The wire size minus the data overhead is clamped to 16 bits and written into a ring whose
  // index wraps at the ring's size.
  ledgers.sizes[ledgers.sizes_next] = static_cast<std::uint16_t>(std::min<std::size_t>(wire_length - kDataOverhead, 65535));
  ledgers.sizes_next = (ledgers.sizes_next + 1) % ledgers.sizes.size();
  // A plaintext carrying a forwarding header is passed on whole as a chain frame, without IP
  // parsing.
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
  // IPv4 total length at bytes 2..3 includes the header, e.g. 05 DC gives 1500; the source address
  // is at 12..15.
  if (version == 4 && plain.size() >= 20) {
    total = (std::size_t(plain[2]) << 8) | plain[3];
    r.kind = TunnResult::Kind::Ipv4Packet;
    std::memcpy(r.source.data(), plain.data() + 12, 4);
  } else if (version == 6 && plain.size() >= 40) {
    // IPv6 payload length excludes the fixed 40-byte header, so payload length 1000 gives 1040;
    // the source address is at 8..23.
    total = ((std::size_t(plain[4]) << 8) | plain[5]) + 40;
    r.kind = TunnResult::Kind::Ipv6Packet;
    std::memcpy(r.source.data(), plain.data() + 8, 16);
  } else {
    return TunnResult::err(TunnelError::InvalidPacket);
  }
  // A length past the plaintext is rejected; bytes beyond it are cut off.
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
  // Errors from every message kind are counted once, here.
  if (r.is_err()) count_error(r.error);
  return r;
}

bool PeerTunnel::PendingSeal::complete() const {
  // The mask reads message bytes that the seal writes, so it can only run after a successful seal.
  if (!seal()) return false;
  if (mask) apply_mask(message, *mask);
  return true;
}

bool PeerTunnel::PendingSeal::seal() const { return session && session->finish_seal(counter, message); }

std::size_t PeerTunnel::payload_offset() const {
  const auto current = sessions_.current_slot();
  if (!current) return 0;
  const std::shared_ptr<TransportSession>& s = sessions_.in_slot(*current);
  // Framed sessions report kFrameHeaderSize, so a caller can place the payload where encapsulate
  // would move it, and the move is skipped.
  return s && s->inner_frames ? kFrameHeaderSize : 0;
}

std::optional<std::span<std::uint8_t>> PeerTunnel::encapsulate(std::span<const std::uint8_t> payload,
                                                               std::span<std::uint8_t> out, PendingSeal* pending,
                                                               std::optional<Instant> sent_at) {
  // By reference: a copy would change the session's reference count,
  // which the receiving side shares, twice for every packet.
  const auto current = sessions_.current_slot();
  if (!current) return std::nullopt;
  const std::shared_ptr<TransportSession>& s = sessions_.in_slot(*current);
  if (!s || !s->can_send()) return std::nullopt;
  const bool keepalive = payload.empty();
  // Keepalives may go on any session that can send; data also needs usable_for_data.
  if (!keepalive && !usable_for_data(*s)) return std::nullopt;
  if (s->inner_frames) {
    // The frame is built in place behind the message header; the packet
    // moves 4 bytes further in. Only keepalives are padded.
    std::size_t pad = keepalive ? draw_padding_length(ext_.padding) : 0;
    if (out.size() < payload.size() + kDataOverhead + kFrameHeaderSize) return std::nullopt;
    // Keepalive padding that does not fit is dropped rather than failing the send.
    if (out.size() < payload.size() + kDataOverhead + kFrameHeaderSize + pad) pad = 0;
    std::uint8_t* body = out.data() + kDataHeaderSize;
    // memmove, since a payload near the body may overlap its destination.
    if (!keepalive && payload.data() != body + kFrameHeaderSize)
      std::memmove(body + kFrameHeaderSize, payload.data(), payload.size());
    write_frame_header(keepalive ? FrameType::Keepalive : FrameType::Data, payload.size(), body);
    if (pad) c::fill_random(std::span<std::uint8_t>(body + kFrameHeaderSize + payload.size(), pad));
    payload = std::span<const std::uint8_t>(body, kFrameHeaderSize + payload.size() + pad);
  }
  std::optional<std::span<std::uint8_t>> msg;
  // With pending, only begin_seal runs here; the caller finishes through PendingSeal::complete,
  // which seals and then masks with the key captured now.
  if (pending) {
    auto counter = s->begin_seal(payload, out);
    if (!counter) return std::nullopt;
    // The message spans the payload plus the data overhead.
    msg = out.first(payload.size() + kDataOverhead);
    pending->session = s;
    pending->message = *msg;
    pending->counter = *counter;
    pending->mask.reset();
    if (ext_.mask_on) pending->mask = keys_.send_mask;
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
    LedgerState& ledgers = frames_.ledgers;
    ledgers.sent_sizes[ledgers.sent_next] = static_cast<std::uint16_t>(std::min<std::size_t>(payload.size(), 65535));
    ledgers.sent_next = (ledgers.sent_next + 1) % ledgers.sent_sizes.size();
    // sent_count saturates at the ring size, counting how many ring entries hold real sizes.
    ledgers.sent_count = std::min(ledgers.sent_count + 1, ledgers.sent_sizes.size());
  } else {
    ++counters_.tx_keepalives;
  }
  ++counters_.tx_packets;
  counters_.tx_bytes += msg->size();
  if (pending) return *msg;  // masked after the encryption (complete(), or a batch for all its datagrams)
  // Without pending, the sealed message is finished, and masked if masking is on, immediately.
  return finish_message(*msg, msg->size());
}

}  // namespace qorv::quantum
