// The per-peer step of the 250 ms timer pass: session and connection
// expiry, handshake retries and give-up, dormancy back-off, rekeys,
// keepalives, and the pacing of direct ledgers.
//
// Everything here runs under the owning peer's mutex and reads time from the
// tunnel's injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "quorvane-quantum/noise/peer_tunnel.hpp"
#include "quorvane-quantum/noise/result.hpp"

namespace qorv::quantum {

namespace timer {
using std::chrono::milliseconds;
using std::chrono::seconds;
inline constexpr milliseconds kTick{250};
inline constexpr seconds kRekeyAfterTime{120};
inline constexpr seconds kRejectAfterTime{180};
inline constexpr seconds kRekeyAttemptTime{90};
inline constexpr seconds kRekeyTimeout{5};
inline constexpr seconds kKeepaliveTimeout{10};
inline constexpr seconds kCookieLifetime{120};
inline constexpr seconds kOwnMappingKeepalive{25};
inline constexpr seconds kResponderRekeySpacing{120};
inline constexpr seconds kDormancyStep{90};
inline constexpr seconds kDormancyCap{450};
inline constexpr seconds kConnectionExpiry{540};  // three times the reject time
inline constexpr seconds kRecentData{30};          // "busy" and "inbound data lately"
inline constexpr seconds kCrossedInitWindow{5};
inline constexpr milliseconds kRelaySwitchAfter{700};
inline constexpr seconds kLedgerBusySpacing{5};
inline constexpr seconds kLedgerIdleSpacing{60};
inline constexpr seconds kLedgerResponderHoldOff{65};
inline constexpr std::uint64_t kLedgerSeedFallback = 0x2545F4914F6CDD1DULL;
}  // namespace timer

struct TickOptions {
  std::uint16_t persistent_keepalive = 0;  // seconds; 0 = off
  // The peer's current endpoint is one for which this side keeps its own
  // NAT mapping alive.
  bool own_mapping_keepalive = false;
};

// A handshake initiation of this side is outstanding.
bool handshake_in_flight(const PeerTunnel& tunnel);

// One timer step for one peer. Result: a message to send (an initiation or a
// keepalive, written into `out`, which should hold at least 256 bytes),
// Err(ConnectionExpired) when the peer was cleared or stays cleared, or Done.
// `initiation`, when given, tells whether the message is an initiation.
TunnResult tick_peer(PeerTunnel& tunnel, std::span<std::uint8_t> out, const TickOptions& options = {},
                     bool* initiation = nullptr);

// The ledger pacing generator: xorshift (13, 7, 17) over a 64-bit state; the
// output is the upper 32 bits. A zero state is seeded first.
std::uint32_t ledger_pacing_next(std::uint64_t& state);

struct LedgerPeer {
  bool mesh = false;             // a mesh-identity peer
  bool ledger_received = false;  // the peer has sent this device a ledger
};

// Ledger pacing for one pass: true when a direct ledger is due now (the
// caller writes it on the current session if that session can send).
bool ledger_due(PeerTunnel& tunnel, const LedgerPeer& peer);

}  // namespace qorv::quantum
