/*
 * Declares the JSON shape of each mesh command and of GrantScope, and binds MeshCommand's codec to
 * those declarations. Each Schema specialization lists, for each field, its JSON key, the member
 * it maps to, whether it is written always or only when set, and whether reading requires it or
 * falls back to a default. The schema.hpp helpers consume these tuples. MeshCommand is read and
 * written through read_internal and write_internal with the key "k", and its debug text puts a
 * MeshCommand:: prefix before debug_external. Two helpers visit the command's variant to give its
 * tag and whether it needs the owner.
 */
#include "qorv-proto/mesh.hpp"

#include <type_traits>

#include "schema.hpp"

namespace qorv::proto {
namespace detail {

namespace mc = mesh_command;

template <>
struct EnumNames<GrantScope> {
  static constexpr std::string_view type = "GrantScope";
  // names holds the wire spellings and debug the printed ones, paired by position.
  static constexpr std::array<std::string_view, 2> names{"exit", "device"};
  static constexpr std::array<std::string_view, 2> debug{"Exit", "Device"};
};
// ---- Mesh commands ----

template <>
struct Schema<mc::SetEnabled> {
  static constexpr auto members = std::make_tuple(member("on", &mc::SetEnabled::on, Write::always, Read::required));
};
template <>
struct Schema<mc::SelectOwn> {
  static constexpr auto members =
      std::make_tuple(member("member", &mc::SelectOwn::member, Write::always, Read::required));
};
template <>
struct Schema<mc::SelectShared> {
  static constexpr auto members =
      std::make_tuple(member("grant_id", &mc::SelectShared::grant_id, Write::always, Read::required));
};
template <>
struct Schema<mc::ApproveMember> {
  static constexpr auto members =
      std::make_tuple(member("member", &mc::ApproveMember::member, Write::always, Read::required));
};
template <>
struct Schema<mc::RefuseMember> {
  static constexpr auto members =
      std::make_tuple(member("member", &mc::RefuseMember::member, Write::always, Read::required));
};
template <>
struct Schema<mc::SetSelf> {
  using S = mc::SetSelf;
  // All three fields are defaulted on read, so a SetSelf carrying none of them still decodes.
  static constexpr auto members = std::make_tuple(member("name", &S::name, Write::always, Read::defaulted),
                                                  member("public_name", &S::public_name, Write::always, Read::defaulted),
                                                  member("exit_on", &S::exit_on, Write::always, Read::defaulted));
};
template <>
struct Schema<mc::Order> {
  static constexpr auto members = std::make_tuple(member("order", &mc::Order::order, Write::always, Read::required));
};
template <>
struct Schema<mc::InviteCreate> {
  using S = mc::InviteCreate;
  // label and re are left out on write when unset and may be absent on read. The other four fields
  // are required.
  static constexpr auto members = std::make_tuple(
      member("exit_member", &S::exit_member, Write::always, Read::required),
      member("scope", &S::scope, Write::always, Read::required), member("days", &S::days, Write::always, Read::required),
      member("max_devices", &S::max_devices, Write::always, Read::required),
      member("label", &S::label, Write::when_set, Read::defaulted),
      member("re", &S::re, Write::when_set, Read::defaulted));
};
template <>
struct Schema<mc::InviteAccept> {
  using S = mc::InviteAccept;
  // secret and code may each be absent, so an accept can carry either one. Both pass true for the
  // secret argument, while re does not.
  static constexpr auto members =
      std::make_tuple(member("secret", &S::secret, Write::always, Read::defaulted, /*secret=*/true),
                      member("code", &S::code, Write::always, Read::defaulted, /*secret=*/true),
                      member("re", &S::re, Write::when_set, Read::defaulted));
};
// Generates the schema for commands whose only field is a required grant_id. The macro is
// undefined right after its four uses.
#define QORV_GRANT_ONLY(T)                                                                                     \
  template <>                                                                                                  \
  struct Schema<mc::T> {                                                                                       \
    static constexpr auto members = std::make_tuple(member("grant_id", &mc::T::grant_id, Write::always, Read::required)); \
  };
QORV_GRANT_ONLY(GrantApprove)
QORV_GRANT_ONLY(InviteCancel)
QORV_GRANT_ONLY(GrantRevoke)
QORV_GRANT_ONLY(GrantLeave)
#undef QORV_GRANT_ONLY
template <>
struct Schema<mc::GrantExtend> {
  using S = mc::GrantExtend;
  // Only grant_id is required. ends_at and max_devices fall back to defaults when missing.
  static constexpr auto members = std::make_tuple(member("grant_id", &S::grant_id, Write::always, Read::required),
                                                  member("ends_at", &S::ends_at, Write::always, Read::defaulted),
                                                  member("max_devices", &S::max_devices, Write::always, Read::defaulted));
};
template <>
struct Schema<mc::StopSharing> {
  static constexpr auto members =
      std::make_tuple(member("exit_member", &mc::StopSharing::exit_member, Write::always, Read::required));
};

}  // namespace detail

using namespace detail;

// A scope also reads as {"exit": null} or {"exit": {}}.
std::expected<GrantScope, JsonError> Codec<GrantScope>::read(const Json& v) {
  std::string_view name;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // A map must hold exactly one key, so {} and a two-key map are both refused here.
    if (v.size() != 1) return std::unexpected(invalid_value("invalid value: map, expected map with a single key"));
    name = v.begin().key();
    const Json& beside = v.begin().value();
    const bool unit = beside.is_null() || (beside.is_object() && beside.empty());
    // Only a known name is checked for a unit payload. {"exit": 1} is a type error expecting unit,
    // while {"other": 1} skips this check and ends below as an unknown variant.
    if (!unit && (name == "exit" || name == "device")) return std::unexpected(type_error(beside, "unit"));
  } else {
    return std::unexpected(type_error(v, "string or map"));
  }
  if (name == "exit") return GrantScope::exit;
  if (name == "device") return GrantScope::device;
  return std::unexpected(unknown_variant(name, {"exit", "device"}));
}
// Always written as a plain string. The map forms are accepted only when reading.
OrderedJson Codec<GrantScope>::write(const GrantScope& v) { return std::string(enum_text(v)); }
void Codec<GrantScope>::debug(std::string& out, const GrantScope& v) { debug_enum(out, v); }

std::expected<MeshCommand, JsonError> Codec<MeshCommand>::read(const Json& v) {
  // The command's variant is selected by the key "k"; MeshEvent uses the same key.
  return read_internal<MeshCommand>(v, "k", "MeshCommand");
}
OrderedJson Codec<MeshCommand>::write(const MeshCommand& v) { return write_internal(v, "k"); }
void Codec<MeshCommand>::debug(std::string& out, const MeshCommand& v) {
  out += "MeshCommand::";
  debug_external(out, v);
}

QORV_PROTO_UNION_MEMBERS(MeshCommand);

std::string_view mesh_command_tag(const MeshCommand& command) {
  // Each command alternative supplies its own static tag, so no lookup table is kept here.
  return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::tag; }, command.as_variant());
}

bool mesh_command_needs_owner(const MeshCommand& command) {
  return std::visit(
      [](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        // Only these four alternatives need the owner; every other command gives false.
        return std::is_same_v<C, mesh_command::ApproveMember> || std::is_same_v<C, mesh_command::InviteCreate> ||
               std::is_same_v<C, mesh_command::GrantApprove> || std::is_same_v<C, mesh_command::GrantExtend>;
      },
      command.as_variant());
}

}  // namespace qorv::proto
