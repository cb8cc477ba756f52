/*
 * Maps each MeshError to a dotted text code, and any value outside the enum to "mesh.unknown".
 */
#include "qorv-mesh-runtime/runtime/device.hpp"

namespace qorv::mesh {

std::string_view to_string(MeshError e) {
  switch (e) {
    case MeshError::engine_refused: return "mesh.engine_refused";
    case MeshError::bad_credential: return "mesh.bad_credential";
  }
  return "mesh.unknown";
}

}  // namespace qorv::mesh
