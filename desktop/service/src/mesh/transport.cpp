#include "mesh/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "access/cp_request.hpp"
#include "access/system_resolver.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-core/url.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/websocket.hpp"
#include "quorvane-disco/echo.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"
#include "mesh/identity.hpp"

namespace qorv::service::mesh {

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

using OffFlag = std::shared_ptr<const std::atomic<bool>>;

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
  std::shared_ptr<const DialSettings> settings;
  std::shared_ptr<const transport::TlsContext> tls;  // none: wss dials fail
};

std::chrono::milliseconds jittered_backoff(std::chrono::milliseconds backoff, std::int64_t wall_nanos) {
  const double factor = wall_nanos < 0 ? 0.8 : 0.8 + static_cast<double>(wall_nanos % 400) / 1000.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(backoff.count()) * factor));
}

namespace {

using Dialer = MeshTransport::Dialer;

// A connected link and what lets it say goodbye: once `farewell` is raised
// the close handshake runs although the connection's closed flag calls
// everything else on the link off.
struct MeshLink {
  std::unique_ptr<transport::WebSocketClient> ws;
  std::shared_ptr<std::atomic<bool>> farewell;
};

// What calls a dial and its link off: the connection's closed flag, and for
// a rung of a race the rung's own flag (raised when another rung won, or by
// the race once the closed flag is up).
struct DialCallOff {
  OffFlag closed;
  std::shared_ptr<std::atomic<bool>> rung;  // none outside a race
};

// Why a mesh dial failed.
enum class DialFault : std::uint8_t {
  not_in_dial_map,    // the dial map names no address for the host
  dial_map_unparsed,  // the dial map's address for the host does not parse
  resolve_failed,     // the system resolver gave no address
  websocket,          // the WebSocket dial failed
  every_rung_failed,  // no rung of a race connected
};

struct DialError {
  DialFault fault;
  std::string host;                    // resolve_failed: the host
  std::string resolver_detail;         // resolve_failed: what the resolver said
  transport::WebSocketDialError dial;  // websocket: the dial's own failure
  // The text the debug log shows.
  std::string text() const {
    switch (fault) {
      case DialFault::not_in_dial_map: return "the host is not in the dial map";
      case DialFault::dial_map_unparsed: return "the dial map's address does not parse";
      case DialFault::resolve_failed: return "resolving " + host + " failed: " + resolver_detail;
      case DialFault::websocket: {
        std::string why(transport::dial_failure_text(dial.why));
        if (dial.why == transport::WebSocketDialFailure::upgrade_refused)
          why += " (status " + std::to_string(dial.status) + ")";
        return why;
      }
      case DialFault::every_rung_failed: break;
    }
    return "every rung failed";
  }
};

DialError dial_fault(DialFault fault) { return DialError{fault, {}, {}, {}}; }

std::expected<std::vector<core::SocketAddress>, DialError> resolve_dial_host(const std::string& host,
                                                                             std::uint16_t port,
                                                                             const DialSettings& s) {
  if (auto literal = core::SocketAddress::from_ip(host, port)) return std::vector{*literal};
  if (s.dial_map) {
    auto it = s.dial_map->find(host);
    if (it == s.dial_map->end()) return std::unexpected(dial_fault(DialFault::not_in_dial_map));
    auto addr = core::SocketAddress::from_ip(it->second, port);
    if (!addr) return std::unexpected(dial_fault(DialFault::dial_map_unparsed));
    return std::vector{*addr};
  }
  // Called off with the thread's access cancel flag.
  auto r = access::resolve_host_with_timeout(host, port);
  if (!r) return std::unexpected(DialError{DialFault::resolve_failed, host, r.error().detail, {}});
  return *r;
}

std::shared_ptr<const Dialer> make_dialer(std::shared_ptr<const DialSettings> s) {
  auto d = std::make_shared<Dialer>();
  if (auto tls = transport::TlsContext::create({.alpn = {}, .pins = {}, .ca_pem = s->ca_pem}))
    d->tls = *tls;
  else
    QORV_WARN(kTarget, "mesh: no TLS context; wss dials will fail", {"error", tls.error().message()});
  d->settings = std::move(s);
  return d;
}

std::expected<MeshLink, DialError> dial_alone(const std::string& url, const Dialer& d, std::size_t message_max,
                                              const DialCallOff& off) {
  const DialSettings& s = *d.settings;
  transport::WebSocketDialer dialer;
  dialer.resolve = [&s](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<core::SocketAddress>, transport::TransportError> {
    auto r = resolve_dial_host(host, port, s);
    if (!r) {
      const std::string why = r.error().text();
      QORV_DEBUG(kTarget, "mesh: no address to dial", {"why", why});
      return std::unexpected(transport::TransportError::of(transport::TransportErrorKind::host_not_found, why));
    }
    return std::move(*r);
  };
  const std::atomic<bool>* connect_off = off.rung ? off.rung.get() : off.closed.get();
  dialer.connect = [connect_off](std::span<const core::SocketAddress> addresses, std::chrono::milliseconds within)
      -> std::expected<std::unique_ptr<transport::TcpStream>, transport::TransportError> {
    transport::TransportError last = transport::TransportError::of(transport::TransportErrorKind::io, "no address");
    for (const auto& a : addresses) {
      auto c = transport::connect_tcp(a, {.mark = hostnet::kBypassMark, .no_delay = true, .cancel = connect_off},
                                      transport::deadline_after(within));
      if (c) return std::move(*c);
      last = c.error();
      if (transport::is_cancelled_error(last)) break;
    }
    return std::unexpected(last);
  };
  dialer.tls = d.tls;
  auto farewell = std::make_shared<std::atomic<bool>>(false);
  dialer.cancelled = [closed = off.closed, rung = off.rung, farewell] {
    return (rung && rung->load()) || (closed->load() && !farewell->load());
  };
  auto ws = transport::websocket_dial(url, dialer,
                                      {.message_max = message_max, .dial_timeout = s.connect_timeout, .headers = {},
                                       .exact_reads = true});
  if (!ws) return std::unexpected(DialError{DialFault::websocket, {}, {}, ws.error()});
  return MeshLink{std::move(*ws), std::move(farewell)};
}

// Dials every URL at once, each on a "qorv-mesh-dial" thread, and keeps the
// first link that connects. The other rungs are called off then (all of
// them once `closed` is raised) and joined before it returns; a link that
// connected meanwhile closes with its dropped result.
std::expected<MeshLink, DialError> dial_race(const std::vector<std::string>& urls,
                                             const std::shared_ptr<const Dialer>& d, std::size_t message_max,
                                             const OffFlag& closed) {
  using Rung = std::pair<std::size_t, std::expected<MeshLink, DialError>>;
  auto channel = core::bounded_channel<Rung>(urls.size());
  core::Sender<Rung> tx = std::move(channel.first);
  core::Receiver<Rung>& rx = channel.second;
  core::ThreadGroup rungs;
  std::vector<std::shared_ptr<std::atomic<bool>>> off;
  for (const auto& url : urls) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto started = rungs.spawn("qorv-mesh-dial", [tx, i = off.size(), url, d, message_max,
                                                  call_off = DialCallOff{closed, flag}]() mutable {
      access::AccessCancelScope scope(call_off.rung);
      (void)tx.try_send(Rung{i, dial_alone(url, *d, message_max, call_off)});
    });
    if (started) off.push_back(std::move(flag));  // a thread that cannot start is a failed rung
  }
  tx.reset();
  std::expected<MeshLink, DialError> won = std::unexpected(dial_fault(DialFault::every_rung_failed));
  for (std::size_t failed = 0; failed < off.size();) {
    auto got = rx.recv_for(d->settings->read_slice);
    if (!got) {
      if (got.error() == core::RecvError::closed) break;
      if (closed->load())
        for (auto& f : off) f->store(true);
      continue;
    }
    if (!got->second) {
      ++failed;
      continue;
    }
    for (std::size_t i = 0; i < off.size(); ++i)
      if (i != got->first) off[i]->store(true);
    won = std::move(got->second);
    break;
  }
  rungs.join_all();
  return won;
}

// Hands an event to the worker, waiting in read slices while its inbox is
// full; false when the inbox is closed or `off` was raised meanwhile (a
// stop must not wait for a worker that may be waiting for the stop).
bool post_event(WorkerSender& inbox, const MeshWorkerMsg& msg, const std::atomic<bool>& off, const DialSettings& s) {
  for (;;) {
    auto sent = inbox.try_send(msg);
    if (sent) return true;
    if (sent.error() == core::SendError::closed || off.load()) return false;
    std::this_thread::sleep_for(s.read_slice);
  }
}

enum class LinkEnd : std::uint8_t { closed_flag, queue_closed, dropped, redial };

// One connected link, open since `opened`: reads and the command queue
// until it ends, looking at the queue and the idle limit every read slice.
// `on_message` gets every received message (text flag, data); false ends
// the thread. A link that fails once its closed flag is up ends as
// closed_flag.
LinkEnd run_link(MeshLink& link, core::MonoTime opened, core::Receiver<Command>& commands,
                 const std::atomic<bool>& closed, const DialSettings& s,
                 const std::function<bool(bool, std::string)>& on_message) {
  transport::WebSocketClient& ws = *link.ws;
  const core::Clock& clock = *s.clock;
  auto last_received = opened;
  auto last_ping = opened;
  // Pings and pongs count as traffic for the idle limit.
  auto controls = ws.pongs() + ws.pings();
  auto dropped = [&] { return closed.load() ? LinkEnd::closed_flag : LinkEnd::dropped; };
  auto run = [&]() -> LinkEnd {
    for (;;) {
      if (closed.load()) return LinkEnd::closed_flag;
      if (clock.monotonic() - last_received >= s.idle_limit) return LinkEnd::dropped;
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
          return dropped();
      }
      if (clock.monotonic() - last_ping >= s.ping_interval) {
        last_ping = clock.monotonic();
        if (!ws.ping(transport::deadline_after(s.connect_timeout))) return dropped();
      }
      auto ready = ws.wait_readable(transport::deadline_after(s.read_slice));
      if (!ready) return dropped();
      if (const auto seen = ws.pongs() + ws.pings(); seen != controls) {
        controls = seen;
        last_received = clock.monotonic();
      }
      if (!*ready) continue;
      // A message has begun; the rest of it follows within the connect time.
      auto message = ws.receive(transport::deadline_after(s.connect_timeout));
      if (!message) return dropped();
      last_received = clock.monotonic();
      if (!on_message(!message->binary, std::move(message->data))) return LinkEnd::queue_closed;
    }
  };
  const LinkEnd end = run();
  if (end != LinkEnd::queue_closed || !closed.load()) {
    link.farewell->store(true);
    (void)ws.close(transport::deadline_after(kCloseWait));
  }
  return end;
}

