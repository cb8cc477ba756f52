// The tunnel device: a TUN interface, its event polls and worker threads,
// the UDP listeners, the peer and route tables, all behind a `DeviceLock`
// and owned by a `DeviceHandle`.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorv-core/secret_text.hpp"
#include "qorv-core/thread.hpp"
#include "quorvane-multihop/chain.hpp"
#include "quorvane-quantum/device/event_poll.hpp"
#include "quorvane-quantum/device/ladder.hpp"
#include "quorvane-quantum/device/offload.hpp"
#include "quorvane-quantum/device/peer.hpp"
#include "quorvane-quantum/device/route_table.hpp"
#include "quorvane-quantum/device/status.hpp"
#include "quorvane-quantum/device/crypto_helper.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device {

// Environment switches; each is off only when set to exactly "0".
bool env_switch_off(const char* name);
bool udp_gso_enabled();  // QV_GSO, read once per process
bool tun_gso_enabled();  // QV_TUN_GSO, read once per process
bool udp_gro_enabled();  // QV_GRO, read once per process

// One datagram of a receive: a train read in one go is taken apart.
struct ReceivedDatagram {
  std::span<std::uint8_t> bytes;
  int read = 0;  // the read it came in
};

class TxRing;
struct InboundPipeline;
// Waits for the receives a listener call left on their way, then destroys
// the pipeline.
struct InboundPipelineEnd {
  void operator()(InboundPipeline* pipeline) const;
};
// Returns once the receives a listener call left on their way were
// delivered and written.
void settle_receives(InboundPipeline& pipeline);

// Scratch buffers of one worker, lent to every handler call.
struct WorkerScratch {
  unsigned worker = 0;
  std::vector<std::uint8_t> tun_read;  // 9217, or 65546 with the virtio-net header
  std::vector<std::uint8_t> send;      // tun_read + 64
  std::vector<std::uint8_t> recv;      // recv_slots of recv_slot_size, for reads that are dropped
  std::vector<std::uint8_t> segment;   // 81,920 with the virtio-net header only
  std::unique_ptr<CryptoHelper> crypto;  // the worker's lane of the device's pool; none: the worker alone
  std::unique_ptr<TxRing> tx_ring;  // the TUN reader's batches on their way out, made at its first read
  // The listener reader's stages and rounds, made at its first receive; a
  // call that ran out of budget leaves its rounds on their way.
  std::unique_ptr<InboundPipeline, InboundPipelineEnd> inbound;
  // The TUN queue this worker writes inbound packets through: another
  // worker's, so the kernel, which sends a flow's outbound packets to the
  // queue its inbound ones came through, hands the two directions of a busy
  // flow to two workers. None: the device's first queue.
  std::shared_ptr<TunQueue> tun_out;
  static constexpr std::size_t kRecvSlots = 16;      // the most slots one receive call fills
  static constexpr std::size_t kRecvSlotSize = 9216;  // one datagram
  // With receive offload on, one read can return a whole train of
  // datagrams, so a slot holds the largest one; half as many slots, for
  // senders that send datagram by datagram (512 KiB a receive).
  static constexpr std::size_t kGroSlots = 8;
  static constexpr std::size_t kGroSlotSize = 65536;
  std::size_t recv_slots = kRecvSlots;
  std::size_t recv_slot_size = kRecvSlotSize;
  explicit WorkerScratch(unsigned worker, bool vnet_hdr);
  ~WorkerScratch();  // settles first
  // Returns once every batch the worker handed on has left and every
  // receive it handed on was delivered; before the worker lets the device
  // go.
  void settle();
};

// A listener socket as its reader sees it.
struct UdpListener {
  SocketAddress local;
  UniqueFd fd;  // a duplicate of the listener's descriptor
  bool mesh = false;
  std::uint32_t flow = 0;  // a peer's flow socket (its flow number), 0 for a listener
};

class DeviceLock;

