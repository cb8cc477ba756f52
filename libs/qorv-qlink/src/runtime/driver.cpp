/*
 * Runs the road driver: a thread that takes the engine's road requests from a channel, opens each
 * requested stream road as a carrier shim, and tells the engine through an EngineLink either the
 * shim's listen address once it connects or no address. Tcp roads are started on the driver thread
 * with a pinned key and a ticket header. Cdn roads are resolved and started on opener threads.
 * Both post their result back as an Opened command, so the road table keyed by road id changes
 * only on the driver thread. Each pass also ticks the engine and copies its snapshot into a status
 * cell that the session reads.
 */
#include "qorv-qlink/driver.hpp"

#include <algorithm>
#include <map>
#include <variant>

#include "qorv-core/encoding.hpp"
#include "qorv-qlink/tls_config.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"
#include "quorvane-quantum/device/device.hpp"

namespace qorv::qlink {

using namespace std::chrono_literals;
using quantum::device::RoadReport;
using quantum::device::RoadRequest;
using core::SocketAddress;

namespace {

constexpr std::string_view kDriverTarget = "qorv_qlink::runtime";
// Stack size of the driver thread and of each cdn opener thread.
constexpr std::size_t kDriverStack = 262144;

// A shim together with the flag its connector watches, so that closing the
// road also ends a connect in progress.
struct RoadHandle {
  ShimHandle shim;
  // Shared with the shim's RoadConnector: setting it makes a connect in progress return as
  // interrupted.
  std::shared_ptr<std::atomic<bool>> closed;

  void close() {
    closed->store(true);
    shim.close();
  }
};

// Posted to the driver's own queue by whoever started a shim, so that only the driver thread
// changes the road table.
struct Opened {
  std::uint64_t road_id;
  std::expected<RoadHandle, ShimError> result;
};
// Posted by a shim's on_connected, once per Connected action.
struct Renewed {
  std::uint64_t road_id;
};
struct Stop {};

}  // namespace

struct RoadDriver::Command {
  std::variant<RoadRequest, Opened, Renewed, Stop> v;
};

// Written by the driver thread, read by the session.
struct RoadDriver::StatusCell {
  mutable std::mutex mu;
  std::optional<RoadDriverStatus> status;

