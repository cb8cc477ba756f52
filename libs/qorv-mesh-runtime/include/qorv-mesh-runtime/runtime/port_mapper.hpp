// Port mapping for the mesh listen port: a port-mapping task on the I/O
// thread while the device is attached and has mesh peers. The task fills
// the slot with the mapped endpoint, which goes into the device's own note;
// the runtime holds the sending side of the task's command queue (which
// lives on the I/O thread) while a task runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "qorv-mesh-runtime/runtime/io_thread.hpp"
#include "quorvane-portmap/driver.hpp"

namespace qorv::mesh {

class PortMapper {
 public:
  // `make_protocols` builds the task's list of protocols.
  void set_protocols(std::function<portmap::ProtocolList()> make_protocols) {
    make_protocols_ = std::move(make_protocols);
  }
  bool running() const { return commands_ != nullptr; }
  const std::shared_ptr<portmap::PortMapSlot>& slot() const { return slot_; }
  // A peer's mode narrowed or widened: the mapping is asked again.
  void remap_soon() { remap_ = true; }
  // One drive step: the task starts on `io` when wanted, is asked to map
  // again when a remap is due, and stops when no longer wanted.
  void step(MeshIoThread* io, bool wanted, std::uint16_t listen_port);
  // The runtime's share of the command queue (timers of the I/O thread's
  // executor) goes before the executor itself.
  void drop_queue() { commands_.reset(); }

 private:
  void send(MeshIoThread* io, portmap::PortMapCommand c);
  void stop(MeshIoThread* io);

  std::function<portmap::ProtocolList()> make_protocols_;
  std::shared_ptr<portmap::PortMapSlot> slot_ = std::make_shared<portmap::PortMapSlot>();
  std::shared_ptr<portmap::CommandQueue> commands_;
  bool remap_ = false;
};

}  // namespace qorv::mesh
