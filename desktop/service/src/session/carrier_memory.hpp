// What the carrier roads learned per local network, kept across sessions in
// "carrier.memory" (one line per network: the network key, a TAB, the
// descriptor text), and whether the carrier road may still be used under
// the account's carrier allowance.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/carrier_allowance.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-strategy/descriptor.hpp"

namespace qorv::service::session {

struct LinuxHost;

inline constexpr std::string_view kCarrierMemoryFile = "carrier.memory";

// "wifi." or "eth." and eight hex digits naming the local network; "unknown"
// without an underlay record. `site` only names the asker in the log.
std::string network_key(std::string_view site, const std::optional<hostnet::UnderlayRoute>& underlay);
// The same key without the log line.
std::string network_key_of(const std::optional<hostnet::UnderlayRoute>& underlay);

// The descriptor of the first line for `key`; the empty descriptor when the
// file is missing, unreadable, has no such line or the line does not parse.
strategy::CarrierDescriptor read_carrier_memory(const std::string& state_dir, std::string_view key);

// The current network's descriptor, and the same in text form.
strategy::CarrierDescriptor current_carrier_memory(const LinuxHost& host);
std::string carrier_memory_text(const LinuxHost& host);

// The file's text with the line of `key` replaced by `descriptor` at the
// end; lines without a TAB and lines of other networks are kept in order.
std::string carrier_memory_rewrite(std::string_view old_text, std::string_view key,
                                   const strategy::CarrierDescriptor& descriptor);

// The mark the road driver leaves when plain UDP is policed on the network
// `key` for `hold` seconds: the policed-until time, and a window end when
// none is running. Serialised on `mu`; a failed write is logged only.
void persist_udp_mark(std::mutex& mu, const std::string& state_dir, std::string_view key, std::uint32_t hold,
                      std::int64_t now_unix);

// What the carrier roads of a session know of the local network: the key
// their UDP marks go to (the network may change under a running session)
// and whether its memory still held time at the last look. `mu` guards both
// and serialises the marks.
struct CarrierNetwork {
  std::mutex mu;
  std::string key = "unknown";
  bool remembered = false;
};
// The mark for the network the roads are on now.
void persist_udp_mark(CarrierNetwork& network, const std::string& state_dir, std::uint32_t hold,
                      std::int64_t now_unix);

struct Session;
// After a network change under running carrier roads: the roads' marks go
// to the new network, and when that network's memory says otherwise than
// the old one's (time left or not), the session peer's link starts over
// with its hold and window.
void roam_carrier_network(const Session& session, LinuxHost& host, std::int64_t now_unix);
// Under running carrier roads: while the local network is down the session
// peer's link holds still, and it starts over once the network is back.
void hold_carrier_link(const Session& session, LinuxHost& host, bool network_down);

// The allowance's word (the host's carrier_allowance), with an "exhausted"
// whose time has passed read as none.
std::optional<std::string> carrier_allowance_state(const std::optional<accounts::CarrierAllowance>& allowance,
                                                   std::int64_t now_unix);
// The carrier road may be used: the word is neither "exhausted" nor "none".
bool carrier_road_allowed(const std::optional<accounts::CarrierAllowance>& allowance, std::int64_t now_unix);

// What a connect tells the backend of the carrier. It is asked for only on
// one hop ("single" or "automatic") and while the allowance lets the road
// be used; a WebSocket carrier is preferred while the network's memory
// still holds, and forwarding is offered while that memory or its window
// runs.
struct CarrierAsk {
  bool single_hop = false;
  bool asked = false;
  bool ws = false;
  bool remembered = false;
};
bool carrier_asked(proto::HopChoice hops, bool allowed);
CarrierAsk carrier_ask(proto::HopChoice hops, bool allowed, const strategy::CarrierDescriptor& memory,
                       std::int64_t now_unix);

}  // namespace qorv::service::session