// The packet-moving side of the engine, installed at construction. The
// default implementation reads and drops what arrives; the data path
// overrides these.
class DataPath {
 public:
  virtual ~DataPath() = default;
  // Once, before the workers start: the lock around the device, for work
  // that must run outside the workers' read lock (a weak reference, so the
  // data path never keeps the device alive).
  virtual void attach(const std::weak_ptr<DeviceLock>& lock);
  virtual HandlerAction on_tun_readable(const Device& device, TunQueue& queue, WorkerScratch& scratch);
  virtual HandlerAction on_udp_readable(const Device& device, const UdpListener& listener, WorkerScratch& scratch);
  // Every 250 ms.
  virtual void update_timers(const Device& device);
  // Every second, after the handshake guards were reset.
  virtual void reset_rate_limiters(const Device& device);
  // Called with the device held exclusively.
  virtual void close_peer_flows(Peer& peer);
  virtual void refresh_path(Peer& peer);
  // Roaming with an interface index (none: no interface); `host_change`
  // for a change of the host's network rather than a failed send. Answers
  // an errno.
  virtual std::uint32_t roam(Device& device, std::optional<unsigned> ifindex, bool host_change);
  // Starts every peer's MTU ladder towards `size`; answers an errno.
  virtual std::uint32_t start_mtu_ladder(Device& device, std::uint16_t size);
  // Sends one liveness probe from `source` to `destination`:`port` through
  // the tunnel (device held exclusively); answers an errno.
  virtual std::uint32_t send_liveness_probe(Device& device, const IpAddress& source, const IpAddress& destination,
                                            std::uint16_t port);
};

struct DeviceConfig {
  unsigned worker_count = 2;
  std::shared_ptr<DataPath> data_path;  // none: the dropping default
  std::shared_ptr<const Clock> clock;   // the system clock when empty
};

struct TunInterface {
  std::shared_ptr<TunQueue> queue;
  unsigned mtu = 1500;
};

struct WorkerQueue {
  std::shared_ptr<EventPoll> queue;
  int yield_fd = -1;
  int exit_fd = -1;
  std::shared_ptr<TunQueue> tun;  // the worker's own TUN queue; none: it carries UDP only
};

enum class ListenerKind : std::uint8_t { PrimaryV4 = 0, PrimaryV6 = 1, FurtherV4 = 2, FurtherV6 = 3 };

struct Listeners {
  int listener4 = -1;
  int listener6 = -1;
  std::vector<UniqueFd> listeners4;  // primary first
  std::vector<UniqueFd> listeners6;
  struct WorkerSocket {
    unsigned worker = 0;
    UniqueFd fd;
  };
  std::vector<WorkerSocket> worker_sockets;
  struct AddrEntry {
    SocketAddress local;
    ListenerKind kind;
    unsigned index;
  };
  std::vector<AddrEntry> listener_addrs;
  std::uint16_t listen_port = 0;
  UniqueFd mesh4;
  UniqueFd mesh6;
  std::uint16_t mesh_listen_port = 0;
};

// Device options set by the configuration text.
struct DeviceOptions {
  std::uint32_t fwmark = 0;  // 0: none
  std::optional<PortSet> advertised_ports;
  std::optional<PortSet> ports;
  std::optional<Padding> padding;
  std::optional<ObfuscationMode> obfuscation;
  bool rotation_ready = false;
  bool rotation_ladder = true;
  std::optional<std::uint64_t> rotation_interval_ms;  // none: rotation off
  PqMode pq_mode = PqMode::Off;
  bool mesh_default_route = false;
};

// Why the data path stopped on its own: the first fatal error a worker met
// (a TUN read that can never succeed again, as when the interface was
// deleted). Workers hold the device read-only, so setting it is const.
class DeviceFault {
 public:
  // Keeps the first text; later ones are dropped. True for the first: every
  // worker meets the same loss, and it is told once.
  bool set(std::string text) const {
    std::lock_guard lock(mu_);
    if (text_) return false;
    text_ = std::move(text);
    return true;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<std::string> text_;
};

// The route table's rebuilds, one at a time. Inside a set request the
// table is rebuilt once, at its end: the workers cannot see the table in
// between.
struct RoutingRebuild {
  std::mutex mutex;
  bool deferred = false;
  bool dirty = false;
};

// The mesh peers' scopes, keyed with identity Mesh; no Member entries.
struct MeshScopes {
  mutable std::mutex mutex;
  std::unordered_map<PeerId, MeshScope, PeerIdHash> map;
};

// Rotation state kept across a peer's replacement.
struct SavedRotations {
  std::mutex mutex;
  std::vector<SavedRotation> list;
};

// The device's remembered server ports, behind their own lock.
struct DialMemoryStore {
  mutable std::mutex mutex;
  DialMemory memory;
};

// The main queue's notifiers: one makes its loop yield, one makes it exit
// (-1 until the queue holds them).
struct MainNotifiers {
  int yield = -1;
  int exit = -1;
};

// The 24-bit local indexes: the generator and the seeds it started from.
struct LocalIndexes {
  std::array<std::uint32_t, 2> seeds{};
  IndexGenerator generator;
};

// Roaming: the last roam (bursts of link changes within a second are one
// roam) and the link changes counted.
struct RoamCount {
  std::optional<Instant> last;
  std::uint64_t host_link_changes = 0;
  std::uint64_t other_link_changes = 0;
};

class Device {
 public:
  Device() = default;
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string name;
  std::shared_ptr<TunInterface> tun;
  std::shared_ptr<EventPoll> main_queue;
  MainNotifiers notifiers;
  std::vector<WorkerQueue> worker_queues;
  unsigned worker_count = 2;
  Listeners listeners;
  LocalIndexes local_indexes;
  std::atomic<std::shared_ptr<const RouteTable>> route_table;
  std::atomic<std::uint32_t> mesh_ipv4{0};  // network byte order, 0 = none