// Waits `delay` on the settings' clock in steps of at most the read slice;
// false once `closed` is raised.
bool wait_backoff(std::chrono::milliseconds delay, const std::atomic<bool>& closed, const DialSettings& s) {
  const core::MonoTime until = s.clock->monotonic() + delay;
  for (;;) {
    if (closed.load()) return false;
    const auto left = until - s.clock->monotonic();
    if (left <= core::MonoTime::duration::zero()) return true;
    const auto step = std::min(s.read_slice, std::chrono::ceil<std::chrono::milliseconds>(left));
    if (s.pause)
      s.pause(step);
    else
      std::this_thread::sleep_for(step);
  }
}

// The nanoseconds within the second of the wall time; -1 before the epoch.
std::int64_t wall_nanos(const core::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall().time_since_epoch());
  if (since.count() < 0) return -1;
  return (since % std::chrono::seconds(1)).count();
}

// What the sync thread does after one connection.
enum class SyncNext : std::uint8_t { back_off, redial_now, end };

void sync_thread(std::string url, std::shared_ptr<const Dialer> dialer, FrontedHost fronted,
                 core::Receiver<Command> commands, OffFlag closed, WorkerSender inbox) {
  const DialSettings& s = *dialer->settings;
  access::AccessCancelScope scope(closed);
  auto backoff = s.first_backoff;
  const auto parsed_url = core::parse_websocket_url(url);
  // The worker was told the socket opened and not yet that it closed.
  bool open_told = false;
  // One dial and the link it brings, until the link ends.
  auto connection = [&]() -> SyncNext {
    // The relay rungs carry only the backend's own hosts: with the control
    // plane on one, a sync host it does not know is still dialled directly.
    if (s.access_off_direct && s.access_off_direct() &&
        !(parsed_url && client::backend_authority_for_host(parsed_url->host)))
      QORV_DEBUG(kTarget, "mesh: the relay has no sync route in this build; the sync socket dials direct");
    // With a front for the sync host, the sync URL and the fronted one race
    // and the first to connect carries the socket.
    std::optional<std::string> fronted_url;
    if (fronted) {
      if (auto host = fronted()) {
        if (auto parsed = core::parse_websocket_url(url); parsed && parsed->secure)
          fronted_url = "wss://" + *host + parsed->target;
      }
    }
    auto link = fronted_url ? dial_race({url, *fronted_url}, dialer, kSyncMessageMax, closed)
                            : dial_alone(url, *dialer, kSyncMessageMax, {closed, nullptr});
    if (!link) {
      if (closed->load()) return SyncNext::end;
      QORV_DEBUG(kTarget, "mesh: sync socket dial failed; retrying", {"why", link.error().text()});
      return SyncNext::back_off;
    }
    if (closed->load()) return SyncNext::end;
    while (commands.try_recv()) {
    }
    const auto connected_at = s.clock->monotonic();
    if (!post_event(inbox, worker_msg::SocketOpened{}, *closed, s)) return SyncNext::end;
    open_told = true;
    bool inbox_closed = false;
    const LinkEnd end = run_link(*link, connected_at, commands, *closed, s, [&](bool text, std::string data) {
      if (!text) return true;
      if (!post_event(inbox, worker_msg::SocketFrame{std::move(data)}, *closed, s)) {
        inbox_closed = true;
        return false;
      }
      return true;
    });
    if (end == LinkEnd::closed_flag || end == LinkEnd::queue_closed || inbox_closed) return SyncNext::end;
    if (!post_event(inbox, worker_msg::SocketClosed{}, *closed, s)) return SyncNext::end;
    open_told = false;
    if (end == LinkEnd::redial) return SyncNext::redial_now;
    if (s.clock->monotonic() - connected_at >= s.idle_limit) backoff = s.first_backoff;
    QORV_DEBUG(kTarget, "mesh: the sync socket dropped; redialling");
    return SyncNext::back_off;
  };
  while (!closed->load()) {
    SyncNext next = SyncNext::back_off;
    // A connection that throws is logged and ends as a drop: the worker
    // hears the socket closed, and the thread redials after the back-off.
    if (!qorv::log::run_pass("mesh sync connection", [&] { next = connection(); }) && open_told) {
      if (!post_event(inbox, worker_msg::SocketClosed{}, *closed, s)) return;
      open_told = false;
    }
    if (next == SyncNext::end) return;
    if (next == SyncNext::redial_now) {
      backoff = s.first_backoff;
      continue;
    }
    if (!wait_backoff(jittered_backoff(backoff, wall_nanos(*s.clock)), *closed, s)) return;
    backoff = std::min(backoff * 2, s.longest_backoff);
  }
}

