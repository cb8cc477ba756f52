/*
 * Maps the mesh record enums to and from their wire spellings, and decodes JSON objects into the
 * mesh record structs. Each enum has one spelling table, which both to_string and
 * detail::enumeration use, so writing and reading agree on the same strings. Each struct reader
 * opens the object with Rec::of under a struct name. It then reads the fields in the written order
 * through req, opt or dflt, each with its own field reader, and builds the struct from the
 * results. Readers nest: mesh_map reads capped lists of member, pending_member, grant_out,
 * grant_in and invite_out records, and those in turn read ids, keys, times and label boxes.
 */
#include "qorv-mesh-runtime/messages/records.hpp"

#include <array>

#include "messages/reader.hpp"

namespace qorv::mesh {

namespace {
// A string's position in its table is the wire spelling of the enum value with that underlying
// number. The enum declaration order and this order must stay in step, because inserting a string
// in the middle renumbers every later value on the wire.
constexpr std::array<std::string_view, 5> kDeviceKinds = {"phone", "tablet", "computer", "tv", "router"};
constexpr std::array<std::string_view, 2> kScopes = {"exit", "device"};
constexpr std::array<std::string_view, 4> kGrantStates = {"pending", "active", "paused", "ended"};
constexpr std::array<std::string_view, 3> kAdmitStates = {"admitted", "pending", "refused"};
constexpr std::array<std::string_view, 2> kRoles = {"own", "guest"};
constexpr std::array<std::string_view, 3> kJoinOutcomes = {"accepted", "device_added", "approval_needed"};
// With a single entry, RefusalReason can only be read or written as "seniority".
constexpr std::array<std::string_view, 1> kRefusalReasons = {"seniority"};
}  // namespace

// Indexes by the enum's underlying value with no range check, so v must be a declared enumerator;
// for example, MeshDeviceKind with value 3 yields "tv".
std::string_view to_string(MeshDeviceKind v) { return kDeviceKinds[static_cast<std::size_t>(v)]; }
std::string_view to_string(GrantScope v) { return kScopes[static_cast<std::size_t>(v)]; }
std::string_view to_string(GrantState v) { return kGrantStates[static_cast<std::size_t>(v)]; }
std::string_view to_string(AdmitState v) { return kAdmitStates[static_cast<std::size_t>(v)]; }
std::string_view to_string(MemberRole v) { return kRoles[static_cast<std::size_t>(v)]; }
std::string_view to_string(JoinOutcome v) { return kJoinOutcomes[static_cast<std::size_t>(v)]; }
std::string_view to_string(RefusalReason v) { return kRefusalReasons[static_cast<std::size_t>(v)]; }

namespace read {
using detail::list;
using detail::list_of;
using detail::Rec;

// Each reader hands detail::enumeration the same table the matching to_string uses, so a string
// reads back as the value it was written from.
Decoded<MeshDeviceKind> device_kind(const Json& v) { return detail::enumeration<MeshDeviceKind>(v, kDeviceKinds); }
Decoded<GrantScope> grant_scope(const Json& v) { return detail::enumeration<GrantScope>(v, kScopes); }
Decoded<GrantState> grant_state(const Json& v) { return detail::enumeration<GrantState>(v, kGrantStates); }
Decoded<AdmitState> admit_state(const Json& v) { return detail::enumeration<AdmitState>(v, kAdmitStates); }
Decoded<MemberRole> member_role(const Json& v) { return detail::enumeration<MemberRole>(v, kRoles); }
Decoded<JoinOutcome> join_outcome(const Json& v) { return detail::enumeration<JoinOutcome>(v, kJoinOutcomes); }
Decoded<RefusalReason> refusal_reason(const Json& v) { return detail::enumeration<RefusalReason>(v, kRefusalReasons); }

// Ids and keys go through the shared id and key templates; key32 and credential use the same key
// template and differ only in the target type.
Decoded<MemberId> member_id(const Json& v) { return id<MemberId>(v); }
Decoded<GrantId> grant_id(const Json& v) { return id<GrantId>(v); }
Decoded<Key> key32(const Json& v) { return key<Key>(v); }
Decoded<CredentialBytes> credential(const Json& v) { return key<CredentialBytes>(v); }
// The caller supplies the cap here, unlike member_id_list below, which always uses kMaxOrder.
Decoded<std::vector<MemberId>> member_ids(const Json& v, std::size_t limit) { return list(v, member_id, limit); }

namespace {
constexpr auto name = text<Name>;
constexpr auto dns_label = text<DnsLabel>;
// Each list reader pins an element reader to its cap: kMaxMembers, kMaxOrder, kMaxPending,
// kMaxGrants for either grant direction, and kMaxInvites. These limits apply wherever a map or
// patch reads those lists.
auto member_list = [](const Json& v) { return list(v, member, kMaxMembers); };
auto member_id_list = [](const Json& v) { return list(v, member_id, kMaxOrder); };
auto pending_list = [](const Json& v) { return list(v, pending_member, kMaxPending); };
auto grant_out_list = [](const Json& v) { return list(v, grant_out, kMaxGrants); };
auto grant_in_list = [](const Json& v) { return list(v, grant_in, kMaxGrants); };
auto invite_list = [](const Json& v) { return list(v, invite_out, kMaxInvites); };
}  // namespace

// Reads an addressed sealed label, where from and to are member ids and box goes through
// sealed_box. LabelBoxSealer::next builds these with ctx_.own_member as from.
Decoded<LabelBox> label_box(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct LabelBox"));
  MESH_LET(from, r.req("from", member_id));
  MESH_LET(to, r.req("to", member_id));
  MESH_LET(box, r.req("box", sealed_box));
  return LabelBox{from, to, std::move(box)};
}

// Only on is required; paused is an optional code.
Decoded<ExitStatus> exit_status(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct ExitStatus"));
  MESH_LET(on, r.req("on", boolean));
  MESH_LET(paused, r.opt("paused", text<Code>));
  return ExitStatus{on, std::move(paused)};
}

// Uses the same six keys that meet_host_json writes, so a host embedded in a note plaintext reads
// back through here.
Decoded<MeetHost> meet_host(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct MeetHost"));
  MESH_LET(host_id, r.req("host_id", text<HostId>));
  MESH_LET(region, r.req("region", text<Region>));
  MESH_LET(direct_url, r.req("direct_url", text<WssUrl>));
  MESH_LET(meet_cdn_url, r.req("meet_cdn_url", text<WssUrl>));
  MESH_LET(server_box_pub, r.req("server_box_pub", key32));
  MESH_LET(echo_port, r.req("echo_port", port));
  return MeetHost{std::move(host_id), std::move(region), std::move(direct_url), std::move(meet_cdn_url), server_box_pub,
                  echo_port};
}

// All nine fields are required. The credential is kept as raw bytes here; its signature is checked
// only where it is used, as in LabelBoxSealer::next.
Decoded<Member> member(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct Member"));
  MESH_LET(mid, r.req("member_id", member_id));
  MESH_LET(cred, r.req("credential", credential));
  MESH_LET(nm, r.req("name", name));
  MESH_LET(dns, r.req("dns", dns_label));
  MESH_LET(addr4, r.req("addr4", mesh_addr));
  MESH_LET(kind, r.req("kind", device_kind));
  MESH_LET(joined_at, r.req("joined_at", time));
  MESH_LET(public_name, r.req("public_name", boolean));
  MESH_LET(exit_on, r.req("exit_on", boolean));
  return Member{mid, cred, std::move(nm), std::move(dns), addr4, kind, joined_at, public_name, exit_on};
}

// Like Member, but without dns, addr4 or the two flags, and with requested_at in place of
// joined_at.
Decoded<PendingMember> pending_member(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct PendingMember"));
  MESH_LET(mid, r.req("member_id", member_id));
  MESH_LET(cred, r.req("credential", credential));
  MESH_LET(nm, r.req("name", name));
  MESH_LET(kind, r.req("kind", device_kind));
  MESH_LET(requested_at, r.req("requested_at", time));
  return PendingMember{mid, cred, std::move(nm), kind, requested_at};
}

// ends_at and label may be absent. max_devices and devices are each read as u8 and are not
// compared with each other here.
Decoded<GrantOut> grant_out(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct GrantOut"));
  MESH_LET(gid, r.req("grant_id", grant_id));
  MESH_LET(exit_member, r.req("exit_member", member_id));
  MESH_LET(scope, r.req("scope", grant_scope));
  MESH_LET(state, r.req("state", grant_state));
  MESH_LET(created_at, r.req("created_at", time));
  MESH_LET(ends_at, r.opt("ends_at", time));
  MESH_LET(max_devices, r.req("max_devices", u8));
  MESH_LET(devices, r.req("devices", u8));
  MESH_LET(label, r.opt("label", label_box));
  return GrantOut{gid, exit_member, scope, state, created_at, ends_at, max_devices, devices, std::move(label)};
}

// Carries both the exit's mesh_pk and note_pk keys alongside its id, name, address and kind.
Decoded<GrantExit> grant_exit(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct GrantExit"));
  MESH_LET(mid, r.req("member_id", member_id));
  MESH_LET(mesh_pk, r.req("mesh_pk", key32));
  MESH_LET(note_pk, r.req("note_pk", key32));
  MESH_LET(nm, r.req("name", name));
  MESH_LET(addr4, r.req("addr4", mesh_addr));
  MESH_LET(kind, r.req("kind", device_kind));
  return GrantExit{mid, mesh_pk, note_pk, std::move(nm), addr4, kind};
}

// The nested exit must itself be a full GrantExit object.
Decoded<GrantIn> grant_in(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct GrantIn"));
  MESH_LET(gid, r.req("grant_id", grant_id));
  MESH_LET(ex, r.req("exit", grant_exit));
  MESH_LET(scope, r.req("scope", grant_scope));
  MESH_LET(state, r.req("state", grant_state));
  MESH_LET(ends_at, r.opt("ends_at", time));
  return GrantIn{gid, std::move(ex), scope, state, ends_at};
}

// Unlike GrantOut, expires_at is required, and there is no state and no device count.
Decoded<InviteOut> invite_out(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct InviteOut"));
  MESH_LET(gid, r.req("grant_id", grant_id));
  MESH_LET(exit_member, r.req("exit_member", member_id));
  MESH_LET(scope, r.req("scope", grant_scope));
  MESH_LET(max_devices, r.req("max_devices", u8));
  MESH_LET(created_at, r.req("created_at", time));
  MESH_LET(expires_at, r.req("expires_at", time));
  MESH_LET(label, r.opt("label", label_box));
  return InviteOut{gid, exit_member, scope, max_devices, created_at, expires_at, std::move(label)};
}

// Every list is required except invites_out, which becomes empty when its key is missing, so a map
// without invites still decodes.
Decoded<MeshMap> mesh_map(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct MeshMap"));
  MESH_LET(generation, r.req("generation", u64));
  MESH_LET(members, r.req("members", member_list));
  MESH_LET(pending, r.req("pending", pending_list));
  MESH_LET(grants_out, r.req("grants_out", grant_out_list));
  MESH_LET(grants_in, r.req("grants_in", grant_in_list));
  MESH_LET(invites_out, r.dflt("invites_out", invite_list, std::vector<InviteOut>{}));
  MESH_LET(order, r.req("order", member_id_list));
  MESH_LET(direct, r.req("direct", boolean));
  return MeshMap{generation, std::move(members), std::move(pending), std::move(grants_out), std::move(grants_in),
                 std::move(invites_out), std::move(order), direct};
}

// members and members_removed fall back to empty lists. Pending, the grant lists, order and direct
// stay optional, so for those an absent key stays distinguishable from an empty list.
Decoded<MapPatch> map_patch(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct MapPatch"));
  MESH_LET(generation, r.req("generation", u64));
  MESH_LET(base, r.req("base", u64));
  MESH_LET(members, r.dflt("members", member_list, std::vector<Member>{}));
  MESH_LET(removed, r.dflt("members_removed", member_id_list, std::vector<MemberId>{}));
  MESH_LET(pending, r.opt("pending", pending_list));
  MESH_LET(grants_out, r.opt("grants_out", grant_out_list));
  MESH_LET(grants_in, r.opt("grants_in", grant_in_list));
  MESH_LET(order, r.opt("order", member_id_list));
  MESH_LET(direct, r.opt("direct", boolean));
  return MapPatch{generation,           base,           std::move(members), std::move(removed), std::move(pending),
                  std::move(grants_out), std::move(grants_in), std::move(order), direct};
}

// The member id sits under the key "member" rather than "member_id".
Decoded<Presence> presence(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct Presence"));
  MESH_LET(mid, r.req("member", member_id));
  MESH_LET(online, r.req("online", boolean));
  MESH_LET(ex, r.opt("exit", exit_status));
  MESH_LET(using_now, r.opt("using_now", u16));
  MESH_LET(same_net, r.req("same_net", boolean));
  return Presence{mid, online, std::move(ex), using_now, same_net};
}

// key and credential are both required; ends_at and grant_id are optional, but lease_until is not.
Decoded<AdmitEntry> admit_entry(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct AdmitEntry"));
  MESH_LET(k, r.req("key", key32));
  MESH_LET(cred, r.req("credential", credential));
  MESH_LET(role, r.req("role", member_role));
  MESH_LET(scope, r.req("scope", grant_scope));
  MESH_LET(ends_at, r.opt("ends_at", time));
  MESH_LET(lease_until, r.req("lease_until", time));
  MESH_LET(mid, r.req("member_id", member_id));
  MESH_LET(addr4, r.req("addr4", mesh_addr));
  MESH_LET(gid, r.opt("grant_id", grant_id));
  return AdmitEntry{k, cred, role, scope, ends_at, lease_until, mid, addr4, gid};
}

// Only member_id and state are required; addr4, meshid and dns may be absent.
Decoded<You> you(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct You"));
  MESH_LET(mid, r.req("member_id", member_id));
  MESH_LET(state, r.req("state", admit_state));
  MESH_LET(addr4, r.opt("addr4", mesh_addr));
  MESH_LET(meshid, r.opt("meshid", text<MeshLabel>));
  MESH_LET(dns, r.opt("dns", dns_label));
  return You{mid, state, addr4, std::move(meshid), std::move(dns)};
}

// Both fields default when missing: sharing to false and exit_platforms to an empty list.
Decoded<WelcomeCaps> welcome_caps(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct WelcomeCaps"));
  MESH_LET(sharing, r.dflt("sharing", boolean, false));
  // list is called here without a limit argument, and each element must read as a string.
  auto strings = [](const Json& j) { return list(j, [](const Json& e) { return string(e); }); };
  MESH_LET(platforms, r.dflt("exit_platforms", strings, std::vector<std::string>{}));
  return WelcomeCaps{sharing, std::move(platforms)};
}

}  // namespace read
}  // namespace qorv::mesh
