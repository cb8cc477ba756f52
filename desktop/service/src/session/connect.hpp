// The connect: from a requested location to a running tunnel.
//
// run_connect runs three steps. The plan takes the session through its
// gate, the settings, the location's resolution against the verified
// catalogue, the replacement of a live session and the idle kill switch,
// and decides what to ask. The network step asks the backend through the
// voucher chain, within the connect's budget. The apply step brings the
// tunnel up from the answer. Every host change is recorded in the applied
// steps as soon as it is made, so a failure at any later point is taken
// back last first and the phase says which step failed. All of it runs
// under the Runner lock but the network step's wait on the backend, which
// lets the lock go while the session's other paths wait for the connect
// to end (ConnectWait).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qorv-client/connect.hpp"
#include "qorv-core/ip_address.hpp"
#include "qorv-core/secret.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

inline constexpr std::uint32_t kTunnelMtu = 1416;

// The outcome of a connect: a code only when it failed before it touched
// the live session and the session was not resting; every other failure
// is in the phase (Failed with its code). A connect called off by the
// host's connect cancel (a disconnect, the stop path) takes back what it
// changed, leaves the session Idle and answers ne.service_unavailable.
std::optional<ReasonCode> run_connect(Session& session, LinuxHost& host, const std::string& location, HopChoice hops);

// What the backend granted, with what the connect decided before asking.
struct GrantedConnect {
  client::ConnectResponse answer;
  core::Secret32 sk_priv;  // the session's private key, wiped with the record
  std::array<std::uint8_t, 32> sk_pub{};
  std::uint64_t voucher = 0;
  HopChoice hops = HopChoice::automatic;  // in force
  HopChoice requested_hops = HopChoice::automatic;
  std::string requested_location;
  std::string location_id;
  const client::Market* market = nullptr;
  bool multihop_capable = false;
  std::optional<std::string> transit_cc;
  bool carrier_asked = false;
  bool carrier_ws = false;
};

// Brings the tunnel up from a granted connect; the phase must be
// Authorizing. On failure the applied steps made so far stay in the
// session for the caller's unwind, and the code says which step failed.
std::expected<void, ReasonCode> bring_up_tunnel(Session& session, LinuxHost& host,
                                                const proto::TunnelSettings& settings, GrantedConnect granted);

// The end of a connect that failed after touching the host: the changes
// are taken back (keeping an idle kill switch that was armed before, when
// `kept` settings are given), the phase becomes Failed with `code`, and
// unreachable or blocked backends leave a retry target.
void fail_connect(Session& session, LinuxHost& host, ReasonCode code, const std::optional<proto::TunnelSettings>& kept,
                  const std::string& location, HopChoice hops);

// The DNS servers of a session, in the order of their source.
std::vector<core::IpAddress> dns_servers(const proto::TunnelSettings& settings,
                                         const std::vector<std::string>& answer_dns, bool ipv6_allowed);

// The dial memory the engine keeps across sessions: {"value": TEXT} in
// "dial-memory.json" of the state directory. Reading gives none for a
// missing file or one that does not read (an I/O error is logged).
inline constexpr std::string_view kDialMemoryFile = "dial-memory.json";
std::optional<std::string> read_dial_memory(const std::string& state_dir);
std::expected<void, core::StateError> save_dial_memory(const std::string& state_dir, std::string_view text);

struct SessionDeadlines {
  std::int64_t renew_at = 0, ends_soon_at = 0, refresh_at = 0;
};
SessionDeadlines session_deadlines(std::int64_t expires_at, std::int64_t now, core::Random& random);

// Pieces of the connect that a renewal or a re-chain repeats on the
// running device.
// The first server (the entry hop of a multi-hop chain, else the exit) and
// the other hop's server when its address differs; none when the first
// one does not parse.
std::optional<std::vector<core::SocketAddress>> chain_servers(const client::ConnectResponse& answer, HopChoice hops);
// The tunnel addresses of a connect answer ("address" or "address/length"
// each); cp.bad_request without an IPv4 one. The IPv6 one is dropped when
// the settings block IPv6.
std::expected<TunnelAddresses, ReasonCode> answer_tunnel_addresses(const client::ConnectResponse& answer,
                                                                   const proto::TunnelSettings& settings);
// The hops an answer counts: the exit hop's places plus the exit when it
// names them, else the hops listed.
std::size_t answer_hop_count(const client::ConnectResponse& answer);
// The hop count the engine is configured for.
HopChoice configured_hops(HopChoice hops, bool multihop_capable);
// The engine configuration of an answer; the session key joins it when
// attach_chain renders the text.
std::expected<client::EngineConfig, ReasonCode> session_engine_config(const client::ConnectResponse& answer,
                                                                      HopChoice configured,
                                                                      const client::Market* market,
                                                                      std::optional<std::string> dial_memory,
                                                                      bool port_rotation);
// The engine's peers and the exit hop's roads: the plain UDP endpoint and
// the carrier's road through the road driver, or the plain endpoint alone
// when no road beyond UDP is left or the roads cannot attach.
std::expected<void, ReasonCode> attach_chain(LinuxHost& host, const client::ConnectResponse& answer,
                                             const client::EngineConfig& config,
                                             const core::Secret32& session_key);
// Installs a route plan under the host-state lock.
std::expected<void, ReasonCode> install_route_plan(LinuxHost& host, const hostnet::RoutePlan& plan);
// Points the network watcher at a new tunnel server.
void watch_server(LinuxHost& host, const core::SocketAddress& server);

// The age of the session peer's last handshake; none without a device, a
// session peer, a handshake, or when it lies in the future.
std::optional<std::chrono::nanoseconds> engine_handshake_check(LinuxHost& host);

}  // namespace qorv::service::session
