// What the control socket carries of the device mesh: the mesh command of
// the request Mesh, the mesh view of the reply Mesh and of the "view" event,
// and the mesh events. Identifier texts are carried as read; their form is
// checked where a command is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-proto/codec.hpp"
#include "qorv-proto/variant.hpp"

namespace qorv::proto {

enum class GrantScope : std::uint8_t { exit, device };

namespace mesh_command {
// Gives each record command a static `tag` (its "k" text), a `debug_name` spelled from the
// struct's own name, and defaulted equality. The use site supplies the closing semicolon. It is
// undefined only after the mesh_event namespace, so the event records below use it too.
#define QORV_PROTO_TAGGED(Name, Tag)                      \
  static constexpr std::string_view tag = Tag;          \
  static constexpr std::string_view debug_name = #Name; \
  bool operator==(const Name&) const = default

// With no fields set, `on` is false, so a default-built command switches the mesh off.
struct SetEnabled {
  QORV_PROTO_TAGGED(SetEnabled, "set_enabled");
  bool on = false;
};
struct SelectOwn {
  QORV_PROTO_TAGGED(SelectOwn, "select_own");
  std::string member;
};
struct SelectShared {
  QORV_PROTO_TAGGED(SelectShared, "select_shared");
  std::string grant_id;
};
// Has no fields: only its tag "use_fleet" goes on the wire.
QORV_PROTO_UNIT_VARIANT(UseFleet, "use_fleet");
struct ApproveMember {
  QORV_PROTO_TAGGED(ApproveMember, "approve_member");
  std::string member;
};
struct RefuseMember {
  QORV_PROTO_TAGGED(RefuseMember, "refuse_member");
  std::string member;
};
// Each field is optional, so one command can carry any subset of the three. An empty command is
// representable.
struct SetSelf {
  QORV_PROTO_TAGGED(SetSelf, "set_self");
  std::optional<std::string> name;
  std::optional<bool> public_name;
  std::optional<bool> exit_on;
};
// Kept exactly as read: this type neither removes duplicates nor checks that the texts name known
// members.
struct Order {
  QORV_PROTO_TAGGED(Order, "order");
  std::vector<std::string> order;
};
// The field types bound the values: `days` is 0-65535 and `max_devices` 0-255. Both default to 0,
// and `scope` defaults to exit.
struct InviteCreate {
  QORV_PROTO_TAGGED(InviteCreate, "invite_create");
  std::string exit_member;
  GrantScope scope = GrantScope::exit;
  std::uint16_t days = 0;
  std::uint8_t max_devices = 0;
  std::optional<std::string> label;
  std::optional<std::uint32_t> re;
};
// The secret and the code redeem an invitation: debug text leaves them out.
struct InviteAccept {
  QORV_PROTO_TAGGED(InviteAccept, "invite_accept");
  std::optional<std::string> secret;
  std::optional<std::string> code;
  std::optional<std::uint32_t> re;
};
struct GrantApprove {
  QORV_PROTO_TAGGED(GrantApprove, "grant_approve");
  std::string grant_id;
};
struct InviteCancel {
  QORV_PROTO_TAGGED(InviteCancel, "invite_cancel");
  std::string grant_id;
};
struct GrantRevoke {
  QORV_PROTO_TAGGED(GrantRevoke, "grant_revoke");
  std::string grant_id;
};
struct GrantLeave {
  QORV_PROTO_TAGGED(GrantLeave, "grant_leave");
  std::string grant_id;
};
// The two optional fields let one command change the end time, the device limit, or both, for the
// grant named by `grant_id`.
struct GrantExtend {
  QORV_PROTO_TAGGED(GrantExtend, "grant_extend");
  std::string grant_id;
  std::optional<std::int64_t> ends_at;
  std::optional<std::uint8_t> max_devices;
};
struct StopSharing {
  QORV_PROTO_TAGGED(StopSharing, "stop_sharing");
  std::string exit_member;
};
}  // namespace mesh_command

// One instruction to the device mesh; internally tagged by "k". The
// variant's index (0-15) is part of the interface.
using MeshCommandVariant =
    std::variant<mesh_command::SetEnabled, mesh_command::SelectOwn, mesh_command::SelectShared, mesh_command::UseFleet,
                 mesh_command::ApproveMember, mesh_command::RefuseMember, mesh_command::SetSelf, mesh_command::Order,
                 mesh_command::InviteCreate, mesh_command::InviteAccept, mesh_command::GrantApprove,
                 mesh_command::InviteCancel, mesh_command::GrantRevoke, mesh_command::GrantLeave,
                 mesh_command::GrantExtend, mesh_command::StopSharing>;
// The alternatives' order fixes each command's index. For example, UseFleet is 3 and StopSharing
// is 15, so inserting or moving one renumbers every command after it. `variant_type` names the
// base for code that works on the underlying std::variant.
struct MeshCommand : MeshCommandVariant {
  using variant_type = MeshCommandVariant;
  QORV_PROTO_LARGE_UNION_BODY(MeshCommand);
};

// The command's "k" tag.
std::string_view mesh_command_tag(const MeshCommand& command);
// approve_member, invite_create, grant_approve and grant_extend need the
// account owner's confirmation.
bool mesh_command_needs_owner(const MeshCommand& command);

// ---- Mesh view --------------------------------------------------------------

enum class MeshPhase : std::uint8_t { off, syncing, pending, admitted, removed };
// Defaults to location in MeshView.
enum class MeshMode : std::uint8_t { location, exit, serving_only };
enum class MeshPath : std::uint8_t { direct, relayed, down };

// Absent from a MeshView unless set, since MeshView holds it as optional.
struct MeshLimits {
  std::uint8_t own_exit_max = 0;
  bool share_ok = false;
  bool operator==(const MeshLimits&) const = default;
};

// One device in the mesh. `path` and `dns_name` may be absent, while `mesh_addr` is always a
// string, possibly empty. `is_self` marks the entry for this device.
struct MeshMemberView {
  std::string member_id;
  std::string name;
  std::string kind;
  bool online = false;
  bool exit_on = false;
  std::optional<std::string> dns_name;
  std::string mesh_addr;
  bool is_self = false;
  std::optional<MeshPath> path;
  bool public_name = false;
  std::optional<ReasonCode> exit_paused;  // why the member's exit is paused
  std::uint16_t using_now = 0;
  std::int64_t joined_at = 0;
  bool operator==(const MeshMemberView&) const = default;
};

// A device waiting for approval: only its identifier, name and kind.
struct MeshPendingView {
  std::string member_id;
  std::string name;
  std::string kind;
  bool operator==(const MeshPendingView&) const = default;
};

// Used for both `grants_out` and `grants_in` of MeshView. `state` is free text, not an
// enumeration, so this type does not check its values.
struct MeshGrantView {
  std::string grant_id;
  std::string exit_member;
  std::optional<std::string> name;
  GrantScope scope = GrantScope::exit;
  std::string state;
  std::optional<std::int64_t> ends_at;
  std::optional<std::int64_t> created_at;
  std::optional<std::uint8_t> max_devices;
  std::optional<std::uint8_t> devices;
  std::optional<std::string> label;
  bool operator==(const MeshGrantView&) const = default;
};

// Unlike MeshGrantView, `max_devices` and `created_at` here are required values that default to 0,
// and `expires_at` is always present.
struct MeshInviteView {
  std::string grant_id;
  std::string exit_member;
  GrantScope scope = GrantScope::exit;
  std::optional<std::string> label;
  std::uint8_t max_devices = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const MeshInviteView&) const = default;
};

