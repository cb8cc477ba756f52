#include "mesh/transport.hpp"

// Boost 1.74's asio headers use std::exchange without including <utility>.
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <deque>
#include <thread>

#include "access/system_resolver.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-transport/tcp.hpp"
#include "quorvane-log/log.hpp"
#include "mesh/identity.hpp"

namespace qorv::service::mesh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "qorv_service::mesh::transport";
constexpr std::size_t kSyncMessageMax = 65536;
constexpr std::size_t kMeetMessageMax = 4096;
constexpr std::size_t kConnQueue = 256;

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

std::optional<DialUrl> parse_dial_url(std::string_view url) {
  DialUrl out;
  if (url.starts_with("wss://")) {
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    out.tls = false;
    out.port = 80;
  } else {
    return std::nullopt;
  }
  const auto rest = url.find_first_of("/?");
  std::string_view authority = url.substr(0, rest);
  out.target = rest == std::string_view::npos ? "/" : std::string(url.substr(rest));
  if (out.target.starts_with('?')) out.target.insert(out.target.begin(), '/');
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(':')) return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    authority = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (authority.starts_with(':')) {
    authority.remove_prefix(1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(authority.data(), authority.data() + authority.size(), port);
    if (ec != std::errc() || p != authority.data() + authority.size() || port == 0 || port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

std::chrono::milliseconds jittered_backoff(std::chrono::milliseconds backoff, std::int64_t wall_nanos) {
  const double factor = wall_nanos < 0 ? 0.8 : 0.8 + static_cast<double>(wall_nanos % 400) / 1000.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(backoff.count()) * factor));
}

namespace {

// A connected WebSocket, plain or over TLS, run on its own io_context.
class WsLink {
 public:
  virtual ~WsLink() = default;
  virtual void async_read(beast::flat_buffer& buf, std::function<void(beast::error_code)> done) = 0;
  virtual void async_write(const std::string& data, bool binary, std::function<void(beast::error_code)> done) = 0;
  virtual void async_ping(std::function<void(beast::error_code)> done) = 0;
  virtual bool got_text() const = 0;
  // Pings and pongs count as traffic for the idle limit.
  virtual void on_control(std::function<void()> seen) = 0;
  virtual void close() = 0;
};

template <typename Stream>
class WsLinkOf final : public WsLink {
 public:
  template <typename... A>
  explicit WsLinkOf(A&&... a) : ws_(std::forward<A>(a)...) {}
  ws::stream<Stream>& ws() { return ws_; }
  void async_read(beast::flat_buffer& buf, std::function<void(beast::error_code)> done) override {
    ws_.async_read(buf, [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }
  void async_write(const std::string& data, bool binary, std::function<void(beast::error_code)> done) override {
    ws_.binary(binary);
    ws_.async_write(asio::buffer(data), [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }
  void async_ping(std::function<void(beast::error_code)> done) override { ws_.async_ping({}, std::move(done)); }
  bool got_text() const override { return ws_.got_text(); }
  void on_control(std::function<void()> seen) override {
    ws_.control_callback([seen = std::move(seen)](ws::frame_type, beast::string_view) { seen(); });
  }
  void close() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(1));
    ws_.close(ws::close_code::normal, ec);
  }

 private:
  ws::stream<Stream> ws_;
};

// Runs the io_context until `done` is set.
template <typename F>
beast::error_code run_op(asio::io_context& io, F start) {
  std::optional<beast::error_code> result;
  start([&](beast::error_code ec) { result = ec; });
  io.restart();
  while (!result && io.run_one()) {
  }
  return result.value_or(asio::error::operation_aborted);
}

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

// TCP (with the bypass mark, outside any tunnel), TLS when the URL asks for
// it, then the WebSocket handshake.
std::expected<std::unique_ptr<WsLink>, std::string> dial(asio::io_context& io, const std::string& url,
                                                         const DialSettings& s, std::size_t message_max) {
  auto parsed = parse_dial_url(url);
  if (!parsed) return std::unexpected("the URL does not parse");
  auto addrs = resolve_dial_host(parsed->host, parsed->port, s);
  if (!addrs) return std::unexpected(addrs.error());
  std::unique_ptr<transport::TcpStream> tcp;
  std::string last = "no address";
  for (const auto& a : *addrs) {
    auto c = transport::connect_tcp(a, {.mark = hostnet::kBypassMark},
                                    transport::deadline_after(s.connect_timeout));
    if (c) {
      tcp = std::move(*c);
      break;
    }
    last = "connecting to " + a.to_string() + " failed";
  }
  if (!tcp) return std::unexpected(last);
  const int fd = ::dup(tcp->fd());
  if (fd < 0) return std::unexpected("dup failed");
  const int family = (*addrs)[0].family();
  tcp.reset();
  beast::error_code ec;
  asio::ip::tcp::socket sock(io);
  sock.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected("adopting the socket failed");
  }
  const std::string host_header = parsed->host + ":" + std::to_string(parsed->port);
  auto finish = [&](auto& link) -> std::expected<void, std::string> {
    link.ws().read_message_max(message_max);
    beast::get_lowest_layer(link.ws()).expires_after(s.connect_timeout);
    auto hs = run_op(io, [&](auto done) { link.ws().async_handshake(host_header, parsed->target, done); });
    if (hs) return std::unexpected("the WebSocket handshake failed: " + hs.message());
    beast::get_lowest_layer(link.ws()).expires_never();
    return {};
  };
  if (!parsed->tls) {
    auto link = std::make_unique<WsLinkOf<beast::tcp_stream>>(std::move(sock));
    if (auto r = finish(*link); !r) return std::unexpected(r.error());
    return link;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths(ec);
  if (!s.ca_pem.empty()) ctx.add_certificate_authority(asio::buffer(s.ca_pem), ec);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.set_verify_callback(asio::ssl::host_name_verification(parsed->host));
  auto link = std::make_unique<WsLinkOf<beast::ssl_stream<beast::tcp_stream>>>(beast::tcp_stream(std::move(sock)), ctx);
  auto& tls = link->ws().next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), parsed->host.c_str()))
    return std::unexpected("setting the server name failed");
  beast::get_lowest_layer(link->ws()).expires_after(s.connect_timeout);
  auto hs = run_op(io, [&](auto done) { tls.async_handshake(asio::ssl::stream_base::client, done); });
  if (hs) return std::unexpected("the TLS handshake failed: " + hs.message());
  if (auto r = finish(*link); !r) return std::unexpected(r.error());
  return link;
}

// A dialled link with the io_context it runs on (which outlives it).
struct Dialled {
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<WsLink> link;
};

std::expected<Dialled, std::string> dial_alone(const std::string& url, const DialSettings& s, std::size_t message_max) {
  auto io = std::make_unique<asio::io_context>();
  auto link = dial(*io, url, s, message_max);
  if (!link) return std::unexpected(link.error());
  return Dialled{std::move(io), std::move(*link)};
}

// Dials every URL at once, each on a "qorv-mesh-dial" thread, and keeps the
// first link that connects; links that connect later close as their results
// are dropped. Threads are not waited for beyond the first success.
std::expected<Dialled, std::string> dial_race(const std::vector<std::string>& urls,
                                              const std::shared_ptr<const DialSettings>& s, std::size_t message_max) {
  using Result = std::expected<Dialled, std::string>;
  auto channel = core::bounded_channel<Result>(urls.size());
  std::size_t started = 0;
  {
    core::Sender<Result> tx = std::move(channel.first);
    for (const auto& url : urls) {
      auto t = core::spawn("qorv-mesh-dial",
                           [tx, url, s, message_max]() mutable { (void)tx.try_send(dial_alone(url, *s, message_max)); });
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

// One connected link: reads and the command queue until it ends. `on_message`
// gets every received message (text flag, data); false ends the thread.
LinkEnd run_link(asio::io_context& io, WsLink& link, core::Receiver<Command>& commands, const std::atomic<bool>& closed,
                 const DialSettings& s, const std::function<bool(bool, std::string)>& on_message) {
  std::optional<LinkEnd> end;
  beast::flat_buffer buf;
  std::deque<Command> writes;
  bool writing = false;
  auto last_received = Clock::now();
  auto last_ping = Clock::now();
  std::function<void()> read_next = [&] {
    link.async_read(buf, [&](beast::error_code ec) {
      if (ec) {
        if (!end) end = LinkEnd::dropped;
        return;
      }
      last_received = Clock::now();
      std::string data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (!on_message(link.got_text(), std::move(data))) {
        if (!end) end = LinkEnd::queue_closed;
        return;
      }
      read_next();
    });
  };
  std::function<void()> write_next = [&] {
    if (writing || writes.empty() || end) return;
    writing = true;
    link.async_write(writes.front().data, writes.front().kind == Command::Kind::binary, [&](beast::error_code ec) {
      writing = false;
      writes.pop_front();
      if (ec) {
        if (!end) end = LinkEnd::dropped;
        return;
      }
      write_next();
    });
  };
  link.on_control([&] { last_received = Clock::now(); });
  asio::steady_timer timer(io);
  std::function<void()> tick = [&] {
    if (closed.load()) end = LinkEnd::closed_flag;
    if (end) return;
    if (Clock::now() - last_received >= s.idle_limit) {
      end = LinkEnd::dropped;
      return;
    }
    for (;;) {
      auto c = commands.try_recv();
      if (!c) {
        if (c.error() == core::RecvError::closed) end = LinkEnd::queue_closed;
        break;
      }
      if (c->kind == Command::Kind::redial) {
        end = LinkEnd::redial;
        break;
      }
      writes.push_back(std::move(*c));
    }
    if (end) return;
    write_next();
    if (Clock::now() - last_ping >= s.ping_interval) {
      last_ping = Clock::now();
      link.async_ping([&](beast::error_code ec) {
        if (ec && !end) end = LinkEnd::dropped;
      });
    }
    timer.expires_after(s.read_slice);
    timer.async_wait([&](beast::error_code) { tick(); });
  };
  read_next();
  tick();
  io.restart();
  while (!end && io.run_one()) {
  }
  timer.cancel();
  link.on_control([] {});
  if (*end != LinkEnd::queue_closed || !closed.load()) link.close();
  // Let the cancelled operations finish before their captures go.
  io.restart();
  io.poll();
  io.stop();
  return *end;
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

void sync_thread(std::string url, std::shared_ptr<const DialSettings> s, FrontedHost fronted,
                 core::Receiver<Command> commands, std::shared_ptr<std::atomic<bool>> closed, WorkerSender inbox) {
  auto backoff = s->first_backoff;
  while (!closed->load()) {
    // With a front for the sync host, the sync URL and the fronted one race
    // and the first to connect carries the socket.
    std::optional<std::string> fronted_url;
    if (fronted) {
      if (auto host = fronted(); host && url.starts_with("wss://")) {
        const auto rest = url.find_first_of("/?", 6);
        if (rest != std::string::npos) fronted_url = "wss://" + *host + url.substr(rest);
      }
    }
    auto link = fronted_url ? dial_race({url, *fronted_url}, s, kSyncMessageMax)
                            : dial_alone(url, *s, kSyncMessageMax);
    if (!link) {
      QORV_DEBUG(kTarget, "mesh: sync socket dial failed; retrying", {"why", link.error()});
    } else {
      while (commands.try_recv()) {
      }
      if (!inbox.send(worker_msg::SocketOpened{})) return;
      const auto connected_at = Clock::now();
      bool inbox_closed = false;
      const LinkEnd end = run_link(*link->io, *link->link, commands, *closed, *s, [&](bool text, std::string data) {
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
                 core::Receiver<Command> commands, std::shared_ptr<std::atomic<bool>> closed, WorkerSender inbox) {
  std::vector<std::string> urls{url_a};
  if (!url_b.empty() && url_b != url_a) urls.push_back(url_b);
  auto link = dial_race(urls, s, kMeetMessageMax);
  if (!link) {
    if (!closed->load()) (void)inbox.send(worker_msg::MeetClosed{id});
    return;
  }
  if (closed->load()) return;
  if (!inbox.send(worker_msg::MeetOpened{id})) return;
  bool inbox_closed = false;
  const LinkEnd end = run_link(*link->io, *link->link, commands, *closed, *s, [&](bool text, std::string data) {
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
      fronted_(std::move(fronted)) {}

MeshTransport::~MeshTransport() { shut_down(); }

void MeshTransport::start_sync() {
  if (sync_) return;
  auto [tx, rx] = core::bounded_channel<Command>(kConnQueue);
  auto conn = std::make_shared<Conn>();
  conn->commands = std::move(tx);
  auto receiver = std::make_shared<core::Receiver<Command>>(std::move(rx));
  auto t = core::spawn("qorv-mesh-sync", [url = sync_url_, s = settings_, f = fronted_, receiver,
                                          closed = conn->closed, inbox = inbox_]() mutable {
    sync_thread(std::move(url), std::move(s), std::move(f), std::move(*receiver), std::move(closed), std::move(inbox));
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
                                          receiver, closed = conn->closed, inbox = inbox_]() mutable {
    meet_thread(conn_id, std::move(a), std::move(b), std::move(s), std::move(*receiver), std::move(closed),
                std::move(inbox));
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

void MeshTransport::shut_down() {
  sync_.reset();
  meets_.clear();
}

}  // namespace qorv::service::mesh
