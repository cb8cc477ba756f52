// What the test sync server knows and says: the accounts (one per mesh id
// of the devices' credentials), their members, the invitations and exit
// shares between accounts, and the frames that tell devices of them.
// main.cpp carries the frames over the sockets; nothing here does I/O
// beyond the log lines on stdout that tests read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qorv-mesh-runtime/messages/client.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"

namespace qorv::testing::mesh_sync {

namespace m = qorv::mesh;
using MeshId = std::array<std::uint8_t, 16>;
using Addr4 = std::array<std::uint8_t, 4>;

struct Options {
  std::vector<std::string> meet_hosts;  // MeetHost JSON objects
  std::int64_t joined_ago = 0;
  bool direct = true;
  // Whether a redeemed invitation waits for the sharing account's approval.
  bool approval = false;
  // Who hears of a revocation: the guest account, the sharing account, or
  // both.
  bool revoke_tells_guest = true;
  bool revoke_tells_owner = true;
};

struct MemberRecord {
  m::MemberId id;
  MeshId mesh{};
  m::CredentialBytes credential;
  m::Key mesh_pk;
  m::Key note_pk;
  std::string name;
  std::string dns;
  Addr4 addr4{};
  bool exit_on = false;
  std::int64_t joined_at = 0;
  bool online = false;
};

// An invitation of one account to another to use one of its devices, and
// the share it becomes once redeemed.
struct Grant {
  enum class State { invited, pending, active, ended };
  m::GrantId id;
  MeshId owner{};
  std::optional<MeshId> guest;
  m::MemberId exit_member;
  m::GrantScope scope = m::GrantScope::exit;
  State state = State::invited;
  std::int64_t created_at = 0;
  std::int64_t secret_exp = 0;
  std::int64_t code_exp = 0;
  std::optional<std::int64_t> ends_at;
  std::uint8_t max_devices = 0;
  std::vector<m::LabelBox> labels;
  m::InviteSecret secret;
  std::string code;
  std::set<m::MemberId> devices;  // the guest's devices that use the share
};

class SyncState {
 public:
  using Send = std::function<void(const std::string&)>;

  explicit SyncState(Options options) : options_(std::move(options)) {}

  // A device whose hello verified comes online on connection `conn`.
  void join(const void* conn, const m::CredentialBytes& credential, const m::MeshCredential& parsed, Send send);
  // The connection `conn` of `id` ended (a later connection of the same
  // member keeps it online).
  void left(const void* conn, const m::MemberId& id);
  // One message from the online member `from`, with its request number.
  void handle(const m::MemberId& from, const m::ClientMsg& msg, std::optional<std::uint32_t> re);
  // Holds every map back (a slow server: devices that join meanwhile get
  // their welcome but not their map), or stops holding them and sends each
  // member that missed one its account's map now.
  void toggle_map_hold();

 private:
  std::vector<m::MemberId> members_of(const MeshId& mesh) const;
  std::string member_json(const MemberRecord& r) const;
  std::string map_frame(const MeshId& mesh, const m::MemberId& to) const;
  std::string presence_frame(const MemberRecord& r) const;
  std::string admit_frame(const MemberRecord& exit) const;
  void admit_to_exits(const MeshId& mesh);
  void send_maps(const MeshId& mesh);
  void tell_account(const MeshId& mesh, const std::string& frame);
  void send_to(const m::MemberId& id, const std::string& frame);
  void reply(const m::MemberId& to, std::optional<std::uint32_t> re, std::string frame);
  void refuse(const m::MemberId& to, std::optional<std::uint32_t> re, std::string_view code);
  void remove(const m::MemberId& id);
  void carry(const m::MemberId& from, const std::vector<m::client::NoteOut>& notes, bool live);
  void set_self(MemberRecord& r, const m::client::SetSelf& msg);
  void invite_create(const MemberRecord& from, const m::client::InviteCreate& msg, std::optional<std::uint32_t> re);
  void invite_accept(const MemberRecord& from, const m::client::InviteAccept& msg, std::optional<std::uint32_t> re);
  Grant* owned_grant(const MemberRecord& from, const m::GrantId& id);

  Options options_;
  std::map<m::MemberId, MemberRecord> members_;
  std::vector<m::MemberId> order_;  // by arrival
  std::vector<MeshId> meshes_;      // by arrival; the index picks the address block
  std::map<m::MemberId, std::pair<const void*, Send>> online_;
  std::map<m::GrantId, Grant> grants_;
  std::map<MeshId, std::uint64_t> generation_;  // of each account's map
  bool holding_maps_ = false;
  std::set<m::MemberId> maps_held_;  // members whose map is held back
};

// The meet ticket of the device with mesh key `mesh_pk` for today.
std::string meet_ticket(const m::Key& mesh_pk);

}  // namespace qorv::testing::mesh_sync
