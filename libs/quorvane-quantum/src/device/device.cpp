#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/port_flows.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "qorv-core/crypto.hpp"
#include "qorv-core/thread.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/path.hpp"
#include "quorvane-quantum/device/rx_pipeline.hpp"

namespace qorv::quantum::device {

namespace {
constexpr const char* kTarget = "qorv::net::packet";

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  while (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

std::uint32_t random_nonzero24() {
  while (true) {
    auto v = static_cast<std::uint32_t>(random_u64() & 0xFFFFFF);
    if (v != 0) return v;
  }
}
}  // namespace

bool env_switch_off(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "0") == 0;
}

bool udp_gso_enabled() {
  static const bool on = !env_switch_off("QV_GSO");
  return on;
}

bool tun_gso_enabled() {
  static const bool on = !env_switch_off("QV_TUN_GSO");
  return on;
}

bool udp_gro_enabled() {
  static const bool on = !env_switch_off("QV_GRO");
  return on;
}

WorkerScratch::WorkerScratch(unsigned w, bool vnet_hdr)
    : worker(w),
      tun_read(vnet_hdr ? 65546 : 9217),
      send(tun_read.size() + 64),
      recv_slots(udp_gro_enabled() ? kGroSlots : kRecvSlots),
      recv_slot_size(udp_gro_enabled() ? kGroSlotSize : kRecvSlotSize) {
  recv.resize(recv_slots * recv_slot_size);
  if (vnet_hdr) segment.resize(81920);
}

// The default data path: reads what arrives and drops it.
HandlerAction DataPath::on_tun_readable(const Device&, TunQueue& queue, WorkerScratch& scratch) {
  for (int i = 0; i < 64; ++i) {
    if (::read(queue.fd, scratch.tun_read.data(), scratch.tun_read.size()) <= 0) break;
  }
  return HandlerAction::Continue;
}

HandlerAction DataPath::on_udp_readable(const Device&, const UdpListener& listener, WorkerScratch& scratch) {
  mmsghdr msgs[WorkerScratch::kRecvSlots];
  iovec iov[WorkerScratch::kRecvSlots];
  for (std::size_t i = 0; i < scratch.recv_slots; ++i) {
    iov[i] = {scratch.recv.data() + i * scratch.recv_slot_size, scratch.recv_slot_size};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  ::recvmmsg(listener.fd.get(), msgs, static_cast<unsigned>(scratch.recv_slots), MSG_DONTWAIT, nullptr);
  return HandlerAction::Continue;
}

void DataPath::attach(const std::weak_ptr<DeviceLock>&) {}
void DataPath::update_timers(const Device&) {}
void DataPath::reset_rate_limiters(const Device&) {}
void DataPath::close_peer_flows(Peer& peer) { disconnect_endpoint(peer); }
void DataPath::refresh_path(Peer& peer) { path_refresh(peer); }
std::uint32_t DataPath::roam(Device& device, std::optional<unsigned>, bool) {
  auto r = device_bind_listeners(device, device.listeners.listen_port);
  return r ? 0 : 98;
}
std::uint32_t DataPath::start_mtu_ladder(Device&, std::uint16_t) {
  QORV_WARN("qorv::net::noise", "mtu_ladder: this data path runs no MTU ladder");
  return 22;
}
std::uint32_t DataPath::send_liveness_probe(Device&, const IpAddress&, const IpAddress&, std::uint16_t) {
  QORV_WARN("qorv::net::noise", "liveness_probe: this data path sends no probes");
  return 22;
}

Device::~Device() = default;

std::shared_ptr<Peer> Device::peer_map_get(const PeerId& id) const {
  auto it = peers.find(id);
  return it == peers.end() ? nullptr : it->second;
}

void device_trigger_yield(const Device& d) {
  if (d.notifiers.yield >= 0) d.main_queue->trigger(d.notifiers.yield);
  for (const auto& w : d.worker_queues) w.queue->trigger(w.yield_fd);
}

void device_cancel_yield(const Device& d) {
  if (d.notifiers.yield >= 0) d.main_queue->reset(d.notifiers.yield);
  for (const auto& w : d.worker_queues) w.queue->reset(w.yield_fd);
}

void device_trigger_exit(const Device& d) {
  if (d.notifiers.exit >= 0) d.main_queue->trigger(d.notifiers.exit);
  for (const auto& w : d.worker_queues) w.queue->trigger(w.exit_fd);
}

DeviceLock::ReadGuard DeviceLock::read() {
  {
    std::unique_lock m(mutex_);
    readers_may_go_.wait(m, [&] { return !writer_announced_; });
  }
  // The shared lock is taken after `mutex` is released, so the two are only
  // ever nested one way. A writer announcing itself in between finds this
  // reader holding a read guard; a worker lets go at the yield notifier,
  // which stays triggered until the writer holds the exclusive lock.
  return ReadGuard(lock_, *device_);
}

void DeviceLock::announce_writer() {
  {
    auto guard = read();
    std::unique_lock m(mutex_);
    guard.unlock();
    readers_may_go_.wait(m, [&] { return !writer_announced_; });
    writer_announced_ = true;
  }
  lock_.lock_shared();
  device_trigger_yield(*device_);
  lock_.unlock_shared();
  lock_.lock();
  device_cancel_yield(*device_);
}

void DeviceLock::release_writer() {
  lock_.unlock();
  lock_.lock_shared();
  {
    std::lock_guard m(mutex_);
    writer_announced_ = false;
    readers_may_go_.notify_all();
  }
  lock_.unlock_shared();
}

bool DeviceLock::start_helper(std::string name, std::function<void()> fn) {
  std::lock_guard l(helpers_mu_);
  if (closing()) return false;
  auto started = helpers_.spawn(std::move(name), std::move(fn));
  if (!started)
    QORV_WARN(kTarget, "could not start a device helper thread", {"error", started.error().message()});
  return started.has_value();
}

void DeviceLock::refuse_helpers() {
  std::lock_guard l(helpers_mu_);
  closing_.store(true, std::memory_order_release);
}

namespace {

EventAction returning(HandlerAction a) {
  return [a](const Device&, WorkerScratch&) { return a; };
}

std::expected<void, DeviceError> register_tun_reader(EventPoll& poll, const Device& device,
                                                     std::shared_ptr<TunQueue> queue) {
  auto dp = device.data_path;
  auto r = poll.add_reader(queue->fd, device.has_worker_queues(),
                           [dp, queue](const Device& d, WorkerScratch& s) { return dp->on_tun_readable(d, *queue, s); });
  if (!r) return std::unexpected(r.error());
  return {};
}

bool reuseport_probe() {
  auto addr = SocketAddress::parse("127.0.0.1:0");
  if (!addr) return false;
  auto open_one = [](const SocketAddress& a) -> UniqueFd {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) return {};
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return {};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) return {};
    sockaddr_storage ss;
    socklen_t len = a.to_sockaddr(ss);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) return {};
    return fd;
  };
  UniqueFd first = open_one(*addr);
  if (!first) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(first.get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) return false;
  auto bound = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!bound) return false;
  UniqueFd second = open_one(*bound);
  return static_cast<bool>(second);
}

