// The runtime's side of port mapping: a port-mapping task on the I/O thread
// while the device is attached and has mesh peers; its mapped endpoint goes
// into the device's own note.
// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "quorvane-portmap/driver_tasks.hpp"

namespace qorv::mesh {

void MeshRuntime::set_io(std::unique_ptr<MeshIoThread> io, std::function<portmap::ProtocolList()> make_protocols) {
  io_ = std::move(io);
  port_map_.make_protocols = std::move(make_protocols);
}

void MeshRuntime::send_port_map_command(portmap::PortMapCommand c) {
  if (!io_ || !port_map_.commands) return;
  io_->post([q = port_map_.commands, c] {
    if (c == portmap::PortMapCommand::Stop) {
      // Dropping the sending side: a closed queue reads as Stop.
      q->close();
    } else {
      q->try_push(c);
    }
  });
}

void MeshRuntime::stop_port_mapping() {
  if (!port_map_.commands) return;
  send_port_map_command(portmap::PortMapCommand::Stop);
  port_map_.commands.reset();
  port_map_.slot->set(std::nullopt);
}

void MeshRuntime::port_mapping(MeshDevice* device) {
  const bool remap = std::exchange(port_map_.remap, false);
  const bool wanted = io_ && device && !peer_modes_.empty();
  if (!wanted) {
    stop_port_mapping();
    return;
  }
  if (!port_map_.commands) {
    port_map_.commands = std::make_shared<portmap::CommandQueue>(io_->context().get_executor(), 0);
    boost::asio::co_spawn(io_->context(),
                          portmap::port_map_task(io_->blocking(), mesh_listen_port(config_.mesh_public),
                                                 port_map_.commands, port_map_.slot, port_map_.make_protocols),
                          boost::asio::detached);
    return;
  }
  if (remap) send_port_map_command(portmap::PortMapCommand::Remap);
}

}  // namespace qorv::mesh
