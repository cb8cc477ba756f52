#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "qorv-qlink/carrier.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::qlink {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLegTarget = "qorv_qlink::shim::leg";
constexpr auto kWriteLimit = 8s;     // one write may block this long before the leg is given up
constexpr std::uint32_t kWriteBudgetMs = 20;  // per round, so reads keep flowing under a backlog

void ended(LegStats& stats, std::string_view error) {
  QORV_INFO(kLegTarget, "carrier pump ended", {"error", error});
  stats.closed = true;
}

// The system's words for I/O failures, empty for anything else.
std::string error_field(const transport::TransportError& e) {
  return e.kind == transport::TransportErrorKind::io ? e.message() : std::string{};
}

void subtract_queued(LegStats& stats, std::size_t n) {
  auto have = stats.queued_bytes.load();
  while (!stats.queued_bytes.compare_exchange_weak(have, have - std::min<std::uint64_t>(have, n))) {
  }
}

void heard(LegStats& stats, std::uint32_t now, std::uint32_t& last_activity) {
  stats.last_rx = now;
  stats.first_unanswered = LegStats::kNoTime;
  last_activity = now;
}

// Sleeps until the leg's socket turns readable, the execute thread queues a
// datagram or `wait` passes; true when the socket is readable.
bool sleep_until_readable_or_queued(LegPump& p, std::chrono::milliseconds wait) {
  p.control->sleeping = true;
  if (p.queue.size() != 0) {
    p.control->sleeping = false;
    return false;
  }
  pollfd fds[2] = {{p.socket.get(), POLLIN, 0}, {p.control->wake.get(), POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  p.control->sleeping = false;
  if (n > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count;
    (void)!::read(p.control->wake.get(), &count, sizeof count);
  }
  return n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void run_leg_pump(LegPump p) {
  auto& stats = *p.stats;
  std::deque<Datagram> pending;
  std::uint32_t last_activity = p.clock->elapsed_ms();
  std::uint64_t pongs = p.ws->pongs();
  for (;;) {
    if (p.control->stop) return ended(stats, "carrier silent");
    bool gone = false;
    for (;;) {
      auto d = p.queue.try_recv();
      if (d) {
        pending.push_back(std::move(*d));
        continue;
      }
      gone = d.error() == core::RecvError::closed;
      break;
    }
    if (pending.size() >= 2)
      std::stable_sort(pending.begin(), pending.end(),
                       [](const Datagram& a, const Datagram& b) { return a.size() < b.size(); });
    if (stats.probe.exchange(false))
      if (auto r = p.ws->ping(transport::deadline_after(kWriteLimit)); !r) return ended(stats, error_field(r.error()));
    const std::uint32_t round = p.clock->elapsed_ms();
    const bool wrote = !pending.empty();
    while (!pending.empty() && p.clock->elapsed_ms() - round < kWriteBudgetMs) {
      auto r = p.ws->send(pending.front(), true, transport::deadline_after(kWriteLimit));
      subtract_queued(stats, pending.front().size());
      pending.pop_front();
      if (!r) return ended(stats, error_field(r.error()));
      last_activity = p.clock->elapsed_ms();
    }
    if (gone && pending.empty()) return;
    // Each message goes to the socket as it is written: nothing to flush.
    // A round that wrote only looks whether something arrived; an idle one
    // waits for the socket or for the next queued datagram, at most 10 ms
    // while traffic flows and 100 ms when the leg is quiet.
    auto readable = p.ws->wait_readable(transport::deadline_after(0ms));
    if (readable && !*readable && !wrote && pending.empty()) {
      const std::uint32_t now = p.clock->elapsed_ms();
      const auto wait = now - std::min(now, last_activity) <= 1000 ? 10ms : 100ms;
      if (sleep_until_readable_or_queued(p, wait)) readable = p.ws->wait_readable(transport::deadline_after(0ms));
    }
    if (p.ws->pongs() != pongs) {
      pongs = p.ws->pongs();
      heard(stats, p.clock->elapsed_ms(), last_activity);
    }
    // An abort shuts the socket down, which wakes the wait: it is the abort
    // that ended the leg, not the peer.
    if (p.control->stop) return ended(stats, "carrier silent");
    if (!readable) return ended(stats, error_field(readable.error()));
    if (!*readable) continue;
    auto m = p.ws->receive(transport::deadline_after(kWriteLimit));
    if (!m) {
      if (m.error().kind == transport::TransportErrorKind::closed) return ended(stats, "carrier closed");
      return ended(stats, error_field(m.error()));
    }
    if (!m->binary) continue;
    heard(stats, p.clock->elapsed_ms(), last_activity);
    auto device = p.shared->device();
    if (!device) continue;
    const int fd = p.listen->get();
    if (p.shared->device_fixed) ::send(fd, m->data.data(), m->data.size(), MSG_DONTWAIT);
    else {
      sockaddr_storage to{};
      const socklen_t to_len = device->to_sockaddr(to);
      ::sendto(fd, m->data.data(), m->data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), to_len);
    }
  }
}

}  // namespace qorv::qlink
