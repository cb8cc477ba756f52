/*
 * Hooks up the codecs for Allowance, a two-field record described by its Schema table, and for
 * ServiceEvent, which goes through the read_external, write_external and debug_external helpers.
 * Also adds two checks on the Mesh alternative of a ServiceEvent.
 */
#include "qorv-proto/event.hpp"

#include "schema.hpp"

namespace qorv::proto {
namespace detail {

template <>
struct Schema<Allowance> {
  // Both fields are written every time and may be missing on read, where they fall back to
  // defaults.
  static constexpr auto members =
      std::make_tuple(member("bytes_remaining", &Allowance::bytes_remaining, Write::always, Read::defaulted),
                      member("resets_at_unix", &Allowance::resets_at_unix, Write::always, Read::defaulted));
};

}  // namespace detail

using namespace detail;

QORV_PROTO_RECORD_CODEC(Allowance, "Allowance")

std::expected<ServiceEvent, JsonError> Codec<ServiceEvent>::read(const Json& v) {
  return read_external<ServiceEvent>(v, "ServiceEvent");
}
OrderedJson Codec<ServiceEvent>::write(const ServiceEvent& v) { return write_external(v); }
void Codec<ServiceEvent>::debug(std::string& out, const ServiceEvent& v) { debug_external(out, v); }

QORV_PROTO_UNION_MEMBERS(ServiceEvent);

bool is_mesh_invite(const ServiceEvent& event) {
  const auto* mesh = std::get_if<service_event::Mesh>(&event.as_variant());
  return mesh && std::holds_alternative<mesh_event::Invite>(mesh->value.as_variant());
}

// Both View and Invite mesh events count as live-only, so every event that passes is_mesh_invite
// also passes here. Events that are not Mesh never pass.
bool is_live_only(const ServiceEvent& event) {
  const auto* mesh = std::get_if<service_event::Mesh>(&event.as_variant());
  if (!mesh) return false;
  const auto& v = mesh->value.as_variant();
  return std::holds_alternative<mesh_event::View>(v) || std::holds_alternative<mesh_event::Invite>(v);
}

}  // namespace qorv::proto