// A default-built view is phase off, mode location, every flag false and every list empty.
// Equality compares all fields, including list order.
struct MeshView {
  MeshPhase phase = MeshPhase::off;
  std::optional<MeshLimits> limits;
  std::vector<MeshMemberView> members;
  std::vector<MeshPendingView> pending;
  std::vector<MeshGrantView> grants_out;
  std::vector<MeshGrantView> grants_in;
  std::vector<std::string> order;
  std::optional<std::string> active_exit;
  MeshMode mode = MeshMode::location;
  bool enabled = false;
  bool offered = false;
  bool sharing = false;
  std::vector<MeshInviteView> invites_out;
  // Optional timestamp, absent when not set.
  std::optional<std::int64_t> relay_refused_until;
  bool exit_serve_failed = false;
  bool operator==(const MeshView&) const = default;
};

// ---- Mesh events ------------------------------------------------------------

enum class MeshNoticeKind : std::uint8_t {
  // First enumerator, so it is the default kind of a mesh_event::Notice.
  failed_over,
  blocked,
  share_ended,
  guest_accepted,
  exit_paused,
  share_ends_soon,
  new_device,
  guest_added_device,
  device_joined,
};

namespace mesh_event {
// Wraps a whole MeshView under the tag "view". event.hpp declares that view events are sent live
// only.
QORV_PROTO_NEWTYPE_VARIANT(View, "view", MeshView);
// Every detail field is optional. Which ones a given `kind` fills is not fixed by this type.
struct Notice {
  QORV_PROTO_TAGGED(Notice, "notice");
  MeshNoticeKind kind = MeshNoticeKind::failed_over;
  std::optional<std::string> exit_member;
  std::optional<std::string> exit;
  std::optional<std::string> backup;
  std::optional<std::string> person;
  std::optional<std::string> device;
  std::optional<std::string> member;
  bool needs_approve = false;
};
// With no code set, `code` is CpInternal. `reason` adds optional free text.
struct Refused {
  QORV_PROTO_TAGGED(Refused, "refused");
  ReasonCode code = ReasonCode::CpInternal;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> re;
};
// Carries an invitation's secret and code: debug text leaves them out.
struct Invite {
  QORV_PROTO_TAGGED(Invite, "invite");
  std::string grant_id;
  std::string secret;
  std::string code;
  std::int64_t secret_exp = 0;
  std::int64_t code_exp = 0;
  std::optional<std::uint32_t> re;
};
struct Accepted {
  QORV_PROTO_TAGGED(Accepted, "accepted");
  std::string grant_id;
  std::optional<std::uint32_t> re;
};
#undef QORV_PROTO_TAGGED
}  // namespace mesh_event

