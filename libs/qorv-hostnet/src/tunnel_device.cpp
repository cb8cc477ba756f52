/*
 * Opens and manages the kernel tun interface that carries tunnel traffic, with helpers that set
 * its link state, addresses and on-disk adapter record. open_tunnel_device refuses to run if the
 * interface already exists. It then starts a device, either through a registered factory or as the
 * built-in multi-queue tun device, and applies an fwmark through set_config. The built-in device
 * shares a DirectCore between the device object and its worker threads. close sets the closing
 * flag and signals an eventfd so blocked workers return, and the core's descriptors close when its
 * last holder releases it. stop_tunnel_device joins the workers.
 */
#include "qorv-hostnet/tunnel_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qorv-core/state_file.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::hostnet {

namespace {

constexpr std::string_view kLogTarget = "qorv::hostnet::tunnel";
constexpr std::string_view kTunTarget = "qorv::net::tun";
// These offload flags are requested only on a queue opened with a virtio-net header.
constexpr unsigned kTunOffload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;  // 7

// Holds the device factory under a mutex. set_device_factory writes it, and open_tunnel_device
// copies it out before calling it.
struct FactorySlot {
  std::mutex mu;
  DeviceFactory factory;
};

FactorySlot& factory_slot() {
  // Allocated once and never freed, so the slot stays usable during static destruction.
  static auto* slot = new FactorySlot;
  return *slot;
}

std::string ifname_text() { return std::string(kTunnelInterface); }

// Whether two UDP sockets can share one loopback port through SO_REUSEPORT.
bool reuseport_works() {
  int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = a >= 0 && b >= 0;
  int one = 1;
  for (int fd : {a, b}) {
    if (!ok) break;
    ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding a to port 0 lets the kernel pick a port, and getsockname writes that port back into
  // addr. Binding b to the same address then succeeds only when port reuse is permitted.
  if (ok) ok = ::bind(a, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  if (ok) ok = ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) ok = ::bind(b, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  // Both sockets are closed on every path, so the probe leaves no descriptor open.
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return ok;
}

// Returns the new descriptor, or a negative errno on failure, so callers tell the two apart by
// sign.
int open_tun_queue(std::string_view ifname, bool vnet_hdr) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | (vnet_hdr ? IFF_VNET_HDR : 0);
  // open_direct_tun_device rejects names of IFNAMSIZ or more characters, so the zeroed ifr keeps a
  // terminating NUL.
  std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
  // Offload is set only together with IFF_VNET_HDR. errno is saved before close can overwrite it.
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || (vnet_hdr && ::ioctl(fd, TUNSETOFFLOAD, kTunOffload) != 0)) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// The shared part of the built-in device that its workers hold.
struct DirectCore {
  int tun = -1;
  int wake = -1;  // eventfd: written once at close
  std::vector<int> queues;  // epoll instances
  // Set by the first close only; each worker tests it after every wakeup.
  std::atomic<bool> closing{false};
  std::mutex hook_mu;
  std::shared_ptr<ExitEgressHook> hook;

  // Runs only after the device and every worker lambda have released the core, so no worker still
  // uses these descriptors.
  ~DirectCore() {
    for (int q : queues) ::close(q);
    if (wake >= 0) ::close(wake);
    if (tun >= 0) ::close(tun);
  }

  void worker(int queue) {
    unsigned char buf[65536 + 64];
    epoll_event ev[4];
    while (!closing.load()) {
      // Blocks with no timeout. EINTR retries the wait, and any other error ends the worker.
      int n = ::epoll_wait(queue, ev, 4, -1);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        // The eventfd is never read, so it keeps reporting readable; workers leave the loop
        // because closing is already true by then.
        if (ev[i].data.fd == wake) continue;
        // The tun descriptor is non-blocking, so this drains every queued packet until read fails
        // with EAGAIN.
        while (::read(tun, buf, sizeof buf) > 0) {
          // No tunnel engine behind this device: outgoing packets end here.
        }
      }
    }
  }
};

class DirectTunDevice final : public EngineDevice {
 public:
  explicit DirectTunDevice(std::shared_ptr<DirectCore> core) : core_(std::move(core)) {}
  ~DirectTunDevice() override { close(); }

