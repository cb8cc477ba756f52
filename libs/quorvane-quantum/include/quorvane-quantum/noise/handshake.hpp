// A peer's Noise IKpsk2 handshake (X25519, ChaCha20-Poly1305, BLAKE2s) with
// up to three tagged pre-shared-key candidates per initiation and two
// remembered initiations, and the records a peer's tunnel keeps: its time
// stamps, counters, ledgers and configuration. The tunnel that the handshake
// is part of is in peer_tunnel.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/crypto/secret.hpp"
#include "quorvane-quantum/noise/clock.hpp"
#include "quorvane-quantum/noise/extensions.hpp"
#include "quorvane-quantum/noise/frames.hpp"
#include "quorvane-quantum/noise/mask.hpp"
#include "quorvane-quantum/noise/messages.hpp"
#include "quorvane-quantum/noise/pq.hpp"
#include "quorvane-quantum/noise/result.hpp"
#include "quorvane-quantum/noise/session.hpp"

namespace qorv::quantum {

enum class PqMode : std::uint8_t { Off = 0, Respond = 1, Require = 2 };

enum class HandshakeState : std::uint8_t {
  InitSent = 0,    // an initiation written outside "require"
  InitSentPq = 1,  // an initiation written in "require"
  None = 2,
  InitReceived = 4,  // an initiation consumed, its response not yet written
  Expired = 5,       // the timers cleared the peer
};

// Built-in Noise constants: HASH(construction) and HASH(ck || identifier).
extern const crypto::Key32 kInitialChainingKey;
extern const crypto::Key32 kInitialHash;
inline constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kNoiseIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";
inline constexpr std::string_view kPqControlLabel = "qorv pq-psk control v1";

// A local static identity (session or mesh).
struct StaticIdentity {
  crypto::Secret32 private_key;
  crypto::Key32 public_key{};
  static StaticIdentity from_private(const crypto::Secret32& private_key);
};

// The responder's first step on an initiation, done before the peer is
// known: it recovers the initiator's static key. The peer's tunnel then
// continues from it without repeating the X25519.
struct InitiationPrelude {
  crypto::Key32 initiator_static{};
  crypto::Secret32 chaining_key;
  crypto::Key32 hash{};
};
std::expected<InitiationPrelude, TunnelError> open_initiation(const StaticIdentity& own, const InitiationView& msg);

// A pre-shared-key candidate of an initiation: tag and key.
struct PskCandidate {
  PskTag tag = PskTag::Empty;
  crypto::Secret32 key;
};

// The remembered state of one sent initiation.
struct InitiationSlot {
  HandshakeState state = HandshakeState::None;
  crypto::Secret32 chaining_key;
  crypto::Key32 hash{};
  crypto::Secret32 ephemeral_private;
  Instant sent{};
  std::uint32_t local_index = 0;
  bool pq = false;
  std::array<PskCandidate, 3> candidates{};
};

// What the timer pass counted for a peer.
struct TimerTally {
  std::uint64_t responder_rekeys = 0;
  std::uint64_t responder_rekeys_suppressed = 0;
  std::uint64_t message_count_rekeys = 0;
  std::uint64_t dormant_transitions = 0;
  std::uint64_t crossed_init_deferrals = 0;
};

// Time stamps of the peer (boot-time clock), read and written by the
// handshake, the sessions and the timers.
struct PeerTimers {
  Instant created{};
  Instant session_established{};
  bool session_initiator = false;
  std::optional<Instant> attempt_started;  // the running handshake attempt
  Instant last_handshake_started{};
  Instant last_initiation_sent{};
  std::optional<Instant> last_initiation_received;
  Instant last_packet_received{};
  Instant last_packet_sent{};
  Instant last_data_received{};
  Instant last_data_sent{};
  Instant last_persistent_keepalive{};
  std::optional<Instant> not_before;  // dormancy: no initiation before this
  std::chrono::nanoseconds last_handshake_wall{0};  // wall clock of the last completed handshake (0 = never)
  bool want_keepalive = false;
  bool want_handshake = false;
  // Kept by the timer pass; the optional ones stay absent until first set.
  std::uint32_t dormancy_count = 0;  // give-ups in a row without traffic
  std::optional<Instant> last_responder_rekey;
  std::optional<Instant> next_ledger;
  std::optional<Instant> ledger_holdoff;
  std::uint64_t ledger_pacing_state = 0;     // 0: not seeded yet
  std::uint64_t message_rekey_session = 0;   // serial of the session that asked for a message-count rekey
  TimerTally tally;
};

// Cookie state of the initiator side.
struct CookieState {
  std::optional<std::array<std::uint8_t, 16>> cookie;
  Instant received{};
  std::optional<std::array<std::uint8_t, 16>> last_mac1;  // of the last initiation or response sent
  std::uint32_t last_mac1_index = 0;
};

struct PeerCounters {
  std::uint64_t rx_packets = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t replay_invalid_counter = 0;
  std::uint64_t replay_duplicate_counter = 0;
  std::uint64_t rx_data_on_control = 0;
  std::uint64_t tx_keepalives = 0;
  std::uint64_t rx_keepalives = 0;
  std::uint64_t rx_data_packets = 0;
  std::uint64_t rx_data_wire_bytes = 0;
  std::uint64_t tx_ledgers = 0;
  std::uint64_t rx_ledgers = 0;
  std::uint64_t tx_probes = 0;
  std::uint64_t rx_probes = 0;
  std::uint64_t tx_fragments = 0;
  std::uint64_t rx_unknown_frames = 0;
  // Data messages sent that carried user data.
  std::uint64_t tx_data_packets() const { return tx_packets - tx_keepalives - tx_ledgers - tx_probes - tx_fragments; }
  std::uint32_t initiations_sent = 0;      // since the last completed handshake (saturating)
  std::uint32_t initiations_received = 0;  // saturating
  std::array<std::uint64_t, kTunnelErrorCount> errors{};
};

// What the peer's ledgers said, with the own counters taken when each
// arrived.
struct StoredLedger {
  LedgerRecord record;
  Instant at{};
  std::uint64_t own_packets_sent = 0;
  std::uint64_t own_data_packets_sent = 0;
  std::uint64_t own_packets_received = 0;  // this ledger's message included
};
struct LedgerState {
  std::optional<StoredLedger> latest;
  std::optional<StoredLedger> exit;
  std::uint32_t session_index = 0;  // of the session the latest ledger came on
  Instant session_established{};
  std::optional<std::int64_t> alignment;  // A: added to the received count of own ledgers
  std::uint64_t baseline = 0;
  std::uint64_t exit_baseline = 0;
  std::array<std::uint16_t, 64> sizes{};  // the last received data plaintext sizes
  std::size_t sizes_next = 0;
  std::array<std::uint16_t, 64> sent_sizes{};  // the last sent data plaintext sizes
  std::size_t sent_next = 0, sent_count = 0;
  // The peer's received-from-us count as the get reply gives it.
  std::uint64_t peer_received_from_us() const {
    return latest ? latest->record.packets_received + baseline : 0;
  }
};

// The keys of a peer's handshakes and messages: fixed at creation, but for
// the post-quantum one.
struct PeerKeys {
  crypto::Secret32 own_private;
  crypto::Key32 own_public{};
  crypto::Key32 peer_public{};
  std::optional<crypto::Secret32> static_static;
  crypto::Key32 mac1{};    // HASH("mac1----" || peer public)
  crypto::Key32 cookie{};  // HASH("cookie--" || peer public)
  crypto::Key32 send_mask{};
  crypto::Secret32 psk;  // all zero when none
  crypto::Secret32 control;
  std::optional<crypto::Secret32> pq;
};

// An initiation consumed and not yet answered.
struct ReceivedInitiation {
  crypto::Key32 hash{};
  crypto::Secret32 chaining_key;
  crypto::Key32 ephemeral{};
  std::uint32_t sender_index = 0;
  PskCandidate psk;
};

// Where the handshake stands: the two remembered initiations, the one
// received, the newest time stamp the peer sent, and the index counter.
struct HandshakeProgress {
  HandshakeState state = HandshakeState::None;
  std::array<InitiationSlot, 2> slots{};  // [0] current, [1] previous
  ReceivedInitiation received;
  bool received_masked = false;
  std::uint64_t last_ts_seconds = 0;
  std::uint32_t last_ts_nanos = 0;
  // The peer's 24-bit prefix in the upper bits; the low byte numbers its
  // handshakes.
  std::uint32_t index_base = 0;
  std::uint32_t index = 0;
  // Own time stamps: wall time at creation plus boot time since, so later
  // wall-clock jumps do not move them.
  std::chrono::nanoseconds wall_at_creation{};
  Instant boot_at_creation{};