  void set(std::optional<RoadDriverStatus> s) {
    std::lock_guard lock(mu);
    status = s;
  }
  std::optional<RoadDriverStatus> get() const {
    std::lock_guard lock(mu);
    return status;
  }
};

namespace {

using Sender = core::Sender<RoadDriver::Command>;

ShimError error(ShimErrorKind kind, std::string message) { return ShimError{kind, std::move(message)}; }

// Both users of a shim give the same numbers; only the road's own parts differ.
ShimConfig base_config(std::uint64_t road_id, Sender sender, SocketAddress engine,
                       std::shared_ptr<std::atomic<bool>> closed, const StreamDialer& dialer) {
  ShimConfig c;
  c.connector = RoadConnector{dialer, std::move(closed)};
  // Each connect of the shim queues a Renewed for this road; a send that fails after the driver
  // has gone is ignored.
  c.on_connected = [sender = std::make_shared<Sender>(std::move(sender)), road_id] {
    (void)sender->send(RoadDriver::Command{Renewed{road_id}});
  };
  c.max_idle_ms = 45000;
  c.replay_window_ms = 500;
  c.listen = *SocketAddress::from_ip("127.0.0.1", 0);
  // The shim's device address is fixed to the engine's listen address, and on_opened checks the
  // started shim against it.
  c.device = engine;
  c.leg_byte_budget = 262144;
  c.standby_policy = 1;
  c.max_legs = 2;
  return c;
}

// Runs on a "qorv-qlink-cdn" thread of the driver: resolving may take its
// time. Once the driver stops, no shim is started.
void open_cdn_road(std::uint64_t road_id, CarrierUrl url, SocketAddress engine, Sender sender,
                   std::shared_ptr<const RoadDialSetup> setup, std::shared_ptr<ResolveMemory> memory,
                   const std::atomic<bool>& stopping) {
  // Host and port are copied first because the URL is moved into the configuration below.
  const std::string host = url.parts().host;
  const std::uint16_t port = url.parts().port;
  auto open = [&]() -> std::expected<RoadHandle, ShimError> {
    // A fresh resolve may fall back on a remembered answer; if both fail, the road fails.
    auto first = resolve_with_memory(*memory, setup->host_resolver, host, port);
    if (!first) return std::unexpected(error(ShimErrorKind::transport, first.error().message()));
    // Checked after the resolve, which may have taken long, so a driver that began stopping in the
    // meantime gets no new shim.
    if (stopping.load()) return std::unexpected(error(ShimErrorKind::other, "the road driver stopped"));
    if (setup->extra_header) {
      std::string name = setup->extra_header->first;
      // Header names are compared without case, so "Authorization" and "AUTHORIZATION" are both
      // refused.
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "authorization")
        return std::unexpected(error(ShimErrorKind::invalid_input, "no Authorization header on a cdn road"));
    }
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto config = base_config(road_id, sender, engine, closed, setup->stream_dialer);
    config.url = std::move(url);
    config.candidates = std::move(*first);
    config.extra_header = setup->extra_header;
    config.tls = setup->url_tls;
    // Later dials resolve again, each falling back on the memory when the fresh answer is empty or
    // fails.
    config.resolver = [memory, setup, host, port]() -> std::optional<std::vector<SocketAddress>> {
      auto r = resolve_with_memory(*memory, setup->host_resolver, host, port);
      if (!r) return std::nullopt;
      return std::move(*r);
    };
    auto shim = carrier_shim_start(std::move(config));
    if (!shim) return std::unexpected(shim.error());
    return RoadHandle{std::move(*shim), std::move(closed)};
  };
  std::optional<std::expected<RoadHandle, ShimError>> result;
  try {
    result = open();
  } catch (...) {
    // The driver hears that the road did not open; the thread ends alone
    // and its failure is reported.
    (void)sender.send(RoadDriver::Command{
        Opened{road_id, std::unexpected(error(ShimErrorKind::other, "the road's opener failed"))}});
    // The exception is rethrown only after the driver has heard the failure, so the road does not
    // stay opening.
    throw;
  }
  (void)sender.send(RoadDriver::Command{Opened{road_id, std::move(*result)}});
}

class Driver {
 public:
  Driver(std::unique_ptr<EngineLink> link, RoadDriverOptions options, Sender own,
         std::unique_ptr<core::Receiver<RoadDriver::Command>> commands, std::shared_ptr<RoadDriver::StatusCell> status)
      : link_(std::move(link)),
        options_(std::move(options)),
        own_(std::move(own)),
        commands_(std::move(commands)),
        status_(std::move(status)) {}

  void run() {
    std::optional<std::chrono::nanoseconds> tick_delay;
    // A pass that throws is logged and the next one runs: each pass looks
    // at the roads and the engine afresh.
    for (bool running = true; running;)
      (void)qorv::log::run_pass("road driver pass", [&] { running = pass(tick_delay); });
    stop();
  }

