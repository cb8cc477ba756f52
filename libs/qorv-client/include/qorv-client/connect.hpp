// The connect answer and its conversion into the tunnel engine's key=value
// configuration text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-client/catalog.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/secret_text.hpp"

namespace qorv::client {

struct Overlay {
  std::string v4;
  std::optional<std::string> v6;
  bool operator==(const Overlay&) const = default;
};

struct Push {
  std::string ws;
  bool operator==(const Push&) const = default;
};

struct Via {
  std::string cc;
  std::string city;
  bool operator==(const Via&) const = default;
};

struct Carrier {
  std::string url;
  bool operator==(const Carrier&) const = default;
};

struct Hop {
  std::string role;  // "exit" marks the exit hop
  std::string endpoint;
  std::string pubkey;  // standard base64 of 32 bytes
  std::vector<std::string> allowed_ips;
  std::string transport;
  std::string psk_mode;  // "pq-v1" asks for the post-quantum pre-shared key
  std::uint16_t keepalive = 0;
  bool wide_dial = false;
  std::vector<std::uint16_t> alt_ports;
  bool trailer_v2 = false;
  bool header_mask = false;
  std::optional<Carrier> carrier;
  std::vector<Via> via;
  std::optional<std::string> route_reason;
  bool fwd = false;
  bool operator==(const Hop&) const = default;
};

struct ConnectResponse {
  std::string session;
  std::string session_secret;
  std::int64_t expires_at = 0;
  Overlay overlay;
  std::vector<std::string> dns;
  std::optional<std::uint64_t> budget_bytes;
  Push push;
  std::vector<Hop> hops;
  std::string bind;
  std::string install;
  std::optional<std::string> carrier_alt, carrier_next, carrier_refused;
  bool operator==(const ConnectResponse&) const = default;
};

// A server notice about the running session.
struct Frame {
  std::string t;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> remaining;
  bool operator==(const Frame&) const = default;
};

std::optional<std::vector<Hop>> read_hops(const core::Json& value);
std::optional<Push> read_push(const core::Json& value);
std::optional<Overlay> read_overlay(const core::Json& value);
// The whole answer; a repeated member anywhere makes it unreadable.
std::expected<ConnectResponse, core::JsonError> read_connect_response(std::string_view body);
std::optional<Frame> read_frame(std::string_view text);

const Hop* exit_hop(std::span<const Hop> hops);
const Hop* entry_hop(std::span<const Hop> hops);

enum class ChainMode : std::uint32_t { Direct = 0, Relayed = 1, Forwarded = 2 };

struct EngineConfigInputs {
  const Market* market = nullptr;
  std::optional<std::string> dial_memory;
  bool port_rotation = false;
};

// The largest padding the engine accepts.
inline constexpr std::uint16_t engine_max_padding = 9068;
inline constexpr std::string_view default_padding = "24-96";

// Checks of values that enter the configuration text.
bool is_ip_socket_address(std::string_view endpoint);  // "1.2.3.4:443" or "[2001:db8::1]:443"
bool is_allowed_ip(std::string_view text);             // address "/" prefix
bool is_safe_dial_memory(std::string_view text);       // printable, no CR, LF or NUL
// The market's padding when the engine takes it, else none.
std::optional<std::string> usable_padding(std::string_view padding);
// The obfuscation mode a market asks for, in the engine's words ("off",
// "auto" or "required"); none when the text names no mode. Read as the
// engine reads its own key: trimmed, any case, "force" and "on" meaning
// "required".
std::optional<std::string_view> market_obfuscation(std::string_view mode);

// Writer of key=value lines; refuses keys and values that could end a line
// or start another.
class EngineConfigText {
 public:
  bool line(std::string_view key, std::string_view value);
  // Ends the request with the empty line and gives the text.
  core::SecretText finish() &&;
  // Gives the lines as they are, for a text the engine takes as part of one
  // already open (the mesh's).
  core::SecretText lines() &&;

