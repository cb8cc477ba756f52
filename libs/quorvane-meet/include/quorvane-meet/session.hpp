// The session run over one meet connection. The relay first names its key
// (ServerKey); the client checks it against the key the sync server gave for
// that host, answers with a sealed hello carrying its meet ticket and the ids
// it accepts packets from, and reads the relay's sealed hello. Both sides then
// derive one key per direction, and every later WebSocket message is one
// sealed record holding one frame. Any failure ends the session for good:
// the connection is to be closed, nothing is retried on it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvane-meet/frame.hpp"
#include "quorvane-quantum/crypto/secret.hpp"

namespace qorv::meet {

inline constexpr std::size_t kTicketSize = 134;
inline constexpr std::size_t kHelloAcceptIds = 32;
inline constexpr std::size_t kMaxRecordPayload = 1048576;
inline constexpr std::size_t kMaxRecordSize = 1048602;  // exclusive
inline constexpr std::size_t kMaxPresentKeys = 64;

enum class SessionError : std::uint8_t {
  crypto_unavailable,
  bad_frame,         // a message that is not one frame
  unexpected_frame,  // a frame the phase does not allow
  wrong_server_key,
  repeated_nonce,    // the server hello reuses the client hello's nonce
  open_failed,       // a sealed hello or record that does not open
  bad_server_info,
  weak_key,          // the shared secret is all zero
  bad_record,        // length prefix, size
  counter_exhausted,
  too_large,
  not_established,
  ended,  // the session failed before
};
std::string_view to_string(SessionError e);

enum class Phase : std::uint8_t { wait_server_key = 0, wait_server_hello = 1, established = 2, failed = 3 };

struct ServerInfo {
  std::uint64_t version = 0;
  std::optional<double> token_bucket_bps;
  std::optional<double> token_bucket_burst;
};

// ---- primitives shared with the relay side ---------------------------------

struct BoxKeyPair {
  quantum::crypto::Secret32 secret;  // clamped
  Key32 public_key{};
};
// Clamps the secret and computes its X25519 public key. Needs
// core::start_crypto() to have succeeded.
BoxKeyPair nacl_public_key(const quantum::crypto::Secret32& secret);
// The NaCl box key: HSalsa20 of the X25519 shared point with a zero nonce.
// None when the point is all zero or the crypto library could not start.
std::optional<quantum::crypto::Secret32> nacl_box_key(const quantum::crypto::Secret32& secret, const Key32& peer);
// XSalsa20-Poly1305 with the box key: the 16-byte tag, then the ciphertext.
Bytes box_seal(const quantum::crypto::Secret32& box_key, const Nonce24& nonce, std::span<const std::uint8_t> plain);
std::optional<Bytes> box_open(const quantum::crypto::Secret32& box_key, const Nonce24& nonce,
                              std::span<const std::uint8_t> sealed);

struct DirectionKeys {
  quantum::crypto::Secret32 c2s;
  quantum::crypto::Secret32 s2c;
};
// The key schedule over the X25519 secret of the two session keys.
DirectionKeys session_keys(const quantum::crypto::Secret32& shared, const Key32& client_public,
                           const Key32& server_public, const Nonce24& client_nonce, const Nonce24& server_nonce);

// One direction of sealed records: the counter is the nonce and never wraps.
class RecordCipher {
 public:
  RecordCipher() = default;
  explicit RecordCipher(const quantum::crypto::Secret32& key) : key_(key) {}
  std::expected<Bytes, SessionError> seal(const Frame& f);
  std::expected<Frame, SessionError> open(std::span<const std::uint8_t> record);
  std::uint64_t counter() const { return counter_; }
  void set_counter(std::uint64_t c) { counter_ = c; }  // tests: a counter near its end

 private:
  quantum::crypto::Secret32 key_;
  std::uint64_t counter_ = 0;
};

// The client hello's plaintext (compact JSON, fixed member order).
std::string client_hello_plain(std::span<const std::uint8_t> ticket, std::span<const Key32> accept);
std::optional<ServerInfo> parse_server_info(std::string_view text);

// ---- the client session ---------------------------------------------------

class MeetSession {
 public:
  // A fresh client key pair; `accept` is the accept list as it stands.
  static std::expected<MeetSession, SessionError> start(const Key32& server_key, std::span<const std::uint8_t> ticket,
                                                        std::vector<Key32> accept);

  // One received WebSocket message. An error has moved the session to
  // failed; its connection is to be closed.
  std::expected<void, SessionError> on_message(std::span<const std::uint8_t> message);

  // Established only: queues one record.
  std::expected<void, SessionError> send_frame(const Frame& f);
  // Stores the list; when established, sends it (first frame replacing).
  // A list stored while the relay's hello is awaited is sent whole when
  // it comes, so the relay never keeps an id the list has dropped.
  std::expected<void, SessionError> send_accept_list(std::vector<Key32> ids);

  Phase phase() const { return phase_; }
  const std::vector<Key32>& accept_list() const { return accept_; }
  const std::optional<ServerInfo>& server_info() const { return info_; }
  // True once, after the message that brought the session up.
  bool take_came_up();
  std::vector<Bytes> take_outgoing();
  std::deque<frame::PacketFrom> take_packets();
  std::deque<Key32> take_present_keys();
  RecordCipher& send_cipher() { return send_; }

 private:
  MeetSession() = default;
  std::expected<void, SessionError> step(std::span<const std::uint8_t> message);
  std::expected<void, SessionError> queue(const Frame& f);

  Phase phase_ = Phase::wait_server_key;
  Key32 server_key_{};
  BoxKeyPair client_;
  Bytes ticket_;
  std::vector<Key32> accept_;
  // The list as the hello carried it: a list changed before the relay's
  // answer is sent whole once the session is up.
  std::vector<Key32> hello_accept_;
  Nonce24 client_nonce_{};
  RecordCipher send_;
  RecordCipher receive_;
  std::optional<ServerInfo> info_;
  bool came_up_ = false;
  std::vector<Bytes> outgoing_;
  std::deque<frame::PacketFrom> packets_;
  std::deque<Key32> present_;
};

// The meet day of a Unix time: whole days since the Unix epoch, floored
// (0 before the epoch, the largest value when the count does not fit). The
// day keys, relay ids and tickets all count days by it.
std::uint32_t day_of_seconds(std::int64_t unix_seconds);
std::uint32_t day_of(std::int64_t unix_ms);

}  // namespace qorv::meet
