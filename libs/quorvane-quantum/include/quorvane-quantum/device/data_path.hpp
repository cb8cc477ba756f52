// The engine's data path: the TUN reader (outbound: address rewriting,
// routing, encryption, batched sends), the listener readers (inbound:
// recognition, parsing, cookies, decryption, replies) and inbound delivery
// (source check, mesh rules, reverse rewriting, coalesced TUN writes).
// Every device gets it unless DeviceConfig::data_path names another.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/flows.hpp"
#include "quorvane-quantum/device/crypto_helper.hpp"
#include "quorvane-quantum/device/send.hpp"
#include "quorvane-quantum/device/timers.hpp"

namespace qorv::quantum::device {

// Hooks through which other subsystems take traffic from the engine. An
// implementation only queues and returns; it runs on a worker thread.
class LocalServiceHook {
 public:
  virtual ~LocalServiceHook() = default;
  // A packet for the mesh local-service address, with its source address
  // (its destination when the source cannot be read).
  virtual void queue_local_packet(const IpAddress& source, std::span<const std::uint8_t> packet) = 0;
  // An inbound UDP packet from port 53; true when the hook took it.
  virtual bool take_local_answer(std::span<const std::uint8_t> packet) = 0;
};

class DatagramHook {
 public:
  virtual ~DatagramHook() = default;
  // A datagram on the mesh listener that is not a tunnel message.
  virtual void on_datagram(const SocketAddress& source, std::span<const std::uint8_t> datagram) = 0;
};

class ExitEgressHook {
 public:
  virtual ~ExitEgressHook() = default;
  // A decrypted packet of a peer this device serves as an exit.
  virtual void send_exit(std::uint32_t tag, std::span<const std::uint8_t> packet) = 0;
};

// Encrypted datagrams of one peer waiting for one send.
struct TxBatch {
  static constexpr std::size_t kMaxDatagrams = 64;
  static constexpr std::size_t kMinFree = 2048;

  explicit TxBatch(std::span<std::uint8_t> buffer, CryptoHelper* helper = nullptr)
      : buffer(buffer), helper(helper) {}
  TxBatch(const TxBatch&) = delete;
  TxBatch& operator=(const TxBatch&) = delete;
  std::span<std::uint8_t> buffer;
  std::array<std::uint32_t, kMaxDatagrams> offsets{};
  std::array<std::uint16_t, kMaxDatagrams> lengths{};
  // The encryption owed to each datagram appended unsealed. A slot keeps
  // its session until the batch goes, so the next datagram on the same
  // session takes it without touching a reference count that the peer's
  // receiving side shares.
  std::array<PeerSending::PendingSeal, kMaxDatagrams> pending{};
  std::size_t count = 0;
  std::size_t used = 0;
  std::shared_ptr<Peer> peer;
  std::optional<SocketAddress> target;
  std::optional<SocketAddress> duplicate;  // a multipath link's copy of the batch
  CryptoHelper* helper = nullptr;  // shares the encryption at send time

  bool empty() const { return count == 0; }
  bool full() const { return count == kMaxDatagrams || buffer.size() - used < kMinFree; }
  std::span<std::uint8_t> free_space() const { return buffer.subspan(used); }
  // The slot for the next datagram's owed encryption.
  PeerSending::PendingSeal& next_pending() { return pending[count]; }
  // Records the datagram encryption wrote at the free offset; `sealed`
  // false when its encryption is owed in next_pending().
  void append(std::size_t length, bool sealed = true);
  // Performs the owed encryption (shared with the helper); a datagram whose
  // encryption fails is left out of the send.
  void seal();
  // seal in two halves: start_seal hands the encryption to the helper's
  // pool and returns at once; finish_seal takes part and waits for it. The
  // batch's buffer up to `used` is not touched in between.
  void start_seal();
  void finish_seal();
  // The owed encryption of datagram i, on any thread.
  void seal_one(std::size_t i);
  // Masks the headers of the datagrams sealed here whose peer masks them
  // (all at once), and closes the gaps of those whose encryption failed.
  void finish_sealed();
  void clear();

