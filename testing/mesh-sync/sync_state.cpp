/*
 * Keeps the test sync server's picture of accounts, members and exit shares, and builds each frame
 * as a JSON string for the devices. A device enters through join, which stores its send callback
 * in online_ and keys its record by the first eight bytes of its mesh key; handle then takes its
 * messages, and a message from a member not in members_ is ignored. A change usually ends in
 * admit_to_exits, then send_maps and presence frames, and join, set_self and invite_accept keep
 * that order. generation_ is shared by full maps and removal patches, so each account's map number
 * only rises. Delivery always goes through send_to, which drops frames for members that are
 * offline.
 */
#include "sync_state.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <utility>

#include "qorv-core/encoding.hpp"
#include "qorv-core/random.hpp"

namespace qorv::testing::mesh_sync {

namespace {

std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string addr_text(const Addr4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}
std::int64_t now_secs() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::string scope_text(m::GrantScope s) { return s == m::GrantScope::exit ? "exit" : "device"; }
// Invited grants never reach this: map_frame lists them under invites_out and skips them for
// grants_in, so the default only stands for ended here.
std::string state_text(Grant::State s) {
  switch (s) {
    case Grant::State::pending:
      return "pending";
    case Grant::State::active:
      return "active";
    default:
      return "ended";
  }
}
std::string b64(const m::Key& k) { return core::base64_encode(k.view()); }

// Eight characters of the Crockford alphabet, as invitation codes are.
std::string fresh_code() {
  // Thirty-two characters, so b % 32 keeps the low five bits of each random byte; 256 is a
  // multiple of 32, so every character is equally likely.
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::array<std::uint8_t, 8> r{};
  core::Random::system().fill(r);
  std::string code;
  for (auto b : r) code += kAlphabet[b % kAlphabet.size()];
  return code;
}

}  // namespace

std::string meet_ticket(const m::Key& mesh_pk) {
  // Whole days since the epoch, so the ticket stays the same within a UTC day, e.g. 1700000000 /
  // 86400 gives day 19675.
  const auto day = static_cast<std::uint32_t>(now_secs() / 86400);
  const m::Bytes32 id = m::derive_meet_key(day, mesh_pk.bytes);
  // A fixed 134-byte ticket holding the derived id at its start and zeros after it; base64 of 134
  // bytes is 180 characters.
  std::vector<std::uint8_t> ticket(134, 0);
  std::copy(id.begin(), id.end(), ticket.begin());
  return core::base64_encode(ticket);
}

// Walks order_ rather than members_ so members come in arrival order; members_.at relies on remove
// erasing an id from both containers.
std::vector<m::MemberId> SyncState::members_of(const MeshId& mesh) const {
  std::vector<m::MemberId> out;
  for (const auto& id : order_)
    if (members_.at(id).mesh == mesh) out.push_back(id);
  return out;
}

// kind and public_name are fixed values; the rest comes from the record that join filled in.
std::string SyncState::member_json(const MemberRecord& r) const {
  return R"({"member_id":)" + q(m::write::id(r.id)) + R"(,"credential":)" +
         q(core::base64_encode(r.credential.view())) + R"(,"name":)" + q(r.name) + R"(,"dns":)" + q(r.dns) +
         R"(,"addr4":)" + q(addr_text(r.addr4)) + R"(,"kind":"computer","joined_at":)" + std::to_string(r.joined_at) +
         R"(,"public_name":false,"exit_on":)" + (r.exit_on ? "true" : "false") + "}";
}

// The map of account `mesh` as its member `to` sees it (labels are sealed
// per member).
std::string SyncState::map_frame(const MeshId& mesh, const m::MemberId& to) const {
  // Labels are sealed per reader, so only the box addressed to `to` goes in; with none, the
  // "label" field is left out entirely.
  auto label_for = [&](const Grant& g) -> std::string {
    for (const auto& box : g.labels)
      if (box.to == to) return R"(,"label":)" + m::write::label_box(box).dump();
    return "";
  };
  auto ends = [](const Grant& g) { return g.ends_at ? R"(,"ends_at":)" + std::to_string(*g.ends_at) : std::string(); };
  std::string members, order, grants_out, grants_in, invites;
  // Joins items with commas, so the first item gets no leading comma.
  auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ",") + item; };
  for (const auto& id : members_of(mesh)) {
    add(members, member_json(members_.at(id)));
    add(order, q(m::write::id(id)));
  }
  // grants_ is ordered by grant id, so each list follows id order, not creation order.
  for (const auto& [id, g] : grants_) {
    // An unredeemed invitation of this account goes to invites_out, with its secret's expiry as
    // expires_at; any other grant the account owns goes to grants_out with its device count.
    if (g.owner == mesh && g.state == Grant::State::invited) {
      add(invites, R"({"grant_id":)" + q(m::write::id(id)) + R"(,"exit_member":)" + q(m::write::id(g.exit_member)) +
                       R"(,"scope":)" + q(scope_text(g.scope)) + R"(,"max_devices":)" +
                       std::to_string(g.max_devices) + R"(,"created_at":)" + std::to_string(g.created_at) +
                       R"(,"expires_at":)" + std::to_string(g.secret_exp) + label_for(g) + "}");
    } else if (g.owner == mesh) {
      add(grants_out, R"({"grant_id":)" + q(m::write::id(id)) + R"(,"exit_member":)" +
                          q(m::write::id(g.exit_member)) + R"(,"scope":)" + q(scope_text(g.scope)) + R"(,"state":)" +
                          q(state_text(g.state)) + R"(,"created_at":)" + std::to_string(g.created_at) + ends(g) +
                          R"(,"max_devices":)" + std::to_string(g.max_devices) + R"(,"devices":)" +
                          std::to_string(g.devices.size()) + label_for(g) + "}");
    }
    // guest is empty until redemption, so an optional compared with `mesh` matches only redeemed
    // grants; a grant whose exit member was removed is left out of grants_in.
    auto exit = members_.find(g.exit_member);
    if (g.guest == mesh && g.state != Grant::State::invited && exit != members_.end()) {
      const MemberRecord& e = exit->second;
      add(grants_in, R"({"grant_id":)" + q(m::write::id(id)) + R"(,"exit":{"member_id":)" + q(m::write::id(e.id)) +
                         R"(,"mesh_pk":)" + q(b64(e.mesh_pk)) + R"(,"note_pk":)" + q(b64(e.note_pk)) +
                         R"(,"name":)" + q(e.name) + R"(,"addr4":)" + q(addr_text(e.addr4)) +
                         R"(,"kind":"computer"},"scope":)" + q(scope_text(g.scope)) + R"(,"state":)" +
                         q(state_text(g.state)) + ends(g) + "}");
    }
  }
  // An account never bumped shows generation 1; send_maps bumps before it builds a map, so a first
  // map also reads 1.
  const auto gen = generation_.find(mesh);
  return R"({"t":"map","generation":)" + std::to_string(gen == generation_.end() ? 1 : gen->second) +
         R"(,"members":[)" + members + R"(],"pending":[],"grants_out":[)" + grants_out + R"(],"grants_in":[)" +
         grants_in + R"(],"invites_out":[)" + invites + R"(],"order":[)" + order + R"(],"direct":)" +
         (options_.direct ? "true" : "false") + "}";
}