thread_local bool tls_device_worker = false;

struct WorkerStart {
  std::shared_ptr<DeviceLock> lock;
  unsigned index;
  std::string kernel_name;
};

void worker_loop(const std::shared_ptr<DeviceLock>& lock, unsigned index) {
  tls_device_worker = true;
  QORV_DEBUG(kTarget, "Routine: event worker " + std::to_string(index) + " - started");
  std::shared_ptr<EventPoll> poll;
  std::unique_ptr<WorkerScratch> scratch;
  {
    auto guard = lock->read();
    const Device& d = *guard;
    bool own_queue = index >= 1 && index - 1 < d.worker_queues.size();
    poll = own_queue ? d.worker_queues[index - 1].queue : d.main_queue;
    if (own_queue) {
      const auto& q = d.worker_queues[index - 1].tun;
      if (!q) {
        QORV_WARN(kTarget, "worker could not open its own TUN queue; it will carry UDP only", {"worker", index});
      } else if (auto r = register_tun_reader(*poll, d, q); !r) {
        QORV_WARN(kTarget, "worker could not register its TUN queue", {"worker", index},
                  {"error", r.error().debug()});
      }
    }
    scratch = std::make_unique<WorkerScratch>(index, d.tun->queue->vnet_hdr);
    const unsigned next = d.worker_count > 0 ? (index + 1) % d.worker_count : 0;
    if (next >= 1 && next - 1 < d.worker_queues.size()) scratch->tun_out = d.worker_queues[next - 1].tun;
    if (!scratch->tun_out) scratch->tun_out = d.tun->queue;
    if (d.crypto_pool && d.crypto_pool->threads() > 0)
      scratch->crypto = std::make_unique<CryptoHelper>(d.crypto_pool, index);
  }
  bool done = false;
  while (!done) {
    auto guard = lock->read();
    while (true) {
      HandlerAction a = poll->wait_one(*guard, *scratch);
      if (a == HandlerAction::Continue) continue;
      if (a == HandlerAction::Exit) {
        device_trigger_exit(*guard);
        done = true;
      }
      break;
    }
    // Batches still on their way out send through the device's sockets.
    scratch->settle();
  }
  scratch.reset();
  // The cipher library's per-thread state goes now, while the device is
  // still held: whoever waits for the device to be released may then exit
  // the process without racing this thread's clean-up.
  OPENSSL_thread_stop();
  QORV_DEBUG(kTarget, "Routine: event worker " + std::to_string(index) + " - stopped");
}

