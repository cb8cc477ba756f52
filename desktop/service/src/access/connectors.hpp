// The TCP and TLS steps of every control-plane connection.
//
// - Sockets: connect_any_within() walks the resolved addresses with
//   geometric shares of the connect time-out (the first address gets half
//   of it, the next a quarter, ...; the shares of the n eligible addresses
//   add up to the total, and no attempt gets less than 10 ms). While the
//   routing bypass is active (BindState.tunnel_up) only families with an
//   underlay are tried and their sockets carry the bypass mark, so they
//   leave beside the tunnel; otherwise every socket carries the
//   control-plane mark, which the kill switch lets out.
// - Names: resolve_cp_host() gives a hard budget of at most 2 s. The
//   platform resolver runs first; after 500 ms (or when it fails) the
//   daemon's own resolver races it. When both fail in time, the addresses
//   remembered for a control-plane host are used (address_memory.hpp).
//   Addresses in the local network are dropped from every answer, as the
//   access engine drops them (kept only by the test builds that link the
//   engine host's private-peers switch).
// - TLS: open_cp_tls() finishes the handshake before any request is written
//   and remembers the address that answered.
//
// Each step advances the attempt's Probe, so the caller can tell where an
// attempt stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qorv-core/thread.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/tls.hpp"

namespace qorv::core {
class ThreadGroup;
}

namespace qorv::service::access {

class CpAddressMemory;

enum class ProbePhase : std::uint8_t { resolving = 0, resolved = 1, handshaking = 2, relay_tunnel = 3, established = 4 };

// The progress of one control-plane attempt; read from another thread.
struct Probe {
  std::atomic<ProbePhase> phase{ProbePhase::resolving};
  std::atomic<bool> refused_target{false};
};

// The shares of `total` that attempts 0..n-1 get (n >= 1).
std::vector<std::chrono::milliseconds> attempt_shares(std::chrono::milliseconds total, std::size_t n);

// `state` null: the bypass counts as inactive. An error that is not one of
// refused, unreachable, address not available, network down, timed out or
// family not supported ends the walk at once; otherwise the last error,
// or "address not available" when nothing was tried.
std::expected<std::unique_ptr<transport::TcpStream>, transport::TransportError> connect_any_within(
    std::span<const core::SocketAddress> addresses, std::optional<std::chrono::milliseconds> total,
    const hostnet::BindState* state);

// A failed connect worth classing as a time-out rather than a refusal: a
// time-out, or host/network unreachable, network down, timed out.
bool is_retryable_transport_error(const transport::TransportError& error);

// A name lookup: addresses, or an empty list for "not found".
using Lookup = std::function<std::vector<core::SocketAddress>(const std::string& host, std::uint16_t port)>;

struct ResolverWorkers {
  Lookup platform;  // getaddrinfo
  Lookup own;       // literal, /etc/hosts, then the resolv.conf nameservers with marked sockets
  // The fallback: remembered addresses of a control-plane host, newest
  // first, already ordered by family preference.
  std::function<std::vector<core::SocketAddress>(const std::string& host)> remembered;
  std::chrono::milliseconds budget{2000};
  std::chrono::milliseconds second_worker_after{500};
  // Who owns the lookup threads and joins them at its end; none: the
  // process's own group, joined when the process exits.
  core::ThreadGroup* threads = nullptr;
  // Where a connection through these workers remembers the address that
  // answered; none: nowhere.
  CpAddressMemory* memory = nullptr;
};

// The platform's and the daemon's own resolver, with nothing remembered.
const ResolverWorkers& plain_resolver_workers();
// The daemon's workers: `memory` is their fallback and remembers the
// addresses that answer. It must outlive them.
ResolverWorkers remembering_resolver_workers(CpAddressMemory& memory);

// The threads of the lookups resolve_cp_host() races. A lookup cannot be
// called off (the platform's resolver offers no way), so a lookup that
// lost the race runs on with what it owns; the daemon's stop joins them
// once nothing can start another. Never destroyed.
core::ThreadGroup& lookup_threads();

// Up to 16 addresses of `host`; host_not_found when nothing answers and
// nothing is remembered. Records this thread's resolution note. The
// lookups run on threads of `workers.threads`; the platform's cannot be
// interrupted, so the wait ends on the budget or the connect's cancel
// without them. Each lookup owns what it uses (its answer's slot among
// them) and its late answer is dropped; its thread ends on the lookup's own
// limits (the platform resolver's time-outs, 3 s per query of the own one)
// and its owner joins it.
std::expected<std::vector<core::SocketAddress>, transport::TransportError> resolve_cp_host(
    const std::string& host, std::uint16_t port, Probe& probe, const ResolverWorkers& workers = plain_resolver_workers());

// Runs the TLS handshake to `host` over `stream`; the address this thread
// connected to is remembered for the host in `memory`, when given.
std::expected<std::unique_ptr<transport::TlsClientSession>, transport::TransportError> open_cp_tls(
    transport::StreamPtr stream, std::shared_ptr<const transport::TlsContext> context, const std::string& host,
    Probe& probe, CpAddressMemory* memory, transport::Deadline deadline);

// A whole direct connection: resolve, connect (bound to `state` when given,
// else with the control-plane mark), TLS.
std::expected<std::unique_ptr<transport::TlsClientSession>, transport::TransportError> connect_cp(
    const std::string& host, std::uint16_t port, std::shared_ptr<const transport::TlsContext> context, Probe& probe,
    const hostnet::BindState* state, std::chrono::milliseconds connect_timeout, transport::Deadline deadline,
    const ResolverWorkers& workers = plain_resolver_workers());

// Per-thread notes for the address memory: the last control-plane
// resolution on this thread and the address the last connect reached.
struct ResolutionNote {
  std::string host;
  std::vector<core::SocketAddress> addresses;
};
std::optional<ResolutionNote> take_resolution_note();
std::optional<core::SocketAddress> take_connected_address();

}  // namespace qorv::service::access
