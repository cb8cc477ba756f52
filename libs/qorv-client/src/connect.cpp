/*
 * Reads a connect answer and control frames with the strict JSON parser, checks every hop record,
 * and turns the hops plus the market settings into the engine's key=value configuration text.
 * read_connect_response builds a ConnectResponse, and its hops go to
 * connect_answer_to_engine_config. That function calls engine_config_of to pick the exit and entry
 * hops, candidate ports, rotation and padding and to validate each endpoint and address;
 * render_engine_config then writes the result through EngineConfigText. EngineConfigText refuses
 * keys or values that would break the line format, and every failure maps to CpBadRequest. Mesh
 * settings are rendered by the same writer without the closing blank line.
 */
#include "qorv-client/connect.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "json_doc.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"
#include "record_fields.hpp"

namespace qorv::client {
namespace {

using core::FieldReader;
using core::Json;
using namespace detail;

// The largest second count whose millisecond value, seconds times 1000, still fits in int64_t.
constexpr std::int64_t kMaxRotationSecs = std::numeric_limits<std::int64_t>::max() / 1000;

// An optional text member: absent or null gives none.
bool opt_member(FieldReader& r, std::string_view key, std::optional<std::string>& out) { return opt_text(r, key, out); }

template <typename T, typename F>
bool record_list(FieldReader& r, std::string_view key, std::vector<T>& out, F read_one, bool required) {
  if (!r.has(key)) return !required;
  auto a = r.array(key);
  if (!a) return false;
  std::vector<T> list;
  for (const Json& e : **a) {
    auto v = read_one(e);
    if (!v) return false;
    list.push_back(std::move(*v));
  }
  out = std::move(list);
  return true;
}

std::optional<Via> read_via(const Json& v) {
  auto r = FieldReader::of(v);
  if (!r) return std::nullopt;
  Via x;
  if (!text(*r, "cc", x.cc, true) || !text(*r, "city", x.city, true)) return std::nullopt;
  return x;
}

std::optional<Carrier> read_carrier(const Json& v) {
  auto r = FieldReader::of(v);
  if (!r) return std::nullopt;
  Carrier c;
  if (!text(*r, "url", c.url, true)) return std::nullopt;
  return c;
}

std::optional<std::uint16_t> read_port(const Json& v) {
  auto u = core::as_u64(v, "port");
  // Zero is accepted here; only values above 65535 are refused.
  if (!u || *u > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*u);
}

std::optional<Hop> read_hop(const Json& v) {
  auto r = FieldReader::of(v);
  if (!r) return std::nullopt;
  Hop h;
  // allowed_ips is made required by the explicit has check, whatever string_list does with an
  // absent key.
  bool ok = text(*r, "role", h.role, true) && text(*r, "endpoint", h.endpoint, true) &&
            text(*r, "pubkey", h.pubkey, true) && r->has("allowed_ips") && string_list(*r, "allowed_ips", h.allowed_ips) &&
            text(*r, "transport", h.transport, true) && text(*r, "psk_mode", h.psk_mode, true) &&
            integer(*r, "keepalive", h.keepalive, true) && flag(*r, "wide_dial", h.wide_dial) &&
            record_list(*r, "alt_ports", h.alt_ports, read_port, false) && flag(*r, "trailer_v2", h.trailer_v2) &&
            flag(*r, "header_mask", h.header_mask) && record_list(*r, "via", h.via, read_via, false) &&
            opt_member(*r, "route_reason", h.route_reason) && flag(*r, "fwd", h.fwd);
  if (!ok) return std::nullopt;
  // carrier is read only when has_value reports it. Once read, it must hold a valid url or the hop
  // is rejected.
  if (r->has_value("carrier")) {
    h.carrier = read_carrier(r->json()["carrier"]);
    if (!h.carrier) return std::nullopt;
  }
  return h;
}

// Rejects the empty string and any character other than an ASCII digit, including signs and
// spaces.
bool digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only a digit run that fits T parses: "443" works, but "70000" overflows uint16_t, so from_chars
// reports an error and nothing is returned.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!digits_only(s)) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_ipv4(std::string_view s) {
  if (s.size() > 15) return false;
  std::string z(s);
  in_addr a{};
  return inet_pton(AF_INET, z.c_str(), &a) == 1;
}

bool is_ipv6(std::string_view s) {
  // 45 characters is the longest textual IPv6 form, including one with an embedded IPv4 tail.
  if (s.size() > 45) return false;
  std::string z(s);
  in6_addr a{};
  return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

}  // namespace

// One bad hop rejects the whole list.
std::optional<std::vector<Hop>> read_hops(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Hop> hops;
  for (const Json& e : value) {
    auto h = read_hop(e);
    if (!h) return std::nullopt;
    hops.push_back(std::move(*h));
  }
  return hops;
}

std::optional<Push> read_push(const Json& value) {
  auto r = FieldReader::of(value);
  if (!r) return std::nullopt;
  Push p;
  if (!text(*r, "ws", p.ws, true)) return std::nullopt;
  return p;
}

std::optional<Overlay> read_overlay(const Json& value) {
  auto r = FieldReader::of(value);
  if (!r) return std::nullopt;
  Overlay o;
  if (!text(*r, "v4", o.v4, true) || !opt_text(*r, "v6", o.v6)) return std::nullopt;
  return o;
}

// Fields are checked in a fixed order and the first failure is returned. Errors from FieldReader
// pass through unchanged, and the others become invalid_value errors naming the fields. overlay,
// push and hops are required, while budget_bytes may be absent.
std::expected<ConnectResponse, core::JsonError> read_connect_response(std::string_view body) {
  auto doc = core::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  auto bad = [](std::string m) { return std::unexpected(core::JsonError{core::JsonErrorKind::invalid_value, std::move(m)}); };
  auto r = FieldReader::of(*doc, "connect answer");
  if (!r) return std::unexpected(r.error());
  ConnectResponse c;
  if (!text(*r, "session", c.session, true) || !text(*r, "session_secret", c.session_secret, true) ||
      !integer(*r, "expires_at", c.expires_at, true))
    return bad("connect answer: session, session_secret or expires_at");
  auto overlay = r->object("overlay");
  if (!overlay) return std::unexpected(overlay.error());
  auto ov = read_overlay(**overlay);
  if (!ov) return bad("connect answer: field `overlay`");
  c.overlay = std::move(*ov);
  if (!string_list(*r, "dns", c.dns)) return bad("connect answer: field `dns`");
  auto budget = r->opt_u64("budget_bytes");
  if (!budget) return std::unexpected(budget.error());
  c.budget_bytes = *budget;
  auto push = r->value("push");
  if (!push) return std::unexpected(push.error());
  auto p = read_push(**push);
  if (!p) return bad("connect answer: field `push`");
  c.push = std::move(*p);
  auto hops = r->value("hops");
  if (!hops) return std::unexpected(hops.error());
  auto h = read_hops(**hops);
  if (!h) return bad("connect answer: field `hops`");
  c.hops = std::move(*h);
  if (!text(*r, "bind", c.bind, true) || !text(*r, "install", c.install, true) ||
      !opt_text(*r, "carrier_alt", c.carrier_alt) || !opt_text(*r, "carrier_next", c.carrier_next) ||
      !opt_text(*r, "carrier_refused", c.carrier_refused))
    return bad("connect answer: bind, install or carrier fields");
  return c;
}

std::optional<Frame> read_frame(std::string_view text_in) {
  auto doc = core::parse_strict(text_in);
  if (!doc) return std::nullopt;
  auto r = FieldReader::of(*doc);
  if (!r) return std::nullopt;
  Frame f;
  if (!text(*r, "t", f.t, true) || !opt_text(*r, "reason", f.reason)) return std::nullopt;
  auto rem = r->opt_u64("remaining");
  if (!rem) return std::nullopt;
  f.remaining = *rem;
  // Beyond the parsed checks, a frame is refused when top_level_string_has_escape reports an
  // escape in the raw text of t or reason.
  if (top_level_string_has_escape(text_in, "t") || top_level_string_has_escape(text_in, "reason")) return std::nullopt;
  return f;
}

// The first hop with role "exit" wins; if there is none, the last hop stands in. In that case
// entry_hop returns the first hop, so a single unmarked hop is both entry and exit.
const Hop* exit_hop(std::span<const Hop> hops) {
  if (hops.empty()) return nullptr;
  for (const Hop& h : hops)
    if (h.role == "exit") return &h;
  return &hops.back();
}

// Returns the first hop not marked exit: for [entry, exit] that is the entry, and for a lone exit
// hop it is null.
const Hop* entry_hop(std::span<const Hop> hops) {
  for (const Hop& h : hops)
    if (h.role != "exit") return &h;
  return nullptr;
}

bool is_ip_socket_address(std::string_view ep) {
  // The last colon separates the port, so IPv6 hosts must be bracketed: "[::1]:51820" passes, but
  // "::1:51820" fails because "::1" is not IPv4. The port must be 1 to 65535, and host names are
  // refused.
  auto colon = ep.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = parse_unsigned<std::uint16_t>(ep.substr(colon + 1));
  if (!port || *port == 0) return false;
  auto host = ep.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return is_ipv6(host.substr(1, host.size() - 2));
  return is_ipv4(host);
}

bool is_allowed_ip(std::string_view text_in) {
  auto slash = text_in.find('/');
  if (slash == std::string_view::npos || text_in.find('/', slash + 1) != std::string_view::npos) return false;
  auto addr = text_in.substr(0, slash);
  auto prefix = parse_unsigned<unsigned>(text_in.substr(slash + 1));
  if (!prefix) return false;
  if (is_ipv4(addr)) return *prefix <= 32;
  if (is_ipv6(addr)) return *prefix <= 128;
  return false;
}

// Only printable ASCII from 0x20 to 0x7e passes, which keeps line breaks and NUL out of the config
// text.
bool is_safe_dial_memory(std::string_view text_in) {
  return std::all_of(text_in.begin(), text_in.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Accepts "lo-hi" or a single number, each part trimmed of spaces and tabs. lo must not exceed hi,
// and the upper bound must not exceed engine_max_padding. The untrimmed original is returned, so
// "16 - 64" comes back as "16 - 64".
std::optional<std::string> usable_padding(std::string_view padding) {
  if (!is_safe_dial_memory(padding)) return std::nullopt;
  std::optional<std::uint16_t> hi;
  if (auto dash = padding.find('-'); dash != std::string_view::npos) {
    auto lo = parse_unsigned<std::uint16_t>(core::trim(padding.substr(0, dash), " \t"));
    hi = parse_unsigned<std::uint16_t>(core::trim(padding.substr(dash + 1), " \t"));
    if (!lo || !hi || *lo > *hi) return std::nullopt;
  } else {
    hi = parse_unsigned<std::uint16_t>(core::trim(padding, " \t"));
    if (!hi) return std::nullopt;
  }
  if (*hi > engine_max_padding) return std::nullopt;
  return std::string(padding);
}

std::optional<std::string_view> market_obfuscation(std::string_view mode) {
  // Case and surrounding space are ignored, and "Force", "on" and "required" all become
  // "required". An unknown word gives none, which leaves the caller's default in place.
  const std::string word = core::ascii_lower(core::trim(mode));
  if (word == "off") return "off";
  if (word == "auto") return "auto";
  if (word == "required" || word == "force" || word == "on") return "required";
  return std::nullopt;
}

bool EngineConfigText::line(std::string_view key, std::string_view value) {
  // The three-character view is needed because a plain "\r\n\0" literal would end at the NUL and
  // never search for it.
  auto breaks = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  // An empty key, an '=' in the key, or CR, LF or NUL in either part would corrupt the line
  // format. Such a line is refused and nothing is appended.
  if (key.empty() || key.find('=') != std::string_view::npos || breaks(key) || breaks(value)) return false;
  text_.append(key);
  text_.push_back('=');
  text_.append(value);
  text_.push_back('\n');
  return true;
}

core::SecretText EngineConfigText::finish() && {
  // The trailing blank line ends the block; lines() returns the same text without it.
  text_.push_back('\n');
  return std::move(text_);
}

core::SecretText EngineConfigText::lines() && { return std::move(text_); }

std::expected<EngineConfig, ClientReasonCode> engine_config_of(std::span<const Hop> hops, ChainMode mode,
                                                               const EngineConfigInputs& in) {
  // Every refusal in this function returns this one reason.
  auto bad = std::unexpected(ClientReasonCode::CpBadRequest);
  const Hop* exit = exit_hop(hops);
  if (!exit) return bad;
  // The exit's public key must decode to exactly 32 bytes.
  auto exit_key = core::base64_decode_exact<32>(exit->pubkey);
  if (!exit_key) return bad;

  // Direct mode never uses an entry hop. Forwarded mode without an entry hop is handled like
  // Direct below.
  const Hop* entry = mode == ChainMode::Direct ? nullptr : entry_hop(hops);
  const bool forwarded = mode == ChainMode::Forwarded && entry;

  // Candidate ports: the entry's own port first, then its alternatives.
  std::optional<std::vector<std::uint16_t>> candidates;
  // Candidates exist only for a forwarded chain with rotation requested, a wide_dial exit and
  // alternative ports on the entry. There are none if the entry endpoint has no parsable port or
  // any alternative is 0. Duplicates are dropped in order: endpoint port 51820 with alternatives
  // [443, 51820, 80] gives [51820, 443, 80].
  if (forwarded && in.port_rotation && exit->wide_dial && !entry->alt_ports.empty()) {
    auto colon = entry->endpoint.rfind(':');
    auto own = colon == std::string::npos ? std::nullopt
                                          : parse_unsigned<std::uint16_t>(std::string_view(entry->endpoint).substr(colon + 1));
    bool zero = std::find(entry->alt_ports.begin(), entry->alt_ports.end(), 0) != entry->alt_ports.end();
    if (own && !zero) {
      std::vector<std::uint16_t> list{*own};
      for (std::uint16_t p : entry->alt_ports)
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
      candidates = std::move(list);
    }
  }

  // rotation_on needs a market with a positive interval and, when forwarded, candidate ports.
  // rotation_stays_off holds when rotation wasn't requested, the exit lacks wide_dial, or a
  // forwarded chain got no candidates. The two are computed separately, so a market with no
  // interval can leave both false.
  const bool rotation_on = in.port_rotation && in.market && in.market->port_rotation_secs > 0 && (!forwarded || candidates);
  const bool rotation_stays_off = !(in.port_rotation && exit->wide_dial) || (forwarded && !candidates);

  // The default padding stands unless the market's value passes usable_padding.
  std::string padding(default_padding);
  if (in.market)
    if (auto p = usable_padding(in.market->padding)) padding = std::move(*p);

  // Every value from the answer is checked before it enters the record.
  std::vector<std::string_view> endpoints;
  // Only endpoints that will be written are checked: the exit's when there is no entry or the
  // chain is relayed, and the entry's whenever there is one.
  if (!entry || mode == ChainMode::Relayed) endpoints.push_back(exit->endpoint);
  if (entry) endpoints.push_back(entry->endpoint);
  for (auto ep : endpoints)
    if (!is_ip_socket_address(ep)) return bad;
  for (const auto& ip : exit->allowed_ips)
    if (!is_allowed_ip(ip)) return bad;
  if (in.dial_memory && !is_safe_dial_memory(*in.dial_memory)) return bad;
  // The engine counts the rotation interval in milliseconds; a market
  // interval beyond that count is refused here, not by the engine later.
  if (rotation_on && in.market->port_rotation_secs > kMaxRotationSecs) return bad;

  EngineConfig config;
  // Servers ask for the engine's extended messages unless the market says
  // otherwise; a market whose servers speak plain WireGuard says "off".
  config.obfuscation = "required";
  if (in.market)
    if (auto m = market_obfuscation(in.market->obfuscation)) config.obfuscation = *m;
  config.padding = std::move(padding);
  if (rotation_on) config.port_rotation_secs = in.market->port_rotation_secs;
  config.dial_memory = in.dial_memory;
  // The PSK is required only when the market asks for it and the exit's psk_mode is "pq-v1".
  config.pq_psk_required = in.market && in.market->pq_psk && exit->psk_mode == "pq-v1";

  EnginePeerConfig& peer = config.peer;
  std::copy(exit_key->begin(), exit_key->end(), peer.public_key.begin());
  // With no entry, the exit is dialed directly. A relayed chain keeps the exit as the endpoint and
  // goes through the entry, and a forwarded chain dials only the entry.
  if (!entry) {
    peer.endpoint = exit->endpoint;
  } else if (mode == ChainMode::Relayed) {
    peer.endpoint = exit->endpoint;
    peer.relay_endpoint = entry->endpoint;
  } else {
    peer.endpoint = entry->endpoint;
  }
  peer.allowed_ips = exit->allowed_ips;
  peer.keepalive = exit->keepalive;
  if (candidates) peer.candidate_ports = std::move(*candidates);
  peer.trailer_v2 = exit->trailer_v2;
  peer.header_mask = exit->header_mask;
  peer.rotation_off = rotation_stays_off;
  return config;
}

std::expected<core::SecretText, ClientReasonCode> render_engine_config(const EngineConfig& config,
                                                                       std::span<const std::uint8_t, 32> private_key) {
  EngineConfigText t;
  // The hex private key lives in a SecretText, and only its view goes into the line.
  const core::SecretText key_hex(hex_encode_lower(private_key));
  // The && chain stops writing at the first refused line, and any refusal returns CpBadRequest
  // with no text. The rotation interval is written as seconds with an "s" suffix, such as "30s",
  // or as "off".
  bool ok = t.line("private_key", key_hex.view()) && t.line("obfuscation", config.obfuscation) &&
            t.line("padding", config.padding) && t.line("listen_port", "0") &&
            t.line("port_rotation_interval", config.port_rotation_secs
                                                 ? std::to_string(*config.port_rotation_secs) + "s"
                                                 : std::string("off"));
  if (ok && config.dial_memory) ok = t.line("dial_memory", *config.dial_memory);
  const EnginePeerConfig& peer = config.peer;
  ok = ok && t.line("pq_psk", config.pq_psk_required ? "require" : "off") && t.line("replace_peers", "true") &&
       t.line("public_key", hex_encode_lower(peer.public_key));
  if (ok && peer.endpoint) ok = t.line("endpoint", *peer.endpoint);
  if (ok && peer.relay_endpoint) ok = t.line("relay_endpoint", *peer.relay_endpoint);
  for (const auto& ip : peer.allowed_ips) ok = ok && t.line("allowed_ip", ip);
  ok = ok && t.line("persistent_keepalive_interval", std::to_string(peer.keepalive));
  if (!peer.candidate_ports.empty()) {
    // Ports are joined with commas, for example 51820,443.
    std::string list;
    for (std::uint16_t p : peer.candidate_ports) {
      if (!list.empty()) list.push_back(',');
      list += std::to_string(p);
    }
    ok = ok && t.line("candidate_ports", list);
  }
  if (peer.trailer_v2) ok = ok && t.line("obfuscation_trailer", "v2");
  if (peer.header_mask) ok = ok && t.line("header_mask", "on");
  // When rotation must stay off, this second port_rotation_interval line comes after every earlier
  // setting.
  if (peer.rotation_off) ok = ok && t.line("port_rotation_interval", "off");
  if (!ok) return std::unexpected(ClientReasonCode::CpBadRequest);
  return std::move(t).finish();
}

namespace {

bool render_mesh_peer(EngineConfigText& t, const EngineMeshPeer& peer) {
  bool ok = t.line("public_key", hex_encode_lower(peer.public_key)) && t.line("identity", "mesh");
  // A removed peer gets only its key, identity and remove lines.
  if (peer.remove) return ok && t.line("remove", "true");
  for (const auto& ip : peer.allowed_ips) ok = ok && t.line("allowed_ip", ip);
  // The endpoint line is always written, and is empty when the peer has none.
  ok = ok && t.line("endpoint", peer.endpoint.value_or(std::string()));
  // The relay endpoint always points at the loopback address with the given port.
  if (peer.relay_port) ok = ok && t.line("relay_endpoint", "127.0.0.1:" + std::to_string(*peer.relay_port));
  if (peer.exit_serve) ok = ok && t.line("exit_serve", *peer.exit_serve ? "true" : "false");
  if (peer.pq_psk) ok = ok && t.line("pq_psk", *peer.pq_psk);
  if (peer.keepalive) ok = ok && t.line("persistent_keepalive_interval", std::to_string(*peer.keepalive));
  return ok;
}

std::expected<core::SecretText, ClientReasonCode> render_mesh_lines(
    const EngineMeshConfig& config, std::optional<std::span<const std::uint8_t, 32>> mesh_private_key) {
  EngineConfigText t;
  bool ok = true;
  // The empty mesh_private_key line comes before any new key line, so clearing and setting in one
  // config writes both lines in that order.
  if (config.clear_identity) ok = t.line("mesh_private_key", "");
  if (config.default_route) ok = ok && t.line("mesh_default_route", *config.default_route ? "true" : "false");
  if (config.identity) {
    // Asking for an identity without a key is refused; the overload that takes no key always ends
    // here when identity is set.
    if (!mesh_private_key) return std::unexpected(ClientReasonCode::CpBadRequest);
    const core::SecretText key_hex(hex_encode_lower(*mesh_private_key));
    ok = ok && t.line("mesh_private_key", key_hex.view());
  }
  if (config.listen_port) ok = ok && t.line("mesh_listen_port", std::to_string(*config.listen_port));
  for (const auto& peer : config.peers) ok = ok && render_mesh_peer(t, peer);
  if (!ok) return std::unexpected(ClientReasonCode::CpBadRequest);
  // Unlike finish(), no closing blank line is added here.
  return std::move(t).lines();
}

}  // namespace

std::expected<core::SecretText, ClientReasonCode> render_engine_mesh_config(const EngineMeshConfig& config) {
  return render_mesh_lines(config, std::nullopt);
}

std::expected<core::SecretText, ClientReasonCode> render_engine_mesh_config(
    const EngineMeshConfig& config, std::span<const std::uint8_t, 32> mesh_private_key) {
  return render_mesh_lines(config, mesh_private_key);
}

// The EngineConfig is built first and rendered only if every check passed, so a refused answer
// yields no text.
std::expected<core::SecretText, ClientReasonCode> connect_answer_to_engine_config(std::span<const Hop> hops,
                                                                             std::span<const std::uint8_t, 32> private_key,
                                                                             ChainMode mode,
                                                                             const EngineConfigInputs& in) {
  auto config = engine_config_of(hops, mode, in);
  if (!config) return std::unexpected(config.error());
  return render_engine_config(*config, private_key);
}

}  // namespace qorv::client
