/*
 * Keeps per-network carrier memory in a state file of "key TAB descriptor" lines, where the key is
 * derived from the underlay's interface index, gateway fingerprint and device name. Readers take
 * the first line holding the current network's key. Writers read the whole text, replace that
 * key's line and write it back under a mutex, so two writers do not lose each other's line. The
 * same memory decides whether a carrier is asked for and what the qlink engine is told when the
 * network changes.
 */
#include "session/carrier_memory.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "accounts/stores.hpp"
#include "qorv-client/connect.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/state_file.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

namespace {

constexpr std::string_view kQlinkTarget = "qorv_service::qlink";

// Appends the low `bytes` bytes of value, least significant first.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The name is taken by value and lowered in ASCII, so "WLAN0" and "Wi-Fi" both count as Wi-Fi; any
// other name counts as Ethernet in the key.
bool is_wifi_name(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return name.find("wi-fi") != std::string::npos || name.find("wifi") != std::string::npos ||
         name.find("wireless") != std::string::npos || name.starts_with("wl");
}

std::uint32_t saturating_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// A missing or unreadable file and an empty result both read as an empty text, which holds no
// lines.
std::string read_text(const std::string& state_dir) {
  auto text = core::read_file_in_dir_nofollow(state_dir, kCarrierMemoryFile);
  return text && *text ? std::move(**text) : std::string();
}

// Splits at the first TAB; none for a line without one.
std::optional<std::pair<std::string_view, std::string_view>> split_line(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, tab), line.substr(tab + 1)};
}

// A final line without a newline still reaches f, and a trailing newline adds no empty line after
// it.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    f(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

// The first line with the key wins and a later duplicate is ignored; no match gives a default
// descriptor.
strategy::CarrierDescriptor descriptor_in(std::string_view text, std::string_view key) {
  std::optional<strategy::CarrierDescriptor> found;
  each_line(text, [&](std::string_view line) {
    if (found) return;
    if (auto parts = split_line(line); parts && parts->first == key) found = strategy::descriptor_parse(parts->second);
  });
  return found.value_or(strategy::CarrierDescriptor{});
}

}  // namespace

// `site` only names the caller in the debug log; the key does not depend on it.
std::string network_key(std::string_view site, const std::optional<hostnet::UnderlayRoute>& underlay) {
  std::string key = network_key_of(underlay);
  QORV_DEBUG(kQlinkTarget, "qlink: network key", {"site", std::string(site)}, {"key", key},
             {"gateway_read", underlay && underlay->gateway_fingerprint.has_value()});
  return key;
}

std::string network_key_of(const std::optional<hostnet::UnderlayRoute>& underlay) {
  std::string key = "unknown";
  if (underlay) {
    // The hashed input is 8 bytes of interface index, 8 of a presence flag and 4 of fingerprint
    // when one was read, so 16 or 20 bytes. The flag keeps a fingerprint of 0 apart from no
    // fingerprint.
    std::vector<std::uint8_t> bytes;
    put_le(bytes, underlay->ifindex, 8);
    put_le(bytes, underlay->gateway_fingerprint ? 1 : 0, 8);
    if (underlay->gateway_fingerprint) put_le(bytes, *underlay->gateway_fingerprint, 4);
    std::array<char, 9> hex{};
    // Only the low 32 bits of the hash are kept, printed as 8 hex digits after the "wifi." or
    // "eth." prefix.
    std::snprintf(hex.data(), hex.size(), "%08x", static_cast<std::uint32_t>(hostnet::siphash13(0, 0, bytes)));
    key = std::string(is_wifi_name(underlay->dev) ? "wifi." : "eth.") + hex.data();
  }
  return key;
}

strategy::CarrierDescriptor read_carrier_memory(const std::string& state_dir, std::string_view key) {
  return descriptor_in(read_text(state_dir), key);
}

strategy::CarrierDescriptor current_carrier_memory(const LinuxHost& host) {
  return read_carrier_memory(host.state_dir, network_key("carrier_memory", host.underlay));
}

std::string carrier_memory_text(const LinuxHost& host) {
  return strategy::descriptor_print(current_carrier_memory(host));
}

// Every line with the key is dropped. Other lines, including those without a TAB, are kept with
// one newline each, and the new line goes at the end, so rewriting one key twice leaves a single
// line for it.
std::string carrier_memory_rewrite(std::string_view old_text, std::string_view key,
                                   const strategy::CarrierDescriptor& descriptor) {
  std::string out;
  each_line(old_text, [&](std::string_view line) {
    if (auto parts = split_line(line); parts && parts->first == key) return;
    out.append(line).push_back('\n');
  });
  out.append(key).push_back('\t');
  out.append(strategy::descriptor_print(descriptor)).push_back('\n');
  return out;
}