void meet_connection(std::uint32_t id, std::string url_a, std::string url_b,
                     const std::shared_ptr<const Dialer>& dialer, core::Receiver<Command>& commands,
                     const OffFlag& closed, WorkerSender& inbox) {
  const DialSettings& s = *dialer->settings;
  std::vector<std::string> urls{url_a};
  if (!url_b.empty() && url_b != url_a) urls.push_back(url_b);
  auto link = dial_race(urls, dialer, kMeetMessageMax, closed);
  if (!link) {
    if (!closed->load()) (void)post_event(inbox, worker_msg::MeetClosed{id}, *closed, s);
    return;
  }
  if (closed->load()) return;
  const auto opened = s.clock->monotonic();
  if (!post_event(inbox, worker_msg::MeetOpened{id}, *closed, s)) return;
  bool inbox_closed = false;
  const LinkEnd end = run_link(*link, opened, commands, *closed, s, [&](bool text, std::string data) {
    if (text) return true;
    if (!post_event(inbox, worker_msg::MeetBytes{id, Bytes(data.begin(), data.end())}, *closed, s)) {
      inbox_closed = true;
      return false;
    }
    return true;
  });
  if (end == LinkEnd::closed_flag || end == LinkEnd::queue_closed || inbox_closed) return;
  (void)post_event(inbox, worker_msg::MeetClosed{id}, *closed, s);
}

