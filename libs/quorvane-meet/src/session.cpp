/*
 * Runs the client side of a relay handshake, then seals and opens the records that follow. The
 * session waits for a ServerKey frame matching the pinned key and answers with a ClientHello whose
 * JSON is sealed in a NaCl box under a fresh nonce. It then opens the ServerHello, parses its
 * server info, and derives one key per direction with HMAC-BLAKE2s for the XChaCha records that
 * use counter nonces. Outbound messages collect in outgoing_, received packets and peer keys in
 * their own queues, and callers drain them with the take_ methods. Any error from a step leaves
 * the session failed for good.
 */
#include "quorvane-meet/session.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::meet {

namespace crypto = quantum::crypto;
using crypto::Secret32;

namespace {

// Domain label used as the HMAC key when session_keys extracts its pseudorandom key from the
// X25519 secret.
constexpr std::string_view kSessionLabel = "nxlo-jxpd-u4 bndnzvu";

// Builds a record's 24-byte XChaCha nonce by writing the counter big-endian into the first eight
// bytes and leaving the other sixteen zero, so counter 1 gives n[7] = 1. Each direction has its
// own key, so a nonce repeats under a key only if that counter repeats.
std::array<std::uint8_t, 24> record_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 24> n{};
  for (int i = 0; i < 8; ++i) n[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

// Views any contiguous byte container, such as the key arrays or a Secret32, as a ByteSpan for the
// HMAC calls.
crypto::ByteSpan span_of(const auto& a) { return {a.data(), a.size()}; }

}  // namespace

// Maps each SessionError to a stable dotted string; the fallback is reached only by values outside
// the enum.
std::string_view to_string(SessionError e) {
  switch (e) {
    case SessionError::crypto_unavailable: return "meet.crypto_unavailable";
    case SessionError::bad_frame: return "meet.bad_frame";
    case SessionError::unexpected_frame: return "meet.unexpected_frame";
    case SessionError::wrong_server_key: return "meet.wrong_server_key";
    case SessionError::repeated_nonce: return "meet.repeated_nonce";
    case SessionError::open_failed: return "meet.open_failed";
    case SessionError::bad_server_info: return "meet.bad_server_info";
    case SessionError::weak_key: return "meet.weak_key";
    case SessionError::bad_record: return "meet.bad_record";
    case SessionError::counter_exhausted: return "meet.counter_exhausted";
    case SessionError::too_large: return "meet.too_large";
    case SessionError::not_established: return "meet.not_established";
    case SessionError::ended: return "meet.ended";
  }
  return "meet.unknown";
}

// Clamps a copy of the X25519 secret: the low three bits are cleared, the top bit is cleared and
// bit 254 is set, and the public key is derived from the result. The clamped secret stays in the
// pair, so later box and x25519 calls use the same scalar as the public key.
BoxKeyPair nacl_public_key(const Secret32& secret) {
  BoxKeyPair pair{secret, {}};
  pair.secret[0] &= 0xF8;
  pair.secret[31] &= 0x3F;
  pair.secret[31] |= 0x40;
  crypto_scalarmult_base(pair.public_key.data(), pair.secret.data());
  return pair;
}

// Precomputes the NaCl box key from our secret and the peer's public key. It returns nullopt if
// libsodium can't start or crypto_box_beforenm rejects the peer key, and the session reports that
// as weak_key.
std::optional<Secret32> nacl_box_key(const Secret32& secret, const Key32& peer) {
  if (!core::start_crypto()) return std::nullopt;
  Secret32 key;
  if (crypto_box_beforenm(key.data(), peer.data(), secret.data()) != 0) return std::nullopt;
  return key;
}

// The output is the MAC followed by the ciphertext, so it is plain.size() + crypto_box_MACBYTES
// long.
Bytes box_seal(const Secret32& box_key, const Nonce24& nonce, std::span<const std::uint8_t> plain) {
  Bytes out(plain.size() + crypto_box_MACBYTES);
  crypto_box_easy_afternm(out.data(), plain.data(), plain.size(), nonce.data(), box_key.data());
  return out;
}

std::optional<Bytes> box_open(const Secret32& box_key, const Nonce24& nonce, std::span<const std::uint8_t> sealed) {
  // Input shorter than the MAC cannot be a box, and rejecting it first also keeps the size
  // subtraction below from wrapping.
  if (sealed.size() < crypto_box_MACBYTES) return std::nullopt;
  Bytes out(sealed.size() - crypto_box_MACBYTES);
  if (crypto_box_open_easy_afternm(out.data(), sealed.data(), sealed.size(), nonce.data(), box_key.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

// Uses extract-then-expand. prk is an HMAC keyed by the session label over the shared secret. Each
// direction key is an HMAC under prk of its label, both public keys and both nonces, so the two
// keys differ and are tied to this handshake.
DirectionKeys session_keys(const Secret32& shared, const Key32& client_public, const Key32& server_public,
                           const Nonce24& client_nonce, const Nonce24& server_nonce) {
  Secret32 prk = crypto::hmac_blake2s(crypto::as_span(kSessionLabel), {span_of(shared)});
  auto direction = [&](std::string_view label) {
    return crypto::hmac_blake2s(span_of(prk), {crypto::as_span(label), span_of(client_public), span_of(server_public),
                                                span_of(client_nonce), span_of(server_nonce)});
  };
  return {direction("c2s"), direction("s2c")};
}

// Encodes the frame and seals it into a record: a 4-byte big-endian length, then the ciphertext
// and tag. Every check runs before the counter moves, so a rejected frame leaves the next record
// on the nonce the receiver expects.
std::expected<Bytes, SessionError> RecordCipher::seal(const Frame& f) {
  Bytes plain = encode_frame(f);
  // The 5 subtracted is the frame header (type byte and 4-byte length), so the limit applies to
  // the frame payload.
  if (plain.size() - 5 > kMaxRecordPayload) return std::unexpected(SessionError::too_large);
  // The counter stops short of the maximum rather than wrapping back onto used nonces.
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(SessionError::counter_exhausted);
  // The length counts the ciphertext and tag but not the four prefix bytes themselves.
  const std::size_t length = plain.size() + crypto::kAeadTagSize;
  if (length > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(SessionError::too_large);
  Bytes out(4 + length);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  const auto nonce = record_nonce(counter_);
  if (!crypto::xchacha_seal(key_.span(), nonce, plain, {}, std::span(out).subspan(4))) {
    return std::unexpected(SessionError::crypto_unavailable);
  }
  // The counter advances only after a successful seal; the receiver advances in step, so records
  // must go out in the order they were sealed.
  ++counter_;
  return out;
}

std::expected<Frame, SessionError> RecordCipher::open(std::span<const std::uint8_t> record) {
  // Requires at least the 4-byte prefix and bounds the whole record by kMaxRecordSize before
  // anything is allocated.
  if (record.size() < 4 || record.size() >= kMaxRecordSize) return std::unexpected(SessionError::bad_record);
  const std::size_t length = (std::size_t{record[0]} << 24) | (std::size_t{record[1]} << 16) |
                             (std::size_t{record[2]} << 8) | std::size_t{record[3]};
  // The declared length must equal exactly the bytes after the prefix and leave room for the tag;
  // a record of 4 + n bytes must declare n.
  if (length != record.size() - 4 || length < crypto::kAeadTagSize) return std::unexpected(SessionError::bad_record);
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(SessionError::counter_exhausted);
  Bytes plain(length - crypto::kAeadTagSize);
  // The nonce is the expected counter, so a dropped, reordered or replayed record fails to open.
  const auto nonce = record_nonce(counter_);
  if (!crypto::xchacha_open(key_.span(), nonce, record.subspan(4), {}, plain)) {
    return std::unexpected(SessionError::open_failed);
  }
  // The counter moves once the record authenticates, even if the frame inside then fails to
  // decode.
  ++counter_;
  auto f = decode_frame(plain);
  if (!f) return std::unexpected(SessionError::bad_frame);
  return std::move(*f);
}

// Builds the hello JSON that goes inside the box, with the ticket and at most kHelloAcceptIds
// accept ids in base64. Ids past that limit are sent by step once the session is up.
std::string client_hello_plain(std::span<const std::uint8_t> ticket, std::span<const Key32> accept) {
  core::OrderedJson j;
  j["version"] = 1;
  j["can_ack_pings"] = true;
  j["is_prober"] = false;
  j["ticket"] = core::base64_encode(ticket);
  auto ids = core::OrderedJson::array();
  for (std::size_t i = 0; i < accept.size() && i < kHelloAcceptIds; ++i) ids.push_back(core::base64_encode(accept[i]));
  j["accept_from"] = std::move(ids);
  return core::dump_compact(j);
}

// Parses strictly and returns nullopt on any failure rather than partial info. version is
// required; the two token-bucket fields are optional but must be numbers when present.
std::optional<ServerInfo> parse_server_info(std::string_view text) {
  auto json = core::parse_strict(text);
  if (!json) return std::nullopt;
  auto r = core::FieldReader::of(*json);
  if (!r) return std::nullopt;
  ServerInfo info;
  auto version = r->u64("version");
  if (!version) return std::nullopt;
  info.version = *version;
  for (auto [key, slot] : {std::pair{"token_bucket_bps", &info.token_bucket_bps},
                           std::pair{"token_bucket_burst", &info.token_bucket_burst}}) {
    // An absent field keeps the ServerInfo default.
    if (!r->has_value(key)) continue;
    auto n = r->number(key);
    if (!n) return std::nullopt;
    *slot = *n;
  }
  return info;
}

// Creates a session waiting for the server key, with a fresh clamped key pair; the ticket is
// copied and the accept list is moved in.
std::expected<MeetSession, SessionError> MeetSession::start(const Key32& server_key,
                                                            std::span<const std::uint8_t> ticket,
                                                            std::vector<Key32> accept) {
  if (!core::start_crypto()) return std::unexpected(SessionError::crypto_unavailable);
  MeetSession s;
  s.server_key_ = server_key;
  s.client_ = nacl_public_key(crypto::x25519_generate());
  s.ticket_.assign(ticket.begin(), ticket.end());
  s.accept_ = std::move(accept);
  return s;
}

// Any failure from step latches the failed phase, and later messages get ended without being read.
std::expected<void, SessionError> MeetSession::on_message(std::span<const std::uint8_t> message) {
  if (phase_ == Phase::failed) return std::unexpected(SessionError::ended);
  auto r = step(message);
  if (!r) phase_ = Phase::failed;
  return r;
}

std::expected<void, SessionError> MeetSession::step(std::span<const std::uint8_t> message) {
  switch (phase_) {
    // The first message is a plain frame. The relay's key must match the pinned key, compared in
    // constant time, before anything is sent.
    case Phase::wait_server_key: {
      auto f = decode_frame(message);
      if (!f) return std::unexpected(SessionError::bad_frame);
      auto* key = std::get_if<frame::ServerKey>(&*f);
      if (key == nullptr) return std::unexpected(SessionError::unexpected_frame);
      if (!crypto::equal_ct(key->key, server_key_)) return std::unexpected(SessionError::wrong_server_key);
      auto box_key = nacl_box_key(client_.secret, server_key_);
      if (!box_key) return std::unexpected(SessionError::weak_key);
      // A fresh random nonce for the hello box; the server hello must bring a different one.
      crypto::fill_random(client_nonce_);
      const std::string plain = client_hello_plain(ticket_, accept_);
      // Snapshot of the list sent in the hello. It is compared when the server hello arrives,
      // because send_accept_list can change accept_ in between without sending anything.
      hello_accept_ = accept_;
      frame::ClientHello hello{client_.public_key, client_nonce_, box_seal(*box_key, client_nonce_, core::as_bytes(plain))};
      outgoing_.push_back(encode_frame(hello));
      phase_ = Phase::wait_server_hello;
      return {};
    }
    case Phase::wait_server_hello: {
      auto f = decode_frame(message);
      if (!f) return std::unexpected(SessionError::bad_frame);
      auto* hello = std::get_if<frame::ServerHello>(&*f);
      if (hello == nullptr) return std::unexpected(SessionError::unexpected_frame);
      // A server nonce equal to ours would reuse a box nonce under the same box key, so it is
      // refused.
      if (hello->nonce == client_nonce_) return std::unexpected(SessionError::repeated_nonce);
      auto box_key = nacl_box_key(client_.secret, server_key_);
      if (!box_key) return std::unexpected(SessionError::weak_key);
      auto plain = box_open(*box_key, hello->nonce, hello->data);
      if (!plain) return std::unexpected(SessionError::open_failed);
      auto info = parse_server_info({reinterpret_cast<const char*>(plain->data()), plain->size()});
      if (!info) return std::unexpected(SessionError::bad_server_info);
      // The record keys come from the raw X25519 secret rather than the box key, mixed with both
      // nonces.
      auto shared = crypto::x25519(client_.secret, server_key_);
      if (!shared) return std::unexpected(SessionError::weak_key);
      auto keys = session_keys(*shared, client_.public_key, server_key_, client_nonce_, hello->nonce);
      send_ = RecordCipher(keys.c2s);
      receive_ = RecordCipher(keys.s2c);
      // The secret is not needed once both record ciphers hold their keys.
      client_.secret.clear();
      info_ = *info;
      phase_ = Phase::established;
      if (accept_ != hello_accept_) {
        // Changed since the hello: the relay holds a stale list.
        for (auto& af : accept_frames(accept_, frame::AcceptOp::replace)) {
          // A queue error returns here, and on_message then marks the session failed.
          if (auto q = queue(af); !q) return q;
        }
      } else if (accept_.size() > kHelloAcceptIds) {
        for (auto& af : accept_frames(std::span(accept_).subspan(kHelloAcceptIds), frame::AcceptOp::add)) {
          if (auto q = queue(af); !q) return q;
        }
      }
      hello_accept_.clear();
      // Reported once through take_came_up.
      came_up_ = true;
      return {};
    }
    // From here every message is a sealed record. Packets and peer keys are kept for the caller,
    // and other frame types are opened and then ignored.
    case Phase::established: {
      auto f = receive_.open(message);
      if (!f) return std::unexpected(f.error());
      if (auto* p = std::get_if<frame::PacketFrom>(&*f)) {
        packets_.push_back(std::move(*p));
      } else if (auto* k = std::get_if<frame::PeerKeyB>(&*f)) {
        // Keeps at most kMaxPresentKeys, dropping the oldest first.
        if (present_.size() >= kMaxPresentKeys) present_.pop_front();
        present_.push_back(k->key);
      }
      return {};
    }
    case Phase::failed: break;
  }
  return std::unexpected(SessionError::ended);
}

// Seals with the send cipher and appends the record to outgoing_; on error nothing is appended.
std::expected<void, SessionError> MeetSession::queue(const Frame& f) {
  auto record = send_.seal(f);
  if (!record) return std::unexpected(record.error());
  outgoing_.push_back(std::move(*record));
  return {};
}

std::expected<void, SessionError> MeetSession::send_frame(const Frame& f) {
  if (phase_ != Phase::established) return std::unexpected(SessionError::not_established);
  auto q = queue(f);
  // Only counter exhaustion ends the session here; too_large or crypto_unavailable rejects just
  // this frame.
  if (!q && q.error() == SessionError::counter_exhausted) phase_ = Phase::failed;
  return q;
}

// The list is stored in every phase. Before the session is up it is only kept, and the handshake
// later sends it in the hello or as a replace. Once up, the whole list goes out as a replace
// followed by add frames, stopping at the first failure.
std::expected<void, SessionError> MeetSession::send_accept_list(std::vector<Key32> ids) {
  accept_ = std::move(ids);
  if (phase_ != Phase::established) return {};
  for (auto& af : accept_frames(accept_, frame::AcceptOp::replace)) {
    if (auto q = send_frame(af); !q) return q;
  }
  return {};
}

// Each take_ method hands over what has piled up and leaves it empty, so a second call returns
// nothing new.
bool MeetSession::take_came_up() { return std::exchange(came_up_, false); }
std::vector<Bytes> MeetSession::take_outgoing() { return std::exchange(outgoing_, {}); }
std::deque<frame::PacketFrom> MeetSession::take_packets() { return std::exchange(packets_, {}); }
std::deque<Key32> MeetSession::take_present_keys() { return std::exchange(present_, {}); }

// Counts whole days since the epoch, saturating at the uint32 maximum.
std::uint32_t day_of_seconds(std::int64_t unix_seconds) {
  // Every day before the epoch is day 0, so flooring needs no negative case.
  if (unix_seconds < 0) return 0;
  const std::int64_t days = unix_seconds / 86'400;
  if (days > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(days);
}

std::uint32_t day_of(std::int64_t unix_ms) {
  // floor(floor(ms / 1000) / 86400) is floor(ms / 86400000).
  return day_of_seconds(unix_ms < 0 ? -1 : unix_ms / 1000);
}

}  // namespace qorv::meet