 private:
  // The commands that came, the roads' progress, the engine's tick and its
  // status; false once the driver is to stop.
  bool pass(std::optional<std::chrono::nanoseconds>& tick_delay) {
    // An empty table counts as settled.
    const bool settled = std::ranges::all_of(table_, [](const auto& e) { return e.second.state == State::hooked; });
    // Roads still opening or attached are polled every 20 ms and settled ones every 250 ms. An
    // engine tick that is due sooner shortens either wait.
    std::chrono::nanoseconds wait = settled ? 250ms : 20ms;
    if (tick_delay && *tick_delay < wait) wait = *tick_delay;
    // One command is waited for, and then any others already queued are taken without waiting, so
    // a burst is handled in one pass before the poll.
    auto c = commands_->recv_for(wait);
    // A closed channel ends the driver as Stop does.
    if (!c && c.error() == core::RecvError::closed) return false;
    if (c) {
      if (!handle(std::move(*c))) return false;
      for (;;) {
        auto more = commands_->try_recv();
        if (!more) {
          if (more.error() == core::RecvError::closed) return false;
          break;
        }
        if (!handle(std::move(*more))) return false;
      }
    }
    // Then the pass reads the roads' progress, runs the engine's timer, which returns the delay to
    // its next tick, and refreshes the status cell.
    poll();
    tick_delay = link_->tick();
    read_status();
    return true;
  }

  // opening: a shim is being started; attached: started and asked to redial but not yet connected;
  // hooked: its listen address has been reported to the engine.
  enum class State : std::uint8_t { opening, attached, hooked };
  struct Entry {
    State state = State::opening;
    std::optional<RoadHandle> handle;
    // Set once a hooked road's failure has been told to the engine, so it is told only once.
    bool failure_reported = false;
  };

  // Tells the engine that this road has no local address.
  void no_address(std::uint64_t id) { link_->report_roads({RoadReport{id, std::nullopt}}); }

  void read_status() {
    const auto snapshot = link_->snapshot();
    // With no snapshot, the status the session reads is cleared.
    if (!snapshot) return status_->set(std::nullopt);
    // Built from whether the engine has a current road and from the snapshot's idle flag; the
    // first field is true exactly when no road is current.
    const bool current = snapshot->current != quantum::device::RoadKind::None;
    status_->set(RoadDriverStatus{!current, snapshot->idle, current});
  }

  void remove(std::uint64_t id) {
    auto it = table_.find(id);
    if (it == table_.end()) return;
    // close() sets the connector's flag before closing the shim, so a connect in progress ends
    // too.
    if (it->second.handle) it->second.handle->close();
    table_.erase(it);
  }

  // False for Stop.
  bool handle(RoadDriver::Command command) {
    if (std::holds_alternative<Stop>(command.v)) return false;
    if (auto* r = std::get_if<RoadRequest>(&command.v)) on_request(*r);
    else if (auto* o = std::get_if<Opened>(&command.v)) on_opened(std::move(*o));
    else if (auto* n = std::get_if<Renewed>(&command.v)) {
      auto it = table_.find(n->road_id);
      // A later connect of a hooked road becomes a non-failure event. While a road is only
      // attached, its first connect is left to poll(), which reports the address.
      if (it != table_.end() && it->second.state == State::hooked) link_->road_event(n->road_id, false);
    }
    return true;
  }

  void on_request(const RoadRequest& r) {
    switch (r.kind) {
      case RoadRequest::Kind::Open: return open(r.road_id);
      case RoadRequest::Kind::Close: return remove(r.road_id);
      case RoadRequest::Kind::UdpPoliced:
        // Passed on to the optional mark callback with the request's seconds.
        if (options_.mark) options_.mark(r.seconds);
        return;
      case RoadRequest::Kind::Current:
        if (options_.current) options_.current(r.road);
        return;
      default: return;
    }
  }

  void open(std::uint64_t id) {
    // An Open for an id already in the table closes the old road first.
    remove(id);
    // The id indexes options_.roads, so an id past its end gets no address.
    if (id >= options_.roads.size()) return no_address(id);
    const Road& road = options_.roads[id];
    auto started = start(id, road);
    if (!started) {
      QORV_INFO(kDriverTarget, "qlink runtime: road cannot open", {"kind", road_kind_name(road_kind(road))},
                {"error", started.error().message});
      no_address(id);
    }
  }

