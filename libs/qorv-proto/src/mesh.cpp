#include "qorv-proto/mesh.hpp"

#include "schema.hpp"

namespace qorv::proto {
namespace detail {

namespace mc = mesh_command;
namespace me = mesh_event;

template <>
struct EnumNames<GrantScope> {
  static constexpr std::string_view type = "GrantScope";
  static constexpr std::array<std::string_view, 2> names{"exit", "device"};
  static constexpr std::array<std::string_view, 2> debug{"Exit", "Device"};
};
template <>
struct EnumNames<MeshPhase> {
  static constexpr std::string_view type = "MeshPhase";
  static constexpr std::array<std::string_view, 5> names{"off", "syncing", "pending", "admitted", "removed"};
  static constexpr std::array<std::string_view, 5> debug{"Off", "Syncing", "Pending", "Admitted", "Removed"};
};
template <>
struct EnumNames<MeshMode> {
  static constexpr std::string_view type = "MeshMode";
  static constexpr std::array<std::string_view, 3> names{"location", "exit", "serving_only"};
  static constexpr std::array<std::string_view, 3> debug{"Location", "Exit", "ServingOnly"};
};
template <>
struct EnumNames<MeshPath> {
  static constexpr std::string_view type = "MeshPath";
  static constexpr std::array<std::string_view, 3> names{"direct", "relayed", "down"};
  static constexpr std::array<std::string_view, 3> debug{"Direct", "Relayed", "Down"};
};
template <>
struct EnumNames<MeshNoticeKind> {
  static constexpr std::string_view type = "MeshNoticeKind";
  static constexpr std::array<std::string_view, 9> names{
      "failed_over",     "blocked",    "share_ended",        "guest_accepted", "exit_paused",
      "share_ends_soon", "new_device", "guest_added_device", "device_joined"};
  static constexpr std::array<std::string_view, 9> debug{
      "FailedOver",    "Blocked",   "ShareEnded",       "GuestAccepted", "ExitPaused",
      "ShareEndsSoon", "NewDevice", "GuestAddedDevice", "DeviceJoined"};
};

// ---- Mesh commands ----

template <>
struct Schema<mc::SetEnabled> {
  static constexpr auto members = std::make_tuple(member("on", &mc::SetEnabled::on, Write::always, Read::required));
};
template <>
struct Schema<mc::SelectOwn> {
  static constexpr auto members =
      std::make_tuple(member("member", &mc::SelectOwn::member, Write::always, Read::required));
};
template <>
struct Schema<mc::SelectShared> {
  static constexpr auto members =
      std::make_tuple(member("grant_id", &mc::SelectShared::grant_id, Write::always, Read::required));
};
template <>
struct Schema<mc::ApproveMember> {
  static constexpr auto members =
      std::make_tuple(member("member", &mc::ApproveMember::member, Write::always, Read::required));
};
template <>
struct Schema<mc::RefuseMember> {
  static constexpr auto members =
      std::make_tuple(member("member", &mc::RefuseMember::member, Write::always, Read::required));
};
template <>
struct Schema<mc::SetSelf> {
  using S = mc::SetSelf;
  static constexpr auto members = std::make_tuple(member("name", &S::name, Write::always, Read::defaulted),
                                                  member("public_name", &S::public_name, Write::always, Read::defaulted),
                                                  member("exit_on", &S::exit_on, Write::always, Read::defaulted));
};
template <>
struct Schema<mc::Order> {
  static constexpr auto members = std::make_tuple(member("order", &mc::Order::order, Write::always, Read::required));
};
template <>
struct Schema<mc::InviteCreate> {
  using S = mc::InviteCreate;
  static constexpr auto members = std::make_tuple(
      member("exit_member", &S::exit_member, Write::always, Read::required),
      member("scope", &S::scope, Write::always, Read::required), member("days", &S::days, Write::always, Read::required),
      member("max_devices", &S::max_devices, Write::always, Read::required),
      member("label", &S::label, Write::when_set, Read::defaulted),
      member("re", &S::re, Write::when_set, Read::defaulted));
};
template <>
struct Schema<mc::InviteAccept> {
  using S = mc::InviteAccept;
  static constexpr auto members =
      std::make_tuple(member("secret", &S::secret, Write::always, Read::defaulted, /*secret=*/true),
                      member("code", &S::code, Write::always, Read::defaulted, /*secret=*/true),
                      member("re", &S::re, Write::when_set, Read::defaulted));
};
#define QORV_GRANT_ONLY(T)                                                                                     \
  template <>                                                                                                  \
  struct Schema<mc::T> {                                                                                       \
    static constexpr auto members = std::make_tuple(member("grant_id", &mc::T::grant_id, Write::always, Read::required)); \
  };
QORV_GRANT_ONLY(GrantApprove)
QORV_GRANT_ONLY(InviteCancel)
QORV_GRANT_ONLY(GrantRevoke)
QORV_GRANT_ONLY(GrantLeave)
#undef QORV_GRANT_ONLY
template <>
struct Schema<mc::GrantExtend> {
  using S = mc::GrantExtend;
  static constexpr auto members = std::make_tuple(member("grant_id", &S::grant_id, Write::always, Read::required),
                                                  member("ends_at", &S::ends_at, Write::always, Read::defaulted),
                                                  member("max_devices", &S::max_devices, Write::always, Read::defaulted));
};
template <>
struct Schema<mc::StopSharing> {
  static constexpr auto members =
      std::make_tuple(member("exit_member", &mc::StopSharing::exit_member, Write::always, Read::required));
};

// ---- Mesh view ----

template <>
struct Schema<MeshLimits> {
  static constexpr auto members =
      std::make_tuple(member("own_exit_max", &MeshLimits::own_exit_max, Write::always, Read::required),
                      member("share_ok", &MeshLimits::share_ok, Write::always, Read::required));
};
template <>
struct Schema<MeshMemberView> {
  using S = MeshMemberView;
  static constexpr auto members = std::make_tuple(
      member("member_id", &S::member_id, Write::always, Read::required),
      member("name", &S::name, Write::always, Read::required), member("kind", &S::kind, Write::always, Read::required),
      member("online", &S::online, Write::always, Read::required),
      member("exit_on", &S::exit_on, Write::always, Read::required),
      member("dns_name", &S::dns_name, Write::always, Read::defaulted),
      member("mesh_addr", &S::mesh_addr, Write::always, Read::required),
      member("is_self", &S::is_self, Write::always, Read::required),
      member("path", &S::path, Write::always, Read::defaulted),
      member("public_name", &S::public_name, Write::always, Read::defaulted),
      member("exit_paused", &S::exit_paused, Write::always, Read::defaulted),
      member("using_now", &S::using_now, Write::always, Read::defaulted),
      member("joined_at", &S::joined_at, Write::always, Read::defaulted));
};
template <>
struct Schema<MeshPendingView> {
  using S = MeshPendingView;
  static constexpr auto members = std::make_tuple(member("member_id", &S::member_id, Write::always, Read::required),
                                                  member("name", &S::name, Write::always, Read::required),
                                                  member("kind", &S::kind, Write::always, Read::required));
};
template <>
struct Schema<MeshGrantView> {
  using S = MeshGrantView;
  static constexpr auto members = std::make_tuple(
      member("grant_id", &S::grant_id, Write::always, Read::required),
      member("exit_member", &S::exit_member, Write::always, Read::required),
      member("name", &S::name, Write::always, Read::defaulted),
      member("scope", &S::scope, Write::always, Read::required),
      member("state", &S::state, Write::always, Read::required),
      member("ends_at", &S::ends_at, Write::always, Read::defaulted),
      member("created_at", &S::created_at, Write::always, Read::defaulted),
      member("max_devices", &S::max_devices, Write::always, Read::defaulted),
      member("devices", &S::devices, Write::always, Read::defaulted),
      member("label", &S::label, Write::when_set, Read::defaulted));
};
template <>
struct Schema<MeshInviteView> {
  using S = MeshInviteView;
  static constexpr auto members = std::make_tuple(
      member("grant_id", &S::grant_id, Write::always, Read::required),
      member("exit_member", &S::exit_member, Write::always, Read::required),
      member("scope", &S::scope, Write::always, Read::required),
      member("label", &S::label, Write::when_set, Read::defaulted),
      member("max_devices", &S::max_devices, Write::always, Read::required),
      member("created_at", &S::created_at, Write::always, Read::required),
      member("expires_at", &S::expires_at, Write::always, Read::required));
};
template <>
struct Schema<MeshView> {
  using S = MeshView;
  static constexpr auto members = std::make_tuple(
      member("phase", &S::phase, Write::always, Read::required),
      member("limits", &S::limits, Write::always, Read::defaulted),
      member("members", &S::members, Write::always, Read::required),
      member("pending", &S::pending, Write::always, Read::required),
      member("grants_out", &S::grants_out, Write::always, Read::required),
      member("grants_in", &S::grants_in, Write::always, Read::required),
      member("order", &S::order, Write::always, Read::required),
      member("active_exit", &S::active_exit, Write::always, Read::defaulted),
      member("mode", &S::mode, Write::always, Read::required),
      member("enabled", &S::enabled, Write::always, Read::defaulted),
      member("offered", &S::offered, Write::always, Read::defaulted),
      member("sharing", &S::sharing, Write::always, Read::defaulted),
      member("invites_out", &S::invites_out, Write::always, Read::defaulted),
      member("relay_refused_until", &S::relay_refused_until, Write::when_set, Read::defaulted),
      member("exit_serve_failed", &S::exit_serve_failed, Write::when_set, Read::defaulted));
};

// ---- Mesh events ----

template <>
struct Schema<me::Notice> {
  using S = me::Notice;
  static constexpr auto members = std::make_tuple(
      member("kind", &S::kind, Write::always, Read::required),
      member("exit_member", &S::exit_member, Write::always, Read::defaulted),
      member("exit", &S::exit, Write::always, Read::defaulted),
      member("backup", &S::backup, Write::always, Read::defaulted),
      member("person", &S::person, Write::always, Read::defaulted),
      member("device", &S::device, Write::always, Read::defaulted),
      member("member", &S::member, Write::always, Read::defaulted),
      member("needs_approve", &S::needs_approve, Write::always, Read::defaulted));
};
template <>
struct Schema<me::Refused> {
  using S = me::Refused;
  static constexpr auto members = std::make_tuple(member("code", &S::code, Write::always, Read::required),
                                                  member("reason", &S::reason, Write::always, Read::defaulted),
                                                  member("re", &S::re, Write::when_set, Read::defaulted));
};
template <>
struct Schema<me::Invite> {
  using S = me::Invite;
  static constexpr auto members = std::make_tuple(
      member("grant_id", &S::grant_id, Write::always, Read::required),
      member("secret", &S::secret, Write::always, Read::required, /*secret=*/true),
      member("code", &S::code, Write::always, Read::required, /*secret=*/true),
      member("secret_exp", &S::secret_exp, Write::always, Read::required),
      member("code_exp", &S::code_exp, Write::always, Read::required),
      member("re", &S::re, Write::when_set, Read::defaulted));
};
template <>
struct Schema<me::Accepted> {
  using S = me::Accepted;
  static constexpr auto members = std::make_tuple(member("grant_id", &S::grant_id, Write::always, Read::required),
                                                  member("re", &S::re, Write::when_set, Read::defaulted));
};

}  // namespace detail

using namespace detail;

// A scope also reads as {"exit": null} or {"exit": {}}.
std::expected<GrantScope, JsonError> Codec<GrantScope>::read(const Json& v) {
  std::string_view name;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value("invalid value: map, expected map with a single key"));
    name = v.begin().key();
    const Json& beside = v.begin().value();
    const bool unit = beside.is_null() || (beside.is_object() && beside.empty());
    if (!unit && (name == "exit" || name == "device")) return std::unexpected(type_error(beside, "unit"));
  } else {
    return std::unexpected(type_error(v, "string or map"));
  }
  if (name == "exit") return GrantScope::exit;
  if (name == "device") return GrantScope::device;
  return std::unexpected(unknown_variant(name, {"exit", "device"}));
}
OrderedJson Codec<GrantScope>::write(const GrantScope& v) { return std::string(enum_text(v)); }
void Codec<GrantScope>::debug(std::string& out, const GrantScope& v) { debug_enum(out, v); }

