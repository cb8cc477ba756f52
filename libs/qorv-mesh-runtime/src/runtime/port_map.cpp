// The runtime's side of port mapping: a port-mapping task on the I/O thread
// while the device is attached and has mesh peers; its mapped endpoint goes
// into the device's own note.
#include <utility>

#include "qorv-mesh-runtime/runtime/port_mapper.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"

namespace qorv::mesh {

void MeshRuntime::set_io(std::unique_ptr<MeshIoThread> io, std::function<portmap::ProtocolList()> make_protocols) {
  io_ = std::move(io);
  port_map_.set_protocols(std::move(make_protocols));
}

void PortMapper::send(MeshIoThread* io, portmap::PortMapCommand c) {
  if (!io || !commands_) return;
  io->post([q = commands_, c] { portmap::send_command(*q, c); });
}

void PortMapper::stop(MeshIoThread* io) {
  if (!commands_) return;
  send(io, portmap::PortMapCommand::Stop);
  commands_.reset();
  slot_->set(std::nullopt);
}

void PortMapper::step(MeshIoThread* io, bool wanted, std::uint16_t listen_port) {
  const bool remap = std::exchange(remap_, false);
  if (!wanted || !io) {
    stop(io);
    return;
  }
  if (!commands_) {
    commands_ = portmap::start_port_map_task(io->context(), io->blocking(), listen_port, slot_, make_protocols_);
    return;
  }
  if (remap) send(io, portmap::PortMapCommand::Remap);
}

}  // namespace qorv::mesh
