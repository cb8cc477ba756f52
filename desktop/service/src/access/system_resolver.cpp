/*
 * Resolves names for the daemon with the bypass firewall mark and keeps a background verdict on
 * whether the API host resolves. system_resolve_name and resolve_host_with_timeout wrap the engine
 * host's resolver and map its failures to TransportError kinds. DnsProbe shares one State between
 * its methods and the probe thread. verdict() starts a thread at most once every 2 s, the thread
 * writes the result, and stop() raises the shared stop flag and joins. api_dns_probe holds the
 * process's one probe of the API host.
 */
#include "access/system_resolver.hpp"

#include <condition_variable>
#include <mutex>

#include "access/cp_request.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-access-host/system_dns.hpp"
#include "qorv-hostnet/kill_switch.hpp"

namespace qorv::service::access {
namespace {

using core::SocketAddress;
using transport::TransportError;
using transport::TransportErrorKind;

TransportError transport_error_of(const accesshost::ResolveFailure& f) {
  using Kind = accesshost::ResolveFailure::Kind;
  switch (f.kind) {
    case Kind::not_found: return TransportError::of(TransportErrorKind::host_not_found, f.message);
    case Kind::timed_out: return TransportError::of(TransportErrorKind::timed_out, f.message);
    // An OS failure keeps its errno.
    case Kind::os: return TransportError::from_errno(f.sys);
    case Kind::invalid_input: return TransportError::of(TransportErrorKind::invalid_dns_name, f.message);
    // Any kind not named above becomes a plain io error.
    default: return TransportError::of(TransportErrorKind::io, f.message);
  }
}

}  // namespace

std::expected<std::vector<SocketAddress>, TransportError> system_resolve_name(const std::string& host,
                                                                              std::uint16_t port, std::uint32_t mark,
                                                                              const ResolverFiles& files) {
  accesshost::SystemDnsFiles paths;
  paths.hosts = files.hosts;
  paths.resolv_conf = files.resolv_conf;
  auto found = accesshost::system_resolve_name(host, port, mark, paths);
  if (!found) return std::unexpected(transport_error_of(found.error()));
  return std::move(*found);
}

std::expected<std::vector<SocketAddress>, TransportError> resolve_host_with_timeout(const std::string& host,
                                                                                    std::uint16_t port,
                                                                                    std::chrono::milliseconds budget) {
  // The resolution keeps its deadline itself and looks at the cancel of the
  // connect it serves: no thread of its own is needed.
  if (auto literal = core::IpAddress::parse(host)) return std::vector{core::SocketAddress{*literal, port}};
  // A literal address was returned above without any lookup; the budget counts from here.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // The flag is the one an AccessCancelScope installed on this thread, if any.
  const auto* cancel = access_cancel_flag().get();
  auto found = accesshost::resolve_by_system_policy(
      host, port, accesshost::SystemPolicyOptions{hostnet::kBypassMark, false, deadline, {}, cancel});
  if (found) return std::move(*found);
  // The call-off is checked before the deadline, so a lookup both cancelled and late reports
  // cancellation.
  if (cancel && cancel->load()) return std::unexpected(transport::cancelled_error());
  if (std::chrono::steady_clock::now() >= deadline)
    return std::unexpected(TransportError::of(TransportErrorKind::timed_out, "carrier host resolve timed out"));
  return std::unexpected(transport_error_of(found.error()));
}

struct DnsProbe::State {
  std::string host;
  ResolveFn resolve;
  const core::Clock* clock;
  std::mutex start_mu;
  std::optional<core::MonoTime> started;
  // Set from the start of a probe until its thread ends; verdict() starts no other probe while it
  // is set.
  std::atomic<bool> running{false};
  mutable std::mutex verdict_mu;
  // The last finished probe's result and the time it finished, guarded by verdict_mu.
  std::optional<std::pair<bool, core::MonoTime>> verdict;
  // Raised by stop(): a probe under way gives up, none starts again.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  core::ThreadGroup threads;
};

DnsProbe::DnsProbe(std::string host, ResolveFn resolve, const core::Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->resolve = std::move(resolve);
  state_->clock = &clock;
}

DnsProbe::~DnsProbe() { stop(); }

void DnsProbe::stop() {
  {
    std::lock_guard lock(state_->start_mu);
    // Raised under start_mu, so verdict() has either already spawned a thread that join_all waits
    // for, or sees the flag and spawns none.
    state_->stopped->store(true);
  }
  state_->threads.join_all();
}

DnsVerdict DnsProbe::verdict() {
  {
    // Held while the probe starts, so that stop() sees every probe begun.
    std::lock_guard lock(state_->start_mu);
    const auto now = state_->clock->monotonic();
    if (!state_->stopped->load() && !state_->running.load() &&
        (!state_->started || now - *state_->started >= std::chrono::seconds(2))) {
      state_->started = now;
      state_->running = true;
      // Joined by stop(), which the owner's going runs.
      auto spawned = state_->threads.spawn("qorv-dns-probe", [s = state_.get()] {
        // Also when the lookup throws (the thread ends alone): the next
        // verdict may probe again.
        struct Done {
          std::atomic<bool>& running;
          ~Done() { running = false; }
        } done{s->running};
        std::expected<std::vector<SocketAddress>, TransportError> r;
        {
          // The lookup runs with the stop flag as its cancel, so stop() can cut it short.
          AccessCancelScope cancel(s->stopped);
          r = s->resolve(s->host, 443);
        }
        // A lookup called off is no verdict.
        if (!s->stopped->load()) {
          std::lock_guard lock(s->verdict_mu);
          // An empty address list counts as not resolved.
          s->verdict = std::make_pair(r && !r->empty(), s->clock->monotonic());
        }
      });
      // When the thread could not start, running is cleared so a later call can try again.
      if (!spawned) state_->running = false;
    }
  }
  std::lock_guard lock(state_->verdict_mu);
  if (!state_->verdict) return DnsVerdict::none_yet;
  return state_->verdict->first ? DnsVerdict::resolved : DnsVerdict::not_resolved;
}

std::optional<std::pair<bool, core::MonoTime>> DnsProbe::last() const {
  std::lock_guard lock(state_->verdict_mu);
  return state_->verdict;
}

// The lambda leaves resolve_host_with_timeout's budget at its 2 s default.
DnsProbe& api_dns_probe() {
  // Destroyed at exit, which stops a probe under way and joins its thread.
  static DnsProbe probe(std::string(build_config::backend_host_api),
                        [](const std::string& h, std::uint16_t p) { return resolve_host_with_timeout(h, p); });
  return probe;
}

// Asking may start a probe, but the answer is only what finished before it.
DnsVerdict api_dns_verdict() { return api_dns_probe().verdict(); }

}  // namespace qorv::service::access