// One meet connection. One that throws ends its thread alone (the failure
// is reported), and the worker hears it closed as after any failure.
void meet_thread(std::uint32_t id, std::string url_a, std::string url_b, std::shared_ptr<const Dialer> dialer,
                 core::Receiver<Command> commands, OffFlag closed, WorkerSender inbox) {
  access::AccessCancelScope scope(closed);
  try {
    meet_connection(id, std::move(url_a), std::move(url_b), dialer, commands, closed, inbox);
  } catch (...) {
    if (!closed->load()) (void)post_event(inbox, worker_msg::MeetClosed{id}, *closed, *dialer->settings);
    throw;
  }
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
  auto started = threads_.spawn("qorv-mesh-sync", [url = sync_url_, d = dialer_, f = fronted_, receiver,
                                                   closed = conn->closed, inbox = inbox_]() mutable {
    sync_thread(std::move(url), std::move(d), std::move(f), std::move(*receiver), std::move(closed),
                std::move(inbox));
  });
  if (!started) {
    QORV_ERROR(kTarget, "mesh: could not start a transport thread");
    return;
  }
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
  auto started = threads_.spawn("qorv-mesh-meet", [conn_id, a = std::move(url_a), b = std::move(url_b), d = dialer_,
                                                   receiver, closed = conn->closed, inbox = inbox_]() mutable {
    meet_thread(conn_id, std::move(a), std::move(b), std::move(d), std::move(*receiver), std::move(closed),
                std::move(inbox));
  });
  if (!started) {
    QORV_ERROR(kTarget, "mesh: could not start a transport thread");
    meets_.erase(conn_id);
    (void)inbox_.try_send(worker_msg::MeetClosed{conn_id});
  }
}