  std::expected<void, ShimError> start(std::uint64_t id, const Road& road) {
    const auto& setup = *options_.setup;
    if (const auto* tcp = std::get_if<TcpRoad>(&road)) {
      // A tcp road needs a non-empty ticket and a pin that parses as a 32-byte key.
      if (!setup.ticket) return std::unexpected(error(ShimErrorKind::other, "no ticket for a tcp road"));
      auto pin = carrier_pin_parse(tcp->pin);
      if (!pin || setup.ticket->empty())
        return std::unexpected(error(ShimErrorKind::invalid_input, "tcp road: pin or ticket unusable"));
      // The pinned key stands in for chain checks, and no server name is sent, because the URL
      // names only an address.
      auto tls = carrier_tls_config(PinnedKey{*pin}, false);
      if (!tls) return std::unexpected(error(ShimErrorKind::transport, tls.error().message()));
      auto closed = std::make_shared<std::atomic<bool>>(false);
      auto config = base_config(id, own_, link_->engine_address(), closed, setup.stream_dialer);
      auto url = CarrierUrl::of_address(tcp->addr);
      if (!url) return std::unexpected(error(ShimErrorKind::invalid_input, "tcp road: no URL names its address"));
      config.url = std::move(*url);
      config.candidates = {tcp->addr};
      // The header value is "Ticket ", the base64url ticket, a dot, then the base64url pin.
      config.extra_header = {{"authorization", "Ticket " + core::base64url_encode(core::as_bytes(*setup.ticket)) +
                                                   "." + core::base64url_encode(*pin)}};
      config.tls = *tls;
      // Every later dial goes to the same address.
      config.resolver = [addr = tcp->addr] { return std::optional(std::vector{addr}); };
      auto shim = carrier_shim_start(std::move(config));
      if (!shim) return std::unexpected(shim.error());
      (void)own_.send(RoadDriver::Command{Opened{id, RoadHandle{std::move(*shim), std::move(closed)}}});
      table_[id] = Entry{};
      return {};
    }
    if (const auto* cdn = std::get_if<CdnRoad>(&road)) {
      auto url = CarrierUrl::parse(cdn->url);
      if (!url) return std::unexpected(error(ShimErrorKind::invalid_input, "cdn road: not a URL"));
      if (url->parts().host.empty()) return std::unexpected(error(ShimErrorKind::invalid_input, "cdn road: no host"));
      // Resolving may block, so a cdn road opens on its own thread. The thread gets shared copies
      // of the setup, the memory and the stopping flag, which keep them alive after the driver is
      // gone.
      auto opener = openers_.spawn("qorv-qlink-cdn",
                                   [id, url = std::move(*url), engine = link_->engine_address(), sender = own_,
                                    setup = options_.setup, memory = memory_, stopping = stopping_] {
                                     open_cdn_road(id, url, engine, sender, setup, memory, *stopping);
                                   },
                                   kDriverStack);
      if (!opener)
        return std::unexpected(error(ShimErrorKind::other, "spawning the cdn road opener: " + opener.error().message()));
      table_[id] = Entry{};
      return {};
    }
    // Meet roads and any other kind fail here, and open() then reports no address for them.
    if (std::holds_alternative<MeetRoad>(road))
      return std::unexpected(error(ShimErrorKind::other, "meet roads are not carried by this driver"));
    return std::unexpected(error(ShimErrorKind::other, "not a stream road"));
  }

  void on_opened(Opened opened) {
    auto it = table_.find(opened.road_id);
    // Only an entry that is still opening takes the result; a road closed since its start has no
    // entry.
    const bool opening = it != table_.end() && it->second.state == State::opening;
    if (!opened.result) {
      if (!opening) return;
      QORV_INFO(kDriverTarget, "qlink runtime: road did not open", {"error", opened.result.error().message});
      table_.erase(it);
      return no_address(opened.road_id);
    }
    RoadHandle handle = std::move(*opened.result);
    // The shim of a road closed in the meantime is closed at once.
    if (!opening) return handle.close();
    const auto device = handle.shim.device_address();
    if (device && *device != link_->engine_address()) {
      // A shim that sends elsewhere than the engine listens would carry
      // nothing back: the road is given up rather than left opening.
      QORV_INFO(kDriverTarget, "qlink runtime: road did not open", {"error", "the shim's device address is not the engine's"});
      handle.close();
      table_.erase(it);
      return no_address(opened.road_id);
    }
    handle.shim.redial();
    it->second.state = State::attached;
    it->second.handle = std::move(handle);
  }

