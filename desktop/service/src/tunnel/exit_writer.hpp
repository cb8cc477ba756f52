// The kernel exit writer: while this device serves as a mesh exit, the
// packets the tunnel engine decrypts for the internet are written back into
// qorvd0, so the kernel routes them out through the exit NAT. The engine's
// hook only queues (1024 packets, a full queue drops), so the data-plane
// workers never wait for the TUN write; the thread "qorv-mesh-exit" writes.
#pragma once

#include <cstddef>

#include "tunnel/tunnel_device.hpp"

namespace qorv::service::tunnel {

inline constexpr std::size_t kExitWriterQueue = 1024;

// Starts (on) or stops (off) the writer, under the device's exit-writer
// lock; starting a running writer or stopping none changes nothing. A
// writer that cannot start is logged and leaves exit traffic unwritten.
void set_kernel_exit_writer(TunnelDevice& device, bool on);

}  // namespace qorv::service::tunnel
