// Mesh addresses as the packet helpers of mesh DNS take them.
#pragma once

#include <algorithm>

#include "qorv-mesh-runtime/messages/fields.hpp"
#include "quorvane-meshdns/packet.hpp"

namespace qorv::mesh {

inline meshdns::IpAddress engine_ip(const IpAddr& a) {
  meshdns::IpAddress out;
  out.v6 = a.v6;
  out.bytes = a.bytes;
  return out;
}

inline meshdns::IpAddress engine_ip(const MeshAddr& a) {
  meshdns::IpAddress out;
  std::copy(a.octets().begin(), a.octets().end(), out.bytes.begin());
  return out;
}

}  // namespace qorv::mesh
