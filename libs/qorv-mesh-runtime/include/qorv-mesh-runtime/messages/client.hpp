// Messages the device sends to the sync server (one compact JSON object per
// WebSocket text message), their writer and their strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv-mesh-runtime/messages/fields.hpp"
#include "qorv-mesh-runtime/messages/records.hpp"

namespace qorv::mesh {

namespace client {

// The device's ephemeral meet key of one day.
struct MeetEph {
  std::uint32_t day;
  Key eph_pub;
  bool operator==(const MeetEph&) const = default;
};

struct Caps {
  MeshDeviceKind kind;
  bool exit_capable;
  bool operator==(const Caps&) const = default;
};

struct NoteOut {
  MemberId to;
  SealedBox box;
  bool operator==(const NoteOut&) const = default;
};

// How an invitation is accepted: its secret or its code.
using Redeem = std::variant<InviteSecret, InviteCode>;

// The sync protocol version this client speaks, announced in its hello.
inline constexpr std::uint16_t kSyncProtocolVersion = 1;

struct Hello {
  std::uint16_t v = kSyncProtocolVersion;
  CredentialBytes credential;
  Key proof;
  std::optional<MeetEph> meet_eph;
  bool operator==(const Hello&) const = default;
};

template <MemberAction Action>
struct MemberIdMsg {
  MemberId member_id;
  bool operator==(const MemberIdMsg&) const = default;
};
using ApproveMember = MemberIdMsg<MemberAction::approve>;
using RefuseMember = MemberIdMsg<MemberAction::refuse>;
using RemoveMember = MemberIdMsg<MemberAction::remove>;

// A change to the device's own member record; none leaves a part unchanged.
struct SetSelf {
  std::optional<Name> name;
  std::optional<bool> public_name;
  std::optional<bool> exit_on;
  std::optional<Caps> caps;
  bool leave = false;
  bool operator==(const SetSelf&) const = default;
};

// The purpose the boxes of a notes message are sealed for.
enum class NotePurpose : std::uint8_t { note, live };
template <NotePurpose Purpose>
struct NotesMsg {
  std::vector<NoteOut> notes;
  bool operator==(const NotesMsg&) const = default;
};
using Notes = NotesMsg<NotePurpose::note>;
using NotesLive = NotesMsg<NotePurpose::live>;

struct Live {
  std::uint16_t using_now;
  ExitStatus exit;
  bool operator==(const Live&) const = default;
};

struct Wake {
  MemberId member;
  HostId meet_host;
  bool operator==(const Wake&) const = default;
};

struct Order {
  std::vector<MemberId> order;
  bool operator==(const Order&) const = default;
};

struct InviteCreate {
  MemberId exit_member;
  GrantScope scope;
  std::uint16_t days;
  std::uint8_t max_devices;
  std::vector<LabelBox> label_boxes;
  bool operator==(const InviteCreate&) const = default;
};

struct InviteAccept {
  Redeem redeem;
  bool operator==(const InviteAccept&) const = default;
};

enum class GrantAction : std::uint8_t { cancel_invite, approve, use, revoke, leave };
template <GrantAction Action>
struct GrantIdMsg {
  GrantId grant_id;
  bool operator==(const GrantIdMsg&) const = default;
};
using InviteCancel = GrantIdMsg<GrantAction::cancel_invite>;
using GrantApprove = GrantIdMsg<GrantAction::approve>;
using UseGrant = GrantIdMsg<GrantAction::use>;
using GrantRevoke = GrantIdMsg<GrantAction::revoke>;
using GrantLeave = GrantIdMsg<GrantAction::leave>;

struct GrantExtend {
  GrantId grant_id;
  std::optional<std::int64_t> ends_at;
  std::optional<std::uint8_t> max_devices;
  bool operator==(const GrantExtend&) const = default;
};

struct StopSharing {
  MemberId exit_member;
  bool operator==(const StopSharing&) const = default;
};

struct SetLabels {
  GrantId grant_id;
  std::vector<LabelBox> label_boxes;
  bool operator==(const SetLabels&) const = default;
};

struct MeetTicketRequest {
  std::optional<MeetEph> meet_eph;
  bool operator==(const MeetTicketRequest&) const = default;
};

struct Beat {
  bool operator==(const Beat&) const = default;
};

inline constexpr std::size_t kMaxNotes = 80;
inline constexpr std::size_t kMaxLabelBoxList = 16;

}  // namespace client

// The 22 kinds, in reader order (the variant index is the kind number).
using ClientMsg =
    std::variant<client::Hello, client::ApproveMember, client::RefuseMember, client::RemoveMember, client::SetSelf,
                 client::Notes, client::NotesLive, client::Live, client::Wake, client::Order, client::InviteCreate,
                 client::InviteAccept, client::InviteCancel, client::GrantApprove, client::UseGrant,
                 client::GrantRevoke, client::GrantLeave, client::GrantExtend, client::StopSharing, client::SetLabels,
                 client::MeetTicketRequest, client::Beat>;

// The `t` tag of a message.
std::string_view client_tag(const ClientMsg& msg);

// One client frame: `re` first when given, then `t`, then the fields in
// their fixed order; compact, no white space.
std::string write_client_frame(std::optional<std::uint32_t> re, const ClientMsg& msg);
OrderedJson client_frame_json(std::optional<std::uint32_t> re, const ClientMsg& msg);

// Reads a message built as a JSON value (object, or array in field order).
Decoded<ClientMsg> read_client_msg(const Json& value);

// Field writers shared with other writers.
namespace write {
OrderedJson meet_eph(const client::MeetEph& e);
OrderedJson notes(const std::vector<client::NoteOut>& notes);
OrderedJson label_boxes(const std::vector<LabelBox>& boxes);
OrderedJson label_box(const LabelBox& box);
OrderedJson exit_status(const ExitStatus& status);
}  // namespace write

namespace read {
Decoded<client::MeetEph> meet_eph(const Json& v);
Decoded<client::NoteOut> note_out(const Json& v);
Decoded<client::Redeem> redeem(const Json& v);
Decoded<client::Caps> caps(const Json& v);
}  // namespace read

}  // namespace qorv::mesh
