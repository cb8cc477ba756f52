/*
 * Reads the key=value status text of a uapi reply into an EngineStatus and writes an EngineStatus
 * back out in the same line format. parse_status splits the text into lines and hands each key and
 * value to a StatusReader. The reader tries the device's keys first, opens a new PeerStatus at
 * each public_key line, and routes later keys into it through the counter table, qlink_
 * pass-through keys, or the named text and number keys. A peer block is closed at the next
 * public_key or in finish, which also demands an errno value. The writer emits only set optionals:
 * device lines first, then each peer block led by its public_key.
 */
#include "quorvane-quantum/device/status.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "key_text.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/ip_prefix.hpp"

namespace qorv::quantum::device {

namespace {

std::unexpected<StatusError> fail(std::string msg) { return std::unexpected(StatusError{std::move(msg)}); }

// An absent value, or one above T's maximum, becomes nullopt rather than being truncated; e.g.
// 70000 narrowed to uint16_t yields nullopt.
template <typename T>
std::optional<T> narrow(std::optional<std::uint64_t> v) {
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(*v);
}

using U64Field = std::optional<std::uint64_t> PeerStatus::*;

// Each entry in counters() sets one member pointer. peer_counter takes the first non-null one in
// the order u64, u32, u16, u8, flag, and that choice fixes the width the parsed number is narrowed
// to.
struct CounterSpec {
  std::string_view key;
  U64Field u64 = nullptr;
  std::optional<std::uint32_t> PeerStatus::*u32 = nullptr;
  std::optional<std::uint16_t> PeerStatus::*u16 = nullptr;
  std::optional<std::uint8_t> PeerStatus::*u8 = nullptr;
  std::optional<bool> PeerStatus::*flag = nullptr;
};

// Built once, on first call, through a function-local static. Aggregate initialisation is
// positional, so the nullptr arguments pad the earlier slots; e.g. dial_rung's three nullptrs
// place its pointer in u8.
const std::vector<CounterSpec>& counters() {
  static const std::vector<CounterSpec> specs = [] {
    std::vector<CounterSpec> v;
    auto u64 = [&](std::string_view k, U64Field f) { v.push_back({k, f}); };
    u64("tx_packets", &PeerStatus::tx_packets);
    u64("rx_packets", &PeerStatus::rx_packets);
    u64("tx_keepalives", &PeerStatus::tx_keepalives);
    u64("rx_keepalives", &PeerStatus::rx_keepalives);
    u64("rx_data_packets", &PeerStatus::rx_data_packets);
    u64("rx_data_wire_bytes", &PeerStatus::rx_data_wire_bytes);
    u64("tx_ledgers", &PeerStatus::tx_ledgers);
    u64("rx_ledgers", &PeerStatus::rx_ledgers);
    u64("tx_probes", &PeerStatus::tx_probes);
    u64("rx_probes", &PeerStatus::rx_probes);
    u64("tx_packets_at_last_ledger", &PeerStatus::tx_packets_at_last_ledger);
    u64("peer_packets_sent_to_us", &PeerStatus::peer_packets_sent_to_us);
    u64("peer_packets_received_from_us", &PeerStatus::peer_packets_received_from_us);
    u64("exit_packets_received_from_us", &PeerStatus::exit_packets_received_from_us);
    u64("exit_packets_sent_to_us", &PeerStatus::exit_packets_sent_to_us);
    u64("tx_data_packets_at_last_ledger", &PeerStatus::tx_data_packets_at_last_ledger);
    u64("tx_data_packets_at_exit_ledger", &PeerStatus::tx_data_packets_at_exit_ledger);
    u64("packets_expected", &PeerStatus::packets_expected);
    u64("packets_received", &PeerStatus::packets_received);
    u64("rx_idle_ms", &PeerStatus::rx_idle_ms);
    u64("tx_idle_ms", &PeerStatus::tx_idle_ms);
    u64("replay_invalid_counter", &PeerStatus::replay_invalid_counter);
    u64("replay_duplicate_counter", &PeerStatus::replay_duplicate_counter);
    u64("rotations_ok", &PeerStatus::rotations_ok);
    u64("rotations_failed", &PeerStatus::rotations_failed);
    u64("rotations_inconclusive", &PeerStatus::rotations_inconclusive);
    u64("rotation_rescues", &PeerStatus::rotation_rescues);
    u64("pq_resets", &PeerStatus::pq_resets);
    u64("rx_data_on_control", &PeerStatus::rx_data_on_control);
    v.push_back({"handshake_inits_sent", nullptr, &PeerStatus::handshake_inits_sent});
    v.push_back({"peer_handshake_inits_received", nullptr, &PeerStatus::peer_handshake_inits_received});
    v.push_back({"estimated_rtt_ms", nullptr, &PeerStatus::estimated_rtt_ms});
    v.push_back({"peer_source_port_as_seen", nullptr, nullptr, &PeerStatus::peer_source_port_as_seen});
    v.push_back({"live_remote_port", nullptr, nullptr, &PeerStatus::live_remote_port});
    v.push_back({"dial_rung", nullptr, nullptr, nullptr, &PeerStatus::dial_rung});
    v.push_back({"peer_egress_ok", nullptr, nullptr, nullptr, nullptr, &PeerStatus::peer_egress_ok});
    v.push_back({"exit_egress_ok", nullptr, nullptr, nullptr, nullptr, &PeerStatus::exit_egress_ok});
    v.push_back({"on_home_port", nullptr, nullptr, nullptr, nullptr, &PeerStatus::on_home_port});
    return v;
  }();
  return specs;
}

// Linear scan of the table. The returned pointer points into the static vector and stays valid for
// the program's life; nullptr means the key is not a counter.
const CounterSpec* find_counter(std::string_view key) {
  for (const auto& c : counters())
    if (c.key == key) return &c;
  return nullptr;
}

// Rejects overflow and trailing characters alike, so "12x", "99999999999" and an empty value all
// give nullopt; a leading '-' is accepted.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// What a key name of the reply looks like; anything else on the left of a
// "=" is not echoed into an error.
bool is_reply_key_name(std::string_view key) {
  // Up to 40 lowercase letters, digits or underscores, so a name built from it cannot carry
  // arbitrary reply text into an error message.
  return !key.empty() && key.size() <= 40 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Peer keys whose value is kept as text, with the message used before any
// public_key line.
bool is_peer_key(std::string_view key) {
  // Counters and qlink_ keys are recognised elsewhere. This list holds exactly the keys that
  // peer_text_key and peer_number_key handle, so no accepted key falls through both.
  static constexpr std::string_view keys[] = {
      "identity", "exit_serve", "mesh_via_relay", "mesh_last_rx_ms", "preshared_key", "path_type", "path_reason",
      "pq_state", "rotation_state", "mtu_ladder", "endpoint", "relay_endpoint", "active_remote_port", "peer_ports",
      "allowed_ip", "last_handshake_time_sec", "last_handshake_time_nsec", "rx_bytes", "tx_bytes",
      "persistent_keepalive_interval", "port_rotation_interval", "port_rotation_age_ms"};
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// no_length breaks out to the shared return after the switch, which also serves any value outside
// the listed enumerators.
std::string allowed_ip_error(core::PrefixError e) {
  switch (e) {
    case core::PrefixError::no_length: break;
    case core::PrefixError::bad_address: return "invalid IP address";
    case core::PrefixError::bad_length: return "invalid CIDR suffix";
    case core::PrefixError::too_long: return "invalid CIDR prefix";
  }
  return "missing CIDR suffix";
}

// A reply read line by line: the device's keys, then a block of keys per
// peer opened by its public_key line.
class StatusReader {
 public:
  // The implicit zero lets finish succeed without an errno line unless one overrides it. The count
  // below only sizes the peers vector: it counts a public_key= at the very start plus each one
  // that opens a later line, so "errno=0\npublic_key=a\npublic_key=b" reserves 2.
  StatusReader(std::string_view text, bool implicit_errno_zero) {
    if (implicit_errno_zero) errno_value_ = 0;
    std::size_t blocks = text.starts_with("public_key=") ? 1 : 0;
    for (auto pos = text.find("\npublic_key="); pos != std::string_view::npos; pos = text.find("\npublic_key=", pos + 1))
      ++blocks;
    st_.peers.reserve(blocks);
  }

  // `name` is how an error names the line: its key, or its number when the
  // key is not one a reply has.
  std::expected<void, StatusError> line(std::string_view key, std::string_view value, const std::string& name) {
    // Device keys are tried first, so a device key that appears inside a peer block still sets the
    // device record and does not touch the open peer.
    auto device = device_key(key, value, name);
    if (!device) return std::unexpected(device.error());
    if (*device) return {};
    if (key == "public_key") return open_peer(value, name);
    return peer_key(key, value, name);
  }

  // The last open block is closed before errno is checked. A missing errno fails the reply, and a
  // nonzero errno returns an error carrying that code instead of the status.
  std::expected<EngineStatus, StatusError> finish() {
    close_peer();
    if (!errno_value_) return fail("missing errno in uapi response");
    if (*errno_value_ != 0) return std::unexpected(StatusError{*errno_value_});
    return std::move(st_);
  }

 private:
  static std::expected<void, StatusError> key_field(std::string_view value, const std::string& name,
                                                    std::optional<Key32>& out) {
    // On failure out is left untouched and the error names the line.
    auto parsed = parse_reply_key(value);
    if (!parsed) return fail("invalid " + name + ": " + value_error_text(parsed.error()));
    out = *parsed;
    return {};
  }
  // Decoded into the record's own wiped storage; a bad value leaves none.
  static std::expected<void, StatusError> secret_field(std::string_view value, const std::string& name,
                                                       std::optional<crypto::Secret32>& out) {
    // emplace discards any earlier value for this key before decoding, so a failed repeat leaves
    // the field empty rather than keeping the old value.
    auto read = read_reply_key(value, out.emplace().span());
    if (read) return {};
    out.reset();
    return fail("invalid " + name + ": " + value_error_text(read.error()));
  }
  static std::expected<void, StatusError> port_set(std::string_view value, const std::string& name,
                                                   std::optional<PortSet>& out) {
    auto parsed = parse_port_set(value);
    if (!parsed) return fail("invalid " + name + ": " + value_error_text(parsed.error()));
    out = *parsed;
    return {};
  }

  // True when `key` is the device's.
  std::expected<bool, StatusError> device_key(std::string_view key, std::string_view value, const std::string& name) {
    // A parse error or a recognised value key returns at once. Only a key the value branch does
    // not know falls through to the state keys, whose bad values are dropped instead of failing.
    if (auto done = device_value_key(key, value, name); !done || *done) return done;
    return device_state_key(key, value);
  }

  // The device's settings: a value that does not read fails the reply.
  std::expected<bool, StatusError> device_value_key(std::string_view key, std::string_view value,
                                                    const std::string& name) {
    // A default-constructed expected<void> holds success, so branches that assign directly and do
    // not call a helper pass the check at the end.
    std::expected<void, StatusError> read;
    if (key == "errno") {
      // Overwrites the implicit zero from the constructor; when errno appears twice, the later
      // line wins.
      errno_value_ = parse_i32(value);
      if (!errno_value_) return fail("invalid errno value");
    } else if (key == "private_key") {
      read = secret_field(value, name, st_.private_key);
    } else if (key == "own_public_key" || key == "mesh_public_key") {
      read = key_field(value, name, key == "own_public_key" ? st_.own_public_key : st_.mesh_public_key);
    } else if (key == "listen_port" || key == "mesh_listen_port") {
      auto v = parse_u16(value);
      if (!v) return fail("invalid " + name);
      (key == "listen_port" ? st_.listen_port : st_.mesh_listen_port) = v;
    } else if (key == "fwmark") {
      st_.fwmark = parse_u32(value);
      if (!st_.fwmark) return fail("invalid fwmark");
    } else if (key == "ports" || key == "advertised_ports") {
      read = port_set(value, name, key == "ports" ? st_.ports : st_.advertised_ports);
    } else if (key == "padding") {
      auto p = parse_padding(value);
      if (!p) return fail("invalid padding: " + value_error_text(p.error()));
      st_.padding = *p;
    } else if (key == "obfuscation") {
      auto m = parse_obfuscation_mode(value);
      if (!m) return fail("invalid obfuscation: " + value_error_text(m.error()));
      st_.obfuscation = *m;
    } else if (key == "mtu") {
      st_.mtu = parse_u64(value);
      if (!st_.mtu) return fail("invalid mtu");
    } else {
      // False, not an error, so device_key goes on to try the state keys.
      return false;
    }
    if (!read) return std::unexpected(read.error());
    return true;
  }

  // The device's counters and remembered state: a value that does not read
  // is left out.
  bool device_state_key(std::string_view key, std::string_view value) {
    // A value that fails to parse stores nullopt, which also clears any earlier value for that
    // key.
    if (key == "rotation_ready") st_.rotation_ready = parse_bool(value);
    else if (key == "rotation_ladder") st_.rotation_ladder = parse_bool(value);
    else if (key == "path_challenges_answered") st_.path_challenges_answered = parse_u64(value);
    else if (key == "own_mapping_peers") st_.own_mapping_peers = parse_u64(value);
    else if (key == "own_mapping_keepalive") st_.own_mapping_keepalive = parse_u64(value);
    else if (key == "pq_exchanges") st_.pq_exchanges = parse_u64(value);
    else if (key == "pq_refused") st_.pq_refused = parse_u64(value);
    else if (key == "dial_memory") st_.dial_memory = std::string(value);
    else if (key == "pq_psk") {
      auto m = parse_pq_mode(value);
      st_.pq_psk = m ? std::optional<PqMode>(*m) : std::nullopt;
    } else if (key == "mesh_default_route") st_.mesh_default_route = parse_bool(value);
    else return false;
    return true;
  }

  std::expected<void, StatusError> open_peer(std::string_view value, const std::string& name) {
    // The open block is closed first, so peers are appended in reply order. A public_key that does
    // not parse fails the whole reply.
    close_peer();
    std::optional<Key32> pk;
    if (auto read = key_field(value, name, pk); !read) return read;
    peer_.emplace();
    peer_->public_key = *pk;
    return {};
  }

  void close_peer() {
    if (!peer_) return;
    // The handshake time is set only when both halves appeared in this block; one half alone is
    // dropped. Both halves are reset so they cannot carry into the next peer.
    if (hs_sec_ && hs_nsec_) peer_->last_handshake = PeerStatus::Handshake{*hs_sec_, *hs_nsec_};
    st_.peers.push_back(std::move(*peer_));
    peer_.reset();
    hs_sec_.reset();
    hs_nsec_.reset();
  }

  std::expected<void, StatusError> peer_key(std::string_view key, std::string_view value, const std::string& name) {
    // A key known nowhere fails as unknown even before any peer. A known peer key before the first
    // public_key fails as "without public_key". qlink_ keys are kept verbatim in arrival order,
    // and counters never fail the reply.
    const CounterSpec* counter = find_counter(key);
    const bool qlink = key.starts_with("qlink_");
    if (!counter && !qlink && !is_peer_key(key)) return fail("unknown uapi key " + name);
    if (!peer_) return fail(name + " without public_key");
    if (qlink) {
      peer_->qlink.emplace_back(std::string(key), std::string(value));
      return {};
    }
    if (counter) {
      peer_counter(*counter, value);
      return {};
    }
    return peer_text_key(key, value, name);
  }

  void peer_counter(const CounterSpec& counter, std::string_view value) {
    PeerStatus& p = *peer_;
    auto v = parse_u64(value);
    // Flags are written as true/false; a number counts as true when nonzero.
    if (counter.flag && !v) {
      if (auto b = parse_bool(value)) v = *b ? 1 : 0;
    }
    // The set member pointer selects the width. A value that is absent, or too large for that
    // width, is stored as nullopt rather than failing the reply.
    if (counter.u64) p.*(counter.u64) = v;
    else if (counter.u32) p.*(counter.u32) = narrow<std::uint32_t>(v);
    else if (counter.u16) p.*(counter.u16) = narrow<std::uint16_t>(v);
    else if (counter.u8) p.*(counter.u8) = narrow<std::uint8_t>(v);
    else if (counter.flag) p.*(counter.flag) = v ? std::optional<bool>(*v != 0) : std::nullopt;
  }

  // The peer keys kept as text or read by their own syntax.
  std::expected<void, StatusError> peer_text_key(std::string_view key, std::string_view value,
                                                 const std::string& name) {
    PeerStatus& p = *peer_;
    if (key == "identity") {
      // Only the exact text "mesh" sets it, and any other value clears it. exit_serve and
      // mesh_via_relay likewise turn true only for the text "true".
      p.mesh = value == "mesh";
    } else if (key == "exit_serve") {
      p.exit_serve = value == "true";
    } else if (key == "mesh_via_relay") {
      p.mesh_via_relay = value == "true";
    } else if (key == "mesh_last_rx_ms") {
      // A bad value stores nullopt here instead of failing the reply, unlike the keys in
      // peer_number_key.
      p.mesh_last_rx_ms = parse_u64(value);
    } else if (key == "preshared_key") {
      return secret_field(value, name, p.preshared_key);
    } else if (key == "path_type") {
      p.path_type = std::string(value);
    } else if (key == "path_reason") {
      p.path_reason = std::string(value);
    } else if (key == "pq_state") {
      p.pq_state = std::string(value);
    } else if (key == "rotation_state") {
      p.rotation_state = std::string(value);
    } else if (key == "mtu_ladder") {
      p.mtu_ladder = std::string(value);
    } else if (key == "endpoint" || key == "relay_endpoint") {
      auto a = SocketAddress::parse(value);
      if (!a) return fail("invalid " + name);
      (key == "endpoint" ? p.endpoint : p.relay_endpoint) = *a;
    } else if (key == "peer_ports") {
      return port_set(value, name, p.peer_ports);
    } else if (key == "allowed_ip") {
      // Each allowed_ip line appends another prefix to the peer, and repeats are kept as they
      // come.
      auto prefix = core::parse_ip_prefix(value, core::PrefixLength::any_digits);
      if (!prefix) return fail(allowed_ip_error(prefix.error()));
      p.allowed_ips.emplace_back(prefix->address, prefix->length);
    } else if (key == "port_rotation_interval") {
      auto d = parse_duration(value);
      if (!d) return fail("invalid port_rotation_interval: " + value_error_text(d.error()));
      p.port_rotation_interval = *d;
    } else {
      // Only the keys of is_peer_key not handled above reach this call, and peer_number_key's
      // chain covers exactly those.
      return peer_number_key(key, value, name);
    }
    return {};
  }

  // The peer's numbers that fail the reply when they do not read.
  std::expected<void, StatusError> peer_number_key(std::string_view key, std::string_view value,
                                                   const std::string& name) {
    PeerStatus& p = *peer_;
    if (key == "active_remote_port") {
      p.active_remote_port = parse_u16(value);
      if (!p.active_remote_port) return fail("invalid active_remote_port");
    } else if (key == "last_handshake_time_sec") {
      // Held apart from the peer until close_peer pairs it with the nanoseconds.
      hs_sec_ = parse_u64(value);
      if (!hs_sec_) return fail("invalid last_handshake_time_sec");
    } else if (key == "last_handshake_time_nsec") {
      hs_nsec_ = parse_u32(value);
      if (!hs_nsec_) return fail("invalid last_handshake_time_nsec");
    } else if (key == "rx_bytes" || key == "tx_bytes") {
      auto v = parse_u64(value);
      if (!v) return fail("invalid " + name);
      (key == "rx_bytes" ? p.rx_bytes : p.tx_bytes) = v;
    } else if (key == "persistent_keepalive_interval") {
      p.persistent_keepalive_interval = parse_u16(value);
      if (!p.persistent_keepalive_interval) return fail("invalid persistent_keepalive_interval");
    } else if (key == "port_rotation_age_ms") {
      p.port_rotation_age_ms = parse_u64(value);
      if (!p.port_rotation_age_ms) return fail("invalid port_rotation_age_ms");
    }
    return {};
  }

  EngineStatus st_;
  std::optional<PeerStatus> peer_;  // the block being read
  // Pending handshake halves of the open block; close_peer joins them and then clears them.
  std::optional<std::uint64_t> hs_sec_;
  std::optional<std::uint32_t> hs_nsec_;
  // Unset until an errno line is read or the implicit zero is given; finish requires it.
  std::optional<std::int32_t> errno_value_;
};

// Lines may end in "\n" or "\r\n". Blank lines are skipped but still counted, so line numbers in
// errors match the text. Only the first '=' splits a line, so a value may itself contain '='. The
// first failing line ends the parse.
std::expected<EngineStatus, StatusError> parse_status(std::string_view text, bool implicit_errno_zero) {
  StatusReader reader(text, implicit_errno_zero);
  std::size_t line_number = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;
    if (line.empty()) continue;
    auto eq = line.find('=');
    // A line may hold a key: an error names the line by its number or its
    // key's name, never by its text.
    if (eq == std::string_view::npos) return fail("invalid uapi line " + std::to_string(line_number));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    const std::string name = is_reply_key_name(key) ? std::string(key) : "on line " + std::to_string(line_number);
    if (auto read = reader.line(key, value, name); !read) return std::unexpected(read.error());
  }
  return reader.finish();
}

}  // namespace

// No implicit zero, so text without an errno line fails with "missing errno".
std::expected<EngineStatus, StatusError> engine_parse_status(std::string_view text) {
  return parse_status(text, false);
}

std::expected<EngineStatus, StatusError> engine_parse_status_reply(std::string_view text) {
  std::string_view rest = text;
  bool has_errno = false;
  // Stops at the first line starting with "errno=". A trailing '\r' does not matter because only
  // the prefix is tested.
  while (!rest.empty() && !has_errno) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    has_errno = line.starts_with("errno=");
  }
  // Without an errno line the reply reads as if "errno=0" closed it.
  return parse_status(text, !has_errno);
}

namespace {

// Each optional overload writes nothing when its value is absent, so unknown fields are left out
// rather than written as empty or zero.
struct Writer {
  std::string out;
  void line(std::string_view key, std::string_view value) {
    out.append(key);
    out.push_back('=');
    out.append(value);
    out.push_back('\n');
  }
  void num(std::string_view key, std::uint64_t v) { line(key, std::to_string(v)); }
  void flag(std::string_view key, bool v) { line(key, v ? "true" : "false"); }
  template <typename T>
  void num(std::string_view key, const std::optional<T>& v) {
    if (v) num(key, static_cast<std::uint64_t>(*v));
  }
  template <typename T>
  void text(std::string_view key, const std::optional<T>& v) {
    if (v) line(key, *v);
  }
  void flag(std::string_view key, const std::optional<bool>& v) {
    if (v) flag(key, *v);
  }
  // A flag written as a number, as the ledger flags are.
  void flag_num(std::string_view key, const std::optional<bool>& v) {
    if (v) num(key, *v ? 1 : 0);
  }
};

// Off, and any value outside the three kinds, print "off"; Millis with 1500 prints "1500ms".
std::string duration_text(const DurationValue& d) {
  switch (d.kind) {
    case DurationValue::Kind::Off: break;
    case DurationValue::Kind::Auto: return "auto";
    case DurationValue::Kind::Millis: return std::to_string(d.millis) + "ms";
  }
  return "off";
}

// public_key comes first because the reader opens a new peer block on it, and every later line up
// to the next public_key lands in this peer. mesh, mesh_via_relay and exit_serve are written only
// when true.
void write_peer(Writer& w, const PeerStatus& p) {
  w.line("public_key", key_hex(p.public_key));
  if (p.mesh) w.line("identity", "mesh");
  w.num("mesh_last_rx_ms", p.mesh_last_rx_ms);
  if (p.mesh_via_relay) w.line("mesh_via_relay", "true");
  if (p.exit_serve) w.line("exit_serve", "true");
  if (p.preshared_key) w.line("preshared_key", core::hex_encode(p.preshared_key->span()));
  w.num("persistent_keepalive_interval", p.persistent_keepalive_interval);
  if (p.port_rotation_interval) w.line("port_rotation_interval", duration_text(*p.port_rotation_interval));
  w.text("pq_state", p.pq_state);
  w.num("pq_resets", p.pq_resets);
  w.num("rx_data_on_control", p.rx_data_on_control);
  w.text("rotation_state", p.rotation_state);
  w.num("rotations_ok", p.rotations_ok);
  w.num("rotations_failed", p.rotations_failed);
  w.num("rotations_inconclusive", p.rotations_inconclusive);
  w.num("rotation_rescues", p.rotation_rescues);
  w.text("mtu_ladder", p.mtu_ladder);
  // Written back verbatim in stored order, as peer_key kept them.
  for (const auto& [key, value] : p.qlink) w.line(key, value);
  w.flag("on_home_port", p.on_home_port);
  w.num("dial_rung", p.dial_rung);
  if (p.endpoint) w.line("endpoint", p.endpoint->to_string());
  if (p.relay_endpoint) w.line("relay_endpoint", p.relay_endpoint->to_string());
  w.text("path_type", p.path_type);
  w.text("path_reason", p.path_reason);
  w.num("active_remote_port", p.active_remote_port);
  if (p.peer_ports) w.line("peer_ports", p.peer_ports->to_string());
  // One line per prefix; the reader appends each one again.
  for (const auto& [ip, length] : p.allowed_ips) w.line("allowed_ip", IpNetwork{ip, length}.to_string());
  // Both halves are written together, because the reader keeps a handshake only when it sees both.
  if (p.last_handshake) {
    w.num("last_handshake_time_sec", p.last_handshake->sec);
    w.num("last_handshake_time_nsec", p.last_handshake->nsec);
  }
  w.num("rx_bytes", p.rx_bytes);
  w.num("tx_bytes", p.tx_bytes);
  w.num("tx_packets", p.tx_packets);
  w.num("rx_packets", p.rx_packets);
  w.num("tx_keepalives", p.tx_keepalives);
  w.num("rx_keepalives", p.rx_keepalives);
  w.num("rx_data_packets", p.rx_data_packets);
  w.num("rx_data_wire_bytes", p.rx_data_wire_bytes);
  w.num("tx_ledgers", p.tx_ledgers);
  w.num("rx_ledgers", p.rx_ledgers);
  w.num("tx_probes", p.tx_probes);
  w.num("rx_probes", p.rx_probes);
  w.num("handshake_inits_sent", p.handshake_inits_sent);
  w.num("peer_handshake_inits_received", p.peer_handshake_inits_received);
  w.num("peer_packets_sent_to_us", p.peer_packets_sent_to_us);
  w.num("peer_packets_received_from_us", p.peer_packets_received_from_us);
  w.num("peer_source_port_as_seen", p.peer_source_port_as_seen);
  // Written as 1 or 0, which peer_counter reads as a number and stores as a flag.
  w.flag_num("peer_egress_ok", p.peer_egress_ok);
  w.num("tx_packets_at_last_ledger", p.tx_packets_at_last_ledger);
  w.num("tx_data_packets_at_last_ledger", p.tx_data_packets_at_last_ledger);
  w.num("exit_packets_received_from_us", p.exit_packets_received_from_us);
  w.num("exit_packets_sent_to_us", p.exit_packets_sent_to_us);
  w.flag_num("exit_egress_ok", p.exit_egress_ok);
  w.num("tx_data_packets_at_exit_ledger", p.tx_data_packets_at_exit_ledger);
  w.num("packets_expected", p.packets_expected);
  w.num("packets_received", p.packets_received);
  w.num("replay_invalid_counter", p.replay_invalid_counter);
  w.num("replay_duplicate_counter", p.replay_duplicate_counter);
  w.num("rx_idle_ms", p.rx_idle_ms);
  w.num("tx_idle_ms", p.tx_idle_ms);
  // Read from other engines' replies; this engine reports neither.
  w.num("estimated_rtt_ms", p.estimated_rtt_ms);
  w.num("live_remote_port", p.live_remote_port);
}

}  // namespace

// No errno line is written. engine_parse_status therefore rejects this text, while
// engine_parse_status_reply reads it as if it ended with errno=0. The result is SecretText because
// it may carry the private and preshared keys in hex.
core::SecretText write_status_text(const EngineStatus& st) {
  Writer w;
  // A size guess of 1024 bytes for the device lines plus 900 per peer, made to limit reallocation;
  // longer output still grows the buffer.
  w.out.reserve(1024 + st.peers.size() * 900);
  if (st.private_key) w.line("private_key", core::hex_encode(st.private_key->span()));
  if (st.own_public_key) w.line("own_public_key", key_hex(*st.own_public_key));
  w.num("listen_port", st.listen_port);
  if (st.mesh_public_key) w.line("mesh_public_key", key_hex(*st.mesh_public_key));
  w.num("mesh_listen_port", st.mesh_listen_port);
  w.flag("mesh_default_route", st.mesh_default_route);
  w.num("mtu", st.mtu);
  w.num("fwmark", st.fwmark);
  if (st.advertised_ports) w.line("advertised_ports", st.advertised_ports->to_string());
  if (st.ports) w.line("ports", st.ports->to_string());
  if (st.padding) w.line("padding", st.padding->to_string());
  if (st.obfuscation) w.line("obfuscation", obfuscation_mode_name(*st.obfuscation));
  w.flag("rotation_ready", st.rotation_ready);
  w.flag("rotation_ladder", st.rotation_ladder);
  w.num("path_challenges_answered", st.path_challenges_answered);
  w.num("own_mapping_peers", st.own_mapping_peers);
  w.num("own_mapping_keepalive", st.own_mapping_keepalive);
  w.text("dial_memory", st.dial_memory);
  if (st.pq_psk) w.line("pq_psk", pq_mode_name(*st.pq_psk));
  w.num("pq_exchanges", st.pq_exchanges);
  w.num("pq_refused", st.pq_refused);
  for (const auto& p : st.peers) write_peer(w, p);
  return core::SecretText(std::move(w.out));
}

}  // namespace qorv::quantum::device
