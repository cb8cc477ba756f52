#include "qorv-mesh-runtime/runtime/device.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {
constexpr const char* kTarget = "qorv::net::link";

std::unexpected<MeshError> not_built(std::string_view step) {
  QORV_INFO(kTarget, "mesh: step not built yet; nothing done", {"step", step},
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

std::expected<void, MeshError> UnbuiltDiscovery::add_peer(const Key&) { return not_built("discovery add peer"); }
std::expected<void, MeshError> UnbuiltDiscovery::remove_peer(const Key&) {
  return not_built("discovery remove peer");
}
std::expected<void, MeshError> UnbuiltDiscovery::candidates(const Key&, const std::vector<SocketAddr>&) {
  return not_built("discovery candidates");
}

std::expected<void, MeshError> UnbuiltMeets::home_meet(const MemberId&, const MeetHost&) {
  return not_built("meet home meet");
}
std::expected<void, MeshError> UnbuiltMeets::wake(const Key&, const MeetHost&) { return not_built("meet wake"); }
std::expected<void, MeshError> UnbuiltMeets::opened(std::uint32_t) { return not_built("meet opened"); }
std::expected<void, MeshError> UnbuiltMeets::closed(std::uint32_t) { return not_built("meet closed"); }
std::expected<void, MeshError> UnbuiltMeets::resolved(const HostId&, const std::vector<IpAddr>&) {
  return not_built("meet resolved");
}
std::expected<void, MeshError> UnbuiltMeets::ticket(const MeetTicket&) { return not_built("meet ticket"); }

}  // namespace qorv::mesh