  std::array<IdentityState, 2> identities;  // session, mesh
  PeerMap peers;
  IndexTable index_table;
  DeviceOptions options;

  RoutingRebuild routing;
  MeshScopes mesh_scopes;
  SavedRotations saved_rotations;
  DialMemoryStore dial;
  std::atomic<std::uint64_t> path_challenges_answered{0};
  RoamCount roaming;
  mutable AppliedMtu applied_mtu;  // has its own lock: the timer pass writes it under the read guard
  multihop::ChainTable chains;  // stays empty: this device is never a chain hop
  // The post-quantum token bucket and counters every peer shares.
  std::shared_ptr<PqShared> pq_shared = std::make_shared<PqShared>();

  std::shared_ptr<DataPath> data_path;
  std::shared_ptr<const Clock> clock;  // the system clock when empty
  // Shares the workers' encryption and decryption (one lane per worker);
  // none: each worker works alone.
  std::shared_ptr<CryptoPool> crypto_pool;
  DeviceFault fault;

  IdentityState& identity(PeerIdentity id) { return identities[static_cast<std::size_t>(id)]; }
  const IdentityState& identity(PeerIdentity id) const { return identities[static_cast<std::size_t>(id)]; }
  bool mesh_identity_on() const { return identities[1].private_key.has_value(); }
  bool has_worker_queues() const { return !worker_queues.empty(); }
  // The clock the device's timers read: the one it was given, else the
  // system's.
  const Clock& timer_clock() const { return clock ? *clock : Clock::system(); }
  std::shared_ptr<const Clock> shared_timer_clock() const { return clock ? clock : system_clock(); }
  // Data-path accessors.
  std::shared_ptr<Peer> peer_map_get(const PeerId& id) const;
  std::shared_ptr<const RouteTable> routes() const { return route_table.load(std::memory_order_acquire); }
};

// True on a device's worker threads, which hold its read guard while they
// run handlers and hooks.
bool on_device_worker();
// Counts the calling thread as a device worker: one that runs a worker's
// handler work while that worker waits for it.
void mark_device_worker();

void device_trigger_yield(const Device& d);
void device_cancel_yield(const Device& d);
void device_trigger_exit(const Device& d);

// The read/write lock around the device; readers wait while a writer has
// announced itself, so a writer is never starved by the workers.
class DeviceLock {
 public:
  explicit DeviceLock(std::unique_ptr<Device> device) : device_(std::move(device)) {}

  class ReadGuard {
   public:
    ReadGuard(std::shared_mutex& m, const Device& d) : lock_(m), device_(&d) {}
    const Device& operator*() const { return *device_; }
    const Device* operator->() const { return device_; }
    void unlock() { lock_.unlock(); }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const Device* device_;
  };

  ReadGuard read();

  // Runs `work` with every worker stopped.
  template <typename F>
  auto write(F&& work) {
    announce_writer();
    struct Done {
      DeviceLock* self;
      ~Done() { self->release_writer(); }
    } done{this};
    return work(*device_);
  }

  // Threads that work on the device beside the workers (a roam the timer
  // pass asked for). One starts only while the device is open (false once
  // its close began); the close joins them after the workers, so none
  // outlives it. A helper looks at closing() before it changes the device.
  bool start_helper(std::string name, std::function<void()> fn);
  bool closing() const { return closing_.load(std::memory_order_acquire); }

 private:
  friend class DeviceHandle;
  void refuse_helpers();
  void join_helpers() { helpers_.join_all(); }
  void announce_writer();
  void release_writer();