std::string SyncState::presence_frame(const MemberRecord& r) const {
  return R"({"t":"presence","member":)" + q(m::write::id(r.id)) + R"(,"online":)" + (r.online ? "true" : "false") +
         R"(,"exit":{"on":)" + (r.exit_on ? "true" : "false") + R"(},"same_net":false})";
}

// Whom `exit` is to admit: the other members of its account as own devices
// that may use it while it offers its exit, the guests' devices that use one
// of its active shares, and, on a guest's device, the exits of the shares it
// uses (which the guest lets reach it, and which its credential proves).
std::string SyncState::admit_frame(const MemberRecord& exit) const {
  // One lease, an hour from now, for every entry in this frame; the exit only keeps them while
  // fresh frames keep coming.
  const std::string lease = std::to_string(now_secs() + 3600);
  auto entry = [&](const MemberRecord& r, std::string_view role, m::GrantScope scope, const std::string& more) {
    return R"({"key":)" + q(b64(r.mesh_pk)) + R"(,"credential":)" + q(core::base64_encode(r.credential.view())) +
           R"(,"role":)" + q(role) + R"(,"scope":)" + q(scope_text(scope)) + R"(,"lease_until":)" + lease +
           R"(,"member_id":)" + q(m::write::id(r.id)) + R"(,"addr4":)" + q(addr_text(r.addr4)) + more + "}";
  };
  std::string entries;
  auto add = [&](const std::string& e) { entries += (entries.empty() ? "" : ",") + e; };
  // The account's other members are admitted as own devices only while this member offers its
  // exit.
  if (exit.exit_on)
    for (const auto& id : members_of(exit.mesh))
      if (id != exit.id) add(entry(members_.at(id), "own", m::GrantScope::exit, ""));
  // Only active grants admit anyone; invited, pending and ended grants add nothing.
  for (const auto& [gid, g] : grants_) {
    if (g.state != Grant::State::active) continue;
    const std::string more = (g.ends_at ? R"(,"ends_at":)" + std::to_string(*g.ends_at) : std::string()) +
                             R"(,"grant_id":)" + q(m::write::id(gid));
    // As the exit of the grant, it admits each guest device that uses it; as a guest device, it
    // admits the grant's exit, always with device scope.
    if (g.exit_member == exit.id) {
      for (const auto& device : g.devices)
        if (auto it = members_.find(device); it != members_.end()) add(entry(it->second, "guest", g.scope, more));
    } else if (g.devices.contains(exit.id)) {
      if (auto it = members_.find(g.exit_member); it != members_.end())
        add(entry(it->second, "guest", m::GrantScope::device, more));
    }
  }
  // Every frame is a full add list; remove stays empty.
  return R"({"t":"admit","add":[)" + entries + R"(],"remove":[]})";
}

