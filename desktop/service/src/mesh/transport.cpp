#include "mesh/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "access/system_resolver.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-core/url.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/websocket.hpp"
#include "quorvane-disco/echo.hpp"
#include "quorvane-log/log.hpp"
#include "mesh/identity.hpp"

namespace qorv::service::mesh {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "qorv_service::mesh::transport";
constexpr std::size_t kSyncMessageMax = 65536;
constexpr std::size_t kMeetMessageMax = 4096;
constexpr std::size_t kConnQueue = 256;
constexpr std::chrono::milliseconds kCloseWait{1000};

struct Command {
  enum class Kind : std::uint8_t { text, binary, redial } kind;
  std::string data;
};

}  // namespace

// What the transport and a connection thread share.
struct MeshTransport::Conn {
  core::Sender<Command> commands;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  ~Conn() { closed->store(true); }
};

// Where the mesh's sockets come from: addresses from the dial map (or the
// system resolver), TCP with the bypass mark so the sockets run outside any
// tunnel, and TLS for "wss://" URLs.
struct MeshTransport::Dialer {
  transport::WebSocketDialer ws;
  std::chrono::milliseconds connect_timeout;
};

std::chrono::milliseconds jittered_backoff(std::chrono::milliseconds backoff, std::int64_t wall_nanos) {
  const double factor = wall_nanos < 0 ? 0.8 : 0.8 + static_cast<double>(wall_nanos % 400) / 1000.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(backoff.count()) * factor));
}