 private:
  core::SecretText text_;
};

// The session peer of the engine configuration.
struct EnginePeerConfig {
  std::array<std::uint8_t, 32> public_key{};
  // Where the engine sends: none while the exit hop's roads are attached,
  // when the multipath link, not the engine, owns the peer's endpoint.
  std::optional<std::string> endpoint;
  std::optional<std::string> relay_endpoint;  // a relayed chain's entry hop
  std::vector<std::string> allowed_ips;       // address "/" prefix each
  std::uint16_t keepalive = 0;
  std::vector<std::uint16_t> candidate_ports;  // empty: the engine keeps its port
  bool trailer_v2 = false;
  bool header_mask = false;
  // The peer's own rotation stays off, whatever the device says.
  bool rotation_off = false;
  bool operator==(const EnginePeerConfig&) const = default;
};

// The tunnel engine's configuration of a connect answer, as values. The
// private key is not part of it: it stays in the caller's self-wiping
// storage until the text is rendered.
struct EngineConfig {
  std::string obfuscation;  // "off", "auto" or "required"
  std::string padding;
  std::optional<std::int64_t> port_rotation_secs;  // none: off
  std::optional<std::string> dial_memory;
  bool pq_psk_required = false;
  EnginePeerConfig peer;
  bool operator==(const EngineConfig&) const = default;
};

// The engine configuration of a connect answer; cp.bad_request when the
// answer names no usable exit or any value that would enter the text is not
// what the engine expects.
std::expected<EngineConfig, ClientReasonCode> engine_config_of(std::span<const Hop> hops, ChainMode mode,
                                                               const EngineConfigInputs& inputs);

// The text the engine is handed for `config` with `private_key`, one
// key=value line each and the closing empty line; cp.bad_request when a
// value would end a line or start another.
std::expected<core::SecretText, ClientReasonCode> render_engine_config(const EngineConfig& config,
                                                                       std::span<const std::uint8_t, 32> private_key);

// One mesh peer's section: its lines when it is added or changed, or its
// removal. The mesh's peers are identified as such, never replace the
// session's, and always name an endpoint (empty while none is known).
struct EngineMeshPeer {
  std::array<std::uint8_t, 32> public_key{};
  bool remove = false;  // the removal alone; the other fields are not written
  std::vector<std::string> allowed_ips;  // address "/" prefix each
  std::optional<std::string> endpoint;
  std::optional<std::uint16_t> relay_port;  // a meet bridge on the loopback address
  std::optional<bool> exit_serve;
  std::optional<std::string> pq_psk;  // "off", "respond" or "require"
  std::optional<std::uint16_t> keepalive;
  bool operator==(const EngineMeshPeer&) const = default;
};

// The mesh's part of the engine configuration, in the order it is written:
// the identity dropped, the default route through a mesh exit, the identity
// (its key given to the renderer), the listen port, then peer sections.
struct EngineMeshConfig {
  bool clear_identity = false;
  std::optional<bool> default_route;
  bool identity = false;
  std::optional<std::uint16_t> listen_port;
  std::vector<EngineMeshPeer> peers;
  bool operator==(const EngineMeshConfig&) const = default;
};

// The mesh's lines for `config`, without the closing empty line;
// cp.bad_request when a value would end a line or start another, or when
// the identity is asked for without its key.
std::expected<core::SecretText, ClientReasonCode> render_engine_mesh_config(const EngineMeshConfig& config);
std::expected<core::SecretText, ClientReasonCode> render_engine_mesh_config(
    const EngineMeshConfig& config, std::span<const std::uint8_t, 32> mesh_private_key);

// Both steps at once: the text of a connect answer.
std::expected<core::SecretText, ClientReasonCode> connect_answer_to_engine_config(std::span<const Hop> hops,
                                                                             std::span<const std::uint8_t, 32> private_key,
                                                                             ChainMode mode,
                                                                             const EngineConfigInputs& inputs);

}  // namespace qorv::client