// Only members that offer an exit or take part in an active share with devices get a frame; the
// others get no admission at all.
void SyncState::admit_to_exits(const MeshId& mesh) {
  for (const auto& id : members_of(mesh)) {
    const MemberRecord& r = members_.at(id);
    const bool shares = std::any_of(grants_.begin(), grants_.end(), [&](const auto& g) {
      return g.second.state == Grant::State::active &&
             ((g.second.exit_member == id && !g.second.devices.empty()) || g.second.devices.contains(id));
    });
    if (r.exit_on || shares) send_to(id, admit_frame(r));
  }
}

// A fresh map to every online member of `mesh`.
void SyncState::send_maps(const MeshId& mesh) {
  // The generation is bumped even while maps are held, so a held map sent later carries the
  // current number.
  ++generation_[mesh];
  for (const auto& id : members_of(mesh)) {
    if (!online_.contains(id)) continue;
    // Held members are collected in a set, so several changes while holding still give each member
    // one map on release.
    if (holding_maps_) {
      maps_held_.insert(id);
      std::cout << "map held for " << m::write::id(id) << std::endl;
      continue;
    }
    send_to(id, map_frame(mesh, id));
    std::cout << "map for " << m::write::id(id) << std::endl;
  }
}

void SyncState::toggle_map_hold() {
  holding_maps_ = !holding_maps_;
  if (holding_maps_) {
    std::cout << "holding maps" << std::endl;
    return;
  }
  std::cout << "releasing maps" << std::endl;
  // The set is emptied before sending; members removed or gone offline meanwhile are skipped.
  for (const auto& id : std::exchange(maps_held_, {})) {
    auto it = members_.find(id);
    if (it == members_.end() || !online_.contains(id)) continue;
    send_to(id, map_frame(it->second.mesh, id));
    std::cout << "map for " << m::write::id(id) << std::endl;
  }
}

void SyncState::tell_account(const MeshId& mesh, const std::string& frame) {
  for (const auto& id : members_of(mesh)) send_to(id, frame);
}

void SyncState::send_to(const m::MemberId& id, const std::string& frame) {
  // A frame for an offline or unknown member is dropped without notice.
  if (auto it = online_.find(id); it != online_.end()) it->second.second(frame);
}

// `frame` with the request number `re` first, when there is one.
void SyncState::reply(const m::MemberId& to, std::optional<std::uint32_t> re, std::string frame) {
  // Inserted just after the opening brace, e.g. {"t":"ok"} with re 7 becomes {"re":7,"t":"ok"}.
  if (re) frame.insert(1, R"("re":)" + std::to_string(*re) + ",");
  send_to(to, frame);
}

void SyncState::refuse(const m::MemberId& to, std::optional<std::uint32_t> re, std::string_view code) {
  std::cout << "refused " << code << std::endl;
  reply(to, re, R"({"t":"error","code":)" + q(code) + "}");
}