  // Accepts only "fwmark=<decimal>" lines, and parsing stops at the first empty line. For example,
  // "fwmark=51\n\n" sets 51 and ignores anything after the blank line. Any other key, a missing
  // '=', an out-of-range value or trailing text returns EINVAL, and a mark set by an earlier valid
  // line stays.
  int set_config(std::string_view text) override {
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto eol = text.find('\n', pos);
      auto line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
      pos = eol == std::string_view::npos ? text.size() : eol + 1;
      if (line.empty()) break;
      auto eq = line.find('=');
      if (eq == std::string_view::npos || line.substr(0, eq) != "fwmark") return EINVAL;
      auto value = line.substr(eq + 1);
      std::uint32_t mark = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), mark);
      if (ec != std::errc() || p != value.data() + value.size()) return EINVAL;
      fwmark_ = mark;
    }
    return 0;
  }

  void close() override {
    // exchange lets only the first call do the work, so the destructor's call after an explicit
    // close does nothing.
    if (core_->closing.exchange(true)) return;
    QORV_INFO(kTunTarget, "Device closing");
    std::uint64_t one = 1;
    // Every event queue watches this one eventfd, so a single write wakes all workers; a failed
    // write is ignored.
    [[maybe_unused]] auto w = ::write(core_->wake, &one, sizeof one);
    {
      std::lock_guard lock(core_->hook_mu);
      core_->hook.reset();
    }
    QORV_INFO(kTunTarget, "Device closed");
  }

  // Uses hook_mu, the same lock close takes, so setting a hook and closing never interleave.
  void set_exit_egress_hook(std::shared_ptr<ExitEgressHook> hook) override {
    std::lock_guard lock(core_->hook_mu);
    core_->hook = std::move(hook);
  }

 private:
  std::shared_ptr<DirectCore> core_;
  std::uint32_t fwmark_ = 0;
};

// Registers level-triggered read interest and stores the descriptor itself, which the worker
// compares against wake.
bool add_to_queue(int queue, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(queue, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

void set_device_factory(DeviceFactory factory) {
  auto& slot = factory_slot();
  std::lock_guard lock(slot.mu);
  slot.factory = std::move(factory);
}

std::expected<DeviceStart, std::string> open_direct_tun_device(std::string_view ifname, unsigned workers) {
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) return std::unexpected("invalid interface name");
  auto core = std::make_shared<DirectCore>();
  const char* offload = std::getenv("QV_TUN_OFFLOAD");
  // QV_TUN_OFFLOAD=0 skips the virtio-net header attempt. Otherwise a failed offload queue falls
  // back to a plain queue.
  int fd = (offload && std::string_view(offload) == "0") ? -1 : open_tun_queue(ifname, true);
  if (fd < 0) fd = open_tun_queue(ifname, false);
  // fd holds a negative errno here, so -fd recovers it for strerror. Early returns drop core,
  // whose destructor closes whatever was opened.
  if (fd < 0) return std::unexpected(std::string("opening the tun queue: ") + std::strerror(-fd));
  core->tun = fd;
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    return std::unexpected(std::string("non-blocking tun: ") + std::strerror(errno));
  core->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  auto new_queue = [&]() -> int {
    int q = ::epoll_create1(EPOLL_CLOEXEC);
    if (q < 0) return -1;
    // The queue is recorded before registration, so the destructor closes it even if registration
    // fails.
    core->queues.push_back(q);
    if (!add_to_queue(q, core->tun) || !add_to_queue(q, core->wake)) return -1;
    return q;
  };
  if (new_queue() < 0) return std::unexpected(std::string("event queue: ") + std::strerror(errno));
  // With several workers and SO_REUSEPORT working, one extra event queue is added unless
  // QV_REUSEPORT=0. Otherwise all workers share the first queue.
  if (workers > 1) {
    const char* reuse = std::getenv("QV_REUSEPORT");
    if ((!reuse || std::string_view(reuse) != "0") && reuseport_works()) {
      if (new_queue() < 0) {
        QORV_WARN(kTunTarget, "could not create a per-thread event queue; sharing instead");
        // An entry is pushed only when epoll_create1 succeeded. Popping only beyond the first
        // entry removes the failed extra queue and keeps the primary one.
        if (core->queues.size() > 1) {
          ::close(core->queues.back());
          core->queues.pop_back();
        }
      }
    } else {
      QORV_INFO(kTunTarget, "SO_REUSEPORT unavailable — data-plane threads will share one event queue");
    }
  }
  DeviceStart start;
  start.device = std::make_shared<DirectTunDevice>(core);
  for (unsigned i = 0; i < workers; ++i) {
    // Worker i uses queue min(i, last). With 4 workers and 2 queues, worker 0 gets queue 0 and
    // workers 1 to 3 share queue 1.
    int queue = core->queues[std::min<std::size_t>(i, core->queues.size() - 1)];
    auto t = core::spawn("qorv-quantum-evt" + std::to_string(i), [core, queue] { core->worker(queue); },
                         kTunnelWorkerStack);
    if (!t) {
      // close wakes the workers already started, so they can be joined before the error is
      // returned.
      start.device->close();
      for (auto& w : start.workers) w.join();
      return std::unexpected("starting a data-plane worker: " + t.error().message());
    }
    start.workers.push_back(std::move(*t));
  }
  QORV_INFO(kTunTarget, "Device started");
  return start;
}

// A missing file, blank content, or text that is not a plain decimal all map to
// NeAdapterCreateFailed.
std::expected<std::uint32_t, ReasonCode> read_tunnel_ifindex() {
  std::ifstream in("/sys/class/net/" + ifname_text() + "/ifindex");
  if (!in) return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto b = text.find_first_not_of(" \t\r\n");
  auto e = text.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  std::string_view v(text.data() + b, e - b + 1);
  std::uint32_t index = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), index);
  if (ec != std::errc() || p != v.data() + v.size()) return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  return index;
}