namespace {

using Link = std::unique_ptr<transport::WebSocketClient>;
using Dialer = MeshTransport::Dialer;

std::expected<std::vector<transport::SocketAddress>, std::string> resolve_dial_host(const std::string& host,
                                                                                     std::uint16_t port,
                                                                                     const DialSettings& s) {
  if (auto literal = transport::SocketAddress::from_ip(host, port)) return std::vector{*literal};
  if (s.dial_map) {
    auto it = s.dial_map->find(host);
    if (it == s.dial_map->end()) return std::unexpected("the host is not in the dial map");
    auto addr = transport::SocketAddress::from_ip(it->second, port);
    if (!addr) return std::unexpected("the dial map's address does not parse");
    return std::vector{*addr};
  }
  auto r = access::resolve_host_with_timeout(host, port);
  if (!r) return std::unexpected("resolving " + host + " failed: " + r.error().detail);
  return *r;
}

std::shared_ptr<const Dialer> make_dialer(const std::shared_ptr<const DialSettings>& s) {
  auto d = std::make_shared<Dialer>();
  d->connect_timeout = s->connect_timeout;
  d->ws.resolve = [s](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<transport::SocketAddress>, transport::TransportError> {
    auto r = resolve_dial_host(host, port, *s);
    if (!r) {
      QORV_DEBUG(kTarget, "mesh: no address to dial", {"why", r.error()});
      return std::unexpected(transport::TransportError::of(transport::TransportErrorKind::host_not_found, r.error()));
    }
    return std::move(*r);
  };
  d->ws.connect = [](std::span<const transport::SocketAddress> addresses, std::chrono::milliseconds within)
      -> std::expected<std::unique_ptr<transport::TcpStream>, transport::TransportError> {
    transport::TransportError last = transport::TransportError::of(transport::TransportErrorKind::io, "no address");
    for (const auto& a : addresses) {
      auto c = transport::connect_tcp(a, {.mark = hostnet::kBypassMark}, transport::deadline_after(within));
      if (c) return std::move(*c);
      last = c.error();
    }
    return std::unexpected(last);
  };
  if (auto tls = transport::TlsContext::create({.alpn = {}, .pins = {}, .ca_pem = s->ca_pem}))
    d->ws.tls = *tls;
  else
    QORV_WARN(kTarget, "mesh: no TLS context; wss dials will fail", {"error", tls.error().message()});
  return d;
}

std::expected<Link, std::string> dial_alone(const std::string& url, const Dialer& d, std::size_t message_max) {
  auto ws = transport::websocket_dial(url, d.ws,
                                      {.message_max = message_max, .dial_timeout = d.connect_timeout, .headers = {},
                                       .exact_reads = true});
  if (!ws) {
    std::string why(transport::dial_failure_text(ws.error().why));
    if (ws.error().why == transport::WebSocketDialFailure::upgrade_refused)
      why += " (status " + std::to_string(ws.error().status) + ")";
    return std::unexpected(why);
  }
  return std::move(*ws);
}

// Dials every URL at once, each on a "qorv-mesh-dial" thread, and keeps the
// first link that connects; links that connect later close as their results
// are dropped. Threads are not waited for beyond the first success.
std::expected<Link, std::string> dial_race(const std::vector<std::string>& urls,
                                           const std::shared_ptr<const Dialer>& d, std::size_t message_max) {
  using Result = std::expected<Link, std::string>;
  auto channel = core::bounded_channel<Result>(urls.size());
  std::size_t started = 0;
  {
    core::Sender<Result> tx = std::move(channel.first);
    for (const auto& url : urls) {
      auto t = core::spawn("qorv-mesh-dial",
                           [tx, url, d, message_max]() mutable { (void)tx.try_send(dial_alone(url, *d, message_max)); });
      if (!t) continue;  // a thread that cannot start is a failed rung
      t->detach();
      ++started;
    }
  }
  for (std::size_t i = 0; i < started; ++i) {
    auto got = channel.second.recv();
    if (!got) break;
    if (*got) return std::move(*got);
  }
  return std::unexpected("every rung failed");
}

enum class LinkEnd : std::uint8_t { closed_flag, queue_closed, dropped, redial };

// One connected link: reads and the command queue until it ends, looking
// at the queue and the idle limit every read slice. `on_message` gets every
// received message (text flag, data); false ends the thread.
LinkEnd run_link(transport::WebSocketClient& ws, core::Receiver<Command>& commands, const std::atomic<bool>& closed,
                 const DialSettings& s, const std::function<bool(bool, std::string)>& on_message) {
  auto last_received = Clock::now();
  auto last_ping = Clock::now();
  // Pings and pongs count as traffic for the idle limit.
  auto controls = ws.pongs() + ws.pings();
  auto run = [&]() -> LinkEnd {
    for (;;) {
      if (closed.load()) return LinkEnd::closed_flag;
      if (Clock::now() - last_received >= s.idle_limit) return LinkEnd::dropped;
      for (;;) {
        auto c = commands.try_recv();
        if (!c) {
          if (c.error() == core::RecvError::closed) return LinkEnd::queue_closed;
          break;
        }
        if (c->kind == Command::Kind::redial) return LinkEnd::redial;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c->data.data());
        if (!ws.send({bytes, c->data.size()}, c->kind == Command::Kind::binary,
                     transport::deadline_after(s.connect_timeout)))
          return LinkEnd::dropped;
      }
      if (Clock::now() - last_ping >= s.ping_interval) {
        last_ping = Clock::now();
        if (!ws.ping(transport::deadline_after(s.connect_timeout))) return LinkEnd::dropped;
      }
      auto ready = ws.wait_readable(transport::deadline_after(s.read_slice));
      if (!ready) return LinkEnd::dropped;
      if (const auto seen = ws.pongs() + ws.pings(); seen != controls) {
        controls = seen;
        last_received = Clock::now();
      }
      if (!*ready) continue;
      // A message has begun; the rest of it follows within the connect time.
      auto message = ws.receive(transport::deadline_after(s.connect_timeout));
      if (!message) return LinkEnd::dropped;
      last_received = Clock::now();
      if (!on_message(!message->binary, std::move(message->data))) return LinkEnd::queue_closed;
    }
  };
  const LinkEnd end = run();
  if (end != LinkEnd::queue_closed || !closed.load()) (void)ws.close(transport::deadline_after(kCloseWait));
  return end;
}

void sleep_sliced(std::chrono::milliseconds delay, const std::atomic<bool>& closed, std::chrono::milliseconds slice) {
  const auto until = Clock::now() + delay;
  while (!closed.load()) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, slice));
  }
}

std::int64_t wall_nanos() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return -1;
  return ts.tv_nsec;
}

