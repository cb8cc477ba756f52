// The codecs of the mesh's view and events (the commands' are in mesh.cpp).
#include "qorv-proto/mesh.hpp"

#include "schema.hpp"

namespace qorv::proto {
namespace detail {

namespace me = mesh_event;

// As with GrantScope, each EnumNames below pairs a wire spelling with a debug spelling by array
// position. MeshPhase has five of each.
template <>
struct EnumNames<MeshPhase> {
  static constexpr std::string_view type = "MeshPhase";
  static constexpr std::array<std::string_view, 5> names{"off", "syncing", "pending", "admitted", "removed"};
  static constexpr std::array<std::string_view, 5> debug{"Off", "Syncing", "Pending", "Admitted", "Removed"};
};
template <>
struct EnumNames<MeshMode> {
  static constexpr std::string_view type = "MeshMode";
  // serving_only is snake case on the wire and ServingOnly in debug text.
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
  // Both arrays are declared with 9 entries, so a new notice kind needs an entry in each at the
  // same position.
  static constexpr std::array<std::string_view, 9> names{
      "failed_over",     "blocked",    "share_ended",        "guest_accepted", "exit_paused",
      "share_ends_soon", "new_device", "guest_added_device", "device_joined"};
  static constexpr std::array<std::string_view, 9> debug{
      "FailedOver",    "Blocked",   "ShareEnded",       "GuestAccepted", "ExitPaused",
      "ShareEndsSoon", "NewDevice", "GuestAddedDevice", "DeviceJoined"};
};

// ---- Mesh view ----

template <>
struct Schema<MeshLimits> {
  // Both limits are required inside MeshLimits, though MeshView may omit limits altogether.
  static constexpr auto members =
      std::make_tuple(member("own_exit_max", &MeshLimits::own_exit_max, Write::always, Read::required),
                      member("share_ok", &MeshLimits::share_ok, Write::always, Read::required));
};
template <>
struct Schema<MeshMemberView> {
  using S = MeshMemberView;
  // Seven of the thirteen fields are required: member_id, name, kind, online, exit_on, mesh_addr
  // and is_self. The other six may be missing on read. All thirteen are written every time.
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
  // All three fields are required and always written.
  static constexpr auto members = std::make_tuple(member("member_id", &S::member_id, Write::always, Read::required),
                                                  member("name", &S::name, Write::always, Read::required),
                                                  member("kind", &S::kind, Write::always, Read::required));
};
template <>
struct Schema<MeshGrantView> {
  using S = MeshGrantView;
  // grant_id, exit_member, scope and state are required. label is the only field left out when
  // unset.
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
  // Unlike the grant view, every field except label is required, including created_at and
  // expires_at.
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
  // Seven fields are required: phase, members, pending, grants_out, grants_in, order and mode.
  // relay_refused_until and exit_serve_failed are written only when set, and every other field is
  // always written.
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
  // Only kind is required. Every other field is defaulted on read yet always written, so this one
  // record shape serves every MeshNoticeKind.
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
  // code is required, reason may be missing, and re is written only when set.
  static constexpr auto members = std::make_tuple(member("code", &S::code, Write::always, Read::required),
                                                  member("reason", &S::reason, Write::always, Read::defaulted),
                                                  member("re", &S::re, Write::when_set, Read::defaulted));
};
template <>
struct Schema<me::Invite> {
  using S = me::Invite;
  // secret and code are both required here and pass true for the secret argument, unlike the
  // accept command, where both may be absent. Their expiry fields secret_exp and code_exp are
  // required too.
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
  // grant_id is required; re is written only when set.
  static constexpr auto members = std::make_tuple(member("grant_id", &S::grant_id, Write::always, Read::required),
                                                  member("re", &S::re, Write::when_set, Read::defaulted));
};

}  // namespace detail

using namespace detail;

// These macro lines bind the four EnumNames and six Schema tables above to their codecs. The
// record lines also pass the type's name as a string.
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
  // Reads with the same "k" key that MeshCommand uses.
  return read_internal<MeshEvent>(v, "k", "MeshEvent");
}
OrderedJson Codec<MeshEvent>::write(const MeshEvent& v) { return write_internal(v, "k"); }
// Prefixed with MeshEvent:: in the same way as MeshCommand's debug text, then printed by
// debug_external.
void Codec<MeshEvent>::debug(std::string& out, const MeshEvent& v) {
  out += "MeshEvent::";
  debug_external(out, v);
}

QORV_PROTO_UNION_MEMBERS(MeshEvent);

}  // namespace qorv::proto
