#include "tunnel/exit_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qorv-core/channel.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"
#include "quorvane-quantum/device/operations.hpp"

namespace qorv::service::tunnel {

namespace {

constexpr std::string_view kTarget = "qorv_service::session::linux::mesh";
// Packets taken off the queue for one pass of writes.
constexpr std::size_t kWriteBatch = 64;

using Packet = std::vector<std::uint8_t>;

class QueueingHook final : public ExitEgressHook {
 public:
  explicit QueueingHook(core::Sender<Packet> tx) : tx_(std::move(tx)) {}
  // Runs on the engine's data-plane workers: never waits.
  void egress(std::span<const std::uint8_t> packet) override {
    (void)tx_.try_send(Packet(packet.begin(), packet.end()));
  }

 private:
  core::Sender<Packet> tx_;
};

void write_until_closed(core::Receiver<Packet> rx, std::shared_ptr<quantum::device::DeviceHandle> engine) {
  std::vector<Packet> batch;
  std::vector<std::span<const std::uint8_t>> spans;
  while (auto first = rx.recv()) {
    // A batch whose writing throws is lost alone; the queue goes on being
    // written, so the exit keeps carrying.
    (void)qorv::log::run_pass("exit write", [&] {
      batch.clear();
      batch.push_back(std::move(*first));
      while (batch.size() < kWriteBatch) {
        auto more = rx.try_recv();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      spans.assign(batch.begin(), batch.end());
      quantum::device::device_write_tun(*engine, spans);
    });
  }
}

}  // namespace

void set_kernel_exit_writer(TunnelDevice& device, bool on) {
  if (!on) {
    stop_exit_writer(device);
    return;
  }
  std::lock_guard lock(device.exit_writer_mu);
  if (device.exit_writer) return;
  auto engine = device.device ? device.device->engine() : nullptr;
  if (!engine) {
    QORV_ERROR(kTarget, "mesh: could not start the kernel exit writer", {"error", "the device has no TUN to write"});
    return;
  }
  auto [tx, rx] = core::bounded_channel<Packet>(kExitWriterQueue);
  auto thread = core::spawn("qorv-mesh-exit", [rx = std::make_shared<core::Receiver<Packet>>(std::move(rx)), engine] {
    write_until_closed(std::move(*rx), engine);
  });
  if (!thread) {
    QORV_ERROR(kTarget, "mesh: could not start the kernel exit writer", {"error", thread.error().message()});
    return;
  }
  auto shared_thread = std::make_shared<core::Thread>(std::move(*thread));
  device.exit_writer = ExitWriter{[tx, shared_thread]() mutable {
    // Closing ends the thread once it has written what is queued.
    tx.close();
    if (shared_thread->joinable()) shared_thread->join();
  }};
  device.device->set_exit_egress_hook(std::make_shared<QueueingHook>(tx));
}

}  // namespace qorv::service::tunnel