void SyncState::join(const void* conn, const m::CredentialBytes& credential, const m::MeshCredential& parsed,
                     Send send) {
  m::MemberId id;
  // The member id is the first eight bytes of the mesh key, so a device that joins again finds its
  // old record, name and address.
  std::copy_n(parsed.mesh_pk.bytes.begin(), 8, id.bytes.begin());
  const MeshId mesh = parsed.mesh_id;
  auto block = std::find(meshes_.begin(), meshes_.end(), mesh);
  // Each account gets the index of its first arrival, which picks its address block: the first
  // gets 100.81.0.x, the second 100.82.0.x.
  if (block == meshes_.end()) block = meshes_.insert(meshes_.end(), mesh);
  auto [it, fresh] = members_.try_emplace(id);
  MemberRecord& r = it->second;
  if (fresh) {
    const auto n = static_cast<std::uint8_t>(members_of(mesh).size() + 1);
    r.id = id;
    r.mesh = mesh;
    r.name = "dev" + std::to_string(n);
    r.dns = "dev" + std::to_string(n);
    r.addr4 = {100, static_cast<std::uint8_t>(81 + (block - meshes_.begin())), 0, n};
    r.joined_at = now_secs() - options_.joined_ago;
    order_.push_back(id);
  }
  // Credential and keys are refreshed on every join, fresh or not.
  r.credential = credential;
  r.mesh_pk = parsed.mesh_pk;
  r.note_pk = parsed.note_pk;
  r.online = true;
  // A new connection replaces the old one; left later ignores the old connection because its
  // pointer no longer matches.
  online_[id] = {conn, std::move(send)};
  std::string meets;
  for (const auto& h : options_.meet_hosts) meets += (meets.empty() ? "" : ",") + h;
  send_to(id, R"({"t":"welcome","you":{"member_id":)" + q(m::write::id(id)) + R"(,"state":"admitted","addr4":)" +
                  q(addr_text(r.addr4)) + R"(,"meshid":"qtest1","dns":)" + q(r.dns) + R"(},"meet_candidates":[)" +
                  meets + R"(],"meet_ticket":)" + q(meet_ticket(parsed.mesh_pk)) + R"(,"server_time":)" +
                  std::to_string(now_secs()) + R"(,"caps":{"sharing":true,"exit_platforms":["linux"]}})");
  // Admissions go before maps, as in set_self; then the newcomer hears every member's presence,
  // and the account hears the newcomer's, itself included.
  admit_to_exits(mesh);
  send_maps(mesh);
  for (const auto& other : members_of(mesh)) send_to(id, presence_frame(members_.at(other)));
  tell_account(mesh, presence_frame(r));
  std::cout << "joined " << m::write::id(id) << " " << addr_text(r.addr4) << std::endl;
}

void SyncState::left(const void* conn, const m::MemberId& id) {
  auto it = online_.find(id);
  // An old connection closing after a newer one took over leaves the member online.
  if (it == online_.end() || it->second.first != conn) return;
  online_.erase(it);
  MemberRecord& r = members_.at(id);
  r.online = false;
  tell_account(r.mesh, presence_frame(r));
}

// Everyone of the account, the removed member too, learns of the removal
// in a patch.
void SyncState::remove(const m::MemberId& id) {
  auto it = members_.find(id);
  if (it == members_.end()) return;
  const MeshId mesh = it->second.mesh;
  // The patch reads base → base+1 and goes out before the erase, so the removed member still
  // receives it.
  const std::uint64_t base = generation_[mesh]++;
  tell_account(mesh, R"({"t":"patch","generation":)" + std::to_string(base + 1) + R"(,"base":)" +
                         std::to_string(base) + R"(,"members_removed":[)" + q(m::write::id(id)) + "]}");
  members_.erase(it);
  std::erase(order_, id);
  // The member's connection may still close later; left then finds no entry in online_ and
  // returns.
  online_.erase(id);
}

void SyncState::carry(const m::MemberId& from, const std::vector<m::client::NoteOut>& notes, bool live) {
  for (const auto& note : notes)
    send_to(note.to, R"({"t":"notes_for_you","from":)" + q(m::write::id(from)) + R"(,"box":)" +
                         q(m::write::sealed_box(note.box)) + R"(,"live":)" + (live ? "true" : "false") + "}");
}