  std::uint32_t next_index() {
    index = (index & 0xFFFFFF00u) | ((index + 1) & 0xFFu);
    return index;
  }
};

// The random delay added to each handshake retry, at most 333 ms.
class RetryJitter {
 public:
  static constexpr std::chrono::milliseconds kMax{333};
  RetryJitter();
  void draw();
  std::chrono::nanoseconds value() const { return jitter_; }

 private:
  std::uint64_t state_;
  std::chrono::nanoseconds jitter_{0};
};

// The inner frames' side: what the ledgers said and the probe budget.
struct InnerFrameState {
  LedgerState ledgers;
  bool probe_echo = false;
  std::uint64_t probe_tokens = 4'000'000'000ULL;
  std::optional<Instant> probe_refill;
};

struct PeerTunnelConfig {
  crypto::Secret32 own_private;
  crypto::Key32 peer_public{};
  std::optional<crypto::Secret32> preshared_key;
  // The peer's local index from the peer table: a 24-bit prefix in the upper
  // bits; the low byte numbers the peer's handshakes.
  std::uint32_t local_index = 0;
  PqMode pq_mode = PqMode::Off;
  Strictness strictness = Strictness::BaseOnly;
  PaddingSetting padding;
  bool mask_forced = false;
  ObfuscationMode obfuscation = ObfuscationMode::Off;
  bool trailer_v2 = false;               // own initiations in the v2 form
  std::vector<PortRange> ports;          // published in the port-range block; empty: none
  std::shared_ptr<PqShared> pq_shared;   // the device's; a private one when empty
  std::shared_ptr<MaskedInitiations> masked_initiations;  // the identity's; none: not remembered
  std::shared_ptr<const Clock> clock;  // the system clock when empty
  // Source of ephemeral private keys; fresh random keys when empty (tests
  // fix them to reproduce messages).
  std::function<crypto::Secret32()> ephemeral_source;
};

class PeerTunnel;

// The Noise handshake of one peer: the keys, the initiations it remembers
// and the one it answers, the cookie and the retry jitter. A completed
// handshake hands its session to the tunnel's keypair set; the message forms
// come from the tunnel's extensions.
class PeerHandshake {
 public:
  // Writes an initiation into `out`. An empty span: nothing to send (not
  // forced and a handshake is already running, or dormancy holds it back).
  std::expected<std::span<std::uint8_t>, TunnelError> write_initiation(std::span<std::uint8_t> out, bool force,
                                                                       bool explicit_path = false);
  // Responder: consumes an initiation and, when `out` holds 92 bytes,
  // writes the response (WriteToNetwork). `prelude` is the result of
  // open_initiation() when the caller already ran it.
  TunnResult consume_initiation(const InitiationView& msg, bool extended, bool masked, std::span<std::uint8_t> out,
                                const InitiationPrelude* prelude = nullptr);
  // Writes the response to the initiation consumed last (state InitReceived).
  std::expected<std::span<std::uint8_t>, TunnelError> write_response(std::span<std::uint8_t> out);
  // Initiator: consumes a response; the result is a keepalive to send on the
  // new session, Done, or an error.
  TunnResult consume_response(const ResponseView& msg, bool extended, bool masked, std::span<std::uint8_t> out);
  // Consumes a cookie reply to the last initiation or response sent.
  TunnResult consume_cookie_reply(const CookieReplyView& msg, bool extended);