void sync_thread(std::string url, std::shared_ptr<const DialSettings> s, std::shared_ptr<const Dialer> dialer,
                 FrontedHost fronted,
                 core::Receiver<Command> commands, std::shared_ptr<std::atomic<bool>> closed, WorkerSender inbox) {
  auto backoff = s->first_backoff;
  while (!closed->load()) {
    // With a front for the sync host, the sync URL and the fronted one race
    // and the first to connect carries the socket.
    std::optional<std::string> fronted_url;
    if (fronted) {
      if (auto host = fronted()) {
        if (auto parsed = core::parse_websocket_url(url); parsed && parsed->secure)
          fronted_url = "wss://" + *host + parsed->target;
      }
    }
    auto link = fronted_url ? dial_race({url, *fronted_url}, dialer, kSyncMessageMax)
                            : dial_alone(url, *dialer, kSyncMessageMax);
    if (!link) {
      QORV_DEBUG(kTarget, "mesh: sync socket dial failed; retrying", {"why", link.error()});
    } else {
      while (commands.try_recv()) {
      }
      if (!inbox.send(worker_msg::SocketOpened{})) return;
      const auto connected_at = Clock::now();
      bool inbox_closed = false;
      const LinkEnd end = run_link(**link, commands, *closed, *s, [&](bool text, std::string data) {
        if (!text) return true;
        if (!inbox.send(worker_msg::SocketFrame{std::move(data)})) {
          inbox_closed = true;
          return false;
        }
        return true;
      });
      if (end == LinkEnd::closed_flag || end == LinkEnd::queue_closed || inbox_closed) return;
      if (!inbox.send(worker_msg::SocketClosed{})) return;
      if (end == LinkEnd::redial) {
        backoff = s->first_backoff;
        continue;
      }
      if (Clock::now() - connected_at >= s->idle_limit) backoff = s->first_backoff;
      QORV_DEBUG(kTarget, "mesh: the sync socket dropped; redialling");
    }
    sleep_sliced(jittered_backoff(backoff, wall_nanos()), *closed, s->read_slice);
    backoff = std::min(backoff * 2, s->longest_backoff);
  }
}

void meet_thread(std::uint32_t id, std::string url_a, std::string url_b, std::shared_ptr<const DialSettings> s,
                 std::shared_ptr<const Dialer> dialer, core::Receiver<Command> commands, std::shared_ptr<std::atomic<bool>> closed, WorkerSender inbox) {
  std::vector<std::string> urls{url_a};
  if (!url_b.empty() && url_b != url_a) urls.push_back(url_b);
  auto link = dial_race(urls, dialer, kMeetMessageMax);
  if (!link) {
    if (!closed->load()) (void)inbox.send(worker_msg::MeetClosed{id});
    return;
  }
  if (closed->load()) return;
  if (!inbox.send(worker_msg::MeetOpened{id})) return;
  bool inbox_closed = false;
  const LinkEnd end = run_link(**link, commands, *closed, *s, [&](bool text, std::string data) {
    if (text) return true;
    if (!inbox.send(worker_msg::MeetBytes{id, Bytes(data.begin(), data.end())})) {
      inbox_closed = true;
      return false;
    }
    return true;
  });
  if (end == LinkEnd::closed_flag || end == LinkEnd::queue_closed || inbox_closed) return;
  (void)inbox.send(worker_msg::MeetClosed{id});
}

}  // namespace

MeshTransport::MeshTransport(WorkerSender inbox, std::string sync_url, DialSettings settings, FrontedHost fronted)
    : inbox_(std::move(inbox)),
      sync_url_(std::move(sync_url)),
      settings_(std::make_shared<const DialSettings>(std::move(settings))),
      dialer_(make_dialer(settings_)),
      fronted_(std::move(fronted)) {}

MeshTransport::~MeshTransport() { shut_down(); }

void MeshTransport::start_sync() {
  if (sync_) return;
  auto [tx, rx] = core::bounded_channel<Command>(kConnQueue);
  auto conn = std::make_shared<Conn>();
  conn->commands = std::move(tx);
  auto receiver = std::make_shared<core::Receiver<Command>>(std::move(rx));
  auto t = core::spawn("qorv-mesh-sync", [url = sync_url_, s = settings_, d = dialer_, f = fronted_, receiver,
                                          closed = conn->closed, inbox = inbox_]() mutable {
    sync_thread(std::move(url), std::move(s), std::move(d), std::move(f), std::move(*receiver), std::move(closed),
                std::move(inbox));
  });
  if (!t) {
    QORV_ERROR(kTarget, "mesh: could not start a transport thread");
    return;
  }
  t->detach();
  sync_ = std::move(conn);
}

void MeshTransport::send_sync(std::string text) {
  if (!sync_) return;
  if (!sync_->commands.try_send(Command{Command::Kind::text, std::move(text)}))
    QORV_DEBUG(kTarget, "mesh: the sync socket's queue is full; a frame was dropped");
}

void MeshTransport::redial_sync() {
  if (sync_) (void)sync_->commands.try_send(Command{Command::Kind::redial, {}});
}

