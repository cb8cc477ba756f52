// The post-quantum exchange of a peer tunnel: both roles, the fragment
// codec, reassembly and the key derivation.
#include "quorvane-quantum/noise/pq.hpp"

#include <algorithm>
#include <cstring>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum {

namespace c = crypto;
namespace kem = crypto::mlkem1024;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {
constexpr const char* kPqTarget = "qorv::net::noise";
constexpr std::string_view kPqLabel = "qorv pq-psk v1";
// A partial reassembly older than this is dropped by pq_step.
constexpr seconds kReassemblyLife{10};
// A Require exchange that started this long ago fails with pq_budget.
constexpr seconds kExchangeBudget{10};
// The minimum gap between two encapsulations on the responding side.
constexpr seconds kEncapsulationSpacing{5};
// The wait before the offer is resent after a busy refusal.
constexpr seconds kBusyRetry{2};
// Consecutive failures allowed before pq_fail enters Failed with backoff.
constexpr std::uint32_t kMaxQuickRestarts = 3;

// Sets one low bit per fragment; for example, a count of 3 gives 0b111.
std::uint8_t all_pending(std::size_t count) { return static_cast<std::uint8_t>((1u << count) - 1); }
// Ceiling division. For example, with per = 600, a total of 1500 would need 3 fragments.
std::size_t fragment_count(std::size_t budget) {
  const std::size_t per = pq_fragment_data(budget);
  return (kPqTotal + per - 1) / per;
}
}  // namespace

// Writes 12 bytes: kind, version, reason, then the index in the high nibble and the count in the
// low one, then id, total and offset big-endian. Index and count must stay below 16 to survive the
// nibble packing.
void encode_pq_header(const PqFragmentHeader& h, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(h.kind);
  out[1] = h.version;
  out[2] = static_cast<std::uint8_t>(h.reason);
  out[3] = static_cast<std::uint8_t>((h.index << 4) | (h.count & 0x0F));
  store_be32(out + 4, h.id);
  store_be16(out + 8, h.total);
  store_be16(out + 10, h.offset);
}

// Mirrors encode_pq_header and does no checking; PqReassembly::add checks the fields.
PqFragmentHeader decode_pq_header(const std::uint8_t* in) {
  PqFragmentHeader h;
  h.kind = static_cast<PqKind>(in[0]);
  h.version = in[1];
  h.reason = static_cast<PqRefusal>(in[2]);
  h.index = in[3] >> 4;
  h.count = in[3] & 0x0F;
  h.id = load_be32(in + 4);
  h.total = load_be16(in + 8);
  h.offset = load_be16(in + 10);
  return h;
}

// HMAC keyed by the KEM shared secret, over the label, a 0x01 byte, the id, hashes of the public
// key and ciphertext, both static keys and the psk. Both sides must give the statics in
// initiator-then-responder order: the requiring side passes its own key first, the responder the
// peer's.
c::Secret32 pq_derive_key(const c::Secret32& ss, std::uint32_t id, std::span<const std::uint8_t> public_key,
                          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 32> initiator_static,
                          std::span<const std::uint8_t, 32> responder_static, const c::Secret32& psk) {
  const std::uint8_t one = 0x01;
  std::uint8_t id_be[4];
  store_be32(id_be, id);
  const c::Key32 pk_hash = c::blake2s({public_key});
  const c::Key32 ct_hash = c::blake2s({ciphertext});
  return c::hmac_blake2s(ss.span(), {c::as_span(kPqLabel), std::span<const std::uint8_t>(&one, 1), id_be, pk_hash,
                                     ct_hash, initiator_static, responder_static, psk.span()});
}

