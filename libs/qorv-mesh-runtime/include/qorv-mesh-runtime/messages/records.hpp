// Records of the mesh map and of the sync messages, as the sync server sends
// them, with one strict reader each. The device only reads these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-mesh-runtime/messages/fields.hpp"

namespace qorv::mesh {

// ---------------------------------------------------------------------------
// Enumerations (kept as one byte in table order)

enum class MeshDeviceKind : std::uint8_t { phone, tablet, computer, tv, router };
// Unlike the enums that follow, this scope also travels in AdmitEntry, so one reader serves the
// grant records and the admission list.
enum class GrantScope : std::uint8_t { exit, device };
enum class GrantState : std::uint8_t { pending, active, paused, ended };
enum class AdmitState : std::uint8_t { admitted, pending, refused };
enum class MemberRole : std::uint8_t { own, guest };
// The kind a server Joined message reports for the grant it names.
enum class JoinOutcome : std::uint8_t { accepted, device_added, approval_needed };
// Carried, when present, by a server Error message; it has a single value.
enum class RefusalReason : std::uint8_t { seniority };
// An owner's decision about a member: approve or refuse one who waits, remove one who belongs.
enum class MemberAction : std::uint8_t { approve, refuse, remove };

// Each overload gives the name of one value; the read functions below return the first problem
// instead of a value for input they do not accept.
std::string_view to_string(MeshDeviceKind v);
std::string_view to_string(GrantScope v);
std::string_view to_string(GrantState v);
std::string_view to_string(AdmitState v);
std::string_view to_string(MemberRole v);
std::string_view to_string(JoinOutcome v);
std::string_view to_string(RefusalReason v);

// ---------------------------------------------------------------------------
// Records shared with the client messages

// The label of a share or invitation sealed for one member.
struct LabelBox {
  // The sender is `from`, and `box` can only be opened with `to`'s note secret; LabelBoxSealer
  // makes one such box per verified map member, at most 16 in all.
  MemberId from;
  MemberId to;
  SealedBox box;
  bool operator==(const LabelBox&) const = default;
};

// The state of a device's own exit.
struct ExitStatus {
  bool on = false;
  // Present only while the exit is paused, holding a code; `on` alone tells whether the exit is
  // enabled.
  std::optional<Code> paused;
  bool operator==(const ExitStatus&) const = default;
};

// One meet relay host.
struct MeetHost {
  HostId host_id;
  Region region;
  WssUrl direct_url;
  WssUrl meet_cdn_url;
  Key server_box_pub;
  // The port whose echoes tell this device its reflexive address, the third candidate kind.
  Port echo_port;
  bool operator==(const MeetHost&) const = default;
};

// ---------------------------------------------------------------------------
// Map records

struct Member {
  MemberId member_id;
  // The signed mesh credential; a member whose credential does not verify at the current time gets
  // no label box.
  CredentialBytes credential;
  Name name;
  DnsLabel dns;
  MeshAddr addr4;
  MeshDeviceKind kind;
  std::int64_t joined_at;
  bool public_name;
  bool exit_on;
  bool operator==(const Member&) const = default;
};

struct PendingMember {
  MemberId member_id;
  CredentialBytes credential;
  Name name;
  MeshDeviceKind kind;
  std::int64_t requested_at;
  bool operator==(const PendingMember&) const = default;
};

struct GrantOut {
  GrantId grant_id;
  MemberId exit_member;
  GrantScope scope;
  GrantState state;
  std::int64_t created_at;
  std::optional<std::int64_t> ends_at;
  // Both counts are single bytes, so neither can go above 255.
  std::uint8_t max_devices;
  std::uint8_t devices;
  std::optional<LabelBox> label;
  bool operator==(const GrantOut&) const = default;
};

struct GrantExit {
  MemberId member_id;
  Key mesh_pk;
  // The key discovery knows this exit by, and the key boxes to it are sealed under.
  Key note_pk;
  Name name;
  MeshAddr addr4;
  MeshDeviceKind kind;
  bool operator==(const GrantExit&) const = default;
};

struct GrantIn {
  GrantId grant_id;
  GrantExit exit;
  GrantScope scope;
  GrantState state;
  std::optional<std::int64_t> ends_at;
  bool operator==(const GrantIn&) const = default;
};

struct InviteOut {
  GrantId grant_id;
  MemberId exit_member;
  GrantScope scope;
  std::uint8_t max_devices;
  std::int64_t created_at;
  std::int64_t expires_at;
  std::optional<LabelBox> label;
  bool operator==(const InviteOut&) const = default;
};

// Upper bounds on list lengths; member_ids takes its bound as an argument, so a caller can pass,
// for example, kMaxOrder to accept at most 16 IDs.
inline constexpr std::size_t kMaxMembers = 16;
inline constexpr std::size_t kMaxPending = 16;
inline constexpr std::size_t kMaxGrants = 64;
inline constexpr std::size_t kMaxInvites = 64;
inline constexpr std::size_t kMaxOrder = 16;
inline constexpr std::size_t kMaxAdmit = 80;
inline constexpr std::size_t kMaxMeetCandidates = 3;

// `generation` is what a MapPatch must name as its `base` to apply to this map.
struct MeshMap {
  std::uint64_t generation;
  std::vector<Member> members;
  std::vector<PendingMember> pending;
  std::vector<GrantOut> grants_out;
  std::vector<GrantIn> grants_in;
  std::vector<InviteOut> invites_out;
  std::vector<MemberId> order;
  // The map's policy on direct paths: when it is false, discovery pings no candidate and every
  // direct path ends.
  bool direct;
  bool operator==(const MeshMap&) const = default;
};

// A change to the map of generation `base`; none means unchanged.
struct MapPatch {
  std::uint64_t generation;
  std::uint64_t base;
  // Members listed here sit beside `members_removed`, which names members by ID alone.
  std::vector<Member> members;
  std::vector<MemberId> members_removed;
  // For these optional fields an engaged but empty list is distinct from none, which leaves the
  // map's list as it was.
  std::optional<std::vector<PendingMember>> pending;
  std::optional<std::vector<GrantOut>> grants_out;
  std::optional<std::vector<GrantIn>> grants_in;
  std::optional<std::vector<MemberId>> order;
  std::optional<bool> direct;
  bool operator==(const MapPatch&) const = default;
};

struct Presence {
  MemberId member;
  bool online;
  // None when the record carries no exit state for this member.
  std::optional<ExitStatus> exit;
  std::optional<std::uint16_t> using_now;
  bool same_net;
  bool operator==(const Presence&) const = default;
};

struct AdmitEntry {
  // The key a server Admit message's `remove` list names to drop this entry.
  Key key;
  CredentialBytes credential;
  MemberRole role;
  GrantScope scope;
  std::optional<std::int64_t> ends_at;
  // A server Lease message carries a value of the same kind for the device's lease.
  std::int64_t lease_until;
  MemberId member_id;
  MeshAddr addr4;
  std::optional<GrantId> grant_id;
  bool operator==(const AdmitEntry&) const = default;
};

// This device's own standing as Welcome reports it; the address, mesh label and DNS label are
// optional, so they may be absent, as while admission is still pending.
struct You {
  MemberId member_id;
  AdmitState state;
  std::optional<MeshAddr> addr4;
  std::optional<MeshLabel> meshid;
  std::optional<DnsLabel> dns;
  bool operator==(const You&) const = default;
};

// With neither field present the defaults apply: sharing off and no exit platforms.
struct WelcomeCaps {
  bool sharing = false;
  std::vector<std::string> exit_platforms;
  bool operator==(const WelcomeCaps&) const = default;
};

// ---------------------------------------------------------------------------
// Readers: one JSON value in, the record or the first problem out.

namespace read {
Decoded<MeshDeviceKind> device_kind(const Json& v);
Decoded<GrantScope> grant_scope(const Json& v);
Decoded<GrantState> grant_state(const Json& v);
Decoded<AdmitState> admit_state(const Json& v);
Decoded<MemberRole> member_role(const Json& v);
Decoded<JoinOutcome> join_outcome(const Json& v);
Decoded<RefusalReason> refusal_reason(const Json& v);

Decoded<MemberId> member_id(const Json& v);
Decoded<GrantId> grant_id(const Json& v);
Decoded<Key> key32(const Json& v);
Decoded<CredentialBytes> credential(const Json& v);
// Fails when the list holds more IDs than `limit`, as well as on any ID that does not read.
Decoded<std::vector<MemberId>> member_ids(const Json& v, std::size_t limit);

Decoded<LabelBox> label_box(const Json& v);
Decoded<ExitStatus> exit_status(const Json& v);
Decoded<MeetHost> meet_host(const Json& v);
Decoded<Member> member(const Json& v);
Decoded<PendingMember> pending_member(const Json& v);
Decoded<GrantOut> grant_out(const Json& v);
Decoded<GrantExit> grant_exit(const Json& v);
Decoded<GrantIn> grant_in(const Json& v);
Decoded<InviteOut> invite_out(const Json& v);
// Reads the whole map; each nested record goes through its own reader above, and the first failure
// is returned.
Decoded<MeshMap> mesh_map(const Json& v);
Decoded<MapPatch> map_patch(const Json& v);
Decoded<Presence> presence(const Json& v);
Decoded<AdmitEntry> admit_entry(const Json& v);
Decoded<You> you(const Json& v);
Decoded<WelcomeCaps> welcome_caps(const Json& v);
}  // namespace read

}  // namespace qorv::mesh
