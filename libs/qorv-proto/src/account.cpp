/*
 * Connects the account types to the generic JSON codec. EnumNames specializations give each enum's
 * wire names and debug names by enumerator position. Schema specializations list each record's
 * JSON keys, with a write policy and a read policy for each. The CODEC macros then generate read,
 * write and debug from those tables. Three types have codecs written by hand: NumberPrepared so
 * that its debug text is a fixed string, NetworkKind so that any unknown name reads as Other, and
 * PublicProbe, which carries its variant in a "state" member and may arrive as an object or as an
 * array.
 */
#include "qorv-proto/account.hpp"

#include "schema.hpp"

namespace qorv::proto {
namespace detail {

// Each names array must follow the enumerator order, because readers turn a matching index back
// into a value by static_cast, as Codec<NetworkKind>::read below does.
template <>
struct EnumNames<DeviceMeshState> {
  static constexpr std::string_view type = "DeviceMeshState";
  static constexpr std::array<std::string_view, 3> names{"admitted", "pending", "off"};
  static constexpr std::array<std::string_view, 3> debug{"Admitted", "Pending", "Off"};
};
template <>
struct EnumNames<RemovalOutcome> {
  static constexpr std::string_view type = "RemovalOutcome";
  static constexpr std::array<std::string_view, 2> names{"removed", "not_available"};
  static constexpr std::array<std::string_view, 2> debug{"Removed", "NotAvailable"};
};
template <>
struct EnumNames<ProbeNoneReason> {
  static constexpr std::string_view type = "ProbeNoneReason";
  static constexpr std::array<std::string_view, 2> names{"no_address", "tunnel_has_none"};
  static constexpr std::array<std::string_view, 2> debug{"NoAddress", "TunnelHasNone"};
};
// Five names, but the hand-written reader compares only the first four. Both "other" and any name
// it does not know therefore land on the fallback NetworkKind::Other.
template <>
struct EnumNames<NetworkKind> {
  static constexpr std::string_view type = "NetworkKind";
  static constexpr std::array<std::string_view, 5> names{"wifi", "cellular", "ethernet", "none", "other"};
  static constexpr std::array<std::string_view, 5> debug{"Wifi", "Cellular", "Ethernet", "None", "Other"};
};

// The trailing true marks code as secret; account_number in NumberPrepared carries the same flag.
// Neither member may be omitted when read.
template <>
struct Schema<PairCode> {
  static constexpr auto members = std::make_tuple(
      member("code", &PairCode::code, Write::always, Read::required, /*secret=*/true),
      member("expires_at_unix", &PairCode::expires_at_unix, Write::always, Read::required));
};

template <>
struct Schema<DeviceMesh> {
  using S = DeviceMesh;
  // Only state is required; name, addr4 and public_name keep their defaults when absent, yet all
  // four are always written.
  static constexpr auto members = std::make_tuple(member("state", &S::state, Write::always, Read::required),
                                                  member("name", &S::name, Write::always, Read::defaulted),
                                                  member("addr4", &S::addr4, Write::always, Read::defaulted),
                                                  member("public_name", &S::public_name, Write::always, Read::defaulted));
};

template <>
struct Schema<AccountDevice> {
  using S = AccountDevice;
  // created_at, linked_at and mesh use Write::when_set instead of Write::always, and all three are
  // defaulted on read. The id, name, platform and is_current members must be present.
  static constexpr auto members = std::make_tuple(
      member("id", &S::id, Write::always, Read::required), member("name", &S::name, Write::always, Read::required),
      member("platform", &S::platform, Write::always, Read::required),
      member("last_seen_day", &S::last_seen_day, Write::always, Read::defaulted),
      member("is_current", &S::is_current, Write::always, Read::required),
      member("created_at", &S::created_at, Write::when_set, Read::defaulted),
      member("linked_at", &S::linked_at, Write::when_set, Read::defaulted),
      member("mesh", &S::mesh, Write::when_set, Read::defaulted));
};

template <>
struct Schema<DevicesPage> {
  using S = DevicesPage;
  // devices is the only required member. total, next_cursor and the seat counts fall back to their
  // defaults, so a bare {"devices": []} reads as a page.
  static constexpr auto members = std::make_tuple(
      member("devices", &S::devices, Write::always, Read::required),
      member("total", &S::total, Write::always, Read::defaulted),
      member("next_cursor", &S::next_cursor, Write::always, Read::defaulted),
      member("seats_used", &S::seats_used, Write::always, Read::defaulted),
      member("seats_max", &S::seats_max, Write::always, Read::defaulted),
      member("removable", &S::removable, Write::always, Read::defaulted));
};

template <>
struct Schema<DeviceRemoval> {
  using S = DeviceRemoval;
  // All three members are required, so a removal without its seat counts fails to read rather than
  // showing zeros.
  static constexpr auto members = std::make_tuple(member("outcome", &S::outcome, Write::always, Read::required),
                                                  member("seats_used", &S::seats_used, Write::always, Read::required),
                                                  member("seats_max", &S::seats_max, Write::always, Read::required));
};

template <>
struct Schema<NumberPrepared> {
  using S = NumberPrepared;
  static constexpr auto members = std::make_tuple(
      member("account_number", &S::account_number, Write::always, Read::required, /*secret=*/true),
      member("account_id_last4", &S::account_id_last4, Write::always, Read::required),
      member("expires_at", &S::expires_at, Write::always, Read::required),
      member("devices", &S::devices, Write::always, Read::required));
};

template <>
struct Schema<DeviceAddresses> {
  using S = DeviceAddresses;
  // The tunnel addresses, checked_at, device_id and session_public_key are optional on both sides.
  // The network, local and public addresses are always written and required.
  static constexpr auto members = std::make_tuple(
      member("network", &S::network, Write::always, Read::required),
      member("local_v4", &S::local_v4, Write::always, Read::required),
      member("local_v6", &S::local_v6, Write::always, Read::required),
      member("tunnel_v4", &S::tunnel_v4, Write::when_set, Read::defaulted),
      member("tunnel_v6", &S::tunnel_v6, Write::when_set, Read::defaulted),
      member("public_v4", &S::public_v4, Write::always, Read::required),
      member("public_v6", &S::public_v6, Write::always, Read::required),
      member("checked_at", &S::checked_at, Write::when_set, Read::defaulted),
      member("device_id", &S::device_id, Write::when_set, Read::defaulted),
      member("session_public_key", &S::session_public_key, Write::when_set, Read::defaulted));
};

template <>
struct Schema<AccountLink> {
  using S = AccountLink;
  static constexpr auto members = std::make_tuple(
      member("linked", &S::linked, Write::always, Read::required),
      member("account_id_last4", &S::account_id_last4, Write::always, Read::defaulted),
      member("number_change", &S::number_change, Write::always, Read::defaulted),
      member("number_stale", &S::number_stale, Write::always, Read::defaulted));
};

template <>
struct Schema<QuotaWindow> {
  using S = QuotaWindow;
  static constexpr auto members = std::make_tuple(
      member("window", &S::window, Write::always, Read::required),
      member("cap_bytes", &S::cap_bytes, Write::always, Read::required),
      member("used_bytes", &S::used_bytes, Write::always, Read::required),
      member("held_bytes", &S::held_bytes, Write::always, Read::required),
      member("remaining_bytes", &S::remaining_bytes, Write::always, Read::required));
};

template <>
struct Schema<BackupRoute> {
  using S = BackupRoute;
  static constexpr auto members = std::make_tuple(
      member("state", &S::state, Write::always, Read::required),
      member("allowance_bytes", &S::allowance_bytes, Write::always, Read::defaulted),
      member("used_bytes", &S::used_bytes, Write::always, Read::defaulted),
      member("resets_at", &S::resets_at, Write::always, Read::defaulted),
      member("metered", &S::metered, Write::always, Read::defaulted));
};

template <>
struct Schema<MeSnapshot> {
  using S = MeSnapshot;
  // checked_at, the ticket limits, account, quota and session_bytes are required. carrier and
  // number_changed_at use Write::when_set, while every other member is always written.
  static constexpr auto members = std::make_tuple(
      member("checked_at", &S::checked_at, Write::always, Read::required),
      member("max_hops", &S::max_hops, Write::always, Read::required),
      member("ticket_ttl", &S::ticket_ttl, Write::always, Read::required),
      member("tickets_per_day", &S::tickets_per_day, Write::always, Read::required),
      member("tickets_held", &S::tickets_held, Write::always, Read::defaulted),
      member("next_ticket_at", &S::next_ticket_at, Write::always, Read::defaulted),
      member("account", &S::account, Write::always, Read::required),
      member("quota", &S::quota, Write::always, Read::required),
      member("quota_resets_at", &S::quota_resets_at, Write::always, Read::defaulted),
      member("session_bytes", &S::session_bytes, Write::always, Read::required),
      member("blocked", &S::blocked, Write::always, Read::defaulted),
      member("carrier", &S::carrier, Write::when_set, Read::defaulted),
      member("number_changed_at", &S::number_changed_at, Write::when_set, Read::defaulted));
};

// Indexed by the value of PublicProbe::State, so the order checking, none, found, failed must
// match that enum. The reader and the writer both cast between the index and the value.
constexpr std::array<std::string_view, 4> kProbeStates{"checking", "none", "found", "failed"};
constexpr std::array<std::string_view, 4> kProbeDebug{"Checking", "None", "Found", "Failed"};

}  // namespace detail

using namespace detail;

// Each macro generates read, write and debug from the Schema or EnumNames table above. The string
// argument names the type in error messages.
QORV_PROTO_RECORD_CODEC(PairCode, "PairCode")
QORV_PROTO_ENUM_CODEC(DeviceMeshState)
QORV_PROTO_RECORD_CODEC(DeviceMesh, "DeviceMesh")
QORV_PROTO_RECORD_CODEC(AccountDevice, "AccountDevice")
QORV_PROTO_RECORD_CODEC(DevicesPage, "DevicesPage")
QORV_PROTO_ENUM_CODEC(RemovalOutcome)
QORV_PROTO_RECORD_CODEC(DeviceRemoval, "DeviceRemoval")
QORV_PROTO_ENUM_CODEC(ProbeNoneReason)
QORV_PROTO_RECORD_CODEC(DeviceAddresses, "DeviceAddresses")
QORV_PROTO_RECORD_CODEC(AccountLink, "AccountLink")
QORV_PROTO_RECORD_CODEC(QuotaWindow, "QuotaWindow")
QORV_PROTO_RECORD_CODEC(BackupRoute, "BackupRoute")
QORV_PROTO_RECORD_CODEC(MeSnapshot, "MeSnapshot")

// The account number stays out of debug text entirely.
std::expected<NumberPrepared, JsonError> Codec<NumberPrepared>::read(const Json& v) {
  // Reads through the same Schema as any record, with "struct NumberPrepared" describing the value
  // in error messages.
  return read_record<NumberPrepared>(v, "struct NumberPrepared");
}
OrderedJson Codec<NumberPrepared>::write(const NumberPrepared& v) { return write_record(v); }
// Prints no member at all, so not even account_id_last4 or devices reach debug text.
void Codec<NumberPrepared>::debug(std::string& out, const NumberPrepared&) { out += "NumberPrepared(REDACTED)"; }

std::expected<NetworkKind, JsonError> Codec<NetworkKind>::read(const Json& v) {
  // read_tagged takes a bare name or a one-member object, and expect_unit allows only a missing or
  // null payload. So "wifi" and {"wifi": null} both give Wifi, while {"wifi": 1} fails.
  auto t = read_tagged(v, "enum NetworkKind");
  if (!t) return std::unexpected(t.error());
  if (auto u = expect_unit(*t); !u) return std::unexpected(u.error());
  const auto& names = EnumNames<NetworkKind>::names;
  for (std::size_t i = 0; i < 4; ++i)
    if (names[i] == t->name) return static_cast<NetworkKind>(i);
  // Names outside the first four, such as a future kind, read as Other instead of failing.
  return NetworkKind::Other;
}
// Always written as a bare name string, never in the object form that the reader also accepts.
OrderedJson Codec<NetworkKind>::write(const NetworkKind& v) { return std::string(enum_text(v)); }
void Codec<NetworkKind>::debug(std::string& out, const NetworkKind& v) { debug_enum(out, v); }

// Accepts {"state": "found", "ip": ip} or the array ["found", ip]. The state comes from the
// "state" key or from the first element.
std::expected<PublicProbe, JsonError> Codec<PublicProbe>::read(const Json& v) {
  const Json* state = nullptr;
  if (v.is_object()) {
    auto it = v.find("state");
    if (it == v.end()) return std::unexpected(JsonError{core::JsonErrorKind::missing_field, "missing field `state`"});
    state = &*it;
  } else if (v.is_array()) {
    // An empty array gives the same missing-field error as an object without "state".
    if (v.empty()) return std::unexpected(JsonError{core::JsonErrorKind::missing_field, "missing field `state`"});
    state = &v[0];
  } else {
    return std::unexpected(type_error(v, "internally tagged enum PublicProbe"));
  }
  if (!state->is_string()) return std::unexpected(in_field(type_error(*state, "a string"), "state"));
  const auto& name = state->get_ref<const std::string&>();
  PublicProbe p;
  // Failed is the fallback. The loop tests only checking, none and found, so "failed" and any
  // unknown state string both end as Failed.
  p.state = PublicProbe::State::Failed;
  for (std::size_t i = 0; i < 3; ++i)
    if (kProbeStates[i] == name) p.state = static_cast<PublicProbe::State>(i);

  // The member the variant carries, from the object or the second element.
  auto variant_member = [&](std::string_view key) -> const Json* {
    if (v.is_object()) {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    }
    return v.size() > 1 ? &v[1] : nullptr;
  };
  // For arrays, the message counts the elements after the state. ["none"] gives "invalid length 0,
  // expected struct variant PublicProbe::None with 1 element".
  auto missing = [&](std::string_view key) {
    return v.is_array() ? invalid_value(fmt::format("invalid length {}, expected struct variant PublicProbe::{} with 1 element",
                                                    v.size() - 1, kProbeDebug[static_cast<std::size_t>(p.state)]))
                        : JsonError{core::JsonErrorKind::missing_field, fmt::format("missing field `{}`", key)};
  };
  // The number of members the chosen variant carries beyond state: one for None and Found, zero
  // for Checking and Failed.
  std::size_t members = 0;
  if (p.state == PublicProbe::State::None) {
    members = 1;
    const Json* why = variant_member("why");
    if (!why) return std::unexpected(missing("why"));
    auto r = Codec<ProbeNoneReason>::read(*why);
    if (!r) return std::unexpected(in_field(r.error(), "why"));
    p.why = *r;
  } else if (p.state == PublicProbe::State::Found) {
    members = 1;
    const Json* ip = variant_member("ip");
    if (!ip) return std::unexpected(missing("ip"));
    auto r = Codec<std::string>::read(*ip);
    if (!r) return std::unexpected(in_field(r.error(), "ip"));
    p.ip = std::move(*r);
  }
  // Only the array form rejects extra elements. ["checking", x] has size 2, which exceeds 0 + 1,
  // so it reports "invalid length 1". Extra keys in the object form are not checked here.
  if (v.is_array() && v.size() > members + 1)
    return std::unexpected(invalid_value(
        fmt::format("invalid length {}, expected {} in sequence", v.size() - 1, elements_text(members))));
  return p;
}

// Always writes the object form. why is written only for None and ip only for Found, so the reader
// finds exactly the member that the state expects.
OrderedJson Codec<PublicProbe>::write(const PublicProbe& p) {
  OrderedJson out = OrderedJson::object();
  out["state"] = std::string(kProbeStates[static_cast<std::size_t>(p.state)]);
  if (p.state == PublicProbe::State::None) out["why"] = std::string(enum_text(p.why));
  if (p.state == PublicProbe::State::Found) out["ip"] = p.ip;
  return out;
}

// Gives the bare debug name for Checking and Failed. Found prints as Found { ip: "…" }, with the
// address quoted through debug_quoted.
void Codec<PublicProbe>::debug(std::string& out, const PublicProbe& p) {
  out += kProbeDebug[static_cast<std::size_t>(p.state)];
  if (p.state == PublicProbe::State::None) {
    out += " { why: ";
    debug_enum(out, p.why);
    out += " }";
  } else if (p.state == PublicProbe::State::Found) {
    out += " { ip: ";
    debug_quoted(out, p.ip);
    out += " }";
  }
}

}  // namespace qorv::proto
