// Service events: what a subscribed connection receives, one per frame,
// without an envelope.
#pragma once

#include <optional>
#include <variant>

#include "qorv-proto/codec.hpp"
#include "qorv-proto/mesh.hpp"
#include "qorv-proto/status.hpp"
#include "qorv-proto/variant.hpp"

namespace qorv::proto {

struct Allowance {
  std::optional<std::uint64_t> bytes_remaining;
  std::optional<std::int64_t> resets_at_unix;

  bool operator==(const Allowance&) const = default;
};

namespace service_event {
QORV_PROTO_NEWTYPE_VARIANT(State, "State", SessionPhase);
QORV_PROTO_NEWTYPE_VARIANT(Verdict, "Verdict", ReasonCode);
QORV_PROTO_NEWTYPE_VARIANT(Notice, "Notice", ReasonCode);
QORV_PROTO_NEWTYPE_VARIANT(Allowance, "Allowance", ::qorv::proto::Allowance);
QORV_PROTO_UNIT_VARIANT(CatalogChanged, "CatalogChanged");
QORV_PROTO_NEWTYPE_VARIANT(Mesh, "Mesh", MeshEvent);
}  // namespace service_event

using ServiceEventVariant =
    std::variant<service_event::State, service_event::Verdict, service_event::Notice, service_event::Allowance,
                 service_event::CatalogChanged, service_event::Mesh>;

// Externally tagged. Two events are equal when they have the same variant
// and equal content.
struct ServiceEvent : ServiceEventVariant {
  using variant_type = ServiceEventVariant;
  QORV_PROTO_LARGE_UNION_BODY(ServiceEvent);
};

// Mesh "view" and "invite" events are sent live only, never replayed.
bool is_live_only(const ServiceEvent& event);
// Mesh "invite" events go only to the recorded account owner.
bool is_mesh_invite(const ServiceEvent& event);

QORV_PROTO_DECLARE_CODEC(Allowance);
QORV_PROTO_DECLARE_CODEC(ServiceEvent);

}  // namespace qorv::proto