 private:
  struct SealJob {
    TxBatch* batch;
    void operator()(std::size_t i) const { batch->seal_one(i); }
  };
  SealJob seal_job_{this};
  std::array<bool, kMaxDatagrams> owed_{};
  std::array<bool, kMaxDatagrams> failed_{};
};

// The TUN reader's transmit batches on their way out. The reader fills one
// batch at a time and posts it; the pool seals its datagrams on any free
// core, and whichever thread finishes a batch sends every sealed batch that
// is next in line, so a worker's batches, and with them each peer's
// datagrams in the order their counters were taken, leave in the order they
// were filled. The reader waits only when every batch is still on its way.
class TxRing {
 public:
  static constexpr std::size_t kBatchBytes = 65536;

  // Sealed on the helper's lane; without one, each batch is sealed and sent
  // on the caller when it is posted.
  explicit TxRing(CryptoHelper* helper);
  ~TxRing();
  TxRing(const TxRing&) = delete;
  TxRing& operator=(const TxRing&) = delete;

  // The batch to fill, once the last batch in its place has left (sealing
  // batches meanwhile).
  TxBatch& filling();
  // Hands the filling batch on. `device` stays held until settle returns:
  // the worker keeps its read guard.
  void post(const Device& device);
  // Returns once every posted batch has been sent.
  void settle();
  CryptoHelper* helper() const { return helper_; }

 private:
  struct Slot {
    explicit Slot(std::span<std::uint8_t> buffer) : batch(buffer) {}
    TxBatch batch;
    const Device* device = nullptr;
    void operator()(std::size_t i) { batch.seal_one(i); }
    void deliver();
  };
  Slot& current();

  CryptoHelper* helper_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::unique_ptr<Slot>> slots_;
  bool ready_ = false;  // the current slot was waited for
};

// The address a peer's datagrams go to (peer locked): its relay endpoint
// while it is on its relay path, else its direct endpoint, else its relay
// endpoint.
std::optional<SocketAddress> peer_send_target(const Peer& peer);
// The device socket that sends to `target` for this peer (its identity's
// listener of the target's family); -1 when there is none.
int send_socket(const Device& device, const Peer& peer, const SocketAddress& target);
// Sends the batch to `target` (none: a connected socket): one
// segmentation-offload sendmsg when the sizes allow and QV_GSO permits,
// else one sendmmsg. Errors are discarded.
void send_batch(int fd, const std::optional<SocketAddress>& target, const TxBatch& batch);
// Sends and empties the batch ("No endpoint" when its peer has none).
void batch_flush(const Device& device, TxBatch& batch);
// batch_flush for a batch already sealed (start_seal and finish_seal).
void batch_send(const Device& device, TxBatch& batch);

// What encrypting one packet for a peer gave.
struct Encapsulation {
  enum class Kind : std::uint8_t { Done, Error, Write } kind = Kind::Done;
  std::span<std::uint8_t> data;  // Write: the message in the output area
  TunnelError error = TunnelError::InvalidPacket;
  std::uint8_t message_type = 0;  // Write: the clear type (the message may be masked)
};
// Peer locked. A data message when the peer has a session for data (its
// encryption left to `pending` when given); otherwise the packet waits for
// the handshake and an initiation is written when none is running. `now`:
// the device clock's time, when the caller has read it for many packets.
Encapsulation encapsulate_packet(Peer& peer, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                                 PeerSending::PendingSeal* pending = nullptr,
                                 std::optional<Instant> now = std::nullopt);
// Peer locked: acts on the outcome (sends it on its own, or logs the error).
void handle_encapsulation(const Device& device, Peer& peer, const Encapsulation& e, bool is_data);
// Peer locked: upkeep of a multipath link; nothing while peers have none.
void multipath_upkeep(const Device& device, Peer& peer);

// The liveness probe: a 45-byte IPv4/UDP DNS query for the root name, type
// NS, whose identification and source port come from `wall_ns` (the
// wall-clock nanoseconds).
std::array<std::uint8_t, 45> liveness_probe_packet(std::uint32_t source, std::uint32_t destination, std::uint16_t port,
                                                   std::int64_t wall_ns);
// Peer locked: counts a decrypted packet from the peer as the answer to its
// outstanding liveness probe when it is one.
void note_liveness_answer(Peer& peer, std::span<const std::uint8_t> packet);

// The scope of a mesh peer (Member when it has no entry).
MeshScope mesh_scope_of(const Device& device, const Key32& key);

// Writes a packet delivery let through to the TUN queue: into the
// coalescer when a pending frame's flow takes it, else on its own, without
// reordering any flow. `in_place`: the packet stays where it is, unchanged,
// until the coalescer's next flush, so a frame refers to it uncopied.
void write_inbound(TunQueue& queue, Coalescer& coalescer, std::span<const std::uint8_t> packet,
                   bool in_place = false);

// What inbound delivery decided for a decrypted packet.
enum class Delivery : std::uint8_t { ToTun, Hooked, Dropped };

class EngineDataPath : public DataPath {
 public:
  void attach(const std::weak_ptr<DeviceLock>& lock) override;
  // The peer timer pass; a roam it asks for runs later, outside the
  // workers' read lock.
  void update_timers(const Device& device) override;
  HandlerAction on_tun_readable(const Device& device, TunQueue& queue, WorkerScratch& scratch) override;
  HandlerAction on_udp_readable(const Device& device, const UdpListener& listener, WorkerScratch& scratch) override;
  void close_peer_flows(Peer& peer) override;
  // Rebinds the listeners on a fresh port, reopens the pinned mesh sockets
  // and sends every peer a fresh initiation, so the other sides learn the
  // new source at once; a second roam within a second is dropped.
  std::uint32_t roam(Device& device, std::optional<unsigned> ifindex, bool host_change) override;
  std::uint32_t start_mtu_ladder(Device& device, std::uint16_t size) override;
  // Builds a DNS query for the root and routes it like a packet from the
  // TUN interface; its answer is counted when it comes back.
  std::uint32_t send_liveness_probe(Device& device, const IpAddress& source, const IpAddress& destination,
                                    std::uint16_t port) override;