std::expected<std::unique_ptr<TunnelDevice>, ReasonCode> open_tunnel_device() {
  // A readable index here means an interface with this name is already present, so opening stops.
  if (read_tunnel_ifindex()) {
    QORV_ERROR(kLogTarget, "refusing to open the tunnel device: an interface with this name already exists");
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  }
  DeviceFactory factory;
  {
    auto& slot = factory_slot();
    std::lock_guard lock(slot.mu);
    // The factory is copied out so it runs without holding the slot's lock.
    factory = slot.factory;
  }
  auto started = factory ? factory(kTunnelInterface, kTunnelWorkers) : open_direct_tun_device(kTunnelInterface, kTunnelWorkers);
  if (!started) {
    QORV_ERROR(kLogTarget, "creating the linux tun device failed", {"error", started.error()});
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  }
  auto device = std::make_unique<TunnelDevice>();
  device->device = std::move(started->device);
  device->workers = std::move(started->workers);
  // The trailing empty line ends set_config's parsing.
  if (int err = device->device->set_config("fwmark=" + std::to_string(kTunnelTable) + "\n\n"); err != 0) {
    QORV_ERROR(kLogTarget, "setting the bypass fwmark on the tunnel device failed", {"errno", err});
    // Closing first wakes the workers, so stop_tunnel_device can join them.
    device->device->close();
    stop_tunnel_device(*device);
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  }
  return device;
}

std::expected<void, ReasonCode> set_tunnel_link_up(std::uint32_t mtu) {
  if (!core::run_host_tool_checked("ip", {"link", "set", "dev", ifname_text(), "mtu", std::to_string(mtu), "up"}))
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  return {};
}

std::expected<void, ReasonCode> set_tunnel_addresses(const IpAddress& v4, const std::optional<IpAddress>& v6) {
  // replace is used rather than add, so rerunning with the same address succeeds. The IPv6 address
  // uses nodad to skip duplicate address detection.
  if (!core::run_host_tool_checked("ip", {"addr", "replace", to_string(v4) + "/32", "dev", ifname_text()}))
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  if (v6 && !core::run_host_tool_checked(
                "ip", {"-6", "addr", "replace", to_string(*v6) + "/128", "dev", ifname_text(), "nodad"}))
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  return {};
}

// Any failure of the flush is ignored.
void flush_tunnel_addresses() { (void)core::run_host_tool_checked("ip", {"addr", "flush", "dev", ifname_text()}); }

std::expected<void, int> write_adapter_record(std::uint32_t ifindex) {
  ::mkdir("/run/qorv", 0755);
  auto r = core::write_file_atomic(std::string(kAdapterRecord), ifname_text() + " " + std::to_string(ifindex) + "\n");
  if (!r) return std::unexpected(r.error().value());
  return {};
}

std::expected<void, int> remove_adapter_record() {
  // A record that is already gone counts as success.
  if (::unlink(std::string(kAdapterRecord).c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

void stop_exit_writer(TunnelDevice& device) {
  std::lock_guard lock(device.exit_writer_mu);
  if (!device.exit_writer) return;
  // The hook is detached from the device before the writer is joined, all under exit_writer_mu. A
  // writer without a join callback is simply dropped.
  if (device.device) device.device->set_exit_egress_hook(nullptr);
  if (device.exit_writer->join) device.exit_writer->join();
  device.exit_writer.reset();
}

void stop_tunnel_device(TunnelDevice& device) {
  // Does nothing when no workers are recorded, so a second call after workers.clear() returns at
  // once.
  if (device.workers.empty()) return;
  stop_exit_writer(device);
  // Dropping the device pointer can run DirectTunDevice's destructor, which closes the device and
  // wakes the workers before they are joined.
  device.device.reset();
  for (auto& w : device.workers) {
    // Joining stops at the first worker that is not joinable.
    if (!w.joinable()) break;
    w.join();
  }
  device.workers.clear();
}

void close_tunnel_device(std::unique_ptr<TunnelDevice> device) {
  if (device) stop_tunnel_device(*device);
}

// Leaves the caller's pointer empty once the device is stopped.
void close_tunnel_device_opt(std::unique_ptr<TunnelDevice>& device) {
  if (!device) return;
  close_tunnel_device(std::move(device));
}

}  // namespace qorv::hostnet