// Token bucket refilled at 1000 tokens per second. The mutex guards it because PqShared may be
// handed to several tunnels.
bool PqShared::take_token(Instant now) {
  std::lock_guard lock(mutex_);
  if (last_) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_).count();
    if (ns > 0) {
      // 1000 tokens per second: 1000 units of 1e-9 token per nanosecond.
      const auto n = static_cast<std::uint64_t>(ns);
      // Once n reaches kCapacity / 1000 the bucket is full anyway; checking that first keeps n *
      // 1000 from overflowing.
      tokens_ = n >= kCapacity / 1000 ? kCapacity : std::min(kCapacity, tokens_ + n * 1000);
    }
  }
  last_ = now;
  if (tokens_ < kUnit) return false;
  tokens_ -= kUnit;
  return true;
}

// Rejects bad header fields, then checks the new piece against those stored. A repeat of an index
// is accepted only if identical, and any overlap with another index is rejected. False tells the
// caller to drop the whole reassembly.
bool PqReassembly::add(const PqFragmentHeader& h, std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (h.count < 1 || h.count > kPqMaxFragments || h.index >= h.count || h.total != kPqTotal || n < 1 ||
      n > kPqMaxFragmentData || h.offset + n > kPqTotal)
    return false;
  for (const auto& p : pieces) {
    if (p.index == h.index) return p.offset == h.offset && p.length == n;  // a repeat
    const bool apart = h.offset + n <= p.offset || p.offset + p.length <= h.offset;
    if (!apart) return false;
  }
  if (pieces.size() >= kPqMaxFragments) return false;
  std::memcpy(buffer.data() + h.offset, data.data(), n);
  pieces.push_back({h.index, h.offset, static_cast<std::uint16_t>(n)});
  return true;
}

PeerPq::PeerPq(std::shared_ptr<PqShared> shared)
    : pq_shared_(shared ? std::move(shared) : std::make_shared<PqShared>()) {}

// add keeps the pieces in range and apart, so count pieces whose lengths sum to kPqTotal cover the
// blob exactly.
bool PqReassembly::complete() const {
  if (pieces.size() != count) return false;
  std::size_t sum = 0;
  for (const auto& p : pieces) sum += p.length;
  return sum == kPqTotal;
}

// Below 1280 the budget is left as it is. Otherwise it is capped at 1280, then 4 is added, and it
// is kept at or above kPqMinBudget. For example, tun_mtu 1420 gives 1284.
void PeerPq::set_fragment_budget(std::size_t tun_mtu) {
  if (tun_mtu < 1280) return;
  pq_.budget = std::max<std::size_t>(std::min<std::size_t>(1280, tun_mtu) + 4, kPqMinBudget);
}

std::string_view PeerPq::pq_state_name() const {
  const PeerTunnel& t = tunnel();
  switch (t.pq_mode_) {
    case PqMode::Off: return "off";
    case PqMode::Respond: {
      auto s = t.sessions().current_session();
      if (!s) return "off";
      if (s->tag() == PskTag::PostQuantum) return "on";
      if (s->tag() == PskTag::Control) return "pending";
      return "off";
    }
    case PqMode::Require:
      switch (pq_.state) {
        case PqRequireState::On: return "on";
        case PqRequireState::Ended: return "unsupported";
        case PqRequireState::Failed: return "failed";
        default: return pq_.backoff_exponent != 0 ? "failed" : "pending";
      }
  }
  return "off";
}

// Returns true once due has passed and plans the next one: 1 s, 1 s, then 2 s by attempt, after
// which due is cleared. An offer started with attempt 1 and due 1 s out is resent at about 1, 2
// and 4 s.
bool PeerPq::pq_schedule_due(Instant now) {
  if (!pq_.due || now < *pq_.due) return false;
  static constexpr seconds kDelays[3] = {seconds(1), seconds(1), seconds(2)};
  if (pq_.attempt < 3) {
    pq_.due = now + kDelays[pq_.attempt];
    ++pq_.attempt;
  } else {
    pq_.due.reset();
  }
  return true;
}