void SyncState::set_self(MemberRecord& r, const m::client::SetSelf& msg) {
  bool changed = false;
  if (msg.name) {
    r.name = msg.name->str();
    changed = true;
  }
  if (msg.exit_on) {
    r.exit_on = *msg.exit_on;
    changed = true;
  }
  // Only a name or exit flag triggers the admissions, maps and presence below.
  if (!changed) return;
  // The admission goes first: the exit builds its NAT when the map shows it
  // its own exit flag.
  admit_to_exits(r.mesh);
  send_maps(r.mesh);
  tell_account(r.mesh, presence_frame(r));
}

void SyncState::invite_create(const MemberRecord& from, const m::client::InviteCreate& msg,
                              std::optional<std::uint32_t> re) {
  auto exit = members_.find(msg.exit_member);
  // The exit must be a member of the inviting account; otherwise the request is refused.
  if (exit == members_.end() || exit->second.mesh != from.mesh) return refuse(from.id, re, "cp.bad_request");
  Grant g;
  core::Random::system().fill(g.id.bytes);
  core::Random::system().fill(g.secret.bytes);
  g.code = fresh_code();
  g.owner = from.mesh;
  g.exit_member = msg.exit_member;
  g.scope = msg.scope;
  g.created_at = now_secs();
  // The secret lasts a day and the code an hour; with days > 0 the share ends that many days after
  // creation.
  g.secret_exp = g.created_at + 86400;
  g.code_exp = g.created_at + 3600;
  if (msg.days > 0) g.ends_at = g.created_at + std::int64_t{msg.days} * 86400;
  g.max_devices = msg.max_devices;
  g.labels = msg.label_boxes;
  std::cout << "invite " << m::write::id(g.id) << " code " << g.code << std::endl;
  reply(from.id, re,
        R"({"t":"invite","grant_id":)" + q(m::write::id(g.id)) + R"(,"secret":)" + q(m::write::id(g.secret)) +
            R"(,"code":)" + q(g.code) + R"(,"secret_exp":)" + std::to_string(g.secret_exp) + R"(,"code_exp":)" +
            std::to_string(g.code_exp) + "}");
  // The reply goes first; the grant is stored before send_maps so the new map lists it under
  // invites_out.
  grants_.emplace(g.id, std::move(g));
  send_maps(from.mesh);
}

void SyncState::invite_accept(const MemberRecord& from, const m::client::InviteAccept& msg,
                              std::optional<std::uint32_t> re) {
  const std::int64_t now = now_secs();
  auto redeems = [&](const Grant& g) {
    // An account can never redeem its own invitation; the first match in grant-id order is taken.
    if (g.state != Grant::State::invited || g.owner == from.mesh) return false;
    if (auto* secret = std::get_if<m::InviteSecret>(&msg.redeem)) return *secret == g.secret && now < g.secret_exp;
    return std::get<m::InviteCode>(msg.redeem).str() == g.code && now < g.code_exp;
  };
  auto it = std::find_if(grants_.begin(), grants_.end(), [&](const auto& e) { return redeems(e.second); });
  if (it == grants_.end()) return refuse(from.id, re, "cp.invite_invalid");
  Grant& g = it->second;
  g.guest = from.mesh;
  // With approval on, the grant waits as pending until the owner's GrantApprove.
  g.state = options_.approval ? Grant::State::pending : Grant::State::active;
  std::cout << "accepted " << m::write::id(g.id) << std::endl;
  reply(from.id, re, R"({"t":"ok","grant_id":)" + q(m::write::id(g.id)) + "}");
  // The sharing account's maps show the grant before it hears who joined.
  send_maps(g.owner);
  send_maps(from.mesh);
  tell_account(g.owner, R"({"t":"joined","grant_id":)" + q(m::write::id(g.id)) + R"(,"kind":)" +
                            q(options_.approval ? "approval_needed" : "accepted") + "}");
}

// The grant `id` of the account of `from`, or none.
Grant* SyncState::owned_grant(const MemberRecord& from, const m::GrantId& id) {
  auto it = grants_.find(id);
  return it == grants_.end() || it->second.owner != from.mesh ? nullptr : &it->second;
}

