/*
 * Opens control-plane connections in three steps, each moving a Probe forward. resolve_cp_host
 * races the platform lookup against the daemon's own lookup on threads of a ThreadGroup and drops
 * local-network addresses from their answers. connect_any_within walks the answer, giving each
 * address a shrinking share of the connect time. open_cp_tls then runs the handshake. connect_cp
 * chains the three steps and wraps the socket in the thread's access cancel flag. Two thread-local
 * notes are set along the way: the resolution of a control-plane host, and the address a connect
 * reached. The take_ functions empty these notes, so each note is read at most once per thread.
 */
#include "access/connectors.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "access/address_memory.hpp"
#include "access/cp_request.hpp"
#include "access/system_resolver.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-access-host/peer_policy.hpp"
#include "qorv-access-host/system_dns.hpp"
#include "qorv-access/vetting.hpp"
#include "qorv-hostnet/kill_switch.hpp"

namespace qorv::service::access {
namespace {

using core::SocketAddress;
using transport::TransportError;
using transport::TransportErrorKind;
using namespace std::chrono_literals;

// Caps the final address list, whether it came from a lookup or from the remembered fallback, so
// the connect walk tries at most 16 addresses.
constexpr std::size_t kMaxAddresses = 16;

// Thread-local, so attempts on other threads never overwrite these notes. A note stays until it is
// taken, and a later resolution or connect on the same thread replaces one that was not taken.
thread_local std::optional<ResolutionNote> t_resolution_note;
thread_local std::optional<SocketAddress> t_connected;

// A loopback address never leaves the host: it needs no underlay.
bool family_has_underlay(const SocketAddress& a, std::uint32_t v4, std::uint32_t v6) {
  // v4 and v6 are the original interfaces of each family, with zero meaning none. For example,
  // v4=3 and v6=0 lets an IPv4 address through while the bypass is active and skips an IPv6 one.
  if (a.ip.is_loopback()) return true;
  return a.ip.v6 ? v6 != 0 : v4 != 0;
}

// The errors after which the next address is worth a try.
bool walk_on(const TransportError& e) {
  // A time-out, or one of these errno values on an io error, points at this address or its family,
  // so the walk moves on. Any other kind, or any other errno, stops the walk.
  if (e.kind == TransportErrorKind::timed_out) return true;
  if (e.kind != TransportErrorKind::io) return false;
  switch (e.sys.value()) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ETIMEDOUT:
    case EAFNOSUPPORT: return true;
    default: return false;
  }
}

// Asks getaddrinfo for stream sockets of either family. A failed lookup returns an empty list,
// which is what the Lookup contract uses for "not found".
std::vector<SocketAddress> platform_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  std::vector<SocketAddress> out;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
  for (auto* p = list; p; p = p->ai_next)
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
      auto a = SocketAddress::from_sockaddr(p->ai_addr);
      // Drops repeated addresses while keeping the order getaddrinfo gave.
      if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
  ::freeaddrinfo(list);
  return out;
}

// A name of the control plane that resolves into the local network
// (loopback, private, link-local and the like) was answered by a forger:
// such addresses are dropped here as the access engine drops them, so both
// paths dial the same addresses. Only the test builds, whose backends live
// there, keep them.
std::vector<SocketAddress> public_only(std::vector<SocketAddress> found) {
  if (accesshost::private_peers_allowed()) return found;
  // erase_if keeps the order of the remaining addresses. An answer that loses every address
  // becomes empty and counts as a failed lookup in the race.
  std::erase_if(found, [](const SocketAddress& a) {
    return qorv::access::is_not_public(a.ip);
  });
  return found;
}

}  // namespace

// Narrower than walk_on: a refusal, an unavailable address or an unsupported family does not
// qualify here, though each of those still lets the walk try the next address.
bool is_retryable_transport_error(const TransportError& error) {
  if (error.kind == TransportErrorKind::timed_out) return true;
  if (error.kind != TransportErrorKind::io) return false;
  const int e = error.sys.value();
  return e == EHOSTUNREACH || e == ENETUNREACH || e == ENETDOWN || e == ETIMEDOUT;
}

// Share k is total·2^-k / (2·(1-2^-n)), and the shares sum to total before truncation. For
// example, total=1000 and n=3 gives a denominator of 1.75 and shares of 571, 285 and 142 ms. With
// n=1 the single attempt gets the whole total; n=0 is treated as 1.
std::vector<std::chrono::milliseconds> attempt_shares(std::chrono::milliseconds total, std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  std::vector<std::chrono::milliseconds> out;
  const double denominator = 2.0 * (1.0 - std::pow(2.0, -static_cast<double>(n)));
  for (std::size_t k = 0; k < n; ++k)
    out.emplace_back(static_cast<std::int64_t>(static_cast<double>(total.count()) * std::pow(2.0, -static_cast<double>(k)) / denominator));
  return out;
}

