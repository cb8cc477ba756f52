/*
 * Resolves a host name to socket addresses in the system's order: a hosts file first, then plain
 * UDP DNS queries to the nameservers chosen from resolv.conf and an optional stub upstream file.
 * query_nameserver sends one A or AAAA query from a marked, connected UDP socket and waits for one
 * datagram within a timeout. resolve_by_system_policy walks the chosen nameservers in order and
 * asks A and AAAA, either one after the other or with AAAA on a second thread. It stops at the
 * first server that yields any address. Failures are kept as the latest one seen and become the
 * result only when no server gave an address, while system_resolve_name returns IP literals with
 * no lookup at all.
 */
#include "qorv-access-host/system_dns.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "qorv-core/fd.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-access/dns/message.hpp"
#include "qorv-access/dns/system_policy.hpp"

namespace qorv::accesshost {

namespace dns = access::dns;
using Kind = ResolveFailure::Kind;

namespace {

// Each query's limit when the caller sets no deadline, and the cap on each query's time when it
// does.
constexpr auto kQueryTimeout = std::chrono::milliseconds(3000);
// The classic UDP DNS message size; recv cuts a longer datagram to this length before read_answer
// sees it.
constexpr std::size_t kAnswerBuffer = 512;
// Longest single poll while a cancel flag is present, so a raised flag is noticed within about
// this long.
constexpr auto kCancelSlice = std::chrono::milliseconds(50);

ResolveFailure failure(Kind kind, std::string message, int sys = 0) { return ResolveFailure{kind, sys, std::move(message)}; }

ResolveFailure os_failure(int e) { return failure(Kind::os, std::strerror(e), e); }

// Maps the parser's reasons to resolver kinds; any reason not listed falls to invalid_data. The
// rcode case never arrives here, because query_nameserver handles it first.
ResolveFailure answer_failure(const dns::AnswerFailure& f) {
  switch (f.error) {
    case dns::AnswerError::wrong_id: return failure(Kind::invalid_data, "dns response id mismatch");
    case dns::AnswerError::malformed: return failure(Kind::truncated, "dns response truncated");
    case dns::AnswerError::truncated: return failure(Kind::truncated, "dns response cut short (TC)");
    default: return failure(Kind::invalid_data, "dns response does not answer the query");
  }
}

// Splits a duration into seconds and microseconds, e.g. 1500 ms gives {1, 500000}. The 1 ms floor
// keeps a zero or negative timeout from becoming a zero timeval, which SO_SNDTIMEO reads as no
// limit.
timeval timeval_of(std::chrono::milliseconds d) {
  d = std::max(d, std::chrono::milliseconds(1));
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// A read error or a missing file yields empty text, so an absent hosts file is treated like an
// empty one.
std::string read_or_empty(const std::string& path) {
  auto text = core::read_file_through_links(path);
  return text && *text ? **text : std::string();
}

using Found = std::expected<std::vector<core::IpAddress>, ResolveFailure>;

}  // namespace

// Returns the addresses of the answer records that match the query; a reply carrying an error
// rcode counts as success with no addresses.
Found query_nameserver(const core::IpAddress& server, std::uint16_t type, std::string_view name, std::uint32_t mark,
                       std::chrono::milliseconds timeout, core::Random& random, const std::atomic<bool>* cancel) {
  // The deadline is fixed before the socket is set up, so set-up time counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(1));
  const auto to = core::SocketAddress{server, 53};
  sockaddr_storage to_kernel{};
  const socklen_t to_len = to.to_sockaddr(to_kernel);
  // SOCK_CLOEXEC keeps the descriptor out of child processes; UniqueFd closes it on every return
  // path below.
  core::UniqueFd fd(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_failure(errno));
  // SO_MARK tags the query's packets with the caller's mark for policy routing; setting it needs
  // CAP_NET_ADMIN, and a failure ends the query.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return std::unexpected(os_failure(errno));
  std::array<std::uint8_t, 2> id_bytes{};
  random.fill(id_bytes);
  // Two random bytes form the 16-bit query ID big-endian, e.g. {0x12, 0x34} gives 0x1234; a reply
  // that does not echo it is reported as wrong_id.
  const auto id = static_cast<std::uint16_t>(id_bytes[0] << 8 | id_bytes[1]);
  const auto query = dns::encode_query(name, type, id);
  if (!query) return std::unexpected(failure(Kind::invalid_input, "invalid dns label"));
  const timeval tv = timeval_of(timeout);
  // Connecting the UDP socket allows plain send and recv, and the kernel then delivers only
  // datagrams from the server's port 53. SO_SNDTIMEO bounds a blocking send by the same timeout.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to_kernel), to_len) != 0 ||
      ::send(fd.get(), query->data(), query->size(), 0) < 0)
    return std::unexpected(os_failure(errno));
  // The answer is awaited in slices, so that a raised cancel ends the wait.
  for (;;) {
    // Checked before every poll, so a cancel ends the wait within one slice.
    if (cancel && cancel->load()) return std::unexpected(failure(Kind::cancelled, "dns query called off"));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(failure(Kind::timed_out, "dns query timed out"));
    // Rounding up keeps, say, 0.4 ms left from becoming a zero-ms poll that would spin until the
    // deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Example: with 3000 ms left and a cancel flag, each poll waits at most 50 ms, about 60 rounds
    // in all; without a flag one poll covers the whole wait.
    if (cancel) wait = std::min(wait, kCancelSlice);
    pollfd p{fd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    // An interrupted poll, or a poll that times out with r == 0, goes round again and re-checks
    // cancel and deadline.
    if (r < 0 && errno != EINTR) return std::unexpected(os_failure(errno));
    // Any ready event ends the wait, an error event included, so a pending socket error comes out
    // of recv as an os failure.
    if (r > 0) break;
  }
  std::array<std::uint8_t, kAnswerBuffer> buf{};
  // MSG_DONTWAIT keeps recv from blocking if the ready event brought no datagram; that case counts
  // as a timeout.
  const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(failure(Kind::timed_out, "dns query timed out"));
    return std::unexpected(os_failure(errno));
  }
  // The reply is checked against the same ID, name and type that were asked.
  auto answer = dns::read_answer(std::span(buf.data(), static_cast<std::size_t>(n)), id, name, type);
  if (!answer) {
    // A negative answer from the server is an empty result rather than a failure, so it leaves
    // latest untouched in the caller.
    if (answer.error().error == dns::AnswerError::rcode) return std::vector<core::IpAddress>{};
    return std::unexpected(answer_failure(answer.error()));
  }
  std::vector<core::IpAddress> out;
  for (const auto& a : *answer) out.push_back(a.address);
  return out;
}

// Every returned address carries port; within one server's list the A addresses come before the
// AAAA ones.
std::expected<std::vector<core::SocketAddress>, ResolveFailure> resolve_by_system_policy(
    std::string_view name, std::uint16_t port, const SystemPolicyOptions& options) {
  // The name is normalized once, and that form is used for the hosts lookup and every query.
  const std::string host = dns::normalize_host(name);
  auto with_port = [&](const std::vector<core::IpAddress>& list) {
    std::vector<core::SocketAddress> out;
    for (const auto& a : list) out.push_back(core::SocketAddress{a, port});
    return out;
  };
  // A match in the hosts file wins outright, and no nameserver is asked.
  if (auto listed = dns::hosts_lookup(read_or_empty(options.files.hosts), host); !listed.empty())
    return with_port(listed);

  auto resolv = core::read_file_through_links(options.files.resolv_conf);
  // Unlike the hosts file, resolv.conf must be readable: a read error becomes an os failure with
  // its error code, and a missing file becomes ENOENT.
  if (!resolv) return std::unexpected(failure(Kind::os, resolv.error().message(), resolv.error().io.value()));
  if (!*resolv) return std::unexpected(os_failure(ENOENT));
  const auto upstream = core::read_file_through_links(options.files.stub_upstream);
  // The stub upstream file is optional; any read problem leaves upstream_text empty.
  std::optional<std::string_view> upstream_text;
  if (upstream && *upstream) upstream_text = **upstream;
  auto servers = dns::choose_nameservers(**resolv, upstream_text);
  if (!servers) return std::unexpected(failure(Kind::not_found, "no nameserver configured"));

  // Holds the most recent failure from any query or from a cancel; it is returned only if no
  // server yields an address.
  std::optional<ResolveFailure> latest;
  // The time one query may take: its own limit, bounded by the deadline;
  // none once the deadline passed or the caller called the resolution off.
  auto query_time = [&]() -> std::optional<std::chrono::milliseconds> {
    if (options.cancel && options.cancel->load()) {
      latest = failure(Kind::cancelled, "dns query called off");
      return std::nullopt;
    }
    // Example: with no deadline every query gets 3000 ms; with a deadline 1200 ms away it gets
    // min(3000, 1200) = 1200 ms.
    if (!options.deadline) return kQueryTimeout;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - std::chrono::steady_clock::now());
    // Running out of time records no failure, so the result becomes the last query failure seen,
    // or not_found.
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    return std::min(kQueryTimeout, left);
  };
  for (const auto& server : *servers) {
    std::vector<core::IpAddress> found;
    // Successes extend this server's list, while a failure only replaces latest, so one failed
    // type does not hide the other type's addresses.
    auto keep = [&](Found& r) {
      if (r)
        found.insert(found.end(), r->begin(), r->end());
      else
        latest = r.error();
    };
    bool passed = false;
    if (options.concurrent) {
      const auto timeout = query_time();
      // No time left, or a cancel, ends the walk over servers at once.
      if (!timeout) break;
      // AAAA on a thread of its own while this one asks A.
      Found v6 = std::unexpected(failure(Kind::other, "dns thread"));
      // The thread writes v6 through a reference, so it must be joined before v6 is read.
      auto t = core::spawn("", [&] {
        v6 = query_nameserver(server, dns::kTypeAaaa, host, options.mark, *timeout, core::Random::system(),
                              options.cancel);
      });
      Found v4 = query_nameserver(server, dns::kTypeA, host, options.mark, *timeout, core::Random::system(),
                                  options.cancel);
      if (t) t->join();
      // A is kept first, so its addresses lead the list; when both types fail, latest ends up as
      // the AAAA failure.
      keep(v4);
      keep(v6);
    } else {
      // The time is computed again before each type, so AAAA gets only what is left of the
      // deadline after A.
      for (std::uint16_t type : {dns::kTypeA, dns::kTypeAaaa}) {
        const auto timeout = query_time();
        if (!timeout) {
          // passed stops the outer loop after this server, once any A address already found has
          // been returned.
          passed = true;
          break;
        }
        auto r = query_nameserver(server, type, host, options.mark, *timeout, core::Random::system(), options.cancel);
        keep(r);
      }
    }
    // The first server with any address ends the search, and later servers are not asked.
    if (!found.empty()) return with_port(found);
    if (passed) break;
  }
  if (latest) return std::unexpected(*latest);
  return std::unexpected(failure(Kind::not_found, options.concurrent
                                                      ? "no address"
                                                      : "the carrier host resolved to no addresses (marked)"));
}

// IP literals come back with the port and touch no file; any other name goes through the policy
// one query at a time, with no deadline.
std::expected<std::vector<core::SocketAddress>, ResolveFailure> system_resolve_name(
    std::string_view host, std::uint16_t port, std::uint32_t mark, const SystemDnsFiles& files) {
  if (auto literal = core::IpAddress::parse(host)) return std::vector<core::SocketAddress>{core::SocketAddress{*literal, port}};
  return resolve_by_system_policy(host, port, SystemPolicyOptions{mark, false, std::nullopt, files});
}

}  // namespace qorv::accesshost
