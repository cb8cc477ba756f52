/*
 * Decodes JSON frames from the mesh server into a ServerFrame. decode_server_frame parses the text
 * strictly. decode_server_frame_value checks for an object, reads the optional "re" number and
 * matches the "t" string against kServerTags. read_kind then builds the matching ServerMsg
 * alternative from the object's fields. The tag table is indexed by each message's position in the
 * ServerMsg variant, so server_tag and the decoder share one mapping. A tag not in the table gives
 * server::Unknown carrying that tag, not an error.
 */
#include "qorv-mesh-runtime/messages/server.hpp"

#include <array>

#include "messages/reader.hpp"

namespace qorv::mesh {

namespace {

// Position i must hold the tag of the ServerMsg alternative at index i: read_kind switches on that
// index and server_tag reads it back, so reordering only the variant or only this list mismatches
// every kind after the change; "error" has no case of its own in read_kind and falls to its
// default.
constexpr std::array<std::string_view, kServerKinds> kServerTags = {
    "challenge", "welcome", "map",     "patch",  "presence", "notes_for_you", "wake", "admit",
    "lease",     "revoked", "joined",  "ticket", "invite",   "ok",            "error"};

using detail::Rec;
using namespace read;

// Index of T within ServerMsg, used as the case labels so that each label equals the tag's
// position in kServerTags.
template <typename T>
constexpr std::size_t server_kind = detail::variant_index_v<T, ServerMsg>;

// Each list reader applies its element reader to every entry, bounded by the given maximum; the
// admit and key lists share kMaxAdmit.
auto meet_list = [](const Json& v) { return detail::list(v, meet_host, kMaxMeetCandidates); };
auto admit_list = [](const Json& v) { return detail::list(v, admit_entry, kMaxAdmit); };
auto key_list = [](const Json& v) { return detail::list(v, key32, kMaxAdmit); };

// Builds the message for an index already matched against kServerTags; each MESH_LET takes the
// value out of a field's decode result, req fields must be present, opt fields may be absent, and
// dflt fields fall back to the value given.
Decoded<ServerMsg> read_kind(std::size_t kind, const Json& obj) {
  Rec r(&obj);
  switch (kind) {
    case server_kind<server::Challenge>: {
      MESH_LET(nonce, r.req("nonce", key<ChallengeNonce>));
      MESH_LET(worker_pk, r.req("worker_pk", key32));
      return ServerMsg(server::Challenge{nonce, worker_pk});
    }
    case server_kind<server::Welcome>: {
      MESH_LET(y, r.req("you", you));
      MESH_LET(cands, r.req("meet_candidates", meet_list));
      MESH_LET(ticket, r.opt("meet_ticket", key<MeetTicket>));
      MESH_LET(server_time, r.req("server_time", time));
      MESH_LET(c, r.dflt("caps", welcome_caps, WelcomeCaps{}));
      return ServerMsg(server::Welcome{std::move(y), std::move(cands), ticket, server_time, std::move(c)});
    }
    // The map, patch and presence messages are read by readers that take the whole object rather
    // than single Rec fields.
    case server_kind<MeshMap>: {
      MESH_LET(m, mesh_map(obj));
      return ServerMsg(std::move(m));
    }
    case server_kind<MapPatch>: {
      MESH_LET(p, map_patch(obj));
      return ServerMsg(std::move(p));
    }
    case server_kind<Presence>: {
      MESH_LET(p, presence(obj));
      return ServerMsg(std::move(p));
    }
    case server_kind<server::NotesForYou>: {
      MESH_LET(from, r.req("from", member_id));
      MESH_LET(box, r.req("box", sealed_box));
      // A missing "live" reads as false.
      MESH_LET(live, r.dflt("live", boolean, false));
      return ServerMsg(server::NotesForYou{from, std::move(box), live});
    }
    case server_kind<server::Wake>: {
      MESH_LET(from, r.req("from", member_id));
      MESH_LET(host, r.req("meet_host", text<HostId>));
      return ServerMsg(server::Wake{from, std::move(host)});
    }
    case server_kind<server::Admit>: {
      // Either list may be absent and then decodes as empty, so an admit frame with neither field
      // decodes with both lists empty.
      MESH_LET(add, r.dflt("add", admit_list, std::vector<AdmitEntry>{}));
      MESH_LET(remove, r.dflt("remove", key_list, std::vector<Key>{}));
      return ServerMsg(server::Admit{std::move(add), std::move(remove)});
    }
    case server_kind<server::Lease>: {
      MESH_LET(until, r.req("lease_until", time));
      return ServerMsg(server::Lease{until});
    }
    case server_kind<server::Revoked>: {
      MESH_LET(gid, r.req("grant_id", grant_id));
      return ServerMsg(server::Revoked{gid});
    }
    case server_kind<server::Joined>: {
      MESH_LET(gid, r.req("grant_id", grant_id));
      MESH_LET(kind_v, r.req("kind", join_outcome));
      return ServerMsg(server::Joined{gid, kind_v});
    }
    case server_kind<server::Ticket>: {
      MESH_LET(t, r.req("ticket", key<MeetTicket>));
      return ServerMsg(server::Ticket{t});
    }
    case server_kind<server::Invite>: {
      MESH_LET(gid, r.req("grant_id", grant_id));
      MESH_LET(secret, r.req("secret", id<InviteSecret>));
      MESH_LET(code, r.req("code", text<InviteCode>));
      MESH_LET(secret_exp, r.req("secret_exp", time));
      MESH_LET(code_exp, r.req("code_exp", time));
      return ServerMsg(server::Invite{gid, secret, std::move(code), secret_exp, code_exp});
    }
    case server_kind<server::Ok>: {
      MESH_LET(gid, r.opt("grant_id", grant_id));
      return ServerMsg(server::Ok{gid});
    }
    // Reached only by the "error" tag: every other index in the table has its own case, and
    // unmatched tags return before read_kind is called.
    default: {
      MESH_LET(code, r.req("code", text<Code>));
      MESH_LET(reason, r.opt("reason", refusal_reason));
      return ServerMsg(server::Error{std::move(code), reason});
    }
  }
}

}  // namespace

std::string_view server_tag(const ServerMsg& msg) {
  // An index at or past kServerKinds has no tag in the table and gets an empty view.
  return msg.index() < kServerKinds ? kServerTags[msg.index()] : std::string_view{};
}

// "re" is read before "t", so a bad "re" fails even a frame whose tag is missing; an absent or
// null "re" leaves it unset.
Decoded<ServerFrame> decode_server_frame_value(const Json& value) {
  if (!value.is_object()) return std::unexpected(detail::type_error(value, "a server frame object"));
  ServerFrame frame{std::nullopt, server::Unknown{}};
  if (auto it = value.find("re"); it != value.end() && !it->is_null()) {
    auto re = read::u32(*it);
    if (!re) return std::unexpected(detail::at(std::move(re.error()), "re"));
    frame.re = *re;
  }
  auto t = value.find("t");
  if (t == value.end()) return std::unexpected(detail::missing_field("t"));
  if (!t->is_string()) return std::unexpected(detail::at(detail::type_error(*t, "a string"), "t"));
  const auto& tag = t->get_ref<const std::string&>();
  // kServerKinds stands for no match; the scan does not stop at the first hit, and with distinct
  // tags it ends on the one match.
  std::size_t kind = kServerKinds;
  for (std::size_t i = 0; i < kServerKinds; ++i)
    if (tag == kServerTags[i]) kind = i;
  // An unrecognized tag is not an error: the frame carries it as Unknown with the tag text, and no
  // other field is read.
  if (kind == kServerKinds) {
    frame.msg = server::Unknown{tag};
    return frame;
  }
  MESH_LET(msg, read_kind(kind, value));
  frame.msg = std::move(msg);
  return frame;
}

// A strict parse failure is wrapped as a parse error before any of the frame checks run.
Decoded<ServerFrame> decode_server_frame(std::string_view text) {
  auto j = core::parse_strict(text);
  if (!j) return std::unexpected(detail::parse_error(j.error()));
  return decode_server_frame_value(*j);
}

}  // namespace qorv::mesh