  std::mutex mutex_;
  bool writer_announced_ = false;
  std::condition_variable readers_may_go_;
  std::shared_mutex lock_;
  std::unique_ptr<Device> device_;
  std::mutex helpers_mu_;  // a helper's start against the close's refusal
  std::atomic<bool> closing_{false};
  core::ThreadGroup helpers_;  // after device_: joined before it goes
};

// What users hold; dropping the last reference closes the device.
class DeviceHandle {
 public:
  static std::expected<std::shared_ptr<DeviceHandle>, DeviceError> create(std::string_view name,
                                                                          DeviceConfig config = {});
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Stops the workers and the helpers, waits for them to end (the process
  // may exit right after), and tears down the listeners; the device itself
  // is freed with the last reference to its lock. Called on a worker thread
  // (a hook dropping the last handle), that worker is not waited for.
  void close();
  const std::shared_ptr<DeviceLock>& lock() const { return lock_; }
  std::weak_ptr<DeviceLock> weak_lock() const { return lock_; }
  std::uint16_t listen_port();
  // The fatal error that stopped the workers on their own; none while they
  // run or after an orderly close.
  std::optional<std::string> fault() const;

 private:
  DeviceHandle() = default;
  std::shared_ptr<DeviceLock> lock_;
  std::vector<pthread_t> threads_;  // the workers, joined by close()
  bool closed_ = false;
};

// UDP listeners. A failed step is its kind (Socket, SetSockOpt, Bind,
// FCntl) with the errno value.
std::expected<UniqueFd, DeviceError> bind_udp_socket(const SocketAddress& addr, std::uint32_t fwmark, bool reuse_port);
// Port 0 lets the kernel draw the port; a drawn port equal to `avoid` (the
// listeners' own, which sockets sharing their port may be handed again) is
// refused before anything changes.
std::expected<void, DeviceError> device_bind_listeners(Device& device, std::uint16_t port, std::uint16_t avoid = 0);
std::expected<void, DeviceError> register_udp_socket(Device& device, int fd, EventPoll& poll, bool mesh);
void device_close_listeners(Device& device);
// Rebinds the mesh listeners (0: closes them); false when a bind failed.
bool device_bind_mesh_listeners(Device& device, std::uint16_t port);

// Peer table operations (with the device held exclusively).
struct PeerSection {
  Key32 public_key{};
  PeerIdentity identity = PeerIdentity::Session;
  bool remove = false;
  bool exit_serve = false;
  std::optional<PqMode> pq_mode;
  std::optional<Key32> preshared_key;
  std::optional<SocketAddress> endpoint;
  std::optional<SocketAddress> relay_endpoint;
  std::optional<std::uint16_t> keepalive;
  bool rotation_off = false;
  std::optional<PortSet> candidate_ports;
  bool trailer_v2 = false;
  bool header_mask = false;
  std::vector<std::pair<IpAddress, std::uint8_t>> allowed_ips;
  PeerSection() = default;
  PeerSection(const PeerSection&) = default;
  PeerSection& operator=(const PeerSection&) = default;
  ~PeerSection();
};

std::uint32_t peer_update(Device& device, const PeerSection& section);
// What a peer's tunnel is built from (peer lock held).
PeerTunnelParams tunnel_params(const Device& device, const Peer& peer);
void peer_remove(Device& device, PeerIdentity identity, const Key32& key);
void replace_session_peers(Device& device);
void peer_routing_rebuild(Device& device);

// What the mesh and the session read of each peer: no key but its public
// one, so nothing secret passes through a snapshot.
struct PeerSnapshot {
  Key32 public_key{};
  PeerIdentity identity = PeerIdentity::Session;
  bool exit_serve = false;
  std::optional<SocketAddress> endpoint;  // the send target
  std::vector<std::pair<IpAddress, std::uint8_t>> allowed_ips;
  std::optional<std::chrono::nanoseconds> last_handshake_age;  // none: none yet, or the clock went back
  // A mesh peer: how long ago the mesh listener last heard from it (none:
  // not yet, or no tunnel).
  std::optional<std::chrono::milliseconds> last_rx_age;
  std::uint64_t rx_bytes = 0, tx_bytes = 0, rx_packets = 0, tx_packets = 0;
};
// One snapshot per peer, each taken under that peer's lock (read guard held).
std::vector<PeerSnapshot> peer_snapshots(const Device& device);

// The configuration text.
std::uint32_t engine_set_config(DeviceHandle& handle, std::string_view request);
// Applies a request to a device already held exclusively.
std::uint32_t apply_set_request(Device& device, std::string_view request);

// Text that holds keys (the status with private_key= and preshared_key=):
// the project's one self-wiping text type.
using SecretText = core::SecretText;

// The device's status as a record (read lock held), and as the get reply's
// text: the same record, rendered.
EngineStatus engine_status(DeviceHandle& handle);
EngineStatus read_status(const Device& device);
SecretText engine_write_status(DeviceHandle& handle);
SecretText write_status(const Device& device);

}  // namespace qorv::quantum::device