void* worker_entry(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  // Log lines and the panic line carry the full name; the kernel keeps the
  // short one, which the full name's first 15 bytes would not keep apart.
  core::set_current_thread_name("qorv-quantum-evt" + std::to_string(start->index));
  pthread_setname_np(pthread_self(), start->kernel_name.c_str());
  // A handler that throws leaves the device's state half changed under a
  // guard other workers wait on: the process ends through the panic hook
  // and the service manager starts it afresh.
  qorv::log::end_process_on_throw([&] { worker_loop(start->lock, start->index); });
  return nullptr;
}

}  // namespace

namespace {

// The device on its TUN interface, with its main event queue and that
// queue's notifiers.
std::expected<std::unique_ptr<Device>, DeviceError> open_device(std::string_view name, const DeviceConfig& config,
                                                               std::shared_ptr<TunQueue>& queue) {
  // Handshakes derive keys through calls that have no error of their own.
  if (auto c = core::start_crypto(); !c)
    return std::unexpected(DeviceError::message(DeviceErrorKind::Crypto, std::string(core::to_string(c.error()))));
  auto device = std::make_unique<Device>();
  device->name = name.empty() ? std::string("<unnamed>") : std::string(name);
  auto opened = tun_open_queue(name);
  if (!opened) return std::unexpected(opened.error());
  queue = *opened;
  if (auto r = tun_set_nonblocking(*queue); !r) return std::unexpected(r.error());
  auto mtu = tun_get_mtu(name);
  if (!mtu) return std::unexpected(mtu.error());
  device->tun = std::make_shared<TunInterface>(TunInterface{queue, *mtu});
  auto main_queue = EventPoll::create();
  if (!main_queue) return std::unexpected(main_queue.error());
  device->main_queue = *main_queue;

  device->local_indexes.seeds = {random_nonzero24(), random_nonzero24()};
  device->local_indexes.generator = IndexGenerator(device->local_indexes.seeds[0], device->local_indexes.seeds[1]);
  device->route_table.store(std::make_shared<const RouteTable>());
  device->worker_count = config.worker_count;
  device->data_path = config.data_path ? config.data_path : std::make_shared<EngineDataPath>();
  device->clock = config.clock;

  auto y = device->main_queue->add_notifier(returning(HandlerAction::Yield));
  if (!y) return std::unexpected(y.error());
  device->notifiers.yield = *y;
  auto x = device->main_queue->add_notifier(returning(HandlerAction::Exit));
  if (!x) return std::unexpected(x.error());
  device->notifiers.exit = *x;
  return device;
}

// An event queue and a TUN queue of its own for each worker after the
// first, where the kernel spreads a port over sockets; otherwise (or when
// one cannot be made) the workers share the main queue.
void add_worker_queues(Device& device) {
  if (device.worker_count < 2) return;
  bool per_worker = !env_switch_off("QV_REUSEPORT") && reuseport_probe();
  if (!per_worker) {
    QORV_INFO(kTarget, "SO_REUSEPORT unavailable \u2014 data-plane threads will share one event queue",
              {"threads", device.worker_count});
    return;
  }
  for (unsigned w = 1; w < device.worker_count; ++w) {
    auto poll = EventPoll::create();
    std::expected<int, DeviceError> yf =
        poll ? (*poll)->add_notifier(returning(HandlerAction::Yield)) : std::unexpected(poll.error());
    std::expected<int, DeviceError> xf =
        yf ? (*poll)->add_notifier(returning(HandlerAction::Exit)) : std::unexpected(yf.error());
    if (!xf) {
      QORV_WARN(kTarget, "could not create a per-thread event queue; sharing instead", {"error", xf.error().debug()});
      device.worker_queues.clear();
      break;
    }
    // An adopted descriptor cannot be opened a second time.
    auto q = tun_name_is_descriptor(device.name) ? std::unexpected(DeviceError{DeviceErrorKind::InvalidTunnelName, 0, {}})
                                                 : tun_open_queue(device.name);
    if (q) {
      if (auto nb = tun_set_nonblocking(**q); !nb) q = std::unexpected(nb.error());
    }
    device.worker_queues.push_back({*poll, *yf, *xf, q ? *q : nullptr});
  }
}

// The rate limiters' reset every second and the peers' timers four times a
// second, on the main queue.
std::expected<void, DeviceError> add_housekeeping_timers(Device& device) {
  auto dp = device.data_path;
  auto t1 = device.main_queue->add_timer(1, 0, [dp](const Device& d, WorkerScratch&) {
    for (const auto& id : d.identities)
      if (id.rate_limiter) id.rate_limiter->reset();
    dp->reset_rate_limiters(d);
    return HandlerAction::Continue;
  });
  if (!t1) return std::unexpected(t1.error());
  auto t2 = device.main_queue->add_timer(0, 250'000'000, [dp](const Device& d, WorkerScratch&) {
    dp->update_timers(d);
    return HandlerAction::Continue;
  });
  if (!t2) return std::unexpected(t2.error());
  return {};
}

// The worker threads on the device behind `lock`; a thread that cannot be
// made ends the process.
std::vector<pthread_t> start_workers(const std::shared_ptr<DeviceLock>& lock, unsigned workers) {
  std::vector<pthread_t> threads;
  for (unsigned i = 0; i < workers; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 << 20);
    pthread_t tid;
    // The kernel keeps 15 bytes of a thread name, so the name is shortened
    // from "qorv-quantum-evt<i>" to one that stays distinct.
    std::string tname = "qorv-quantum-e" + std::to_string(i);
    auto* start = new WorkerStart{lock, i, tname};
    int rc = pthread_create(&tid, &attr, worker_entry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete start;
      QORV_ERROR(kTarget, "failed to spawn quantum event-loop worker thread");
      std::abort();
    }
    // Named from here too, so that the name shows from the thread's start.
    pthread_setname_np(tid, tname.c_str());
    threads.push_back(tid);
  }
  return threads;
}

}  // namespace

