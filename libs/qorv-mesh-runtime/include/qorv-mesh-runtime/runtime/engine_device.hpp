// The tunnel engine behind the runtime's MeshDevice interface.
#pragma once

#include <memory>

#include "qorv-mesh-runtime/runtime/device.hpp"

namespace qorv::quantum::device {
class DeviceHandle;
}

namespace qorv::mesh {

std::unique_ptr<MeshDevice> engine_mesh_device(std::shared_ptr<quantum::device::DeviceHandle> handle);

}  // namespace qorv::mesh
