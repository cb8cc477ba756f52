// The outcome of one receive or timer step of a peer's tunnel.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quorvane-quantum/noise/messages.hpp"

namespace qorv::quantum {

struct TunnResult {
  enum class Kind : std::uint8_t {
    Done,            // nothing to do
    Err,             // `error` says why; the datagram is dropped
    WriteToNetwork,  // `data` is a message to send back
    Ipv4Packet,      // `data` is an IPv4 packet for the TUN interface, `source` its source address
    Ipv6Packet,      // `data` is an IPv6 packet, `source` its source address
    ChainFrame,      // `data` is a multihop chain frame, `chain_id` its chain
    Probe,           // a probe arrived: `probe_id`, `probe_flag`; `data` may hold an echo to send
    ProbeReply,      // a probe reply arrived: `probe_id`
  };

  Kind kind = Kind::Done;
  TunnelError error = TunnelError::InvalidPacket;
  std::span<std::uint8_t> data;
  std::array<std::uint8_t, 16> source{};  // IPv4 in the first 4 bytes
  std::uint32_t chain_id = 0;
  std::uint32_t probe_id = 0;
  std::uint8_t probe_flag = 0;
  // The message proved that it came from the peer (an authenticated
  // initiation, response or data message). Only such messages may teach the
  // peer a new endpoint: a cookie reply can be forged by anyone who saw an
  // initiation, so it never sets this.
  bool authenticated = false;

  static TunnResult done(bool authenticated = false) {
    TunnResult r;
    r.authenticated = authenticated;
    return r;
  }
  static TunnResult err(TunnelError e) {
    TunnResult r;
    r.kind = Kind::Err;
    r.error = e;
    return r;
  }
  static TunnResult write(std::span<std::uint8_t> d, bool authenticated) {
    TunnResult r;
    r.kind = Kind::WriteToNetwork;
    r.data = d;
    r.authenticated = authenticated;
    return r;
  }
  bool is_err() const { return kind == Kind::Err; }
};

// Whether the inbound path may learn the peer's endpoint from the source of
// the datagram that produced `r`: only after an authenticated message whose
// outcome is done, a message to send, a packet or a chain frame.
inline bool may_learn_endpoint(const TunnResult& r) {
  if (!r.authenticated) return false;
  switch (r.kind) {
    case TunnResult::Kind::Done:
    case TunnResult::Kind::WriteToNetwork:
    case TunnResult::Kind::Ipv4Packet:
    case TunnResult::Kind::Ipv6Packet:
    case TunnResult::Kind::ChainFrame:
      return true;
    default:
      return false;
  }
}

}  // namespace qorv::quantum