  void poll() {
    std::vector<std::uint64_t> ids;
    // The ids are copied first because a failed road is erased while the loop runs.
    for (const auto& [id, _] : table_) ids.push_back(id);
    for (auto id : ids) {
      auto it = table_.find(id);
      if (it == table_.end()) continue;
      Entry& e = it->second;
      if (e.state == State::attached) {
        const auto status = e.handle->shim.status();
        // Once connected, the engine is given the shim's listen address for this road.
        if (status == ShimStatus::connected) {
          link_->report_roads({RoadReport{id, e.handle->shim.listen_address()}});
          e.state = State::hooked;
        } else if (status == ShimStatus::failed) {
          no_address(id);
          e.handle->close();
          table_.erase(it);
        }
      } else if (e.state == State::hooked && !e.failure_reported && e.handle->shim.status() == ShimStatus::failed) {
        link_->road_event(id, true);
        e.failure_reported = true;
      }
    }
  }

  // The openers are waited for (a resolve in progress ends on its own
  // limit); a road one opened meanwhile is closed with the others.
  void stop() {
    // The order matters. The status is cleared and the engine detached, then the flag is set that
    // keeps openers from starting shims, then the openers are joined. After that no Opened can
    // arrive once the queue below is drained.
    status_->set(std::nullopt);
    link_->detach();
    stopping_->store(true);
    openers_.join_all();
    while (auto c = commands_->try_recv())
      if (auto* o = std::get_if<Opened>(&c->v); o && o->result) o->result->close();
    for (auto& [_, e] : table_)
      if (e.handle) e.handle->close();
    table_.clear();
  }

  std::unique_ptr<EngineLink> link_;
  RoadDriverOptions options_;
  Sender own_;
  std::unique_ptr<core::Receiver<RoadDriver::Command>> commands_;
  // Shared with the opener threads and with the resolvers of the cdn shims.
  std::shared_ptr<ResolveMemory> memory_ = std::make_shared<ResolveMemory>();
  std::map<std::uint64_t, Entry> table_;
  std::shared_ptr<RoadDriver::StatusCell> status_;
  // Held by a shared pointer so that opener threads keep it alive.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  core::ThreadGroup openers_;  // the cdn roads' openers, joined by stop()
};

class DeviceEngineLink final : public EngineLink {
 public:
  DeviceEngineLink(std::shared_ptr<quantum::device::DeviceHandle> handle, const quantum::device::PeerId& peer)
      : handle_(std::move(handle)), peer_(peer) {}
  void report_roads(const std::vector<RoadReport>& reports) override {
    quantum::device::qlink_report_roads(*handle_, peer_, reports);
  }
  void road_event(std::uint64_t id, bool failed) override { quantum::device::qlink_road_event(*handle_, peer_, id, failed); }
  std::optional<std::chrono::nanoseconds> tick() override { return quantum::device::qlink_timer_tick(*handle_, peer_); }
  void detach() override { quantum::device::qlink_detach(*handle_, peer_); }
  // The engine listens on the loopback address at the device's listen port.
  SocketAddress engine_address() override { return *SocketAddress::from_ip("127.0.0.1", handle_->listen_port()); }
  std::optional<quantum::device::QlinkSnapshot> snapshot() override {
    return quantum::device::qlink_snapshot(*handle_, peer_);
  }

 private:
  std::shared_ptr<quantum::device::DeviceHandle> handle_;
  quantum::device::PeerId peer_;
};

}  // namespace

