/*
 * Runs the start-up reachability probe. For each host in order, it resolves the addresses and
 * tries a TCP connect, then a TLS handshake, at each one. The first address that completes goes to
 * the remember callback, and that host's other addresses are skipped. start_startup_probe fills
 * the links with the backend hosts, the system resolver and the access handle's address memory,
 * then runs the probe on a thread of the group. The shared cancel flag is checked before each host
 * and each address.
 */
#include "session/startup_probe.hpp"

#include <netdb.h>

#include "access/access_stack.hpp"
#include "access/address_memory.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-transport/tls.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

namespace {

constexpr auto kStepBudget = std::chrono::seconds(4);

std::vector<core::SocketAddress> system_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No address family is set in the hints, so IPv4 and IPv6 answers both come back, each carrying
  // port 443; a lookup failure gives an empty list and the host is skipped.
  if (::getaddrinfo(host.c_str(), "443", &hints, &res) != 0) return {};
  std::vector<core::SocketAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (auto address = core::SocketAddress::from_sockaddr(a->ai_addr)) out.push_back(*address);
  ::freeaddrinfo(res);
  return out;
}

// A completed handshake with `host` at `address`, closed politely.
bool handshake_completes(const std::string& host, const core::SocketAddress& address,
                         const std::shared_ptr<const transport::TlsContext>& context,
                         const std::shared_ptr<const std::atomic<bool>>& cancel) {
  transport::TcpOptions options;
  options.cancel = cancel.get();
  // Connect and handshake each get their own four-second deadline, so one unreachable address can
  // cost about 8 s.
  auto tcp = transport::connect_tcp(address, options, transport::deadline_after(kStepBudget));
  if (!tcp) return false;
  auto name = transport::ServerName::parse(host);
  if (!name) return false;
  transport::StreamPtr stream = std::move(*tcp);
  // Wrapping the stream lets a raised cancel flag end a handshake already under way.
  if (cancel) stream = std::make_unique<transport::CancellableStream>(std::move(stream), [cancel] { return cancel->load(); });
  auto tls = transport::open_tls(std::move(stream), context, *name, transport::deadline_after(kStepBudget));
  if (!tls) return false;
  (*tls)->shutdown_send();
  return true;
}

}  // namespace

void run_startup_probe(const StartupProbeLinks& links) {
  // Without a TLS context nothing is probed and nothing is remembered.
  auto context = transport::TlsContext::create(links.tls ? *links.tls : access::shared_tls_config());
  if (!context) return;
  auto cancelled = [&] { return links.cancel && links.cancel->load(); };
  for (const auto& host : links.hosts) {
    if (cancelled()) return;
    for (const auto& address : links.resolve(host)) {
      if (cancelled()) return;
      if (!handshake_completes(host, address, *context, links.cancel)) continue;
      links.remember(host, address);
      // Only the first address that completes is remembered for each host.
      break;
    }
  }
}

void start_startup_probe(core::ThreadGroup& threads, std::shared_ptr<const std::atomic<bool>> cancel,
                         std::shared_ptr<access::AccessHandle> access) {
  StartupProbeLinks links;
  links.cancel = std::move(cancel);
  links.hosts = {std::string(build_config::backend_host_api), std::string(build_config::backend_host_session),
                 std::string(build_config::backend_host_catalog)};
  links.resolve = system_addresses;
  links.remember = [access = std::move(access)](const std::string& host, const core::SocketAddress& address) {
    access->address_memory().remember(host, address);
  };
  auto thread = threads.spawn({}, [links = std::move(links)] { run_startup_probe(links); });
  // A failed spawn is only logged; the start goes on without a probe.
  if (!thread)
    QORV_WARN("qorv_service::session::linux::start", "the start-up probe did not start",
              {"error", thread.error().message()});
}

}  // namespace qorv::service::session
