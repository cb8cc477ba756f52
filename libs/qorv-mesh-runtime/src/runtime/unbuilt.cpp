/*
 * Stub engine operations: each one logs the step name with the not_built code and reports failure
 * without touching the engine. to_string gives each MeshError a stable dotted code for logs.
 */
#include "qorv-mesh-runtime/runtime/device.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {
constexpr const char* kUnbuiltTarget = "qorv::net::link";

// Always yields not_built. The callers here discard the value and return false instead.
std::unexpected<MeshError> not_built(std::string_view step) {
  QORV_INFO(kUnbuiltTarget, "mesh: step not built yet; nothing done", {"step", step},
            {"code", to_string(MeshError::not_built)});
  return std::unexpected(MeshError::not_built);
}
}  // namespace

std::string_view to_string(MeshError e) {
  switch (e) {
    case MeshError::not_built: return "mesh.not_built";
    case MeshError::engine_refused: return "mesh.engine_refused";
    case MeshError::bad_credential: return "mesh.bad_credential";
  }
  // Reached only for values outside the listed enumerators.
  return "mesh.unknown";
}

bool MeshDevice::send_packet(std::span<const std::uint8_t>) {
  (void)not_built("engine packet send");
  return false;
}
bool MeshDevice::write_tun(std::span<const std::uint8_t>) {
  (void)not_built("engine tun write");
  return false;
}
bool MeshDevice::only_mesh_peers() {
  (void)not_built("engine peer census");
  return false;
}

}  // namespace qorv::mesh