void MeshTransport::send_meet(std::uint32_t conn_id, Bytes bytes) {
  auto it = meets_.find(conn_id);
  if (it == meets_.end()) return;
  if (!it->second->commands.try_send(Command{Command::Kind::binary, std::string(bytes.begin(), bytes.end())}))
    QORV_DEBUG(kTarget, "mesh: a meet connection's queue is full; a record was dropped");
}

void MeshTransport::close_meet(std::uint32_t conn_id) { meets_.erase(conn_id); }

void MeshTransport::resolve_meet_host(HostId host, std::string name) {
  auto started = threads_.spawn("qorv-mesh-resolve", [host = std::move(host), name = std::move(name), s = settings_,
                                                      stop = OffFlag(stopping_), inbox = inbox_]() mutable {
    access::AccessCancelScope scope(stop);
    std::vector<IpAddr> addrs;
    try {
      if (auto r = resolve_dial_host(name, 443, *s))
        for (const auto& a : *r) addrs.push_back(a.ip);
    } catch (...) {
      // The worker hears no address, as after a failed lookup; the thread
      // ends alone and its failure is reported.
      if (!stop->load()) (void)post_event(inbox, worker_msg::Resolved{host, {}}, *stop, *s);
      throw;
    }
    if (stop->load()) return;
    (void)post_event(inbox, worker_msg::Resolved{std::move(host), std::move(addrs)}, *stop, *s);
  });
  if (!started) QORV_DEBUG(kTarget, "mesh: could not start a resolve");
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
        if (a.ip.v6 == v6) {
          server_ip = a.ip;
          break;
        }
      }
      if (!server_ip) continue;
      const qorv::disco::SocketAddress server{*server_ip, host.echo_port.value(), 0};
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
      auto seen = qorv::disco::echo_probe_reflexive_addr(fd.get(), server, host.server_box_pub.bytes,
                                                         std::chrono::seconds(3), cancel_fd);
      if (seen) slot = seen->ip;
    }
  }
  return found;
}

void MeshTransport::shut_down() {
  stopping_->store(true);
  sync_.reset();
  meets_.clear();
  threads_.join_all();
  stopping_ = std::make_shared<std::atomic<bool>>(false);
}

}  // namespace qorv::service::mesh
