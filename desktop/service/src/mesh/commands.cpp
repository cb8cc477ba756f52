// The user's mesh commands as runtime inputs. Each command is written as
// the JSON object of its tag and read back with the mesh message readers,
// so ids and values pass exactly the checks a server frame or a runtime
// input would.
#include <variant>

#include "mesh/slot.hpp"
#include "qorv-core/json.hpp"

namespace qorv::service::mesh {

namespace {

namespace mc = proto::mesh_command;
using qorv::mesh::MeshInput;
using Json = core::Json;

// Any scope other than exit is written as "device".
std::string_view scope_text(proto::GrantScope s) { return s == proto::GrantScope::exit ? "exit" : "device"; }

// The command's object, "k" first; none for set_enabled and for an
// invite_accept that names both or neither of secret and code.
std::optional<Json> command_object(const proto::MeshCommand& command) {
  Json o = Json::object();
  o["k"] = std::string(proto::mesh_command_tag(command));
  bool ok = true;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // set_enabled has no object form, so mesh_command_input answers it CpBadRequest.
        if constexpr (std::is_same_v<T, mc::SetEnabled>) {
          ok = false;
        } else if constexpr (std::is_same_v<T, mc::SelectOwn> || std::is_same_v<T, mc::ApproveMember> ||
                             std::is_same_v<T, mc::RefuseMember>) {
          o["member"] = c.member;
        } else if constexpr (std::is_same_v<T, mc::SelectShared> || std::is_same_v<T, mc::GrantApprove> ||
                             std::is_same_v<T, mc::InviteCancel> || std::is_same_v<T, mc::GrantRevoke> ||
                             std::is_same_v<T, mc::GrantLeave>) {
          o["grant_id"] = c.grant_id;
        } else if constexpr (std::is_same_v<T, mc::SetSelf>) {
          if (c.name) o["name"] = *c.name;
          if (c.public_name) o["public_name"] = *c.public_name;
          if (c.exit_on) o["exit_on"] = *c.exit_on;
        } else if constexpr (std::is_same_v<T, mc::Order>) {
          o["order"] = c.order;
        } else if constexpr (std::is_same_v<T, mc::InviteCreate>) {
          o["exit_member"] = c.exit_member;
          o["scope"] = std::string(scope_text(c.scope));
          o["days"] = c.days;
          o["max_devices"] = c.max_devices;
          // label_boxes is always written as an empty array.
          o["label_boxes"] = Json::array();
          if (c.label) o["label"] = *c.label;
          if (c.re) o["re"] = *c.re;
        } else if constexpr (std::is_same_v<T, mc::InviteAccept>) {
          // Exactly one of secret and code must be set; both or neither yields no object.
          if (c.secret.has_value() == c.code.has_value()) {
            ok = false;
            return;
          }
          Json r = Json::object();
          if (c.secret) r["secret"] = *c.secret;
          if (c.code) r["code"] = *c.code;
          o["redeem"] = std::move(r);
          if (c.re) o["re"] = *c.re;
        } else if constexpr (std::is_same_v<T, mc::GrantExtend>) {
          o["grant_id"] = c.grant_id;
          if (c.ends_at) o["ends_at"] = *c.ends_at;
          if (c.max_devices) o["max_devices"] = *c.max_devices;
        } else if constexpr (std::is_same_v<T, mc::StopSharing>) {
          o["exit_member"] = c.exit_member;
        }
        // use_fleet carries nothing more.
      },
      static_cast<const proto::MeshCommandVariant&>(command));
  if (!ok) return std::nullopt;
  return o;
}

// Tags sent as client messages: mesh_command_input renames their "k" to "t" and reads them with
// read_client_msg.
bool is_client_tag(std::string_view tag) {
  for (std::string_view t : {"set_self", "invite_create", "invite_accept", "invite_cancel", "grant_approve",
                             "grant_revoke", "grant_leave", "grant_extend", "stop_sharing", "set_labels", "order"})
    if (tag == t) return true;
  return false;
}

}  // namespace

// Turns one user command into a MeshInput. A set_self that turns the exit on where exit_capable is
// false is refused NeSettingsRejected before any object is built. Client tags become a
// SendLabeled; other tags are read first as a mesh input, then as a runtime input. An object that
// no reader accepts is answered CpBadRequest.
std::expected<MeshInput, ReasonCode> mesh_command_input(const proto::MeshCommand& command, bool exit_capable) {
  if (const auto* self = std::get_if<mc::SetSelf>(&command); self && self->exit_on.value_or(false) && !exit_capable)
    return std::unexpected(ReasonCode::NeSettingsRejected);
  auto object = command_object(command);
  if (!object) return std::unexpected(ReasonCode::CpBadRequest);
  Json o = std::move(*object);
  const std::string tag = o["k"].get<std::string>();
  if (is_client_tag(tag)) {
    o.erase("k");
    std::optional<std::uint32_t> re;
    // re is taken out before the client message is read and must fit 32 bits: 4294967295 is kept,
    // while 4294967296 or a non-number is refused.
    if (auto it = o.find("re"); it != o.end()) {
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(ReasonCode::CpBadRequest);
      re = it->get<std::uint32_t>();
      o.erase(it);
    }
    std::optional<std::string> label;
    // The label is carried beside the message in SendLabeled, not inside it, and must be a string.
    if (auto it = o.find("label"); it != o.end()) {
      if (!it->is_string()) return std::unexpected(ReasonCode::CpBadRequest);
      label = it->get<std::string>();
      o.erase(it);
    }
    o["t"] = tag;
    auto msg = qorv::mesh::read_client_msg(o);
    if (!msg) return std::unexpected(ReasonCode::CpBadRequest);
    return MeshInput(qorv::mesh::in::SendLabeled{std::move(label), std::move(*msg), re});
  }
  // These two tags are refused for user commands before any reader sees them.
  if (tag == "disco_endpoint" || tag == "meet_bound") return std::unexpected(ReasonCode::CpBadRequest);
  if (auto input = qorv::mesh::read_mesh_input(o)) return MeshInput(std::move(*input));
  // Only reached when the object is not a mesh input; the runtime form must also map to a mesh
  // input.
  if (auto rt = qorv::mesh::read_runtime_json(o)) {
    if (auto input = qorv::mesh::mesh_input_of(*rt)) return std::move(*input);
  }
  return std::unexpected(ReasonCode::CpBadRequest);
}

// True for the inputs that send a message, labeled or not.
bool is_sync_input(const MeshInput& input) {
  return std::holds_alternative<qorv::mesh::in::SendLabeled>(input) ||
         std::holds_alternative<qorv::mesh::in::Send>(input);
}

}  // namespace qorv::service::mesh