// Sends one fragment per call: the lowest pending index, whose bit is cleared only once the seal
// succeeds. The session is looked up by index, so the one the exchange began on must still exist.
// seal_frame pads each fragment to budget.
std::optional<std::span<std::uint8_t>> PeerPq::pq_send(std::uint32_t session_index, PqKind kind,
                                                       std::span<const std::uint8_t> blob, std::uint32_t id,
                                                       std::uint8_t& pending, std::size_t budget,
                                                       std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  if (pending == 0) return std::nullopt;
  auto s = t.sessions().slots().by_index(session_index);
  if (!s) return std::nullopt;
  const std::size_t per = pq_fragment_data(budget);
  const std::size_t count = fragment_count(budget);
  std::size_t index = 0;
  while (index < count && !(pending & (1u << index))) ++index;
  // Pending bits that all lie at or above count leave nothing to send, so they are cleared.
  if (index >= count) {
    pending = 0;
    return std::nullopt;
  }
  PqFragmentHeader h;
  h.kind = kind;
  h.index = static_cast<std::uint8_t>(index);
  h.count = static_cast<std::uint8_t>(count);
  h.id = id;
  // The last fragment is shorter. For example, with per = 600 and a total of 1500, index 2 sits at
  // offset 1200 and carries 300 bytes.
  h.offset = static_cast<std::uint16_t>(index * per);
  const std::size_t n = std::min(per, kPqTotal - index * per);
  std::array<std::uint8_t, kPqFragmentHeader + kPqMaxFragmentData> value{};
  encode_pq_header(h, value.data());
  std::memcpy(value.data() + kPqFragmentHeader, blob.data() + h.offset, n);
  auto msg = t.sending().seal_frame(s, FrameType::PqFragment,
                                    std::span<const std::uint8_t>(value.data(), kPqFragmentHeader + n), budget, out);
  if (!msg) return std::nullopt;
  pending = static_cast<std::uint8_t>(pending & ~(1u << index));
  ++t.counters_.tx_fragments;
  return msg;
}

// A refusal carries only the header, with total 0, padded to min(size, budget). The shared refused
// counter counts it even when the seal fails.
std::optional<std::span<std::uint8_t>> PeerPq::pq_refuse(std::uint32_t session_index, std::uint32_t id,
                                                         PqRefusal reason, std::size_t size,
                                                         std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  auto s = t.sessions().slots().by_index(session_index);
  if (!s) return std::nullopt;
  PqFragmentHeader h;
  h.kind = PqKind::Refusal;
  h.reason = reason;
  h.id = id;
  h.total = 0;
  std::array<std::uint8_t, kPqFragmentHeader> value{};
  encode_pq_header(h, value.data());
  auto msg = t.sending().seal_frame(s, FrameType::PqFragment, value, std::min(size, pq_.budget), out);
  pq_shared_->refused.fetch_add(1, std::memory_order_relaxed);
  if (msg) ++t.counters_.tx_fragments;
  return msg;
}

void PeerPq::pq_start_offer(const TransportSession& control, Instant now) {
  PeerTunnel& t = tunnel();
  // Set only once per exchange, so kExchangeBudget counts from the first offer across later
  // re-offers.
  if (!pq_.started) pq_.started = now;
  c::Secret<kem::kSeedSize> seed;
  c::fill_random(seed.span());
  auto keys = kem::keygen(seed.span());
  // With no key pair, pq_step sends nothing and tries a new offer on its next call.
  if (!keys) {
    QORV_WARN(kPqTarget, "post-quantum key pair not made", {"peer", t.label_});
    return;
  }
  pq_.keys = std::move(*keys);
  pq_.id = c::random_u32();
  pq_.offer_session = control.local_index();
  // Every fragment is marked pending, so the first pq_send starts at index 0.
  pq_.pending = all_pending(fragment_count(pq_.budget));
  pq_.due = now + seconds(1);
  pq_.attempt = 1;
  QORV_INFO(kPqTarget, "post-quantum exchange", {"peer", t.label_}, {"reason", "pq_offer"}, {"id", pq_.id});
}

