// Messages the sync server sends: a frame is one JSON object holding an
// optional request number `re` and one message whose kind is named by `t`.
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

namespace server {

struct Challenge {
  ChallengeNonce nonce;
  Key worker_pk;
  bool operator==(const Challenge&) const = default;
};

struct Welcome {
  You you;
  std::vector<MeetHost> meet_candidates;
  std::optional<MeetTicket> meet_ticket;
  std::int64_t server_time;
  WelcomeCaps caps;
  bool operator==(const Welcome&) const = default;
};

struct NotesForYou {
  MemberId from;
  SealedBox box;
  bool live = false;
  bool operator==(const NotesForYou&) const = default;
};

struct Wake {
  MemberId from;
  HostId meet_host;
  bool operator==(const Wake&) const = default;
};

struct Admit {
  std::vector<AdmitEntry> add;
  std::vector<Key> remove;
  bool operator==(const Admit&) const = default;
};

struct Lease {
  std::int64_t lease_until;
  bool operator==(const Lease&) const = default;
};

struct Revoked {
  GrantId grant_id;
  bool operator==(const Revoked&) const = default;
};

struct Joined {
  GrantId grant_id;
  JoinOutcome kind;
  bool operator==(const Joined&) const = default;
};

struct Ticket {
  MeetTicket ticket;
  bool operator==(const Ticket&) const = default;
};

struct Invite {
  GrantId grant_id;
  InviteSecret secret;
  InviteCode code;
  std::int64_t secret_exp;
  std::int64_t code_exp;
  bool operator==(const Invite&) const = default;
};

struct Ok {
  std::optional<GrantId> grant_id;
  bool operator==(const Ok&) const = default;
};

struct Error {
  Code code;
  std::optional<RefusalReason> reason;
  bool operator==(const Error&) const = default;
};

// A `t` this device does not know; the runtime ignores it.
struct Unknown {
  std::string tag;
  bool operator==(const Unknown&) const = default;
};

}  // namespace server

// The fifteen kinds in table order, then the unknown message.
using ServerMsg = std::variant<server::Challenge, server::Welcome, MeshMap, MapPatch, Presence, server::NotesForYou,
                               server::Wake, server::Admit, server::Lease, server::Revoked, server::Joined,
                               server::Ticket, server::Invite, server::Ok, server::Error, server::Unknown>;

inline constexpr std::size_t kServerKinds = 15;

struct ServerFrame {
  std::optional<std::uint32_t> re;
  ServerMsg msg;
  bool operator==(const ServerFrame&) const = default;
};

std::string_view server_tag(const ServerMsg& msg);  // "" for an unknown message

// Decodes one sync-socket text message.
Decoded<ServerFrame> decode_server_frame(std::string_view text);
// Decodes a frame already parsed (the `frame` of a socket_frame input).
Decoded<ServerFrame> decode_server_frame_value(const Json& value);

}  // namespace qorv::mesh