  // Source rewriting of an outbound packet to the own mesh address; records
  // the flow for the way back. True when the packet was rewritten.
  bool source_nat(const Device& device, std::span<std::uint8_t> packet);
  // Remembers an outbound flow to a cross-account mesh peer (peer locked).
  void note_outbound_mesh_flow(const Device& device, const Peer& peer, std::span<const std::uint8_t> packet);
  // The source check, mesh rules, reverse rewriting and local-service
  // answers for a packet decrypted from `peer`; the packet may be rewritten.
  Delivery decide_inbound(const Device& device, const Peer& peer, std::span<std::uint8_t> packet);
  // decide_inbound, then the TUN write through the worker's coalescer.
  void deliver_inbound(const Device& device, const Peer& peer, Coalescer& coalescer, std::span<std::uint8_t> packet);

  // What delivery reads of the device, taken once per receive call rather
  // than once per packet (the workers would contend for the shared slots).
  struct DeliveryView {
    std::shared_ptr<const RouteTable> routes;
    std::shared_ptr<LocalServiceHook> local_service;
    bool mesh_on = false;
  };
  DeliveryView delivery_view(const Device& device) const;
  Delivery decide_inbound(const Device& device, const DeliveryView& view, const Peer& peer,
                          std::span<std::uint8_t> packet);
  // Through `queue` (none: the device's first TUN queue).
  void deliver_inbound(const Device& device, const DeliveryView& view, const Peer& peer, Coalescer& coalescer,
                       std::span<std::uint8_t> packet, TunQueue* queue = nullptr);

  void set_local_service_hook(std::shared_ptr<LocalServiceHook> hook);
  void set_datagram_hook(std::shared_ptr<DatagramHook> hook);
  void set_exit_egress_hook(std::shared_ptr<ExitEgressHook> hook);
  std::shared_ptr<LocalServiceHook> local_service_hook() const;
  std::shared_ptr<DatagramHook> datagram_hook() const;

  NatFlowTable nat_flows;
  MeshFlowTable mesh_flows;
  // The last pre-rewrite source of a packet sent to a non-mesh destination
  // (host order, 0 = none).
  std::atomic<std::uint32_t> nat_origin{0};

  // Receives whose data messages were handed to the pool.
  std::uint64_t shared_receives() const { return shared_receives_.load(std::memory_order_relaxed); }

 private:
  DeferredRoam deferred_roam_;
  HandlerAction drain_unconfigured(const UdpListener& listener, WorkerScratch& scratch);
  std::atomic<std::uint64_t> shared_receives_{0};

  mutable std::mutex hook_mutex_;
  std::shared_ptr<LocalServiceHook> local_service_;
  std::shared_ptr<DatagramHook> datagram_;
  std::atomic<std::shared_ptr<ExitEgressHook>> exit_egress_;
};

}  // namespace qorv::quantum::device