  HandshakeState state() const { return hs_.state; }
  const InitiationSlot& current_initiation() const { return hs_.slots[0]; }
  const InitiationSlot& previous_initiation() const { return hs_.slots[1]; }
  void drop_cookie() { cookie_.cookie.reset(); }
  const CookieState& cookie_state() const { return cookie_; }
  std::optional<std::chrono::milliseconds> last_rtt() const { return rtt_; }
  std::chrono::nanoseconds retry_jitter() const { return jitter_.value(); }

  const PeerKeys& keys() const { return keys_; }
  const crypto::Key32& own_public() const { return keys_.own_public; }
  const crypto::Key32& peer_public() const { return keys_.peer_public; }
  std::uint32_t local_index() const { return hs_.index_base; }

  // Post-quantum keys (the exchange that agrees on them is in pq.cpp).
  void set_pq_key(const crypto::Secret32& key) { keys_.pq = key; }
  void drop_pq_key() { keys_.pq.reset(); }
  bool holds_pq_key() const { return keys_.pq.has_value(); }
  const crypto::Secret32& control_key() const { return keys_.control; }

 protected:
  explicit PeerHandshake(PeerTunnelConfig& config);
  // Both initiation slots Expired.
  void expire_initiations();

 private:
  friend class PeerTunnel;

  PeerTunnel& tunnel();
  const PeerTunnel& tunnel() const;
  crypto::Secret32 new_ephemeral();
  crypto::Tai64n timestamp_now() const;
  void add_macs(std::span<std::uint8_t> msg, std::size_t base);
  void responder_psk(PskCandidate& chosen) const;

  PeerKeys keys_;
  std::function<crypto::Secret32()> ephemeral_source_;
  std::shared_ptr<MaskedInitiations> masked_initiations_;
  HandshakeProgress hs_;
  RetryJitter jitter_;
  std::optional<std::chrono::milliseconds> rtt_;
  CookieState cookie_;
};

}  // namespace qorv::quantum
