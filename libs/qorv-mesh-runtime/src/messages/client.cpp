/*
 * Turns each client message into a JSON frame and reads such frames back. A message's kind is its
 * position in the ClientMsg variant, so kTags, client_tag, fields_of and the switch in read_kind
 * all key on that one index. Writing puts an optional "re", the "t" tag and the kind's fields into
 * an ordered object, then dumps it compactly. Reading hands the value, the tag table and fields_of
 * to detail::read_tagged, then builds the message from the returned index and fields, so the
 * writer and reader must agree on every field name.
 */
#include "qorv-mesh-runtime/messages/client.hpp"

#include <array>

#include "messages/reader.hpp"

namespace qorv::mesh {

namespace {

// Must list one tag per ClientMsg alternative in variant order: client_tag indexes this array with
// msg.index(), and read_kind switches on the index read_tagged finds here. For example "beat" sits
// at index 21, the last of the 22.
constexpr std::array<std::string_view, 22> kTags = {
    "hello",         "approve_member", "refuse_member", "remove_member", "set_self",     "notes",
    "notes_live",    "live",           "wake",          "order",         "invite_create", "invite_accept",
    "invite_cancel", "grant_approve",  "use_grant",     "grant_revoke",  "grant_leave",  "grant_extend",
    "stop_sharing",  "set_labels",     "meet_ticket",   "beat"};

// Field names of each kind in table order (the positional form).
template <typename T>
constexpr std::size_t client_kind = detail::variant_index_v<T, ClientMsg>;

// Kinds with the same fields share one list; for example all five grant kinds map to {"grant_id"}.
// Beat and any index not listed fall to the default and get an empty list.
std::span<const std::string_view> fields_of(std::size_t kind) {
  static constexpr std::string_view hello[] = {"v", "credential", "proof", "meet_eph"};
  static constexpr std::string_view member[] = {"member_id"};
  static constexpr std::string_view set_self[] = {"name", "public_name", "exit_on", "caps", "leave"};
  static constexpr std::string_view notes[] = {"notes"};
  static constexpr std::string_view live[] = {"using_now", "exit"};
  static constexpr std::string_view wake[] = {"member", "meet_host"};
  static constexpr std::string_view order[] = {"order"};
  static constexpr std::string_view invite_create[] = {"exit_member", "scope", "days", "max_devices", "label_boxes"};
  static constexpr std::string_view invite_accept[] = {"redeem"};
  static constexpr std::string_view grant[] = {"grant_id"};
  static constexpr std::string_view grant_extend[] = {"grant_id", "ends_at", "max_devices"};
  static constexpr std::string_view stop_sharing[] = {"exit_member"};
  static constexpr std::string_view set_labels[] = {"grant_id", "label_boxes"};
  static constexpr std::string_view meet_ticket[] = {"meet_eph"};
  switch (kind) {
    case client_kind<client::Hello>: return hello;
    case client_kind<client::ApproveMember>:
    case client_kind<client::RefuseMember>:
    case client_kind<client::RemoveMember>: return member;
    case client_kind<client::SetSelf>: return set_self;
    case client_kind<client::Notes>:
    case client_kind<client::NotesLive>: return notes;
    case client_kind<client::Live>: return live;
    case client_kind<client::Wake>: return wake;
    case client_kind<client::Order>: return order;
    case client_kind<client::InviteCreate>: return invite_create;
    case client_kind<client::InviteAccept>: return invite_accept;
    case client_kind<client::InviteCancel>:
    case client_kind<client::GrantApprove>:
    case client_kind<client::UseGrant>:
    case client_kind<client::GrantRevoke>:
    case client_kind<client::GrantLeave>: return grant;
    case client_kind<client::GrantExtend>: return grant_extend;
    case client_kind<client::StopSharing>: return stop_sharing;
    case client_kind<client::SetLabels>: return set_labels;
    case client_kind<client::MeetTicketRequest>: return meet_ticket;
    default: return {};
  }
}

// Merges the lambdas below into one visitor, so std::visit can pick the alternative by overload
// resolution.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

}  // namespace

// Holds only while kTags has an entry for every alternative of ClientMsg, in variant order.
std::string_view client_tag(const ClientMsg& msg) { return kTags[msg.index()]; }

// ---------------------------------------------------------------------------
// Writing

namespace write {
OrderedJson meet_eph(const client::MeetEph& e) {
  OrderedJson o = OrderedJson::object();
  o["day"] = e.day;
  o["eph_pub"] = key(e.eph_pub);
  return o;
}
// Writes one sealed label: the member it is from, the member it is for, and the sealed box.
OrderedJson label_box(const LabelBox& b) {
  OrderedJson o = OrderedJson::object();
  o["from"] = id(b.from);
  o["to"] = id(b.to);
  o["box"] = sealed_box(b.box);
  return o;
}
OrderedJson notes(const std::vector<client::NoteOut>& notes) {
  OrderedJson a = OrderedJson::array();
  for (const auto& n : notes) {
    OrderedJson o = OrderedJson::object();
    o["to"] = id(n.to);
    o["box"] = sealed_box(n.box);
    a.push_back(std::move(o));
  }
  return a;
}
OrderedJson label_boxes(const std::vector<LabelBox>& boxes) {
  OrderedJson a = OrderedJson::array();
  for (const auto& b : boxes) a.push_back(label_box(b));
  return a;
}
OrderedJson exit_status(const ExitStatus& s) {
  OrderedJson o = OrderedJson::object();
  o["on"] = s.on;
  // "paused" is written only when set, so an exit that is on and not paused is just {"on": true}.
  if (s.paused) o["paused"] = s.paused->str();
  return o;
}
}  // namespace write

// Fields are written only for the alternative the message holds. The templated lambdas each cover
// a whole family (every MemberIdMsg<A>, NotesMsg<P> and GrantIdMsg<A>), so their kinds differ only
// by the "t" tag.
OrderedJson client_frame_json(std::optional<std::uint32_t> re, const ClientMsg& msg) {
  OrderedJson o = OrderedJson::object();
  // "re" is present only when the frame answers a numbered request.
  if (re) o["re"] = *re;
  o["t"] = std::string(client_tag(msg));
  std::visit(
      Overload{
          [&](const client::Hello& m) {
            o["v"] = m.v;
            o["credential"] = write::key(m.credential);
            o["proof"] = write::key(m.proof);
            if (m.meet_eph) o["meet_eph"] = write::meet_eph(*m.meet_eph);
          },
          [&]<MemberAction A>(const client::MemberIdMsg<A>& m) { o["member_id"] = write::id(m.member_id); },
          [&](const client::SetSelf& m) {
            // SetSelf writes only the fields that are set, so the receiver can tell fields left
            // unchanged from fields given a value.
            if (m.name) o["name"] = m.name->str();
            if (m.public_name) o["public_name"] = *m.public_name;
            if (m.exit_on) o["exit_on"] = *m.exit_on;
            if (m.caps) {
              OrderedJson c = OrderedJson::object();
              c["kind"] = std::string(to_string(m.caps->kind));
              c["exit_capable"] = m.caps->exit_capable;
              o["caps"] = std::move(c);
            }
            // "leave" is written only when true; the reader defaults a missing "leave" to false,
            // so false round-trips without the key.
            if (m.leave) o["leave"] = true;
          },
          [&]<client::NotePurpose P>(const client::NotesMsg<P>& m) { o["notes"] = write::notes(m.notes); },
          [&](const client::Live& m) {
            o["using_now"] = m.using_now;
            o["exit"] = write::exit_status(m.exit);
          },
          [&](const client::Wake& m) {
            o["member"] = write::id(m.member);
            o["meet_host"] = m.meet_host.str();
          },
          [&](const client::Order& m) {
            OrderedJson a = OrderedJson::array();
            for (const auto& id : m.order) a.push_back(write::id(id));
            o["order"] = std::move(a);
          },
          [&](const client::InviteCreate& m) {
            o["exit_member"] = write::id(m.exit_member);
            o["scope"] = std::string(to_string(m.scope));
            o["days"] = m.days;
            o["max_devices"] = m.max_devices;
            o["label_boxes"] = write::label_boxes(m.label_boxes);
          },
          [&](const client::InviteAccept& m) {
            OrderedJson r = OrderedJson::object();
            // The redeem value is an object with exactly one key, "secret" or "code", which is the
            // only shape read::redeem accepts.
            if (const auto* s = std::get_if<InviteSecret>(&m.redeem))
              r["secret"] = write::id(*s);
            else
              r["code"] = std::get<InviteCode>(m.redeem).str();
            o["redeem"] = std::move(r);
          },
          [&]<client::GrantAction A>(const client::GrantIdMsg<A>& m) { o["grant_id"] = write::id(m.grant_id); },
          [&](const client::GrantExtend& m) {
            o["grant_id"] = write::id(m.grant_id);
            // "ends_at" is always present, null when unset, while "max_devices" is simply left out
            // when unset.
            o["ends_at"] = m.ends_at ? OrderedJson(*m.ends_at) : OrderedJson(nullptr);
            if (m.max_devices) o["max_devices"] = *m.max_devices;
          },
          [&](const client::StopSharing& m) { o["exit_member"] = write::id(m.exit_member); },
          [&](const client::SetLabels& m) {
            o["grant_id"] = write::id(m.grant_id);
            o["label_boxes"] = write::label_boxes(m.label_boxes);
          },
          [&](const client::MeetTicketRequest& m) {
            // A ticket request without an ephemeral key becomes an object with only "t" (and "re"
            // if given).
            if (m.meet_eph) o["meet_eph"] = write::meet_eph(*m.meet_eph);
          },
          [&](const client::Beat&) {},
      },
      msg);
  return o;
}

std::string write_client_frame(std::optional<std::uint32_t> re, const ClientMsg& msg) {
  // The compact dump of the same ordered object, so keys come out in the order they were set.
  return core::dump_compact(client_frame_json(re, msg));
}

// ---------------------------------------------------------------------------
// Reading

namespace read {
using detail::list;
using detail::Rec;

// Both fields are required; a missing or ill-typed one fails the read, with the error naming the
// struct.
Decoded<client::MeetEph> meet_eph(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct MeetEph"));
  MESH_LET(day, r.req("day", u32));
  MESH_LET(eph_pub, r.req("eph_pub", key32));
  return client::MeetEph{day, eph_pub};
}

Decoded<client::NoteOut> note_out(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct NoteOut"));
  MESH_LET(to, r.req("to", member_id));
  MESH_LET(box, r.req("box", sealed_box));
  return client::NoteOut{to, std::move(box)};
}

Decoded<client::Caps> caps(const Json& v) {
  MESH_LET(r, Rec::of(v, "struct Caps"));
  MESH_LET(kind, r.req("kind", device_kind));
  MESH_LET(exit_capable, r.req("exit_capable", boolean));
  return client::Caps{kind, exit_capable};
}

// Accepts only an object with a single member. For example {"code": "..."} becomes an InviteCode,
// while an object with both "secret" and "code" fails the size check. Errors from a value get the
// key's name added; any other key is reported as an unknown variant, listing both forms.
Decoded<client::Redeem> redeem(const Json& v) {
  static constexpr std::array<std::string_view, 2> forms = {"secret", "code"};
  if (!v.is_object() || v.size() != 1) return std::unexpected(detail::type_error(v, "a map with a single key"));
  auto it = v.begin();
  if (it.key() == "secret") {
    auto s = id<InviteSecret>(it.value());
    if (!s) return std::unexpected(detail::at(std::move(s.error()), "secret"));
    return client::Redeem(*s);
  }
  if (it.key() == "code") {
    auto c = text<InviteCode>(it.value());
    if (!c) return std::unexpected(detail::at(std::move(c.error()), "code"));
    return client::Redeem(std::move(*c));
  }
  return std::unexpected(detail::unknown_variant(it.key(), forms));
}
}  // namespace read

namespace {
using detail::Rec;
using namespace read;

// These readers pass their list's size limit to detail::list, so notes, label boxes and member
// orders are each bounded on read.
auto notes_list = [](const Json& v) { return detail::list(v, note_out, client::kMaxNotes); };
auto label_box_list = [](const Json& v) { return detail::list(v, label_box, client::kMaxLabelBoxList); };
auto order_list = [](const Json& v) { return member_ids(v, kMaxOrder); };

// Builders for kinds whose only field is a member id, a grant id or a note list; each MESH_LET
// returns early with the error when the field fails.
template <typename M>
Decoded<ClientMsg> member_msg(const Rec& r) {
  MESH_LET(id, r.req("member_id", member_id));
  return ClientMsg(M{id});
}
template <typename M>
Decoded<ClientMsg> grant_msg(const Rec& r) {
  MESH_LET(id, r.req("grant_id", grant_id));
  return ClientMsg(M{id});
}
template <typename M>
Decoded<ClientMsg> notes_msg(const Rec& r) {
  MESH_LET(notes, r.req("notes", notes_list));
  return ClientMsg(M{std::move(notes)});
}

// Required fields use req, optional ones opt, so a missing optional field becomes an empty
// optional rather than an error.
Decoded<ClientMsg> read_kind(std::size_t kind, const Rec& r) {
  switch (kind) {
    case client_kind<client::Hello>: {
      MESH_LET(v, r.req("v", u16));
      MESH_LET(cred, r.req("credential", credential));
      MESH_LET(proof, r.req("proof", key32));
      // meet_eph is optional in a hello, matching the writer, which leaves it out when absent.
      MESH_LET(eph, r.opt("meet_eph", meet_eph));
      return ClientMsg(client::Hello{v, cred, proof, eph});
    }
    case client_kind<client::ApproveMember>: return member_msg<client::ApproveMember>(r);
    case client_kind<client::RefuseMember>: return member_msg<client::RefuseMember>(r);
    case client_kind<client::RemoveMember>: return member_msg<client::RemoveMember>(r);
    case client_kind<client::SetSelf>: {
      MESH_LET(name, r.opt("name", text<Name>));
      MESH_LET(public_name, r.opt("public_name", boolean));
      MESH_LET(exit_on, r.opt("exit_on", boolean));
      MESH_LET(c, r.opt("caps", caps));
      // A missing "leave" reads as false, the value the writer drops.
      MESH_LET(leave, r.dflt("leave", boolean, false));
      return ClientMsg(client::SetSelf{std::move(name), public_name, exit_on, c, leave});
    }
    case client_kind<client::Notes>: return notes_msg<client::Notes>(r);
    case client_kind<client::NotesLive>: return notes_msg<client::NotesLive>(r);
    case client_kind<client::Live>: {
      // using_now must fit a u16; a larger count fails the read instead of being truncated.
      MESH_LET(using_now, r.req("using_now", u16));
      MESH_LET(ex, r.req("exit", exit_status));
      return ClientMsg(client::Live{using_now, std::move(ex)});
    }
    case client_kind<client::Wake>: {
      MESH_LET(member, r.req("member", member_id));
      MESH_LET(host, r.req("meet_host", text<HostId>));
      return ClientMsg(client::Wake{member, std::move(host)});
    }
    case client_kind<client::Order>: {
      MESH_LET(order, r.req("order", order_list));
      return ClientMsg(client::Order{std::move(order)});
    }
    case client_kind<client::InviteCreate>: {
      MESH_LET(exit_member, r.req("exit_member", member_id));
      MESH_LET(scope, r.req("scope", grant_scope));
      MESH_LET(days, r.req("days", u16));
      // max_devices reads as a u8, so an invitation allows at most 255 devices.
      MESH_LET(max_devices, r.req("max_devices", u8));
      MESH_LET(boxes, r.req("label_boxes", label_box_list));
      return ClientMsg(client::InviteCreate{exit_member, scope, days, max_devices, std::move(boxes)});
    }
    case client_kind<client::InviteAccept>: {
      MESH_LET(rd, r.req("redeem", redeem));
      return ClientMsg(client::InviteAccept{std::move(rd)});
    }
    case client_kind<client::InviteCancel>: return grant_msg<client::InviteCancel>(r);
    case client_kind<client::GrantApprove>: return grant_msg<client::GrantApprove>(r);
    case client_kind<client::UseGrant>: return grant_msg<client::UseGrant>(r);
    case client_kind<client::GrantRevoke>: return grant_msg<client::GrantRevoke>(r);
    case client_kind<client::GrantLeave>: return grant_msg<client::GrantLeave>(r);
    case client_kind<client::GrantExtend>: {
      MESH_LET(gid, r.req("grant_id", grant_id));
      // Both extension fields are optional: a grant can be extended in end time, in device count,
      // or in both.
      MESH_LET(ends_at, r.opt("ends_at", time));
      MESH_LET(max_devices, r.opt("max_devices", u8));
      return ClientMsg(client::GrantExtend{gid, ends_at, max_devices});
    }
    case client_kind<client::StopSharing>: {
      MESH_LET(exit_member, r.req("exit_member", member_id));
      return ClientMsg(client::StopSharing{exit_member});
    }
    case client_kind<client::SetLabels>: {
      MESH_LET(gid, r.req("grant_id", grant_id));
      MESH_LET(boxes, r.req("label_boxes", label_box_list));
      return ClientMsg(client::SetLabels{gid, std::move(boxes)});
    }
    case client_kind<client::MeetTicketRequest>: {
      MESH_LET(eph, r.opt("meet_eph", meet_eph));
      return ClientMsg(client::MeetTicketRequest{eph});
    }
    // Beat has no fields, and every other index has its own case above, so only Beat's index lands
    // here.
    default: return ClientMsg(client::Beat{});
  }
}
}  // namespace

Decoded<ClientMsg> read_client_msg(const Json& value) {
  // read_tagged takes the kind from the "t" key, and fields_of supplies the field names for the
  // positional form. The index it returns is the variant index that read_kind switches on.
  MESH_LET(tagged, detail::read_tagged(value, "t", kTags, fields_of));
  return read_kind(tagged.index, Rec(&tagged.fields()));
}

}  // namespace qorv::mesh
