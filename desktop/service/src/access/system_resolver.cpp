#include "access/system_resolver.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "qorv-core/build_config.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-transport/tls.hpp"

namespace qorv::service::access {
namespace {

using transport::SocketAddress;
using transport::TransportError;
using transport::TransportErrorKind;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr auto kQueryWait = std::chrono::milliseconds(1500);

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<SocketAddress> from_hosts_file(const std::string& path, const std::string& host, std::uint16_t port) {
  std::vector<SocketAddress> out;
  auto text = core::read_file_through_links(path);
  if (!text || !*text) return out;
  std::istringstream lines(**text);
  for (std::string line; std::getline(lines, line);) {
    auto w = words(line);
    if (w.size() < 2) continue;
    if (std::none_of(w.begin() + 1, w.end(), [&](const std::string& n) { return iequal(n, host); })) continue;
    if (auto a = SocketAddress::from_ip(w[0], port)) out.push_back(*a);
  }
  return out;
}

std::vector<SocketAddress> nameservers(const std::string& path) {
  std::vector<SocketAddress> out;
  auto text = core::read_file_through_links(path);
  if (!text || !*text) return out;
  std::istringstream lines(**text);
  for (std::string line; std::getline(lines, line) && out.size() < 3;) {
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver")
      if (auto a = SocketAddress::from_ip(w[1], 53)) out.push_back(*a);
  }
  return out;
}

std::vector<std::uint8_t> query(std::uint16_t id, const std::string& host, std::uint16_t type) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0,
                                 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < host.size()) {
    auto dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), host.begin() + static_cast<long>(start), host.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

// Skips a (possibly compressed) name; false when it runs off the message.
bool skip_name(std::span<const std::uint8_t> m, std::size_t& pos) {
  while (pos < m.size()) {
    std::uint8_t len = m[pos];
    if (len == 0) return ++pos, true;
    if ((len & 0xc0) == 0xc0) return (pos += 2) <= m.size();
    pos += 1 + len;
  }
  return false;
}

// The addresses of the answer records of `type` in a reply to `id`; none
// for a reply that does not parse or reports an error.
std::optional<std::vector<SocketAddress>> answers(std::span<const std::uint8_t> m, std::uint16_t id, std::uint16_t type,
                                                  std::uint16_t port) {
  if (m.size() < 12 || ((m[0] << 8) | m[1]) != id || !(m[2] & 0x80)) return std::nullopt;
  std::vector<SocketAddress> out;
  if ((m[3] & 0x0f) != 0) return out;  // NXDOMAIN and friends: an answer with no address
  std::size_t qd = (m[4] << 8) | m[5], an = (m[6] << 8) | m[7];
  std::size_t pos = 12;
  for (std::size_t i = 0; i < qd; ++i)
    if (!skip_name(m, pos) || (pos += 4) > m.size()) return std::nullopt;
  for (std::size_t i = 0; i < an; ++i) {
    if (!skip_name(m, pos) || pos + 10 > m.size()) return std::nullopt;
    std::uint16_t rtype = static_cast<std::uint16_t>((m[pos] << 8) | m[pos + 1]);
    std::size_t rdlen = (m[pos + 8] << 8) | m[pos + 9];
    pos += 10;
    if (pos + rdlen > m.size()) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (rtype == type && type == kTypeA && rdlen == 4) inet_ntop(AF_INET, &m[pos], text, sizeof text);
    if (rtype == type && type == kTypeAaaa && rdlen == 16) inet_ntop(AF_INET6, &m[pos], text, sizeof text);
    if (text[0])
      if (auto a = SocketAddress::from_ip(text, port)) out.push_back(*a);
    pos += rdlen;
  }
  return out;
}

// Asks one nameserver for A and AAAA; none when it did not answer.
std::optional<std::vector<SocketAddress>> ask(const SocketAddress& server, const std::string& host, std::uint16_t port,
                                              std::uint32_t mark, int& last_errno) {
  int fd = ::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_errno = errno, std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 || ::connect(fd, server.get(), server.size()) != 0)
    return last_errno = errno, std::nullopt;
  const std::uint16_t base = static_cast<std::uint16_t>(core::Random::system().next_u32());
  const std::array<std::uint16_t, 2> types = {kTypeA, kTypeAaaa};
  for (std::size_t i = 0; i < types.size(); ++i) {
    auto q = query(static_cast<std::uint16_t>(base + i), host, types[i]);
    if (::send(fd, q.data(), q.size(), 0) < 0) return last_errno = errno, std::nullopt;
  }
  std::vector<SocketAddress> v4, v6;
  std::array<bool, 2> done = {false, false};
  auto until = std::chrono::steady_clock::now() + kQueryWait;
  while (!(done[0] && done[1])) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::array<std::uint8_t, 1500> buf;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      last_errno = errno;
      break;
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (done[i]) continue;
      if (auto a = answers({buf.data(), static_cast<std::size_t>(n)}, static_cast<std::uint16_t>(base + i), types[i], port)) {
        done[i] = true;
        (i == 0 ? v4 : v6) = std::move(*a);
      }
    }
  }
  if (!done[0] && !done[1]) return std::nullopt;
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace

std::expected<std::vector<SocketAddress>, TransportError> system_resolve_name(const std::string& host,
                                                                              std::uint16_t port, std::uint32_t mark,
                                                                              const ResolverFiles& files) {
  if (auto literal = SocketAddress::from_ip(host, port)) return std::vector<SocketAddress>{*literal};
  if (auto listed = from_hosts_file(files.hosts, host, port); !listed.empty()) return listed;
  auto name = transport::ServerName::parse(host);
  if (!name) return std::unexpected(name.error());
  int last_errno = 0;
  bool answered = false;
  for (const auto& server : nameservers(files.resolv_conf)) {
    auto found = ask(server, name->text(), port, mark, last_errno);
    if (!found) continue;
    answered = true;
    if (!found->empty()) return *found;
  }
  if (!answered && last_errno != 0) return std::unexpected(TransportError::from_errno(last_errno));
  if (!answered) return std::unexpected(TransportError::of(TransportErrorKind::timed_out, "no nameserver answered"));
  return std::unexpected(TransportError::of(TransportErrorKind::host_not_found));
}

std::expected<std::vector<SocketAddress>, TransportError> resolve_host_with_timeout(const std::string& host,
                                                                                    std::uint16_t port,
                                                                                    std::chrono::milliseconds budget,
                                                                                    ResolveFn resolve) {
  if (!resolve)
    resolve = [](const std::string& h, std::uint16_t p) { return system_resolve_name(h, p, hostnet::kBypassMark); };
  using Result = std::expected<std::vector<SocketAddress>, TransportError>;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result> result;
  };
  auto slot = std::make_shared<Slot>();
  auto spawned = core::spawn("qorv-resolve", [slot, host, port, resolve] {
    auto r = resolve(host, port);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  if (!spawned) return std::unexpected(TransportError::of(TransportErrorKind::io, "spawning the resolve thread"));
  spawned->detach();
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, budget, [&] { return slot->result.has_value(); }))
    return std::unexpected(TransportError::of(TransportErrorKind::timed_out, "carrier host resolve timed out"));
  return std::move(*slot->result);
}

struct DnsProbe::State {
  std::string host;
  ResolveFn resolve;
  std::function<Clock::time_point()> now;
  std::mutex start_mu;
  std::optional<Clock::time_point> started;
  std::atomic<bool> running{false};
  mutable std::mutex verdict_mu;
  std::optional<std::pair<bool, Clock::time_point>> verdict;
};

DnsProbe::DnsProbe(std::string host, ResolveFn resolve, std::function<Clock::time_point()> now)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->resolve = std::move(resolve);
  state_->now = std::move(now);
}

DnsProbe::~DnsProbe() = default;

DnsVerdict DnsProbe::verdict() {
  bool start = false;
  {
    std::lock_guard lock(state_->start_mu);
    const auto now = state_->now();
    if (!state_->running.load() && (!state_->started || now - *state_->started >= std::chrono::seconds(2))) {
      state_->started = now;
      start = true;
    }
  }
  if (start && !state_->running.exchange(true)) {
    // The thread shares the state, so a probe outliving its owner is safe.
    auto spawned = core::spawn("qorv-dns-probe", [s = state_] {
      auto r = s->resolve(s->host, 443);
      bool resolved = r && !r->empty();
      {
        std::lock_guard lock(s->verdict_mu);
        s->verdict = std::make_pair(resolved, s->now());
      }
      s->running = false;
    });
    if (spawned)
      spawned->detach();
    else
      state_->running = false;
  }
  std::lock_guard lock(state_->verdict_mu);
  if (!state_->verdict) return DnsVerdict::none_yet;
  return state_->verdict->first ? DnsVerdict::resolved : DnsVerdict::not_resolved;
}

std::optional<std::pair<bool, DnsProbe::Clock::time_point>> DnsProbe::last() const {
  std::lock_guard lock(state_->verdict_mu);
  return state_->verdict;
}

DnsProbe& api_dns_probe() {
  static auto* probe = new DnsProbe(std::string(build_config::backend_host_api),
                                    [](const std::string& h, std::uint16_t p) { return resolve_host_with_timeout(h, p); });
  return *probe;
}

}  // namespace qorv::service::access