// Acts only under Require and outside Failed, and clears the exchange and the derived key. Up to
// kMaxQuickRestarts consecutive failures restart at once. The next one enters Failed with a
// backoff.
void PeerPq::pq_fail(const char* reason) {
  PeerTunnel& t = tunnel();
  if (t.pq_mode_ != PqMode::Require || pq_.state == PqRequireState::Failed) return;
  t.handshake().drop_pq_key();
  pq_.reinit_window.reset();
  ++pq_.resets;
  ++pq_.consecutive_failures;
  pq_.keys.reset();
  pq_.reassembly.reset();
  pq_.pending = 0;
  pq_.due.reset();
  pq_.attempt = 0;
  pq_.started.reset();
  if (pq_.consecutive_failures <= kMaxQuickRestarts) {
    pq_.state = PqRequireState::Exchanging;
    const std::string_view why = reason;
    // These reasons point at the control session itself. failed_session keeps pq_step from
    // offering on it again, and handshake_wanted asks for a new one.
    if (why == "pq_mismatch" || why == "pq_refused_mismatch" || why == "pq_budget") {
      // The next offer waits for a fresh control session.
      pq_.handshake_wanted = true;
      auto cur = t.sessions().current_session();
      if (cur && cur->tag() == PskTag::Control) pq_.failed_session = cur->local_index();
    } else {
      pq_.handshake_wanted = false;
      pq_.failed_session.reset();
    }
    QORV_INFO(kPqTarget, "post-quantum exchange", {"peer", t.label_}, {"reason", why});
    return;
  }
  pq_.state = PqRequireState::Failed;
  // Exponent 0 gives 30 s plus 0 to 7500 ms, and exponent 2 already reaches the 120 s cap. The
  // exponent itself stops at 8.
  const milliseconds base = std::min<milliseconds>(milliseconds(30'000) * (1u << pq_.backoff_exponent), seconds(120));
  const milliseconds extra(c::random_u32() % (static_cast<std::uint32_t>(base.count() / 4) + 1));
  pq_.backoff = base + extra;
  pq_.backoff_exponent = static_cast<std::uint8_t>(std::min(pq_.backoff_exponent + 1, 8));
  pq_.failed_at = boot_now(*t.clock_);
  QORV_WARN(kPqTarget, "post-quantum exchange failed", {"peer", t.label_}, {"reason", std::string_view(reason)},
            {"backoff_ms", static_cast<std::int64_t>(pq_.backoff.count())});
}

// In Ended, pq_step returns nothing and pq_state_name reports unsupported.
void PeerPq::pq_end(const char* reason) {
  PeerTunnel& t = tunnel();
  pq_.state = PqRequireState::Ended;
  pq_.due.reset();
  pq_.handshake_wanted = false;
  pq_.pending = 0;
  pq_.keys.reset();
  pq_.reassembly.reset();
  QORV_WARN(kPqTarget, "post-quantum exchange ended", {"peer", t.label_}, {"reason", std::string_view(reason)});
}

// Under Require, Agreed becomes On once the post-quantum session is installed. Under Respond, the
// stored answer is dropped.
void PeerPq::pq_session_installed(const TransportSession& s) {
  PeerTunnel& t = tunnel();
  if (s.tag() != PskTag::PostQuantum) return;
  if (t.pq_mode_ == PqMode::Respond) pq_.answer.reset();
  if (t.pq_mode_ == PqMode::Require && pq_.state == PqRequireState::Agreed) {
    pq_.state = PqRequireState::On;
    pq_.due.reset();
    pq_.started.reset();
    QORV_INFO(kPqTarget, "post-quantum key agreed", {"peer", t.label_});
  }
}

// next_queued calls this before releasing queued packets. A responder resends pending answer
// fragments. A requiring side waits out any backoff, enforces the exchange budget, then sends in
// priority order: an initiation after agreement, a requested handshake, fragments of the open
// offer, or a fresh offer.
std::optional<std::span<std::uint8_t>> PeerPq::pq_step(std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  const Instant now = boot_now(*t.clock_);
  if (pq_.reassembly && (now - pq_.reassembly->started >= kReassemblyLife ||
                         !t.sessions().slots().by_index(pq_.reassembly->session_index)))
    pq_.reassembly.reset();
  if (t.pq_mode_ == PqMode::Respond) {
    if (!pq_.answer || pq_.answer->pending == 0) return std::nullopt;
    auto& a = *pq_.answer;
    return pq_send(a.session, PqKind::Answer, a.ciphertext, a.id, a.pending, a.budget, out);
  }
  if (t.pq_mode_ != PqMode::Require) return std::nullopt;

  if (pq_.state == PqRequireState::Failed) {
    // After the backoff, consecutive failures are reset so quick restarts are allowed again.
    // backoff_exponent is kept until a post-quantum session decrypts in decrypt_data.
    if (!pq_.failed_at || now - *pq_.failed_at < pq_.backoff) return std::nullopt;
    pq_.consecutive_failures = 0;
    pq_.state = PqRequireState::Exchanging;
    pq_.failed_session.reset();
    QORV_INFO(kPqTarget, "post-quantum exchange", {"peer", t.label_}, {"reason", "pq_retry"});
  }
  if (pq_.state == PqRequireState::On || pq_.state == PqRequireState::Ended) return std::nullopt;
  if (pq_.started && now - *pq_.started >= kExchangeBudget) {
    pq_fail("pq_budget");
    return std::nullopt;
  }
  const bool due = pq_schedule_due(now);
  if (pq_.state == PqRequireState::Agreed) {
    // pq_on_answer sets due to now with attempt 0, so initiations go out at about 0, 1, 2 and 4 s.
    if (!due) return std::nullopt;
    auto m = t.handshake().write_initiation(out, true);
    if (m && !m->empty()) return *m;
    return std::nullopt;
  }
  if (pq_.handshake_wanted) {
    pq_.handshake_wanted = false;
    auto m = t.handshake().write_initiation(out, true);
    if (m && !m->empty()) return *m;
    return std::nullopt;
  }
  if (pq_.keys) {
    // Each time due passes, every offer fragment is marked pending again.
    if (due) pq_.pending = all_pending(fragment_count(pq_.budget));
    return pq_send(pq_.offer_session, PqKind::Offer, pq_.keys->encapsulation_key, pq_.id, pq_.pending, pq_.budget,
                   out);
  }
  auto cur = t.sessions().current_session();
  // A new offer starts only on a current control session that frames and can send.
  if (!cur || cur->tag() != PskTag::Control || !cur->inner_frames || !cur->can_send()) return std::nullopt;
  if (pq_.failed_session && *pq_.failed_session == cur->local_index()) return std::nullopt;
  pq_start_offer(*cur, now);
  if (!pq_.keys) return std::nullopt;
  return pq_send(pq_.offer_session, PqKind::Offer, pq_.keys->encapsulation_key, pq_.id, pq_.pending, pq_.budget, out);
}

namespace {

// Adds a fragment to the reassembly of its offer or answer, starting a new
// one when it belongs to another; true once the whole blob is there. A
// fragment that does not fit drops the reassembly.
bool reassemble(std::optional<PqReassembly>& r, const TransportSession& session, const PqFragmentHeader& h,
                std::span<const std::uint8_t> data, Instant now) {
  // A fragment for a different session, id, kind or count discards the partial blob and starts
  // again.
  if (!r || r->session_index != session.local_index() || r->id != h.id || r->kind != h.kind || r->count != h.count) {
    r.emplace();
    r->session_index = session.local_index();
    r->id = h.id;
    r->kind = h.kind;
    r->count = h.count;
    r->started = now;
  }
  if (!r->add(h, data)) {
    r.reset();
    return false;
  }
  return r->complete();
}

TunnResult sent_or_done(std::optional<std::span<std::uint8_t>> message) {
  return message ? TunnResult::write(*message, true) : TunnResult::done(true);
}

}  // namespace

TunnResult PeerPq::pq_on_fragment(const TransportSession& session, std::span<const std::uint8_t> value,
                                  std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  // Only control sessions may carry fragments.
  if (session.tag() != PskTag::Control || value.size() < kPqFragmentHeader)
    return TunnResult::err(TunnelError::InvalidPacket);
  const PqFragmentHeader h = decode_pq_header(value.data());
  const auto data = value.subspan(kPqFragmentHeader);
  const Instant now = boot_now(*t.clock_);
  // Under Require, every fragment goes to pq_on_answer, which ignores offers. Under Respond, only
  // offers are handled.
  if (t.pq_mode_ == PqMode::Require) return pq_on_answer(session, h, data, out, now);
  if (t.pq_mode_ == PqMode::Respond && h.kind == PqKind::Offer) return pq_on_offer(session, h, data, out, now);
  return TunnResult::done(true);
}

// The requiring side: a refusal or a fragment of the answer to its offer.

TunnResult PeerPq::pq_on_answer(const TransportSession& session, const PqFragmentHeader& h,
                                std::span<const std::uint8_t> data, std::span<std::uint8_t> out, Instant now) {
  PeerTunnel& t = tunnel();
  // Fragments outside a live Exchanging offer with the same id are ignored.
  if (h.kind == PqKind::Offer || pq_.state != PqRequireState::Exchanging || !pq_.keys || h.id != pq_.id)
    return TunnResult::done(true);
  if (h.kind == PqKind::Refusal) {
    switch (h.reason) {
      case PqRefusal::Mismatch: pq_fail("pq_refused_mismatch"); break;
      case PqRefusal::Suite: pq_end("pq_refused_suite"); break;
      case PqRefusal::Busy:
        // Busy stops the current round; the whole offer is resent when due passes, 2 s from now.
        pq_.pending = 0;
        pq_.due = now + kBusyRetry;
        QORV_INFO(kPqTarget, "post-quantum exchange", {"peer", t.label_}, {"reason", "pq_refused_busy"});
        break;
      default: break;
    }
    return TunnResult::done(true);
  }
  if (h.kind != PqKind::Answer || h.version != 1 || !reassemble(pq_.reassembly, session, h, data, now))
    return TunnResult::done(true);
  const auto ct = std::span<const std::uint8_t>(pq_.reassembly->buffer.data(), kPqTotal);
  auto ss = kem::decapsulate(pq_.keys->decapsulation_key.span(), ct);
  // Only the reassembly is dropped. The keys stay, so the next due resends the offer.
  if (!ss) {
    pq_.reassembly.reset();
    return TunnResult::done(true);
  }
  const PeerKeys& keys = t.handshake().keys();
  t.handshake().set_pq_key(
      pq_derive_key(*ss, pq_.id, pq_.keys->encapsulation_key, ct, keys.own_public, keys.peer_public, keys.psk));
  pq_.keys.reset();
  pq_.reassembly.reset();
  pq_shared_->exchanges.fetch_add(1, std::memory_order_relaxed);
  pq_.state = PqRequireState::Agreed;
  pq_.pending = 0;
  // With due set to now, the pq_step call below sends the first initiation at once.
  pq_.due = now;
  pq_.attempt = 0;
  pq_.started = now;
  QORV_INFO(kPqTarget, "post-quantum exchange", {"peer", t.label_}, {"reason", "pq_accept"});
  return sent_or_done(pq_step(out));
}

// The responding side: a fragment of an offer. A complete offer is answered
// once per id; a repeat of it gets the stored answer again.

TunnResult PeerPq::pq_on_offer(const TransportSession& session, const PqFragmentHeader& h,
                               std::span<const std::uint8_t> data, std::span<std::uint8_t> out, Instant now) {
  PeerTunnel& t = tunnel();
  // If any non-control session that has received data is newer than this control session, the
  // offer came on an old one and is ignored.
  for (const auto& s : t.sessions().slots()) {
    if (s && s->tag() != PskTag::Control && s->data_received.load(std::memory_order_relaxed) &&
        s->established() > session.established())
      return TunnResult::done(true);  // an old control session
  }
  const std::uint32_t sidx = session.local_index();
  if (h.version != 1) return sent_or_done(pq_refuse(sidx, h.id, PqRefusal::Suite, pq_.budget, out));
  // One answer is kept per session, so a different id on the same session is refused.
  if (pq_.answer && pq_.answer->session == sidx && pq_.answer->id != h.id)
    return sent_or_done(pq_refuse(sidx, h.id, PqRefusal::Mismatch, pq_.budget, out));
  if (!reassemble(pq_.reassembly, session, h, data, now)) return TunnResult::done(true);
  const auto pk = std::span<const std::uint8_t>(pq_.reassembly->buffer.data(), kPqTotal);
  const c::Key32 key_hash = c::blake2s({pk});
  // A repeated offer must match the stored key hash. When it does, all answer fragments are sent
  // again without a new encapsulation.
  if (pq_.answer && pq_.answer->session == sidx && pq_.answer->id == h.id) {
    pq_.reassembly.reset();
    if (pq_.answer->key_hash != key_hash)
      return sent_or_done(pq_refuse(sidx, h.id, PqRefusal::Mismatch, pq_.budget, out));
    auto& a = *pq_.answer;
    a.pending = all_pending(fragment_count(a.budget));
    return sent_or_done(pq_send(a.session, PqKind::Answer, a.ciphertext, a.id, a.pending, a.budget, out));
  }
  // The tunnel's 5 s spacing and the shared bucket both limit encapsulations; either one causes a
  // busy refusal.
  if ((pq_.last_encapsulation && now - *pq_.last_encapsulation < kEncapsulationSpacing) ||
      !pq_shared_->take_token(now)) {
    pq_.reassembly.reset();
    return sent_or_done(pq_refuse(sidx, h.id, PqRefusal::Busy, pq_.budget, out));
  }
  c::Secret<kem::kMessageSize> m;
  c::fill_random(m.span());
  auto enc = kem::encapsulate(pk, m.span());
  if (!enc) {
    pq_.reassembly.reset();
    QORV_INFO(kPqTarget, "post-quantum exchange", {"peer", t.label_}, {"reason", "pq_invalid_key"});
    return TunnResult::done(true);
  }
  const PeerKeys& keys = t.handshake().keys();
  // The roles are the mirror of the requiring side: the peer is the initiator.
  t.handshake().set_pq_key(
      pq_derive_key(enc->shared_secret, h.id, pk, enc->ciphertext, keys.peer_public, keys.own_public, keys.psk));
  PqExchange::Answer a;
  a.ciphertext = enc->ciphertext;
  a.key_hash = key_hash;
  a.session = sidx;
  a.id = h.id;
  a.budget = pq_.budget;
  // The first fragment goes out now; pq_step sends the rest one per call.
  a.pending = all_pending(fragment_count(a.budget));
  pq_.answer = a;
  pq_.reassembly.reset();
  pq_.last_encapsulation = now;
  pq_shared_->exchanges.fetch_add(1, std::memory_order_relaxed);
  QORV_INFO(kPqTarget, "post-quantum exchange", {"peer", t.label_}, {"reason", "pq_encapsulated"}, {"id", h.id});
  auto& stored = *pq_.answer;
  return sent_or_done(
      pq_send(stored.session, PqKind::Answer, stored.ciphertext, stored.id, stored.pending, stored.budget, out));
}

}  // namespace qorv::quantum
