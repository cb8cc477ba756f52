// The mesh DNS service. It has no socket: the tunnel engine hands every
// packet for a service address to MeshEngineHooks (queue_local_packet) and
// offers it every UDP packet from port 53 that came through the tunnel
// (take_local_answer, which picks out answers to forwarded queries). The
// mesh thread's MeshDns answers the queued packets in its drive step:
// member names and reverse names itself, other names refused to peers and
// forwarded for this host, and checks upstream answers before passing them
// on. Answers leave as IP packets through a DnsDevice.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/wake.hpp"
#include "quorvane-meshdns/tables.hpp"
#include "quorvane-quantum/device/data_path.hpp"

namespace qorv::meshdns {

inline constexpr std::size_t kLocalQueueLimit = 256;
inline constexpr std::size_t kPendingLimit = 256;
inline constexpr std::int64_t kQueryLifetimeMs = 5000;

// The mesh resolver: 100.80.0.53 and fd32:8e7a:a6e0::53, the addresses the
// data path hands to this service (quantum's packet::kMeshDns4, kMeshDns6).
IpAddress service_address_v4();
IpAddress service_address_v6();

struct LocalPacket {
  IpAddress source;
  Bytes packet;
};

// Packets for the service addresses, oldest dropped beyond the limit.
class LocalServiceQueue {
 public:
  void push(const IpAddress& source, std::span<const std::uint8_t> packet);
  std::deque<LocalPacket> take_all();

 private:
  std::mutex mu_;
  std::deque<LocalPacket> queue_;
};

// Who asked, and which service address they asked.
struct DnsClient {
  IpAddress addr;
  std::uint16_t port = 0;
  IpAddress service;
};

struct PendingDnsQuery {
  IpAddress local_source;  // the source address of the forwarded query
  DnsClient client;
  std::uint16_t client_id = 0;
  std::uint16_t new_id = 0;
  Question question;
  core::MonoTime created;
  std::int64_t created_ms = 0;  // the drive step's clock
};

struct ForwardedAnswer {
  PendingDnsQuery query;
  Bytes answer;
};

// Queries forwarded through the tunnel, keyed by (resolver, source port),
// and the answers the engine hook picked out for them.
struct ForwardedQueries {
  std::mutex pending_mu;
  std::map<std::pair<IpAddress, std::uint16_t>, PendingDnsQuery> pending;
  std::mutex answers_mu;
  std::vector<ForwardedAnswer> answers;
};

// The parts the engine's threads and the mesh thread share.
struct DnsShared {
  LocalServiceQueue local;
  ForwardedQueries forwarded;
};

// The engine's local-service hook. Runs on the engine's threads: it only
// copies, queues and wakes.
class MeshEngineHooks final : public quantum::device::LocalServiceHook {
 public:
  MeshEngineHooks(std::shared_ptr<DnsShared> shared, std::shared_ptr<core::WakeSignal> wake,
                  const core::Clock& clock = core::Clock::system());
  void queue_local_packet(const IpAddress& source, std::span<const std::uint8_t> packet) override;
  bool take_local_answer(std::span<const std::uint8_t> packet) override;

 private:
  std::shared_ptr<DnsShared> shared_;
  std::shared_ptr<core::WakeSignal> wake_;
  const core::Clock& clock_;
};

// What answering needs of the tunnel device.
class DnsDevice {
 public:
  virtual ~DnsDevice() = default;
  // An IP packet through the tunnel (to a mesh peer or an upstream resolver).
  virtual void send_packet(std::span<const std::uint8_t> packet) = 0;
  // An IP packet into the TUN interface (to this host).
  virtual void write_tun(std::span<const std::uint8_t> packet) = 0;
  // Every peer of the engine is a mesh peer.
  virtual bool only_mesh_peers() = 0;
};

// What the runtime knows when it answers.
struct HostView {
  std::optional<IpAddress> own_mesh_v4;  // none until the own member record exists
  bool fleet_session = false;
  std::optional<IpAddress> fleet_inner_v4;
  std::optional<IpAddress> fleet_inner_v6;
  bool split_dns = false;
};

// A query handed to the controller (the runtime's DnsQuery output).
struct HostQuery {
  std::uint32_t id = 0;
  Bytes message;
};

class MeshDns {
 public:
  MeshDns(std::shared_ptr<DnsShared> shared, core::Random& random, const core::Clock& clock = core::Clock::system());

  // Rebuilds the tables when the inputs changed (the rotation restarts).
  void update_tables(const TableInputs& inputs);
  const std::optional<MeshDnsTables>& tables() const { return tables_; }

  // Answers every queued local-service packet.
  void answer_local_service_packets(DnsDevice& device, const HostView& view, std::int64_t now_ms);
  // Passes the upstream answers the hook picked out on to their clients.
  void deliver_forwarded_answers(DnsDevice& device);
  // The controller's answer to a host query.
  void host_answer(std::uint32_t id, std::span<const std::uint8_t> answer, DnsDevice& device);
  // Without a tunnel device: everything queued is thrown away.
  void discard_queued();
  // Drops forwarded and host queries of 5 s or more.
  void expire(std::int64_t now_ms);
  std::vector<HostQuery> take_host_queries() { return std::exchange(host_out_, {}); }
  std::size_t pending_host_queries() const { return host_pending_.size(); }

 private:
  struct PendingHostQuery {
    DnsClient client;
    std::uint16_t client_id = 0;
    Question question;
    std::int64_t created_ms = 0;
  };
  // The answer message for a query from a peer or this host; none when it
  // waits for the controller or went upstream.
  std::optional<Bytes> answer_query(std::span<const std::uint8_t> message, const Query& query, const DnsClient& client,
                                    bool from_peer, DnsDevice& device, const HostView& view, std::int64_t now_ms);
  std::optional<Bytes> forward(std::span<const std::uint8_t> message, const Query& query, const DnsClient& client,
                               DnsDevice& device, const HostView& view, std::int64_t now_ms);

  std::shared_ptr<DnsShared> shared_;
  core::Random& random_;
  const core::Clock& clock_;
  std::optional<TableInputs> inputs_;
  std::optional<MeshDnsTables> tables_;
  std::map<std::uint32_t, PendingHostQuery> host_pending_;
  std::uint32_t next_host_id_ = 0;
  std::vector<HostQuery> host_out_;
};

}  // namespace qorv::meshdns
