/*
 * Opens one carrier leg for the shim. It picks dial addresses, connects TCP through road_connect
 * within kDialLimit, runs optional TLS and the WebSocket upgrade over that connection, and returns
 * the client with the peer address and a duplicate of the socket. dial_candidates mixes the fresh
 * addresses with a cache shared by every shim in the process; the cache keeps up to kCacheUrls
 * urls with kCachePerUrl addresses each, newest first. carrier_dial tags the outcome with the slot
 * so the caller can match it to the leg that asked.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <set>

#include "qorv-qlink/carrier.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::qlink {
namespace {

using namespace std::chrono_literals;
using core::SocketAddress;

constexpr std::string_view kExecuteTarget = "qorv_qlink::shim::execute";
constexpr auto kDialLimit = 8s;
constexpr std::size_t kCacheUrls = 16;
constexpr std::size_t kCachePerUrl = 4;

struct CacheEntry {
  std::string url;
  SocketAddress address;
};

// Process-wide: every shim of the process learns from every other one.
std::mutex cache_mu;
// Newest first across all urls; trimmed on every call to dial_candidates.
std::list<CacheEntry> cache;

ShimError fail(ShimErrorKind kind, std::string message) { return ShimError{kind, std::move(message)}; }

ShimError from_transport(const transport::TransportError& e) { return fail(ShimErrorKind::transport, e.message()); }

// Certificate and TLS protocol failures become ShimErrorKind::other with a fixed message, and an
// alert is told apart only by "alert" in the detail. Every other kind stays a transport error with
// its own message.
ShimError tls_failure(const transport::TransportError& e) {
  using K = transport::TransportErrorKind;
  switch (e.kind) {
    case K::pin_mismatch:
    case K::bad_certificate: return fail(ShimErrorKind::other, "carrier TLS: certificate rejected");
    case K::tls:
      return fail(ShimErrorKind::other, e.detail.find("alert") != std::string::npos
                                            ? "carrier TLS: alert received"
                                            : "carrier TLS: handshake failed");
    default: return fail(ShimErrorKind::transport, "carrier TLS: " + e.message());
  }
}

// Disables Nagle, caps unsent data held in the kernel at 16384 bytes, and aborts the connection
// when sent data stays unacknowledged for 20000 ms. A failed option leaves the default in place.
void tune(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int lowat = 16384;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  unsigned user_timeout = 20000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

std::expected<DialedLeg, ShimError> dial(const ShimConfig& config, std::optional<SocketAddress> remembered,
                                         std::uint32_t slot, const std::shared_ptr<const std::atomic<bool>>& stop) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<SocketAddress> fresh;
  // Slot 1 dials the configured candidates; later slots ask the resolver, and a resolver that
  // gives nothing leaves only cached addresses.
  if (slot == 1) fresh = config.candidates;
  else if (config.resolver)
    if (auto r = config.resolver()) fresh = std::move(*r);
  auto candidates = dial_candidates(config.url.text(), fresh, remembered);
  if (slot != 1)
    QORV_INFO(kExecuteTarget, "carrier: dial resolved",
              {"resolve_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count()},
              {"fresh", fresh.size()}, {"candidates", candidates.size()});

  if (config.url.empty()) return std::unexpected(fail(ShimErrorKind::invalid_input, "carrier url does not parse"));
  // A TLS config is required exactly when the url scheme is secure.
  if ((config.tls != nullptr) != config.url.parts().secure)
    return std::unexpected(fail(ShimErrorKind::invalid_input, "carrier shim: tls config does not match the url scheme"));
  if (candidates.empty()) return std::unexpected(fail(ShimErrorKind::not_found, "carrier shim: no dial candidates"));

  auto tcp = road_connect(config.connector, candidates, kDialLimit, stop.get());
  if (!tcp) return std::unexpected(fail(ShimErrorKind::transport, tcp.error().message()));
  const int fd = (*tcp)->fd();
  tune(fd);
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  // remote is the address actually reached; the caller records it so later dials can prefer it.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return std::unexpected(from_transport(transport::TransportError::from_errno(errno)));
  const auto remote = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer));
  if (!remote) return std::unexpected(from_transport(transport::TransportError::from_errno(EAFNOSUPPORT)));
  // The duplicate lets the holder of DialedLeg shut the socket down or set SO_LINGER while the
  // WebSocket client owns the stream. F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor from
  // 3 up.
  core::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return std::unexpected(from_transport(transport::TransportError::from_errno(errno)));
  // One deadline, started after the TCP connect, covers both the TLS handshake and the WebSocket
  // upgrade.
  const auto deadline = transport::deadline_after(kDialLimit);

  const core::WebSocketUrl* url = &config.url.parts();
  auto host = transport::HeaderValue::make(url->authority);
  auto target = transport::RequestTarget::make(url->target);
  if (!host || !target) return std::unexpected(fail(ShimErrorKind::invalid_input, "carrier url does not parse"));
  transport::WebSocketOptions options;
  options.message_max = kLegMessageMax;
  options.exact_reads = true;
  if (config.extra_header) {
    auto name = transport::HeaderName::make(config.extra_header->first);
    if (!name) return std::unexpected(fail(ShimErrorKind::invalid_input, "bad extra header name"));
    auto value = transport::HeaderValue::make(config.extra_header->second);
    if (!value) return std::unexpected(fail(ShimErrorKind::invalid_input, "bad extra header value"));
    options.headers.push_back({*name, *value});
  }

  transport::StreamPtr stream = std::move(*tcp);
  // Wraps the stream with a check of the stop flag, so setting the flag can end the handshake and
  // upgrade below.
  if (stop) stream = std::make_unique<transport::CancellableStream>(std::move(stream), [stop] { return stop->load(); });
  if (config.tls) {
    if (url->host.empty()) return std::unexpected(fail(ShimErrorKind::invalid_input, "carrier url has no host"));
    auto name = transport::ServerName::parse(url->host);
    if (!name) return std::unexpected(fail(ShimErrorKind::invalid_input, "invalid TLS server name"));
    auto tls = transport::open_tls(std::move(stream), config.tls, *name, deadline);
    if (!tls) return std::unexpected(tls_failure(tls.error()));
    stream = std::move(*tls);
  }
  auto carrier = std::make_unique<CarrierStream>(std::move(stream));
  CarrierStream* limited = carrier.get();
  // kUpgradeReadLimit bounds what the upgrade may read; a head beyond it ends as invalid_data.
  limited->set_read_limit(kUpgradeReadLimit);
  auto ws = transport::WebSocketClient::open(std::move(carrier), *host, *target, options, deadline);
  if (!ws) {
    if (ws.error().kind == transport::TransportErrorKind::head_too_large)
      return std::unexpected(fail(ShimErrorKind::invalid_data, "upgrade head too large"));
    return std::unexpected(from_transport(ws.error()));
  }
  // The limit guards the upgrade answer only; the client owns the stream
  // now but keeps it alive as long as itself.
  limited->set_read_limit(std::nullopt);
  return DialedLeg{std::move(*ws), *remote,
                   std::make_shared<LegControl>(), std::move(dup)};
}

}  // namespace

std::string_view to_string(ShimErrorKind kind) {
  switch (kind) {
    case ShimErrorKind::invalid_input: return "invalid input";
    case ShimErrorKind::not_found: return "not found";
    case ShimErrorKind::invalid_data: return "invalid data";
    case ShimErrorKind::other: return "other";
    case ShimErrorKind::transport: return "transport";
  }
  return "other";
}

std::vector<SocketAddress> dial_candidates(const std::string& url, const std::vector<SocketAddress>& fresh,
                                           const std::optional<SocketAddress>& remembered) {
  // Fresh addresses come first, in their given order.
  std::vector<SocketAddress> out = fresh;
  {
    std::lock_guard lock(cache_mu);
    // Walking fresh backwards and pushing each address to the front leaves fresh[0] first in the
    // cache. Any existing entry with the same url and address is removed first, so no pair appears
    // twice.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      std::erase_if(cache, [&](const CacheEntry& e) { return e.url == url && e.address == *it; });
      cache.push_front({url, *it});
    }
    std::vector<std::pair<std::string, std::size_t>> kept;  // url, entries kept
    // Keeps the first kCacheUrls distinct urls met from the front and the first kCachePerUrl
    // entries of each; every other entry, being older, is erased.
    for (auto it = cache.begin(); it != cache.end();) {
      auto seen = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == it->url; });
      if (seen == kept.end() && kept.size() < kCacheUrls) seen = kept.insert(kept.end(), {it->url, 0});
      if (seen == kept.end() || seen->second >= kCachePerUrl) {
        it = cache.erase(it);
        continue;
      }
      ++seen->second;
      ++it;
    }
    // Cached addresses for this url that are not already among the fresh ones follow, newest
    // first.
    for (const auto& e : cache)
      if (e.url == url && std::find(out.begin(), out.end(), e.address) == out.end()) out.push_back(e.address);
  }
  // The remembered address is moved to the end, so [A, B, C] with A remembered becomes [B, C, A];
  // a remembered address not in the list is ignored.
  if (remembered) {
    auto it = std::find(out.begin(), out.end(), *remembered);
    if (it != out.end()) std::rotate(it, it + 1, out.end());
  }
  return out;
}

DialResult carrier_dial(const ShimConfig& config, std::optional<SocketAddress> remembered, std::uint32_t slot,
                        std::shared_ptr<const std::atomic<bool>> stop) {
  return DialResult{slot, dial(config, std::move(remembered), slot, stop)};
}

}  // namespace qorv::qlink