std::expected<std::unique_ptr<transport::TcpStream>, TransportError> connect_any_within(
    std::span<const SocketAddress> addresses, std::optional<std::chrono::milliseconds> total,
    const hostnet::BindState* state) {
  // Without a state the bypass is off, so family_has_underlay is never consulted and the zero
  // interface values are never read.
  const bool bypass = state && state->tunnel_up.load();
  const std::uint32_t v4 = state ? state->original_if_v4.load() : 0;
  const std::uint32_t v6 = state ? state->original_if_v6.load() : 0;
  // Counts only the addresses the loop will try, so only those split the total; a skipped address
  // takes no share.
  std::size_t eligible = 0;
  for (const auto& a : addresses)
    if (!bypass || family_has_underlay(a, v4, v6)) ++eligible;
  const auto shares = total ? attempt_shares(*total, eligible) : std::vector<std::chrono::milliseconds>{};
  const auto began = transport::Clock::now();
  std::optional<TransportError> last;
  std::size_t k = 0;
  for (const auto& a : addresses) {
    if (bypass && !family_has_underlay(a, v4, v6)) continue;
    transport::Deadline deadline = transport::kNoDeadline;
    if (total) {
      // Each attempt gets its share capped by what remains of the total, and never less than 10
      // ms. For example, with total 1000 and two shares of 666 and 333, a first attempt that used
      // 990 ms leaves 10 ms for the second.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*total - (transport::Clock::now() - began));
      auto share = std::min(shares[std::min(k, shares.size() - 1)], left);
      deadline = transport::Clock::now() + std::max(share, std::chrono::milliseconds(10));
    }
    ++k;
    transport::TcpOptions options;
    options.mark = bypass ? hostnet::kBypassMark : hostnet::kControlPlaneMark;
    // Lets the thread's cancel flag stop a connect in progress; a cancelled error then ends the
    // walk immediately below.
    options.cancel = access_cancel_flag().get();
    auto stream = transport::connect_tcp(a, options, deadline);
    if (stream) {
      // Only a success sets the connected note, so a failed walk leaves any earlier note
      // untouched.
      t_connected = a;
      return stream;
    }
    last = stream.error();
    if (transport::is_cancelled_error(*last) || !walk_on(*last)) return std::unexpected(*last);
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(TransportError::from_errno(EADDRNOTAVAIL));
}

core::ThreadGroup& lookup_threads() {
  // Destroyed at exit, which joins a lookup still running: a process never
  // ends with one of them unjoined (the daemon joins them at its stop).
  static core::ThreadGroup threads;
  return threads;
}

// Built on the first call. The own worker queries with the control-plane mark and turns a resolver
// error into an empty list. remembered is left empty, so resolve_cp_host skips the fallback.
const ResolverWorkers& plain_resolver_workers() {
  static const ResolverWorkers workers{
      platform_lookup,
      [](const std::string& host, std::uint16_t port) {
        auto r = system_resolve_name(host, port, hostnet::kControlPlaneMark);
        return r ? *r : std::vector<SocketAddress>{};
      },
      {},
  };
  return workers;
}

ResolverWorkers remembering_resolver_workers(CpAddressMemory& memory) {
  ResolverWorkers workers = plain_resolver_workers();
  // The lambda keeps a reference to memory, hence the lifetime rule. Routes are checked on every
  // call, so a family that gains or loses its route changes the order from then on.
  workers.remembered = [&memory](const std::string& host) {
    return prefer_routed_family(memory.addresses_for(host), family_has_route(AF_INET), family_has_route(AF_INET6));
  };
  workers.memory = &memory;
  return workers;
}

std::expected<std::vector<SocketAddress>, TransportError> resolve_cp_host(const std::string& host,
                                                                          std::uint16_t port, Probe& probe,
                                                                          const ResolverWorkers& workers) {
  probe.phase = ProbePhase::resolving;
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<SocketAddress>> winner;
    int failed = 0;
  };
  // Shared through a shared_ptr so a lookup that finishes after this function returned still
  // writes into live state.
  auto race = std::make_shared<Race>();
  core::ThreadGroup& threads = workers.threads ? *workers.threads : lookup_threads();
  auto start = [&](const Lookup& lookup) {
    auto t = threads.spawn("qorv-cp-lookup", [race, lookup, host, port] {
      auto found = public_only(lookup(host, port));
      std::lock_guard lock(race->mu);
      // An empty answer counts as a failure. Only the first non-empty answer wins; later ones are
      // dropped.
      if (found.empty())
        ++race->failed;
      else if (!race->winner)
        race->winner = std::move(found);
      race->cv.notify_all();
    });
    // A thread that could not be spawned is counted as a failed lookup, so the wait does not sit
    // out the budget for it.
    if (!t) {
      std::lock_guard lock(race->mu);
      ++race->failed;
    }
  };
  if (access_cancelled()) return std::unexpected(transport::cancelled_error());
  const auto began = std::chrono::steady_clock::now();
  // The budget is capped at 2000 ms whatever workers.budget says. For example, a budget of 5000 ms
  // still ends the wait at 2000 ms.
  const auto deadline = began + std::min(workers.budget, std::chrono::milliseconds(2000));
  const auto second_at = began + workers.second_worker_after;
  // The connect that runs this lookup may be called off: the wait looks at
  // its flag every 100 ms. The lookups themselves cannot be interrupted
  // (the platform's resolver offers no way); they own what they use, their
  // late answer is dropped, and lookup_threads() holds them until joined.
  const std::atomic<bool>* cancel = access_cancel_flag().get();
  std::optional<std::vector<SocketAddress>> found;
  {
    start(workers.platform);
    bool second_started = false;
    std::unique_lock lock(race->mu);
    for (;;) {
      auto wait_until = second_started ? deadline : std::min(deadline, second_at);
      // Polls the cancel flag at least every 100 ms, because a cancel does not notify the
      // condition variable.
      if (cancel) wait_until = std::min(wait_until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      // Before the second lookup starts, one failure wakes the wait; after it starts, it takes two
      // failures, meaning both lookups failed.
      race->cv.wait_until(lock, wait_until, [&] { return race->winner || race->failed > (second_started ? 1 : 0); });
      if (cancel && cancel->load()) return std::unexpected(transport::cancelled_error());
      if (race->winner) {
        found = std::move(race->winner);
        break;
      }
      if (second_started && race->failed >= 2) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      // Starts the own lookup once, on the platform lookup's failure or at second_worker_after.
      // The lock is dropped around start because start takes the same mutex when a spawn fails.
      if (!second_started && (race->failed > 0 || std::chrono::steady_clock::now() >= second_at)) {
        second_started = true;
        lock.unlock();
        start(workers.own);
        lock.lock();
      }
    }
  }
  // The fallback applies only to control-plane hosts when a remembered source is set, and it is
  // filtered like a live answer.
  if (!found && is_cp_host(host) && workers.remembered) {
    auto remembered = public_only(workers.remembered(host));
    if (!remembered.empty()) found = std::move(remembered);
  }
  if (!found) return std::unexpected(TransportError::of(TransportErrorKind::host_not_found));
  if (found->size() > kMaxAddresses) found->resize(kMaxAddresses);
  // Records a note only for control-plane hosts and only on success.
  if (is_cp_host(host)) t_resolution_note = ResolutionNote{host, *found};
  probe.phase = ProbePhase::resolved;
  return std::move(*found);
}

std::expected<std::unique_ptr<transport::TlsClientSession>, TransportError> open_cp_tls(
    transport::StreamPtr stream, std::shared_ptr<const transport::TlsContext> context, const std::string& host,
    Probe& probe, CpAddressMemory* memory, transport::Deadline deadline) {
  probe.phase = ProbePhase::handshaking;
  // The host must parse as a server name before the handshake; if it does not, its error is
  // returned and the stream is dropped.
  auto name = transport::ServerName::parse(host);
  if (!name) return std::unexpected(name.error());
  auto tls = transport::open_tls(std::move(stream), std::move(context), *name, deadline);
  if (!tls) return std::unexpected(tls.error());
  // Called only after the handshake succeeds, so an address that accepted TCP but failed TLS is
  // not passed on.
  note_connected_cp_addr(host, memory);
  probe.phase = ProbePhase::established;
  return tls;
}

std::expected<std::unique_ptr<transport::TlsClientSession>, TransportError> connect_cp(
    const std::string& host, std::uint16_t port, std::shared_ptr<const transport::TlsContext> context, Probe& probe,
    const hostnet::BindState* state, std::chrono::milliseconds connect_timeout, transport::Deadline deadline,
    const ResolverWorkers& workers) {
  auto addresses = resolve_cp_host(host, port, probe, workers);
  if (!addresses) return std::unexpected(addresses.error());
  auto tcp = connect_any_within(*addresses, connect_timeout, state);
  if (!tcp) return std::unexpected(tcp.error());
  transport::StreamPtr stream = std::move(*tcp);
  // Wrapped only when this thread has a cancel flag. The wrapper's check is given that flag, so it
  // also applies during the handshake and the later exchange, not just the connect.
  if (const auto& cancel = access_cancel_flag())
    stream = std::make_unique<transport::CancellableStream>(std::move(stream), [cancel] { return cancel->load(); });
  return open_cp_tls(std::move(stream), std::move(context), host, probe, workers.memory, deadline);
}

// Each take empties its note, so a second call on the same thread yields nullopt until the next
// resolution or connect.
std::optional<ResolutionNote> take_resolution_note() { return std::exchange(t_resolution_note, std::nullopt); }
std::optional<SocketAddress> take_connected_address() { return std::exchange(t_connected, std::nullopt); }

}  // namespace qorv::service::access