using MeshEventVariant =
    std::variant<mesh_event::View, mesh_event::Notice, mesh_event::Refused, mesh_event::Invite, mesh_event::Accepted>;
// Internally tagged by "k", written with "k" first.
struct MeshEvent : MeshEventVariant {
  using variant_type = MeshEventVariant;
  // The alternatives are View, Notice, Refused, Invite and Accepted, in that order.
  QORV_PROTO_LARGE_UNION_BODY(MeshEvent);
};

// One codec declaration for each enumeration, record and union read or written on the control
// socket. The nested types MeshView needs are declared before it.
QORV_PROTO_DECLARE_CODEC(GrantScope);
QORV_PROTO_DECLARE_CODEC(MeshCommand);
QORV_PROTO_DECLARE_CODEC(MeshPhase);
QORV_PROTO_DECLARE_CODEC(MeshMode);
QORV_PROTO_DECLARE_CODEC(MeshPath);
QORV_PROTO_DECLARE_CODEC(MeshLimits);
QORV_PROTO_DECLARE_CODEC(MeshMemberView);
QORV_PROTO_DECLARE_CODEC(MeshPendingView);
QORV_PROTO_DECLARE_CODEC(MeshGrantView);
QORV_PROTO_DECLARE_CODEC(MeshInviteView);
QORV_PROTO_DECLARE_CODEC(MeshView);
QORV_PROTO_DECLARE_CODEC(MeshNoticeKind);
QORV_PROTO_DECLARE_CODEC(MeshEvent);

}  // namespace qorv::proto