std::expected<MeshCommand, JsonError> Codec<MeshCommand>::read(const Json& v) {
  return read_internal<MeshCommand>(v, "k", "MeshCommand");
}
OrderedJson Codec<MeshCommand>::write(const MeshCommand& v) { return write_internal(v, "k"); }
void Codec<MeshCommand>::debug(std::string& out, const MeshCommand& v) {
  out += "MeshCommand::";
  debug_external(out, v);
}

std::string_view mesh_command_tag(const MeshCommand& command) {
  return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::tag; }, command.as_variant());
}

bool mesh_command_needs_owner(const MeshCommand& command) {
  switch (command.index()) {
    case 4:   // approve_member
    case 8:   // invite_create
    case 10:  // grant_approve
    case 14:  // grant_extend
      return true;
    default: return false;
  }
}

QORV_PROTO_ENUM_CODEC(MeshPhase)
QORV_PROTO_ENUM_CODEC(MeshMode)
QORV_PROTO_ENUM_CODEC(MeshPath)
QORV_PROTO_ENUM_CODEC(MeshNoticeKind)
QORV_PROTO_RECORD_CODEC(MeshLimits, "MeshLimits")
QORV_PROTO_RECORD_CODEC(MeshMemberView, "MeshMemberView")
QORV_PROTO_RECORD_CODEC(MeshPendingView, "MeshPendingView")
QORV_PROTO_RECORD_CODEC(MeshGrantView, "MeshGrantView")
QORV_PROTO_RECORD_CODEC(MeshInviteView, "MeshInviteView")
QORV_PROTO_RECORD_CODEC(MeshView, "MeshView")

std::expected<MeshEvent, JsonError> Codec<MeshEvent>::read(const Json& v) {
  return read_internal<MeshEvent>(v, "k", "MeshEvent");
}
OrderedJson Codec<MeshEvent>::write(const MeshEvent& v) { return write_internal(v, "k"); }
void Codec<MeshEvent>::debug(std::string& out, const MeshEvent& v) {
  out += "MeshEvent::";
  debug_external(out, v);
}

}  // namespace qorv::proto
