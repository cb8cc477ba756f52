/*
 * Runs the carrier shim's controller. carrier_shim_start binds a loopback UDP socket for the
 * engine and starts a thread that runs Execute::run until ShimHandle::close clears the running
 * flag. Each pass drains commands and dial results, waits on the socket no longer than until the
 * next plan step, forwards an engine datagram to the active leg, and steps strategy::LegPlan when
 * due. Legs are rows keyed by slot, each Dialing, Live or Failed. Dial threads post a DialResult
 * back, and each live leg's pump thread is fed through a bounded queue.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <deque>
#include <variant>

#include "qorv-core/thread.hpp"
#include "qorv-qlink/carrier.hpp"
#include "qorv-strategy/leg_plan.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::qlink {
namespace {

using core::SocketAddress;
using strategy::LegActionKind;
using strategy::PlanEvent;

constexpr std::string_view kTarget = "qorv_qlink::shim::execute";
constexpr std::string_view kControllerTarget = "qorv_qlink::shim::controller";
// Longest gap in ms between plan steps while busy, and the longest socket wait.
constexpr std::uint32_t kMaxPlanGap = 100;
// Engine datagrams kept for resending to a newly promoted leg; the oldest drops first.
constexpr std::size_t kReplayMax = 32;
// The largest uint32, used both as the saturation value and as "no remembered index".
constexpr std::uint32_t kNoIndex = 4294967295u;

// sat_add(kNoIndex - 5, 10) gives kNoIndex instead of wrapping.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return b > kNoIndex - a ? kNoIndex : a + b;
}
// Zero when t is not before now, so clock readings taken out of order never wrap.
std::uint32_t age(std::uint32_t now, std::uint32_t t) { return now > t ? now - t : 0; }

// Shuts a leg down with a reset and tells its pump to stop.
void abort_close_leg(const core::UniqueFd& socket, LegControl& control) {
  // shutdown acts on the socket itself, which the pump's stream shares, so a pump blocked in a
  // read wakes.
  linger l{1, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(socket.get(), SHUT_RDWR);
  control.stop = true;
}

struct Dialing {
  std::uint32_t started_at;
};
struct Live {
  core::Sender<Datagram> queue;
  SocketAddress remote;
  std::shared_ptr<LegStats> stats;
  std::shared_ptr<LegControl> control;
  core::UniqueFd socket;
  std::uint32_t connected_at;
  // Position of remote in remembered_, or kNoIndex.
  std::uint32_t remembered_index;
  std::uint32_t started_at;
};
struct Failed {
  std::uint32_t at;
};
// id is the plan's slot number. Dialing keeps when the dial began; Failed keeps that same time
// when a dial fails, and the current time otherwise.
struct Row {
  std::uint32_t id;
  std::variant<Dialing, Live, Failed> state;
};

struct Replayed {
  Datagram bytes;
  std::uint32_t at;
};

class Execute {
 public:
  // The clock is shared with every pump, so both sides read elapsed times from one clock.
  Execute(core::Receiver<ShimCommand> commands, std::shared_ptr<ShimShared> shared,
          std::shared_ptr<const ShimConfig> config, std::shared_ptr<const core::UniqueFd> listen)
      : commands_(std::move(commands)),
        shared_(std::move(shared)),
        config_(std::move(config)),
        listen_(std::move(listen)),
        clock_(std::make_shared<ShimClock>(core::Clock::system())),
        plan_(config_->max_idle_ms) {
    auto [tx, rx] = core::channel<DialResult>();
    results_tx_ = std::move(tx);
    results_ = std::move(rx);
  }

  void run() {
    // Large enough for any UDP datagram's payload, so no read cuts one short.
    std::vector<std::uint8_t> buf(65535);
    // A pass that throws is logged and the next one runs: each plan step
    // reads the legs afresh, so a pass cut short is made good by the next.
    while (shared_->running) (void)qorv::log::run_pass("carrier pass", [&] { pass(buf); });
    // Dials in progress are called off and waited for; what they still
    // bring stays unread in the results channel and closes with it.
    dial_stop_->store(true);
    // Live legs are aborted before their rows go.
    for (auto& row : legs_)
      if (auto* live = std::get_if<Live>(&row.state)) abort_close_leg(live->socket, *live->control);
    legs_.clear();  // closes the queues, so pumps of legs that were not aborted end as well
    for (auto& pump : pumps_) pump.thread.join();
    dials_.join_all();
  }

 private:
  std::uint32_t now() const { return clock_->elapsed_ms(); }

  // The commands and dial results that came, a datagram from the engine,
  // and the plan's step when it is due.
  void pass(std::vector<std::uint8_t>& buf) {
    while (auto c = commands_.try_recv()) plan_step(event_of(*c));
    while (auto r = results_.try_recv()) on_dial_result(std::move(*r));
    // Checked again after draining, so a close does not wait out one more socket time-out.
    if (!shared_->running) return;
    // Under DeviceWait, a datagram from another source waits here (only the latest one) until
    // shared_->device() equals its source.
    if (held_ && shared_->device() == held_->first) {
      auto held = std::move(*held_);
      held_.reset();
      on_device_datagram(held.first, std::move(held.second));
    }
    const std::uint32_t wake = std::min(sat_add(last_plan_, kMaxPlanGap), deadline_);
    const std::uint32_t remain = age(wake, now());
    // At least 1 ms, because a zero SO_RCVTIMEO means wait forever. Example: last plan at 1000,
    // deadline_ 1040, now 1035 gives wake 1040, remain 5 and a 5 ms wait.
    const std::uint32_t wait_ms = remain < 2 ? 1 : std::min<std::uint32_t>(remain, kMaxPlanGap);
    // Set only on change, saving a system call on most passes.
    if (wait_ms != socket_wait_ms_) {
      timeval tv{0, static_cast<suseconds_t>(wait_ms) * 1000};
      ::setsockopt(listen_->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      socket_wait_ms_ = wait_ms;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const auto n = ::recvfrom(listen_->get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Empty datagrams, those over kLegMessageMax and sources that do not convert are dropped; a
    // time-out gives n below 0 and falls through to the tick check.
    if (n > 0 && static_cast<std::size_t>(n) <= kLegMessageMax)
      if (auto source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from)))
        on_device_datagram(*source, Datagram(buf.begin(), buf.begin() + n));
    // The clock is read again because the socket wait may have passed the wake time.
    if (now() >= std::min(sat_add(last_plan_, kMaxPlanGap), deadline_)) plan_step(PlanEvent::tick);
  }

  static PlanEvent event_of(ShimCommand c) {
    switch (c) {
      case ShimCommand::redial: return PlanEvent::redial;
      case ShimCommand::path_change: return PlanEvent::path_change;
      case ShimCommand::stop: return PlanEvent::stop;
    }
    // A value outside the enum steps the plan as a tick.
    return PlanEvent::tick;
  }

  Row* find(std::uint32_t id) {
    auto it = std::find_if(legs_.begin(), legs_.end(), [&](const Row& r) { return r.id == id; });
    return it == legs_.end() ? nullptr : &*it;
  }

  // A failed dial counts toward dial_failures and turns a Dialing row Failed, keeping its start
  // time; a row the plan already closed stays closed.
  void on_dial_result(DialResult result) {
    Row* row = find(result.slot);
    if (!result.leg) {
      QORV_INFO(kTarget, "carrier dial failed", {"error", result.leg.error().message});
      ++shared_->dial_failures;
      if (row && std::holds_alternative<Dialing>(row->state))
        row->state = Failed{std::get<Dialing>(row->state).started_at};
      return;
    }
    shared_->dial_failures = 0;
    auto& leg = *result.leg;
    // A leg whose row is gone or no longer dialing is not wanted, so it is aborted at once.
    if (!row || !std::holds_alternative<Dialing>(row->state)) {
      abort_close_leg(leg.socket, *leg.control);
      return;
    }
    // remembered_ only grows, so an index handed to the plan keeps naming the same address when
    // dial_remembered reads it back.
    auto at = std::find(remembered_.begin(), remembered_.end(), leg.remote);
    if (at == remembered_.end()) at = remembered_.insert(remembered_.end(), leg.remote);
    const auto index = static_cast<std::size_t>(at - remembered_.begin());
    auto [tx, rx] = core::bounded_channel<Datagram>(kLegQueueCapacity);
    auto stats = std::make_shared<LegStats>();
    // The pump gets its own duplicate of the socket; the Live row keeps leg.socket for shutting
    // the leg down.
    LegPump pump{std::move(leg.ws), std::move(rx), clock_, listen_, shared_, stats, leg.control,
                 core::UniqueFd(::fcntl(leg.socket.get(), F_DUPFD_CLOEXEC, 3))};
    // Reaping before each spawn keeps pumps_ from filling with ended threads.
    reap_pumps();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = core::spawn("qorv-carrier-leg", [pump = std::make_shared<LegPump>(std::move(pump)), stats,
                                                   done]() mutable {
      // A pump that throws leaves its leg dead to the plan, which dials
      // another; the thread ends alone and its failure is reported.
      try {
        run_leg_pump(std::move(*pump));
      } catch (...) {
        stats->closed = true;
        *done = true;
        throw;
      }
      *done = true;
    });
    // A pump thread that did not start leaves the row Failed at the current time.
    if (!thread) {
      row->state = Failed{now()};
      return;
    }
    pumps_.push_back({std::move(*thread), std::move(done)});
    row->state = Live{std::move(tx), leg.remote, std::move(stats), leg.control, std::move(leg.socket), now(),
                      index < kNoIndex ? static_cast<std::uint32_t>(index) : kNoIndex,
                      std::get<Dialing>(row->state).started_at};
  }

  // Joins the pumps that have ended (each is about to return).
  void reap_pumps() {
    std::erase_if(pumps_, [](Pump& p) {
      if (!*p.done) return false;
      p.thread.join();
      return true;
    });
  }

  void on_device_datagram(const SocketAddress& source, Datagram bytes) {
    // Under DeviceLearn the first source becomes the device. With a fixed device the socket is
    // connected, so only that device's datagrams arrive.
    if (std::holds_alternative<DeviceLearn>(config_->device)) {
      if (!shared_->device()) shared_->set_device(source);
    } else if (std::holds_alternative<DeviceWait>(config_->device)) {
      if (shared_->device() != source) {
        held_.emplace(source, std::move(bytes));
        return;
      }
    }
    const std::uint32_t t = now();
    // Every datagram enters the replay ring, even one that is also sent now; promote chooses what
    // to resend.
    if (replay_.size() == kReplayMax) replay_.pop_front();
    replay_.push_back({bytes, t});
    // A datagram while the plan is idle is demand. Its time bounds how far back the replay reaches
    // if demand is still set at promotion.
    if (!plan_.failed() && !plan_.active() && !plan_.wanted()) {
      demand_ = true;
      demand_since_ = t;
      plan_step(PlanEvent::demand);
    }
    // Nothing is sent while held or before a leg is promoted; such datagrams live only in the
    // replay ring.
    if (!hold_ && connected_) send_to_leg(active_, bytes, t);
  }

  void send_to_leg(std::uint32_t slot, const Datagram& bytes, std::uint32_t t) {
    Row* row = find(slot);
    auto* live = row ? std::get_if<Live>(&row->state) : nullptr;
    if (!live) return;
    // A datagram over leg_byte_budget or meeting a full queue is dropped without notice.
    if (live->stats->queued_bytes + bytes.size() > config_->leg_byte_budget) return;
    if (!live->queue.try_send(bytes)) return;
    live->stats->queued_bytes += bytes.size();
    // Only datagrams over 32 bytes start the unanswered mark, and only when none is set.
    if (bytes.size() > 32 && live->stats->first_unanswered == LegStats::kNoTime) live->stats->first_unanswered = t;
    // Last, so that an answer the pump gets at once finds the marks set.
    live->control->nudge();
  }

  // Live rows whose pump marked stats closed are shown dead, like Failed rows.
  std::vector<strategy::SlotView> views() const {
    std::vector<strategy::SlotView> out;
    for (const auto& row : legs_) {
      strategy::SlotView v;
      v.id = row.id;
      if (const auto* d = std::get_if<Dialing>(&row.state)) {
        v.cls = strategy::SlotClass::dialing;
        v.started = d->started_at;
      } else if (const auto* l = std::get_if<Live>(&row.state)) {
        v.cls = l->stats->closed ? strategy::SlotClass::dead : strategy::SlotClass::live;
        v.live_since = l->connected_at;
        v.last_rx = LegStats::time(l->stats->last_rx);
        v.unanswered = LegStats::time(l->stats->first_unanswered);
        v.remembered = l->remembered_index;
        v.started = l->started_at;
      } else {
        v.cls = strategy::SlotClass::dead;
        v.started = std::get<Failed>(row.state).at;
      }
      out.push_back(v);
    }
    return out;
  }

  // Actions run in the order the plan gave. The on_connected and on_switch callbacks run only
  // after all of them, once per counted action.
  void plan_step(PlanEvent event) {
    const std::uint32_t t = now();
    if (event == PlanEvent::stop) demand_ = false;
    const auto slot_views = views();
    const auto actions = plan_.step(event, t, slot_views);
    std::uint32_t connected_actions = 0, switches = 0;
    for (const auto& a : actions) {
      switch (a.kind) {
        case LegActionKind::dial: start_dial(event, a.extra, std::nullopt, t); break;
        case LegActionKind::dial_remembered:
          start_dial(event, a.extra,
                     a.arg < remembered_.size() ? std::optional<SocketAddress>(remembered_[a.arg]) : std::nullopt, t);
          break;
        case LegActionKind::promote: switches += promote(a.arg, t); break;
        case LegActionKind::close: close_row(a.arg, a.extra != 0); break;
        case LegActionKind::connected: ++connected_actions; break;
        case LegActionKind::hold: hold_ = true; break;
        case LegActionKind::probe:
          if (Row* row = find(a.arg))
            if (auto* live = std::get_if<Live>(&row->state)) live->stats->probe = true;
          break;
      }
    }
    for (std::uint32_t i = 0; i < connected_actions; ++i)
      if (config_->on_connected) config_->on_connected();
    for (std::uint32_t i = 0; i < switches; ++i)
      if (config_->on_switch) config_->on_switch();
    // Priority is failed, then connected, then connecting, else idle.
    const auto status = plan_.failed()    ? ShimStatus::failed
                        : plan_.active()  ? ShimStatus::connected
                        : plan_.wanted()  ? ShimStatus::connecting
                                          : ShimStatus::idle;
    // Warns only on entering failed, not on each step while failed.
    if (status == ShimStatus::failed && shared_->status() != ShimStatus::failed)
      QORV_WARN(kControllerTarget, "carrier shim: Failed");
    shared_->set_status(status);
    last_plan_ = t;
    deadline_ = sat_add(t, next_delay(t));
  }

  // 5000 ms when nothing is going on; otherwise until the plan's next check, at most kMaxPlanGap
  // and at least 1. Example: a check at t+30 gives 30, and a check already past gives 1. Traffic
  // from the active leg within 2000 ms counts as busy.
  std::uint32_t next_delay(std::uint32_t t) const {
    bool heard_lately = false;
    if (connected_)
      if (const Row* row = const_cast<Execute*>(this)->find(active_))
        if (const auto* live = std::get_if<Live>(&row->state))
          if (auto rx = LegStats::time(live->stats->last_rx)) heard_lately = age(t, *rx) < 2000;
    const bool busy = plan_.dialing() || plan_.watch_active() || (!plan_.active() && plan_.wanted() && !plan_.failed()) ||
                      heard_lately;
    if (!busy) return 5000;
    if (auto check = plan_.check()) return *check > t ? std::min(*check - t, kMaxPlanGap) : 1;
    return kMaxPlanGap;
  }

  void start_dial(PlanEvent event, std::uint32_t slot, std::optional<SocketAddress> remembered, std::uint32_t t) {
    // standby_policy 2 skips the limits. Otherwise a dial is refused when the rows not Failed
    // reach max_legs, or, under policy 1, for a path change or redial while connected.
    if (config_->standby_policy != 2) {
      const auto open_rows =
          std::count_if(legs_.begin(), legs_.end(), [](const Row& r) { return !std::holds_alternative<Failed>(r.state); });
      const bool refused =
          open_rows >= config_->max_legs ||
          ((event == PlanEvent::path_change || event == PlanEvent::redial) && connected_ && config_->standby_policy == 1);
      if (refused) {
        // A refusal while connected leaves a Failed row so the plan sees the slot dead; before
        // connecting nothing is recorded.
        if (connected_) legs_.push_back({slot, Failed{t}});
        return;
      }
    }
    if (connected_)
      QORV_INFO(kTarget, "carrier: leg standby",
                {"reason", event == PlanEvent::path_change ? "path" : event == PlanEvent::redial ? "redial" : "suspect"});
    legs_.push_back({slot, Dialing{t}});
    // The thread takes its own copies of the sender, config and stop flag, so it needs nothing
    // from this object when it posts.
    auto started = dials_.spawn("qorv-carrier-dial", [tx = results_tx_, config = config_, remembered, slot,
                                                      stop = dial_stop_]() mutable {
      tx.send(carrier_dial(*config, remembered, slot, stop));
    });
    // A dial thread that fails to start makes the new row Failed at once.
    if (!started) legs_.back().state = Failed{t};
  }

  // Answers 1 when a connected shim switched to another leg.
  std::uint32_t promote(std::uint32_t slot, std::uint32_t t) {
    const bool was_connected = connected_;
    const bool switching = slot != active_;
    Row* row = find(slot);
    auto* live = row ? std::get_if<Live>(&row->state) : nullptr;
    const std::uint32_t started = live ? live->started_at : row && std::holds_alternative<Dialing>(row->state)
                                                                ? std::get<Dialing>(row->state).started_at
                                                                : t;
    if (!was_connected || switching) {
      QORV_INFO(kTarget, "carrier: leg promote", {"ms", age(t, started)});
      QORV_INFO(kTarget, "carrier connected");
    }
    connected_ = true;
    active_ = slot;
    hold_ = false;
    // After a switch under DeviceLearn the device is forgotten, so the next engine datagram's
    // source is learned afresh.
    if (was_connected && switching && std::holds_alternative<DeviceLearn>(config_->device)) shared_->clear_device();
    shared_->set_active_leg(live ? std::optional(live->remote) : std::nullopt);
    const bool demand = std::exchange(demand_, false);
    std::uint32_t from;
    // Replay start: a configured window reaches that far back from now. Pending demand reaches
    // back to the earlier of leg start and demand start, and a first connection or switch reaches
    // 300 ms before the leg started; otherwise the last 300 ms. Example: t 5000, leg started 4200,
    // switching, no window or demand gives 3900. Each min keeps the subtraction from wrapping.
    if (config_->replay_window_ms) from = t - std::min(t, *config_->replay_window_ms);
    else if (demand) from = std::min(started, demand_since_);
    else if (!was_connected || switching) from = started - std::min(started, 300u);
    else from = t - std::min(t, 300u);
    // The ring is emptied whatever is sent, so no datagram is replayed twice.
    auto replay = std::move(replay_);
    replay_.clear();
    for (const auto& d : replay)
      if (d.at >= from) send_to_leg(slot, d.bytes, t);
    return was_connected && switching ? 1 : 0;
  }

  // Erasing the row closes a Live leg's queue and its socket duplicate.
  void close_row(std::uint32_t slot, bool abortive) {
    auto it = std::find_if(legs_.begin(), legs_.end(), [&](const Row& r) { return r.id == slot; });
    if (it == legs_.end()) return;
    if (auto* live = std::get_if<Live>(&it->state)) {
      if (abortive) abort_close_leg(live->socket, *live->control);
      else ::shutdown(live->socket.get(), SHUT_RDWR);
    }
    legs_.erase(it);
    if (connected_ && active_ == slot) {
      // Closing the active leg disconnects; datagrams flow again only after the plan promotes
      // another leg.
      connected_ = false;
      hold_ = false;
      shared_->set_active_leg(std::nullopt);
    }
  }

  core::Receiver<ShimCommand> commands_;
  std::shared_ptr<ShimShared> shared_;
  std::shared_ptr<const ShimConfig> config_;
  std::shared_ptr<const core::UniqueFd> listen_;
  std::shared_ptr<const ShimClock> clock_;
  strategy::LegPlan plan_;
  core::Sender<DialResult> results_tx_;
  core::Receiver<DialResult> results_;
  std::vector<Row> legs_;
  // Every leg's pump thread, joined once it ended and at the end of run().
  struct Pump {
    core::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Pump> pumps_;
  // The dial threads, joined at the end of run() once `dial_stop_` called
  // them off.
  std::shared_ptr<std::atomic<bool>> dial_stop_ = std::make_shared<std::atomic<bool>>(false);
  core::ThreadGroup dials_;
  std::vector<SocketAddress> remembered_;
  std::deque<Replayed> replay_;
  // At most one datagram is held for DeviceWait; a newer one replaces it.
  std::optional<std::pair<SocketAddress, Datagram>> held_;
  bool connected_ = false;
  // Slot of the promoted leg, meaningful only while connected_.
  std::uint32_t active_ = 0;
  // Set by the plan's hold action; stops forwarding until the next promote or the active leg's
  // close.
  bool hold_ = false;
  bool demand_ = false;
  std::uint32_t demand_since_ = 0;
  std::uint32_t deadline_ = 0;
  std::uint32_t last_plan_ = 0;
  std::uint32_t socket_wait_ms_ = 0;  // the listen socket's receive time-out as last set
};

constexpr std::string_view kStartTarget = "qorv_qlink::shim";
constexpr int kListenBuffer = 4 << 20;

ShimError invalid(std::string message) { return ShimError{ShimErrorKind::invalid_input, std::move(message)}; }

}  // namespace

bool is_loopback(const SocketAddress& a) { return a.ip.is_loopback(); }

std::expected<ShimHandle, ShimError> carrier_shim_start(ShimConfig config) {
  if (!is_loopback(config.listen)) return std::unexpected(invalid("carrier shim listen address must be loopback"));
  auto fd = std::make_shared<core::UniqueFd>(::socket(config.listen.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto sys = [](std::string what) {
    return std::unexpected(ShimError{ShimErrorKind::transport, what + ": " + transport::TransportError::from_errno(errno).message()});
  };
  if (!*fd) return sys("carrier shim socket");
  // Room for a burst from the engine while the execute thread is off the
  // processor; beyond the system's default limit where the process may.
  for (int option : {SO_RCVBUFFORCE, SO_RCVBUF})
    if (::setsockopt(fd->get(), SOL_SOCKET, option, &kListenBuffer, sizeof kListenBuffer) == 0) break;
  sockaddr_storage bound{};
  socklen_t bound_len = config.listen.to_sockaddr(bound);
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&bound), bound_len) != 0) return sys("carrier shim bind");
  // Reads the bound address back, which gives the port the kernel picked when listen has port 0;
  // if that fails, config.listen is used as is.
  bound_len = sizeof bound;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const auto listen = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound)).value_or(config.listen);
  // A fixed device must be loopback too.
  const auto* fixed = std::get_if<SocketAddress>(&config.device);
  if (fixed) {
    if (!is_loopback(*fixed)) return std::unexpected(invalid("carrier shim: quantum's address must be loopback"));
    // Connected, so that only the engine's datagrams arrive.
    sockaddr_storage to{};
    const socklen_t to_len = fixed->to_sockaddr(to);
    if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&to), to_len) != 0) return sys("carrier shim connect");
  }
  QORV_INFO(kStartTarget, "carrier shim listening", {"listen", listen.to_string()});
  auto [tx, rx] = core::channel<ShimCommand>();
  // ShimShared holds the command sender, so ShimHandle::redial reaches the execute thread through
  // it.
  auto shared = std::make_shared<ShimShared>(std::move(tx), listen);
  if (fixed) shared->set_device(*fixed);
  shared->device_fixed = fixed != nullptr;
  auto execute = std::make_shared<Execute>(std::move(rx), shared, std::make_shared<const ShimConfig>(std::move(config)),
                                           std::move(fd));
  // The thread keeps Execute alive through its shared_ptr until run returns.
  auto thread = core::spawn("qorv-carrier-ctl", [execute] { execute->run(); });
  if (!thread) return std::unexpected(ShimError{ShimErrorKind::other, "spawning the carrier shim controller thread"});
  return ShimHandle(std::move(shared), std::move(*thread));
}

void ShimHandle::redial() const {
  // A closed handle does nothing, and a failed send is ignored.
  if (shared_) (void)shared_->commands.send(ShimCommand::redial);
}

std::optional<SocketAddress> ShimHandle::device_address() const {
  // Only a fixed device is reported; a learned one is not.
  if (!shared_ || !shared_->device_fixed) return std::nullopt;
  return shared_->device();
}

void ShimHandle::close() {
  if (!shared_) return;
  // Clearing running ends the loop within one socket wait. shared_ is then dropped before the
  // join, so a second close returns early.
  shared_->running = false;
  shared_.reset();
  execute_.join();
}

}  // namespace qorv::qlink
