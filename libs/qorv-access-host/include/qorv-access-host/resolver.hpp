// The engine host's resolver object: it opens every TCP connection to a
// backend host by resolving and connecting in one race. The system
// resolver, known and cached addresses and DNS-over-HTTPS lanes feed a
// resolve state; the addresses it hands out are dialled IPv6 first, one
// attempt every 250 ms (at once after a failure), each on its own thread,
// until one connection stands, the deadline passes, the caller cancels or
// the network changes. A race returns only after every thread it started
// has ended: their waits end when it does. Concurrent races for one name on one network share
// their DoH work: the first to start a lane leads, the others follow its
// answer.
//
// It keeps between races what every thread of the engine host shares: the
// resolver hints, the DoH answer cache, the lane memory of each network,
// the system answers of doubtful addresses, the races in flight and the
// network generation. Every system query carries the bypass mark; every
// TCP connection (DoH lanes included) the mark connect_bypass_tcp chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorv-access-host/engine.hpp"
#include "qorv-access-host/net.hpp"
#include "qorv-access-host/system_dns.hpp"
#include "qorv-access-host/tls_config.hpp"
#include "qorv-access/dns/lanes.hpp"
#include "qorv-access/dns/message.hpp"
#include "qorv-access/dns/race.hpp"
#include "qorv-hostnet/policy_routing.hpp"

namespace qorv::accesshost {

using access::dns::ConnectFailure;

// At most four DoH exchanges at once across the engine host.
class DohGate {
 public:
  static constexpr std::size_t kLimit = 4;
  // Waits for a place in 50 ms slices; false when `cancel` is set or the
  // deadline passes first.
  bool enter(const std::atomic<bool>& cancel, SteadyTime deadline);
  void leave();
  std::size_t in_flight() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

using TcpConnect = std::function<std::expected<std::unique_ptr<transport::TcpStream>, transport::TransportError>(
    const core::SocketAddress& address, std::chrono::milliseconds timeout)>;

// One DoH exchange of one lane (A over an IPv4 lane, AAAA over IPv6): a
// GET with the query in the target, checked against the lane's name (or
// address). None when anything fails, `cancel` is set or the deadline
// passes.
std::optional<std::vector<access::dns::TtlAddress>> doh_exchange(const access::dns::DohLane& lane, std::string_view name,
                                                                 SteadyTime deadline, const std::atomic<bool>& cancel,
                                                                 DohGate& gate, const EngineTls& tls,
                                                                 const TcpConnect& connect);

struct DnsLanesOptions {
  access::dns::BuiltinLanes builtin = access::dns::builtin_doh_lanes();
  // The trust of the lanes' TLS; their configuration is built at the first
  // lane start.
  TlsRoots lane_roots = TlsRoots{TlsRoots::BuiltIn{}};
  SystemDnsFiles files;
  // The routing bypass connect_bypass_tcp reads; null: one of the lanes'
  // own, which stays off. Races that outlive the lanes keep it.
  std::shared_ptr<const hostnet::BindState> bypass;
  std::uint32_t bypass_mark;    // every system query, and connections while the bypass is active
  std::uint32_t ordinary_mark;  // connections otherwise
  DnsLanesOptions();
};

class DnsLanes final : public EngineResolver {
 public:
  static std::shared_ptr<DnsLanes> create(DnsLanesOptions options = {});
  ~DnsLanes() override;

  // Resolves `host` and connects to `port`; `cancel` (optional) ends the
  // race when set.
  std::expected<RaceConnection, ConnectFailure> connect(const std::string& host, std::uint16_t port,
                                                        SteadyTime deadline,
                                                        const std::atomic<bool>* cancel = nullptr) override;

  void network_event(const access::NetworkEvent& event) override;
  void set_hints(const access::ResolverHints& hints) override;
  void report_address(const std::string& host, const core::IpAddress& address, bool worked) override;

  std::uint64_t generation() const;

  struct Shared;

 private:
  explicit DnsLanes(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace qorv::accesshost
