// The daemon's own name resolution, independent of the platform resolver so
// that its DNS queries can carry a firewall mark: the engine host's system
// policy (an address literal as it is, else "/etc/hosts", else A then AAAA
// over UDP to the nameservers of "/etc/resolv.conf", each socket marked),
// its failures as transport errors. It sets no overall time limit; callers
// bound the wait (resolve_host_with_timeout, the control-plane resolver).
//
// Also the bounded resolution and the DNS probe verdict: a resolution on a
// thread of its own that the caller waits for at most 2 s, and a verdict on
// whether the API host resolved lately, refreshed in the background at most
// every 2 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-transport/tcp.hpp"

namespace qorv::service::access {

struct ResolverFiles {
  std::string hosts = "/etc/hosts";
  std::string resolv_conf = "/etc/resolv.conf";
};

// host_not_found when nothing knows the name; an io error when no
// nameserver could be asked.
std::expected<std::vector<core::SocketAddress>, transport::TransportError> system_resolve_name(
    const std::string& host, std::uint16_t port, std::uint32_t mark, const ResolverFiles& files = {});

// system_resolve_name with the bypass mark on the caller's thread, bounded
// by `budget`: timed_out ("carrier host resolve timed out") once it passed,
// ECANCELED once the connect running on this thread is called off
// (AccessCancelScope).
std::expected<std::vector<core::SocketAddress>, transport::TransportError> resolve_host_with_timeout(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds budget = std::chrono::seconds(2));

using ResolveFn = std::function<std::expected<std::vector<core::SocketAddress>, transport::TransportError>(
    const std::string& host, std::uint16_t port)>;

// Whether the API host resolved at the last finished probe.
enum class DnsVerdict : std::uint8_t { not_resolved = 0, resolved = 1, none_yet = 2 };

class DnsProbe {
 public:
  // `resolve` answers for (host, port); the daemon's resolves the API host
  // through resolve_host_with_timeout. The clock outlives the probe.
  DnsProbe(std::string host, ResolveFn resolve, const core::Clock& clock = core::Clock::system());
  // The verdict now; starts a probe on "qorv-dns-probe" when none runs and
  // the last started 2 s ago or more.
  DnsVerdict verdict();
  // The last verdict and its age, for callers that judge the age.
  std::optional<std::pair<bool, core::MonoTime>> last() const;
  // Calls off a probe under way (the daemon's resolver gives up at once)
  // and joins its thread; no probe starts afterwards.
  void stop();
  ~DnsProbe();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

DnsProbe& api_dns_probe();
// The API host probe's verdict now (asking may start a probe run): what
// every caller that judges name resolution of the backend reads.
DnsVerdict api_dns_verdict();

}  // namespace qorv::service::access
