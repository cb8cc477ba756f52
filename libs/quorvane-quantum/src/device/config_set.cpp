/*
 * Applies a text set request to the device. Each line is key=value; a public_key line opens a peer
 * section, and its later keys fill a PeerSection that goes to peer_update when the next section
 * starts or when the request ends. Keys before any section go to the device-level appliers, tried
 * in a fixed order. The first non-zero result code stops processing, and changes already applied
 * stay in place. apply_set_request holds route rebuilds back so that they run at most once, at the
 * end, and engine_set_config runs the whole request under the handle's write lock.
 */
#include <net/if.h>
#include <sodium.h>
#include <sys/socket.h>

#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "key_text.hpp"

namespace qorv::quantum::device {

namespace {

// kOk is zero; the other codes are handed back unchanged to the caller of engine_set_config.
constexpr std::uint32_t kOk = 0, kInvalid = 22, kNoEquals = 71, kAddrInUse = 98;

// Valid UTF-8 without control characters (C0, DEL, C1; the line's newline
// is already gone).
bool clean_line(std::string_view line) {
  // Decodes one code point at a time; a failed decode rejects the line. A tab, for example (0x09,
  // below 0x20), makes the line invalid.
  for (std::size_t i = 0; i < line.size();) {
    auto c = core::decode_utf8_char(line, i);
    if (!c || c->code_point < 0x20 || (c->code_point >= 0x7F && c->code_point <= 0x9F)) return false;
    i += c->length;
  }
  return true;
}

Key32 derive_public(const Key32& priv) {
  Key32 pub{};
  // X25519 base-point multiplication: the public key that belongs to the private scalar.
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

void set_identity_key(Device& device, PeerIdentity which, const Key32& priv) {
  IdentityState& id = device.identity(which);
  Key32 pub = derive_public(priv);
  // Setting the key the identity already has does nothing, so the rate limiter and the tunnels
  // survive.
  if (id.private_key && id.public_key == pub) return;
  id.private_key = priv;
  id.public_key = pub;
  // A new key gets a new rate limiter and a new set of masked initiations. Every peer of that
  // identity gets, under its mutex, the new limiter and a freshly made tunnel that replaces its
  // old one.
  id.rate_limiter = std::make_shared<RateLimiter>(pub, RateLimiter::kIdentityLimit,
                                                  device.shared_timer_clock());
  id.masked_initiations = std::make_shared<MaskedInitiations>();
  for (auto& [pid, peer] : device.peers) {
    if (pid.identity != which) continue;
    std::lock_guard lock(peer->mutex);
    peer->rate_limiter = id.rate_limiter;
    peer->tunnel = make_peer_tunnel(id, peer->public_key, tunnel_params(device, *peer));
  }
}

void forget_mesh_identity(Device& device) {
  IdentityState& id = device.identity(PeerIdentity::Mesh);
  // The private key is zeroed before it is reset. Every mesh peer is then removed, the mesh
  // listeners are rebound with port 0, and the scopes and mesh_ipv4 are cleared.
  if (id.private_key) core::secure_zero(*id.private_key);
  id.private_key.reset();
  id.public_key = {};
  id.rate_limiter.reset();
  // The keys are collected first because peer_remove changes device.peers, which must not happen
  // while the map is being iterated.
  std::vector<Key32> mesh_keys;
  for (const auto& [pid, peer] : device.peers)
    if (pid.identity == PeerIdentity::Mesh) mesh_keys.push_back(pid.key);
  for (const auto& k : mesh_keys) peer_remove(device, PeerIdentity::Mesh, k);
  device_bind_mesh_listeners(device, 0);
  {
    std::lock_guard lock(device.mesh_scopes.mutex);
    device.mesh_scopes.map.clear();
  }
  device.mesh_ipv4.store(0);
}

// The mark is stored in options before any socket is touched, and the loop stops at the first
// socket that fails, so sockets set before it keep the new mark. A negative fd (no socket) counts
// as success.
bool apply_fwmark(Device& device, std::uint32_t mark) {
  device.options.fwmark = mark;
  auto set = [mark](int fd) { return fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0; };
  Listeners& l = device.listeners;
  for (const auto* list : {&l.listeners4, &l.listeners6})
    for (const auto& fd : *list)
      if (!set(fd.get())) return false;
  for (const auto& ws : l.worker_sockets)
    if (!set(ws.fd.get())) return false;
  return set(l.mesh4.get()) && set(l.mesh6.get());
}

void spread_advertised_ports(Device& device) {
  // Falls back to the listening ports when no advertised set exists. Only session peers get it,
  // and a missing set gives their tunnels an empty range list.
  const auto& set = device.options.advertised_ports ? device.options.advertised_ports : device.options.ports;
  for (auto& [pid, peer] : device.peers) {
    if (pid.identity != PeerIdentity::Session) continue;
    std::lock_guard lock(peer->mutex);
    peer->advertised_ports = set;
    if (peer->tunnel) peer->tunnel->extensions().set_ports(set ? set->intervals : std::vector<PortRange>{});
  }
}

void spread_padding(Device& device) {
  for (auto& [pid, peer] : device.peers) {
    std::lock_guard lock(peer->mutex);
    peer->padding = device.options.padding;
    peer->obfuscation = pid.identity == PeerIdentity::Mesh ? ObfuscationMode::Auto
                                                           : device.options.obfuscation.value_or(ObfuscationMode::Off);
    if (peer->tunnel) {
      PaddingSetting padding;
      // With no padding configured, a default PaddingSetting is passed, which leaves its first
      // field unset.
      if (peer->padding) padding = {true, peer->padding->min, peer->padding->max};
      peer->tunnel->extensions().set_extensions(peer->obfuscation, padding);
    }
  }
}

void apply_rotation_ladder(Device& device) {
  for (auto& [pid, peer] : device.peers) {
    if (pid.identity != PeerIdentity::Session) continue;
    std::lock_guard lock(peer->mutex);
    // This only drops rotations, when the ladder is off or the peer has a veto; it never creates
    // one.
    if (!device.options.rotation_ladder || peer->rotation_veto) peer->rotation.reset();
  }
}

// Keys that start an action on the data path rather than set a value.
std::optional<std::uint32_t> apply_action_key(Device& device, std::string_view key, std::string_view value) {
  if (key == "mtu_ladder") {
    auto size = parse_u16(value);
    // Sizes below 1280 are refused, and larger ones are capped at the tun MTU (65535 with no tun):
    // 9000 on an MTU of 1420 starts the ladder at 1420.
    if (!size || *size < 1280) return kInvalid;
    const unsigned device_mtu = device.tun ? device.tun->mtu : 65535u;
    return device.data_path->start_mtu_ladder(device, static_cast<std::uint16_t>(std::min<unsigned>(*size, device_mtu)));
  }
  if (key == "liveness_probe") {
    // SRC,DST,PORT: two IPv4 addresses and a port, nothing more.
    const auto first = value.find(',');
    const auto second = first == std::string_view::npos ? first : value.find(',', first + 1);
    if (second == std::string_view::npos || value.find(',', second + 1) != std::string_view::npos) return kInvalid;
    auto src = IpAddress::parse(value.substr(0, first));
    auto dst = IpAddress::parse(value.substr(first + 1, second - first - 1));
    auto port = parse_u16(value.substr(second + 1));
    if (!src || !dst || !port || src->v6 || dst->v6) return kInvalid;
    return device.data_path->send_liveness_probe(device, *src, *dst, *port);
  }
  if (key == "roam") {
    std::optional<unsigned> ifindex;
    // An empty value, or a name if_nametoindex cannot resolve, roams with no interface index
    // instead of failing.
    if (!value.empty()) {
      std::string name(value);
      unsigned idx = if_nametoindex(name.c_str());
      if (idx != 0) ifindex = idx;
    }
    return device.data_path->roam(device, ifindex, true);
  }
  // nullopt means the key is not handled here, so apply_device_key tries the next applier.
  return std::nullopt;
}

// The identities' private keys.
std::optional<std::uint32_t> apply_identity_key(Device& device, std::string_view key, std::string_view value) {
  if (key == "private_key" || key == "mesh_private_key") {
    const PeerIdentity which = key == "private_key" ? PeerIdentity::Session : PeerIdentity::Mesh;
    // An empty value clears only the mesh identity; the session key always goes through
    // read_key32.
    if (which == PeerIdentity::Mesh && value.empty()) {
      forget_mesh_identity(device);
      return kOk;
    }
    // Decoded into wiped storage: the identity keeps the only other copy.
    crypto::Secret32 k;
    if (!read_key32(value, k.span())) return kInvalid;
    set_identity_key(device, which, k.bytes());
    return kOk;
  }
  return std::nullopt;
}

// The listeners' ports and mark: the sockets change with them, or the
// request fails with the address in use.
std::optional<std::uint32_t> apply_listener_key(Device& device, std::string_view key, std::string_view value) {
  if (key == "mesh_listen_port") {
    auto p = parse_u16(value);
    if (!p) return kInvalid;
    // A bind failure is reported as kAddrInUse.
    return device_bind_mesh_listeners(device, *p) ? kOk : kAddrInUse;
  }
  if (key == "listen_port") {
    auto p = parse_u16(value);
    if (!p) return kInvalid;
    return device_bind_listeners(device, *p) ? kOk : kAddrInUse;
  }
  if (key == "fwmark") {
    auto m = parse_u32(value);
    if (!m) return kInvalid;
    // A socket that fails to take the mark is also reported as kAddrInUse, and the new mark stays
    // in options.
    return apply_fwmark(device, *m) ? kOk : kAddrInUse;
  }
  if (key == "ports") {
    std::optional<PortSet> set;
    if (!value.empty()) {
      auto s = parse_port_set(value);
      if (!s) return kInvalid;
      set = *s;
    }
    // On a bind failure the old set is restored, so options still describe the listeners. The
    // rebind keeps the current listen_port.
    auto previous = device.options.ports;
    device.options.ports = set;
    if (!device_bind_listeners(device, device.listeners.listen_port)) {
      device.options.ports = previous;  // the listeners did not change either
      return kAddrInUse;
    }
    spread_advertised_ports(device);
    return kOk;
  }
  return std::nullopt;
}

// The settings the peers' tunnels carry: the ports they advertise, padding
// and obfuscation.
std::optional<std::uint32_t> apply_extension_key(Device& device, std::string_view key, std::string_view value) {
  if (key == "advertised_ports") {
    // Clearing the set makes spread_advertised_ports fall back to the listening ports.
    if (value.empty()) {
      device.options.advertised_ports.reset();
    } else {
      auto s = parse_port_set(value);
      if (!s) return kInvalid;
      device.options.advertised_ports = *s;
    }
    spread_advertised_ports(device);
    return kOk;
  }
  if (key == "padding") {
    if (value.empty()) {
      device.options.padding.reset();
    } else {
      auto p = parse_padding(value);
      // A padding maximum above 9068 is refused.
      if (!p || p->max > 9068) return kInvalid;
      device.options.padding = *p;
    }
    spread_padding(device);
    return kOk;
  }
  if (key == "obfuscation") {
    if (value.empty()) {
      device.options.obfuscation.reset();
    } else {
      auto m = parse_obfuscation_mode(value);
      if (!m) return kInvalid;
      device.options.obfuscation = *m;
    }
    spread_padding(device);
    return kOk;
  }
  return std::nullopt;
}

// The port rotation's settings.
std::optional<std::uint32_t> apply_rotation_key(Device& device, std::string_view key, std::string_view value) {
  if (key == "rotation_ready") {
    auto b = parse_bool(value);
    if (!b) return kInvalid;
    device.options.rotation_ready = *b;
    for (auto& [pid, peer] : device.peers) {
      if (pid.identity != PeerIdentity::Session) continue;
      std::lock_guard lock(peer->mutex);
      peer->rotation_ready = *b;
      if (peer->tunnel) peer->tunnel->set_probe_echo(*b);
    }
    return kOk;
  }
  if (key == "rotation_ladder") {
    auto b = parse_bool(value);
    if (!b) return kInvalid;
    device.options.rotation_ladder = *b;
    apply_rotation_ladder(device);
    return kOk;
  }
  if (key == "port_rotation_interval") {
    if (value.empty()) {
      device.options.rotation_interval_ms.reset();
    } else {
      auto d = parse_duration(value);
      if (!d) return kInvalid;
      switch (d->kind) {
        case DurationValue::Kind::Off: device.options.rotation_interval_ms.reset(); break;
        // Auto becomes 900'000 ms, and an explicit value is clamped to 120'000 through 86'400'000
        // ms: 60'000 becomes 120'000.
        case DurationValue::Kind::Auto: device.options.rotation_interval_ms = 900'000; break;
        case DurationValue::Kind::Millis:
          device.options.rotation_interval_ms = std::clamp<std::uint64_t>(d->millis, 120'000, 86'400'000);
          break;
      }
    }
    // Only the rotation drop is applied to peers here; the interval itself is just stored in
    // options.
    apply_rotation_ladder(device);
    return kOk;
  }
  return std::nullopt;
}

// The remaining device settings: routes, the post-quantum mode, the dial
// memory, the peer set and the protocol version.
std::optional<std::uint32_t> apply_general_key(Device& device, std::string_view key, std::string_view value) {
  if (key == "mesh_default_route") {
    auto b = parse_bool(value);
    if (!b) return kInvalid;
    device.options.mesh_default_route = *b;
    peer_routing_rebuild(device);
    return kOk;
  }
  if (key == "pq_psk") {
    auto m = parse_pq_mode(value);
    if (!m) return kInvalid;
    // Only the device option is stored; existing peers are not changed here.
    device.options.pq_mode = *m;
    return kOk;
  }
  if (key == "dial_memory") {
    // Parsed outside the lock with no failure path, then swapped in under dial.mutex.
    DialMemory m = DialMemory::parse(value, unix_day_today());
    std::lock_guard lock(device.dial.mutex);
    device.dial.memory = std::move(m);
    return kOk;
  }
  if (key == "replace_peers") {
    auto b = parse_bool(value);
    if (!b) return kInvalid;
    // false is accepted and does nothing.
    if (*b) replace_session_peers(device);
    return kOk;
  }
  if (key == "protocol_version") {
    auto v = parse_u32(value);
    // Accepts 1 or 2 and stores nothing.
    return (v && (*v == 1 || *v == 2)) ? kOk : kInvalid;
  }
  return std::nullopt;
}

std::uint32_t apply_device_key(Device& device, std::string_view key, std::string_view value) {
  // The first applier that recognises the key decides the result; a key that none of them
  // recognises is kInvalid.
  for (auto apply : {apply_action_key, apply_identity_key, apply_listener_key, apply_extension_key, apply_rotation_key,
                     apply_general_key})
    if (auto result = apply(device, key, value)) return *result;
  return kInvalid;
}

// Only fills the section; nothing reaches the peer until peer_update. first_key is true only for
// the line right after public_key.
std::uint32_t apply_peer_key(Device& device, PeerSection& sec, bool first_key, std::string_view key,
                             std::string_view value) {
  auto optional_addr = [](std::string_view v, std::optional<SocketAddress>& out) {
    if (v.empty()) {
      out.reset();
      return kOk;
    }
    auto a = SocketAddress::parse(v);
    if (!a) return kInvalid;
    out = *a;
    return kOk;
  };
  if (key == "identity") {
    // identity is accepted only as the first key of a section; an empty value means session.
    if (!first_key) return kInvalid;
    if (value.empty() || value == "session") sec.identity = PeerIdentity::Session;
    else if (value == "mesh") sec.identity = PeerIdentity::Mesh;
    else return kInvalid;
    return kOk;
  }
  if (key == "exit_serve" || key == "remove" || key == "replace_allowed_ips") {
    auto b = parse_bool(value);
    if (!b) return kInvalid;
    if (key == "exit_serve") sec.exit_serve = *b;
    else if (key == "remove") sec.remove = *b;
    return kOk;
  }
  if (key == "pq_psk") {
    auto m = parse_pq_mode(value);
    if (!m) return kInvalid;
    sec.pq_mode = *m;
    return kOk;
  }
  if (key == "preshared_key") {
    if (value.empty()) {
      sec.preshared_key.reset();
      return kOk;
    }
    crypto::Secret32 k;
    if (!read_key32(value, k.span())) return kInvalid;
    sec.preshared_key = k.bytes();
    return kOk;
  }
  // An empty endpoint value clears the address instead of being invalid.
  if (key == "endpoint") return optional_addr(value, sec.endpoint);
  if (key == "relay_endpoint") return optional_addr(value, sec.relay_endpoint);
  if (key == "persistent_keepalive_interval") {
    auto v = parse_u16(value);
    if (!v) return kInvalid;
    sec.keepalive = *v;
    return kOk;
  }
  if (key == "port_rotation_interval") {
    // An empty value is ignored and only Off takes effect; any other value is logged and ignored.
    if (value.empty()) return kOk;
    auto d = parse_duration(value);
    if (!d) return kInvalid;
    if (d->kind == DurationValue::Kind::Off) {
      sec.rotation_off = true;
    } else {
      QORV_DEBUG("qorv::net::noise", "peer(" + log::key_for_log(sec.public_key) +
                                         ") - UAPI: per-peer port_rotation_interval other than off ignored");
    }
    return kOk;
  }
  if (key == "candidate_ports") {
    if (value.empty()) {
      sec.candidate_ports.reset();
      return kOk;
    }
    auto s = parse_port_set(value);
    if (!s) return kInvalid;
    sec.candidate_ports = *s;
    return kOk;
  }
  if (key == "obfuscation_trailer") {
    // An empty value or "v1" selects v1; header_mask, unlike this key, has no empty form.
    if (value == "v2") sec.trailer_v2 = true;
    else if (value.empty() || value == "v1") sec.trailer_v2 = false;
    else return kInvalid;
    return kOk;
  }
  if (key == "header_mask") {
    if (value == "on") sec.header_mask = true;
    else if (value == "off") sec.header_mask = false;
    else return kInvalid;
    return kOk;
  }
  if (key == "allowed_ip") {
    auto a = parse_allowed_ip(value);
    if (!a) return kInvalid;
    // Each allowed_ip line adds one entry, so repeated lines build up the list.
    sec.allowed_ips.push_back(*a);
    return kOk;
  }
  if (key == "protocol_version") {
    auto v = parse_u32(value);
    return (v && (*v == 1 || *v == 2)) ? kOk : kInvalid;
  }
  (void)device;
  return kInvalid;
}

}  // namespace

namespace {
std::uint32_t apply_lines(Device& device, std::string_view text);
}

// dirty is cleared so that only this request's changes count; the deferral ends before the single
// rebuild, which runs even when the request failed partway.
std::uint32_t apply_set_request(Device& device, std::string_view text) {
  device.routing.deferred = true;
  device.routing.dirty = false;
  std::uint32_t result = apply_lines(device, text);
  device.routing.deferred = false;
  if (device.routing.dirty) peer_routing_rebuild(device);
  return result;
}

namespace {
// The text is split at newlines, and a last line with no newline is still handled. Splitting at
// the first '=' lets a value contain '=': in "a=b=c" the key is a and the value is b=c.
std::uint32_t apply_lines(Device& device, std::string_view text) {
  std::optional<PeerSection> section;
  bool first_key = false;
  auto finish_section = [&]() -> std::uint32_t {
    if (!section) return kOk;
    std::uint32_t r = peer_update(device, *section);
    section.reset();
    return r;
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // An empty line ends the request, and anything after it is ignored.
    if (line.empty()) break;
    // A control character or broken UTF-8 is refused, never taken as the end.
    if (!clean_line(line)) return kInvalid;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return kNoEquals;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      // The previous section is committed before the new key is parsed, and a failing peer_update
      // stops the request.
      if (auto r = finish_section(); r != kOk) return r;
      auto k = parse_key32(value);
      if (!k) return kInvalid;
      section.emplace();
      section->public_key = *k;
      first_key = true;
      continue;
    }
    std::uint32_t r;
    if (section) {
      r = apply_peer_key(device, *section, first_key, key, value);
      first_key = false;
    } else {
      r = apply_device_key(device, key, value);
    }
    if (r != kOk) return r;
  }
  // Commits the last open section. An early return above skips this, so a section cut off by an
  // error is never committed.
  return finish_section();
}
}  // namespace

// The write lock covers the whole request, including the final route rebuild.
std::uint32_t engine_set_config(DeviceHandle& handle, std::string_view request) {
  return handle.lock()->write([&](Device& device) { return apply_set_request(device, request); });
}

}  // namespace qorv::quantum::device