std::optional<std::vector<SocketAddress>> ResolveMemory::get(const std::string& host, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  auto it = map_.find({host, port});
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void ResolveMemory::put(const std::string& host, std::uint16_t port, std::vector<SocketAddress> addresses) {
  std::lock_guard lock(mu_);
  // A later answer for the same host and port replaces the earlier one.
  map_[{host, port}] = std::move(addresses);
}

std::expected<std::vector<SocketAddress>, transport::TransportError> resolve_with_memory(ResolveMemory& memory,
                                                                                         const HostResolver& resolver,
                                                                                         const std::string& host,
                                                                                         std::uint16_t port) {
  // With no resolver the fresh answer counts as host_not_found, so only a remembered answer can
  // serve.
  auto answer = resolver ? resolver(host, port)
                         : std::unexpected(transport::TransportError::of(transport::TransportErrorKind::host_not_found));
  // Only a non-empty answer is remembered and returned. An empty or failed one falls back on the
  // last answer remembered for this host and port.
  if (answer && !answer->empty()) {
    memory.put(host, port, *answer);
    return answer;
  }
  if (auto kept = memory.get(host, port)) return *kept;
  if (!answer) return std::unexpected(answer.error());
  // An empty answer with nothing remembered becomes host_not_found naming the host.
  return std::unexpected(transport::TransportError::of(transport::TransportErrorKind::host_not_found, host));
}

std::unique_ptr<EngineLink> device_engine_link(std::shared_ptr<quantum::device::DeviceHandle> handle,
                                               const quantum::device::PeerId& peer) {
  return std::make_unique<DeviceEngineLink>(std::move(handle), peer);
}

RoadDriver::RoadDriver() : status_(std::make_shared<StatusCell>()) {
  auto [tx, rx] = core::channel<Command>();
  sender_mu_ = std::make_shared<std::mutex>();
  sender_ = std::make_shared<core::Sender<Command>>(std::move(tx));
  receiver_ = std::make_unique<core::Receiver<Command>>(std::move(rx));
}

std::unique_ptr<RoadDriver> RoadDriver::make() { return std::unique_ptr<RoadDriver>(new RoadDriver()); }

RoadDriver::~RoadDriver() { shutdown(); }

quantum::device::RoadRequestSink RoadDriver::sink() {
  // The sink holds the sender weakly and under the shared mutex, so after shutdown() resets the
  // sender, requests are dropped. The result of try_send is ignored.
  return [mu = sender_mu_, weak = std::weak_ptr(sender_)](const RoadRequest& r) {
    std::lock_guard lock(*mu);
    if (auto s = weak.lock()) (void)s->try_send(Command{r});
  };
}

std::expected<void, ShimError> RoadDriver::run(std::unique_ptr<EngineLink> link, RoadDriverOptions options) {
  // The first run moves the receiver into the driver, so any later call fails here.
  if (!receiver_) return std::unexpected(error(ShimErrorKind::other, "the road driver runs already"));
  Sender own;
  {
    std::lock_guard lock(*sender_mu_);
    // The driver's own sender is copied under the same mutex that shutdown() takes to reset it.
    own = *sender_;
  }
  auto driver =
      std::make_shared<Driver>(std::move(link), std::move(options), std::move(own), std::move(receiver_), status_);
  auto thread = core::spawn("qorv-qlink", [driver] { driver->run(); }, kDriverStack);
  // The receiver has already moved into the driver, so after a failed spawn no later run can
  // start.
  if (!thread) return std::unexpected(error(ShimErrorKind::other, "spawning the road driver: " + thread.error().message()));
  thread_ = std::move(*thread);
  return {};
}

void RoadDriver::shutdown() {
  {
    std::lock_guard lock(*sender_mu_);
    if (sender_) {
      (void)sender_->send(Command{Stop{}});
      sender_.reset();
    }
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<RoadDriverStatus> RoadDriver::status() const { return status_->get(); }

}  // namespace qorv::qlink