void SyncState::handle(const m::MemberId& from, const m::ClientMsg& msg, std::optional<std::uint32_t> re) {
  auto self = members_.find(from);
  if (self == members_.end()) return;
  MemberRecord& r = self->second;
  const std::string ok = R"({"t":"ok"})";
  std::optional<m::MemberId> removed;
  // Removing and refusing a member take the same path: both need the target to be in the sender's
  // account.
  if (auto* x = std::get_if<m::client::RemoveMember>(&msg)) removed = x->member_id;
  if (auto* x = std::get_if<m::client::RefuseMember>(&msg)) removed = x->member_id;
  if (removed) {
    auto target = members_.find(*removed);
    if (target == members_.end() || target->second.mesh != r.mesh) return refuse(from, re, "cp.bad_request");
    std::cout << "removed " << m::write::id(*removed) << std::endl;
    remove(*removed);
    if (re) reply(from, re, ok);
    return;
  }
  if (std::holds_alternative<m::client::MeetTicketRequest>(msg))
    return reply(from, re, R"({"t":"ticket","ticket":)" + q(meet_ticket(r.mesh_pk)) + "}");
  if (auto* wake = std::get_if<m::client::Wake>(&msg)) {
    send_to(wake->member, R"({"t":"wake","from":)" + q(m::write::id(from)) + R"(,"meet_host":)" +
                              q(wake->meet_host.str()) + "}");
  } else if (auto* notes = std::get_if<m::client::Notes>(&msg)) {
    // Notes get no reply, even when the request has a number.
    return carry(from, notes->notes, false);
  } else if (auto* live = std::get_if<m::client::NotesLive>(&msg)) {
    return carry(from, live->notes, true);
  } else if (auto* s = std::get_if<m::client::SetSelf>(&msg)) {
    set_self(r, *s);
  } else if (auto* create = std::get_if<m::client::InviteCreate>(&msg)) {
    return invite_create(r, *create, re);
  } else if (auto* accept = std::get_if<m::client::InviteAccept>(&msg)) {
    return invite_accept(r, *accept, re);
  } else if (auto* approve = std::get_if<m::client::GrantApprove>(&msg)) {
    Grant* g = owned_grant(r, approve->grant_id);
    // Only a pending grant owned by the sender's account, with a guest, can be approved.
    if (!g || g->state != Grant::State::pending || !g->guest) return refuse(from, re, "cp.bad_request");
    g->state = Grant::State::active;
    std::cout << "approved " << m::write::id(g->id) << std::endl;
    send_maps(g->owner);
    send_maps(*g->guest);
    return reply(from, re, R"({"t":"ok","grant_id":)" + q(m::write::id(g->id)) + "}");
  } else if (auto* use = std::get_if<m::client::UseGrant>(&msg)) {
    auto it = grants_.find(use->grant_id);
    if (it == grants_.end() || it->second.guest != r.mesh || it->second.state != Grant::State::active)
      return refuse(from, re, "cp.bad_request");
    Grant& g = it->second;
    // max_devices 0 counts as 1; a device already using the grant passes without counting again.
    if (!g.devices.contains(from) && g.devices.size() >= std::max<std::size_t>(g.max_devices, 1))
      return refuse(from, re, "cp.bad_request");
    g.devices.insert(from);
    std::cout << "uses " << m::write::id(g.id) << " " << m::write::id(from) << std::endl;
    // Both sides get fresh admissions; only the owner's maps change, since grants_out shows the
    // device count.
    if (auto exit = members_.find(g.exit_member); exit != members_.end()) send_to(exit->first, admit_frame(exit->second));
    send_to(from, admit_frame(r));
    send_maps(g.owner);
  } else if (auto* revoke = std::get_if<m::client::GrantRevoke>(&msg)) {
    // The revocation alone tells the devices: no map and no admission
    // change follows until something else changes, so a test sees what
    // the revocation does by itself.
    Grant* g = owned_grant(r, revoke->grant_id);
    // Pending and active grants can be revoked; an invitation or an ended grant cannot.
    if (!g || g->state == Grant::State::invited || g->state == Grant::State::ended)
      return refuse(from, re, "cp.bad_request");
    g->state = Grant::State::ended;
    std::cout << "revoked " << m::write::id(g->id) << std::endl;
    const std::string frame = R"({"t":"revoked","grant_id":)" + q(m::write::id(g->id)) + "}";
    if (options_.revoke_tells_guest && g->guest) tell_account(*g->guest, frame);
    if (options_.revoke_tells_owner) tell_account(g->owner, frame);
  }
  // Wake, SetSelf, UseGrant and GrantRevoke end here with a plain ok; a message of no kind named
  // above also reaches this and gets ok.
  if (re) reply(from, re, ok);
}

}  // namespace qorv::testing::mesh_sync