namespace {
// This helper takes no lock itself; both persist_udp_mark overloads hold a mutex around its
// read-modify-write. A descriptor with no seconds left and no future p gets p set 24 holds from
// now, and u is always set one hold from now. For hold 600 at time N, u becomes N+600 and, when p
// was due, p becomes N+14400, both capped at the 32-bit maximum.
void write_udp_mark(const std::string& state_dir, std::string_view key, std::uint32_t hold, std::int64_t now_unix) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix, 0));
  const std::string old_text = read_text(state_dir);
  strategy::CarrierDescriptor descriptor = descriptor_in(old_text, key);
  if (!strategy::descriptor_seconds_left(descriptor, now) && (!descriptor.p || *descriptor.p <= now))
    descriptor.p = saturating_u32(now + 24ull * hold);
  descriptor.u = saturating_u32(now + hold);
  // A failed write is logged, not returned.
  if (auto written = core::write_state_file(state_dir, kCarrierMemoryFile,
                                        carrier_memory_rewrite(old_text, key, descriptor));
      !written)
    QORV_WARN(kQlinkTarget, "qlink: the udp mark was not persisted", {"error", written.error().message()});
}
}  // namespace

void persist_udp_mark(std::mutex& mu, const std::string& state_dir, std::string_view key, std::uint32_t hold,
                      std::int64_t now_unix) {
  std::lock_guard lock(mu);
  write_udp_mark(state_dir, key, hold, now_unix);
}

void persist_udp_mark(CarrierNetwork& network, const std::string& state_dir, std::uint32_t hold,
                      std::int64_t now_unix) {
  std::lock_guard lock(network.mu);
  write_udp_mark(state_dir, network.key, hold, now_unix);
}

namespace {
// The session peer of the engine: the exit hop's key.
std::optional<quantum::device::PeerId> session_peer(const Session& session) {
  // None unless a live answer has an exit hop whose key decodes to exactly 32 bytes.
  const auto* exit = session.live ? client::exit_hop(session.live->answer.hops) : nullptr;
  auto pubkey = exit ? core::base64_decode_exact<32>(exit->pubkey) : std::nullopt;
  if (!pubkey) return std::nullopt;
  return quantum::device::PeerId{quantum::device::PeerIdentity::Session, *pubkey};
}
}  // namespace

// The network key and the remembered flag change under the network's mutex. The engine is
// restarted only when remembered flips, so moving to a network whose memory agrees does nothing
// more.
void roam_carrier_network(const Session& session, LinuxHost& host, std::int64_t now_unix) {
  if (!host.carrier || !host.underlay || !session.live) return;
  const std::string key = network_key("roam", host.underlay);
  const strategy::CarrierDescriptor memory = read_carrier_memory(host.state_dir, key);
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix, 0));
  const auto left = strategy::descriptor_seconds_left(memory, now);
  bool changed = false;
  {
    std::lock_guard lock(host.carrier_network->mu);
    host.carrier_network->key = key;
    changed = std::exchange(host.carrier_network->remembered, left.has_value()) != left.has_value();
  }
  if (!changed) return;
  // The link starts over with what this network's memory says: a policed
  // hold and its window, or none.
  const auto peer = session_peer(session);
  auto handle = host.tunnel_engine->engine_handle();
  if (!peer || !handle) return;
  quantum::device::QlinkRestart restart;
  // Nothing carries over: the policed hold comes only from the seconds left, and the window end
  // only from a future p, both measured from now.
  restart.keep_policed = false;
  if (left) restart.policed_until = std::chrono::seconds(*left);
  restart.keep_window = false;
  if (memory.p && *memory.p > now) restart.window_end = std::chrono::seconds(*memory.p - now);
  restart.udp_v6_carried = false;
  quantum::device::qlink_rebind(*handle, *peer, restart);
}

// Without a session peer or an engine handle nothing is sent.
void hold_carrier_link(const Session& session, LinuxHost& host, bool network_down) {
  if (!host.carrier) return;
  const auto peer = session_peer(session);
  auto handle = host.tunnel_engine->engine_handle();
  if (peer && handle) quantum::device::qlink_set_network_down(*handle, *peer, network_down);
}

// An "exhausted" allowance whose reset time has passed reads as no state, which
// carrier_road_allowed treats as allowed.
std::optional<std::string> carrier_allowance_state(const std::optional<accounts::CarrierAllowance>& allowance,
                                                   std::int64_t now_unix) {
  if (!allowance) return std::nullopt;
  if (allowance->state == "exhausted" && allowance->resets_at <= now_unix) return std::nullopt;
  return allowance->state;
}

bool carrier_road_allowed(const std::optional<accounts::CarrierAllowance>& allowance, std::int64_t now_unix) {
  auto state = carrier_allowance_state(allowance, now_unix);
  return !state || (*state != "exhausted" && *state != "none");
}

// Only single and automatic hops ask for a carrier, and only when it is allowed.
bool carrier_asked(proto::HopChoice hops, bool allowed) {
  return allowed && (hops == proto::HopChoice::single || hops == proto::HopChoice::automatic);
}

// single_hop ignores the allowance. ws needs an asked carrier and memory with seconds left, and
// remembered also counts a p still in the future.
CarrierAsk carrier_ask(proto::HopChoice hops, bool allowed, const strategy::CarrierDescriptor& memory,
                       std::int64_t now_unix) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix, 0));
  CarrierAsk out;
  out.single_hop = carrier_asked(hops, true);
  out.asked = carrier_asked(hops, allowed);
  const bool holds = strategy::descriptor_seconds_left(memory, now).has_value();
  out.ws = out.asked && holds;
  out.remembered = holds || (memory.p && *memory.p > now);
  return out;
}

}  // namespace qorv::service::session