bool on_device_worker() { return tls_device_worker; }
void mark_device_worker() { tls_device_worker = true; }

std::expected<std::shared_ptr<DeviceHandle>, DeviceError> DeviceHandle::create(std::string_view name,
                                                                               DeviceConfig config) {
  std::shared_ptr<TunQueue> queue;
  auto opened = open_device(name, config, queue);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<Device> device = std::move(*opened);
  add_worker_queues(*device);

  // After the worker queues: a queue that only its own worker waits on
  // keeps its readers armed, with no re-arming system call after each turn.
  if (auto r = register_tun_reader(*device->main_queue, *device, queue); !r) return std::unexpected(r.error());
  QORV_DEBUG(kTarget, "Routine: TUN reader - started", {"iface", device->name});
  if (auto r = add_housekeeping_timers(*device); !r) return std::unexpected(r.error());
  if (auto r = device_bind_listeners(*device, 0); !r) return std::unexpected(r.error());

  unsigned workers = device->worker_count;
  // One pool for all workers and both directions: whichever worker a peer's
  // traffic reaches, its encryption and decryption spread over the free
  // cores, and a machine busy both ways has one pool thread per core, not
  // two. Lanes 0 to workers - 1 are the TUN readers'; then each listener
  // reader has one lane per round of its pipeline, so a round never waits
  // behind a sending batch.
  if (unsigned n = CryptoPool::wanted(); n > 0)
    device->crypto_pool = std::make_shared<CryptoPool>(n, workers * (1 + OrderedStage::kSlots));
  std::uint16_t port = device->listeners.listen_port;
  std::string iface = device->name;
  auto dp = device->data_path;
  std::shared_ptr<DeviceHandle> handle(new DeviceHandle());
  handle->lock_ = std::make_shared<DeviceLock>(std::move(device));
  dp->attach(handle->lock_);
  handle->threads_ = start_workers(handle->lock_, workers);
  QORV_DEBUG(kTarget, "Device started", {"threads", workers}, {"port", port}, {"iface", iface});
  return handle;
}

DeviceHandle::~DeviceHandle() { close(); }

void DeviceHandle::close() {
  if (closed_ || !lock_) return;
  closed_ = true;
  QORV_DEBUG(kTarget, "Device closing");
  lock_->refuse_helpers();
  {
    auto guard = lock_->read();
    device_trigger_exit(*guard);
  }
  // Joined, not only told to stop: a worker still inside its clean-up would
  // race the process's own exit handlers (the cipher library's among them).
  for (pthread_t tid : threads_) {
    if (pthread_equal(tid, pthread_self()))
      pthread_detach(tid);
    else
      pthread_join(tid, nullptr);
  }
  threads_.clear();
  lock_->join_helpers();
  lock_->write([](Device& d) {
    d.crypto_pool.reset();  // its threads end with the last worker's lane
    device_close_listeners(d);
    device_bind_mesh_listeners(d, 0);
    return 0;
  });
  QORV_DEBUG(kTarget, "Device closed");
}

std::optional<std::string> DeviceHandle::fault() const {
  auto guard = lock_->read();
  return guard->fault.get();
}

std::uint16_t DeviceHandle::listen_port() {
  auto guard = lock_->read();
  return guard->listeners.listen_port;
}

}  // namespace qorv::quantum::device