void MeshTransport::open_meet(std::uint32_t conn_id, std::string url_a, std::string url_b) {
  auto [tx, rx] = core::bounded_channel<Command>(kConnQueue);
  auto conn = std::make_shared<Conn>();
  conn->commands = std::move(tx);
  meets_[conn_id] = conn;  // closes an earlier connection of this id
  auto receiver = std::make_shared<core::Receiver<Command>>(std::move(rx));
  auto t = core::spawn("qorv-mesh-meet", [conn_id, a = std::move(url_a), b = std::move(url_b), s = settings_,
                                          d = dialer_, receiver, closed = conn->closed, inbox = inbox_]() mutable {
    meet_thread(conn_id, std::move(a), std::move(b), std::move(s), std::move(d), std::move(*receiver),
                std::move(closed), std::move(inbox));
  });
  if (!t) {
    QORV_ERROR(kTarget, "mesh: could not start a transport thread");
    meets_.erase(conn_id);
    (void)inbox_.try_send(worker_msg::MeetClosed{conn_id});
    return;
  }
  t->detach();
}

void MeshTransport::send_meet(std::uint32_t conn_id, Bytes bytes) {
  auto it = meets_.find(conn_id);
  if (it == meets_.end()) return;
  if (!it->second->commands.try_send(Command{Command::Kind::binary, std::string(bytes.begin(), bytes.end())}))
    QORV_DEBUG(kTarget, "mesh: a meet connection's queue is full; a record was dropped");
}

void MeshTransport::close_meet(std::uint32_t conn_id) { meets_.erase(conn_id); }

void MeshTransport::resolve_meet_host(HostId host, std::string name) {
  auto t = core::spawn("qorv-mesh-resolve", [host = std::move(host), name = std::move(name), s = settings_,
                                             inbox = inbox_]() mutable {
    std::vector<IpAddr> addrs;
    if (auto r = resolve_dial_host(name, 443, *s))
      for (const auto& a : *r)
        if (auto ip = IpAddr::parse(a.ip_text())) addrs.push_back(*ip);
    (void)inbox.send(worker_msg::Resolved{std::move(host), std::move(addrs)});
  });
  if (!t) {
    QORV_DEBUG(kTarget, "mesh: could not start a resolve");
    return;
  }
  t->detach();
}

namespace {
bool cancelled(int cancel_fd) {
  if (cancel_fd < 0) return false;
  pollfd p{cancel_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}
}  // namespace

PublicAddrs probe_public_addrs(const std::vector<qorv::mesh::MeetHost>& hosts, const DialSettings& settings,
                               int cancel_fd) {
  PublicAddrs found;
  for (std::size_t i = 0; i < std::min<std::size_t>(hosts.size(), 2); ++i) {
    if ((found.v4 && found.v6) || cancelled(cancel_fd)) break;
    const auto& host = hosts[i];
    const auto url = core::parse_websocket_url(host.direct_url.str());
    if (!url) continue;
    auto addrs = resolve_dial_host(url->host, 443, settings);
    if (!addrs) continue;
    for (const bool v6 : {false, true}) {
      auto& slot = v6 ? found.v6 : found.v4;
      if (slot || cancelled(cancel_fd)) continue;
      std::optional<IpAddr> server_ip;
      for (const auto& a : *addrs) {
        auto ip = IpAddr::parse(a.ip_text());
        if (ip && ip->v6 == v6) {
          server_ip = ip;
          break;
        }
      }
      if (!server_ip) continue;
      auto server = qorv::disco::SocketAddress::parse(qorv::mesh::SocketAddr{*server_ip, host.echo_port.value()}.to_string());
      if (!server) continue;
      core::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!fd) continue;
      const std::uint32_t mark = hostnet::kBypassMark;
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
        QORV_DEBUG(kTarget, "mesh: the public address probe could not mark its socket", {"errno", static_cast<std::int64_t>(errno)});
        continue;
      }
      sockaddr_storage any{};
      socklen_t any_len = 0;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&any);
        a->sin6_family = AF_INET6;
        any_len = sizeof(sockaddr_in6);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&any);
        a->sin_family = AF_INET;
        any_len = sizeof(sockaddr_in);
      }
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), any_len) != 0) continue;
      auto seen = qorv::disco::echo_probe_reflexive_addr(fd.get(), *server, host.server_box_pub.bytes,
                                                         std::chrono::seconds(3), cancel_fd);
      if (seen) slot = IpAddr::parse(seen->ip.to_string());
    }
  }
  return found;
}

void MeshTransport::shut_down() {
  sync_.reset();
  meets_.clear();
}

}  // namespace qorv::service::mesh
