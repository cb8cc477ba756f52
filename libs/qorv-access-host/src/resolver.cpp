/*
 * Resolves a host name and connects to it in one race. System resolution and DNS-over-HTTPS lanes
 * run on threads, connect attempts start as addresses are handed out, and the first connection
 * wins. State shared by every race of one DnsLanes holds the answer cache, lane memory, hints and
 * a network generation. A network change bumps the generation and raises each live race's mark
 * flag. Races resolving the same name on the same generation share one InFlight entry: the first
 * to start a lane leads and does the DoH exchanges, while later ones follow and wait for its
 * published result.
 */
#include "qorv-access-host/resolver.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <map>
#include <shared_mutex>
#include <variant>

#include "qorv-core/build_config.hpp"
#include "qorv-core/channel.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-access-host/dial.hpp"
#include "qorv-access-host/peer_policy.hpp"
#include "qorv-access/dns/memory.hpp"
#include "qorv-access/dns/resolve_state.hpp"
#include "qorv-access/names.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::accesshost {

namespace dns = access::dns;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "qorv::engine::resolver";
// Stack size for the system-resolution, lane and follower threads.
constexpr std::size_t kDnsThreadStack = 256 * 1024;
// The longest single wait in the gate, the race loop and the followers, so cancel and mark flags
// are looked at again at least this often.
constexpr auto kSlice = 50ms;
// Each lane, led or followed, gets this long from its start.
constexpr auto kLaneWindow = 3000ms;
constexpr auto kSystemWait = 2000ms;
constexpr auto kWriteTimeout = 20s;
// Set as TCP_USER_TIMEOUT on the winning socket: data left unacknowledged for longer than 20 s
// fails the connection.
constexpr int kUserTimeoutMs = 20000;

std::int64_t ms_of(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t now_ms() { return ms_of(std::chrono::steady_clock::now()); }
SteadyTime time_of(std::int64_t ms) { return SteadyTime(std::chrono::milliseconds(ms)); }

bool is_v6(const core::SocketAddress& a) { return a.ip.v6; }

bool own_host(std::string_view host) {
  const std::string_view domain = build_config::backend_domain;
  // Matches only a strict subdomain. With domain d, "api.d" matches, while "d" itself or "xd" does
  // not, because the character just before the suffix must be a dot.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::vector<core::IpAddress> addresses_of(const std::vector<dns::TtlAddress>& answer) {
  std::vector<core::IpAddress> out;
  for (const auto& a : answer) out.push_back(a.address);
  return out;
}

// What a resolution of a name shares with the other resolutions of the
// same name on the same network.
struct InFlight {
  // pending lasts until the leader publishes. answer carries addresses, nothing means the lanes
  // finished without a winner, and leader_failed means the leader's race ended in any other way.
  enum class Slot : std::uint8_t { pending, answer, nothing, leader_failed };
  std::mutex mu;
  std::condition_variable cv;
  Slot slot = Slot::pending;  // under mu
  std::vector<dns::TtlAddress> answer;
};

struct ConnectedMsg {
  std::unique_ptr<transport::TcpStream> tcp;
  core::SocketAddress peer;
};
struct ConnectFailedMsg {
  transport::TransportError error;
};
struct SystemAnswerMsg {
  std::expected<std::vector<core::SocketAddress>, ResolveFailure> result;
};
struct LaneAnswerMsg {
  std::size_t lane = 0;
  std::optional<std::vector<dns::TtlAddress>> answer;
};
struct LaneFailedMsg {
  std::size_t lane = 0;
};
using RaceMsg = std::variant<ConnectedMsg, ConnectFailedMsg, SystemAnswerMsg, LaneAnswerMsg, LaneFailedMsg>;

}  // namespace

DnsLanesOptions::DnsLanesOptions() : bypass_mark(hostnet::kBypassMark), ordinary_mark(hostnet::kControlPlaneMark) {}

bool DohGate::enter(const std::atomic<bool>& cancel, SteadyTime deadline) {
  std::unique_lock l(mu_);
  // At most kLimit exchanges hold the gate at once. A waiter rechecks cancel and deadline each
  // slice and gives up on either.
  while (count_ >= kLimit) {
    if (cancel.load() || std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(l, kSlice);
  }
  // Checked again after a place frees, so a cancelled or late caller never takes one.
  if (cancel.load() || std::chrono::steady_clock::now() >= deadline) return false;
  ++count_;
  return true;
}

void DohGate::leave() {
  {
    std::lock_guard l(mu_);
    --count_;
  }
  // Notifies after unlocking, so one waiter can take the freed place.
  cv_.notify_one();
}

std::size_t DohGate::in_flight() const {
  std::lock_guard l(mu_);
  return count_;
}

std::optional<std::vector<dns::TtlAddress>> doh_exchange(const dns::DohLane& lane, std::string_view name,
                                                         SteadyTime deadline, const std::atomic<bool>& cancel,
                                                         DohGate& gate, const EngineTls& tls, const TcpConnect& connect) {
  // Every return after a successful enter leaves the gate through the Leave guard's destructor.
  if (!gate.enter(cancel, deadline)) return std::nullopt;
  struct Leave {
    DohGate& gate;
    ~Leave() { gate.leave(); }
  } leave{gate};
  // The lane's address family picks the record type: AAAA for an IPv6 lane, A otherwise.
  const std::uint16_t type = lane.address.v6 ? dns::kTypeAaaa : dns::kTypeA;
  const auto query = dns::encode_query(name, type, 0);
  if (!query) {
    QORV_DEBUG(kLogTarget, "DoH lane: name does not encode", {"name", std::string(name)});
    return std::nullopt;
  }
  access::EngineRequest request{"GET", dns::doh_request_path(lane.path, *query),
                                {{"accept", "application/dns-message"}}, "", client::not_backend};
  // The route names the lane by its tls_name, or by its address text when it has none.
  auto dial = Dial::start(access::DirectRoute{lane.tls_name.value_or(lane.address.to_string()), false}, request, tls,
                          std::nullopt);
  if (!dial) return std::nullopt;
  // Rounded up, so 0.4 ms left counts as 1 ms. Nothing left, or a raised cancel, ends the lane
  // before any connect.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms || cancel.load()) return std::nullopt;
  auto tcp = connect(core::SocketAddress{lane.address, lane.port}, std::max(left, 1ms));
  if (!tcp) return std::nullopt;
  auto answer = dial->exchange(std::make_unique<transport::CancellableStream>(std::move(*tcp), cancel), deadline);
  if (!answer) {
    QORV_DEBUG(kLogTarget, "DoH lane: the exchange failed", {"lane", lane.address.to_string()},
               {"error", answer.error().detail});
    return std::nullopt;
  }
  if (answer->answer.status != 200) return std::nullopt;
  const auto& body = answer->answer.body;
  // The parse takes the same name, type and 0 that the query was encoded with; a body that is not
  // its answer is logged and dropped.
  auto parsed = dns::read_answer(core::as_bytes(body), 0, name, type);
  if (!parsed) {
    QORV_DEBUG(kLogTarget, "DoH lane: not the answer to this query", {"lane", lane.address.to_string()},
               {"error", std::string(dns::to_string(parsed.error().error))});
    return std::nullopt;
  }
  return *parsed;
}

struct DnsLanes::Shared {
  DnsLanesOptions options;
  std::shared_ptr<const hostnet::BindState> bypass;
  DohGate gate;
  std::once_flag tls_once;
  std::optional<EngineTls> lane_tls;
  mutable std::shared_mutex hints_mu;
  access::ResolverHints hints;
  std::atomic<std::uint64_t> generation{0};
  std::mutex cache_mu;
  dns::DnsAnswerCache cache;
  std::mutex memory_mu;
  dns::LaneMemory memory;
  std::mutex in_flight_mu;
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<InFlight>> in_flight;
  std::mutex registry_mu;
  // Mark flags of live races, held weakly; a network change raises each one still alive.
  std::vector<std::weak_ptr<std::atomic<bool>>> registry;
  std::mutex system_mu;
  // Per host, the addresses from its last system answer that were judged doubtful; report_address
  // uses this to decide whether a failure counts against the host.
  std::map<std::string, std::vector<core::IpAddress>> system_answers;
  access::VettingData vetting;

  const EngineTls* tls() {
    // Built once, on first use. If the build fails, every later call gets null and no lane thread
    // starts.
    std::call_once(tls_once, [&] {
      if (auto built = backend_tls_config_build(options.lane_roots))
        lane_tls = std::move(*built);
      else
        QORV_WARN(kLogTarget, "the DoH lanes' TLS configuration could not be built", {"error", built.error().message()});
    });
    return lane_tls ? &*lane_tls : nullptr;
  }

  // Connections that end early once `cancel` is raised.
  TcpConnect tcp_connect(std::shared_ptr<const std::atomic<bool>> cancel) const {
    // The connector copies the bind state pointer and both marks, so it needs nothing else from
    // Shared once made.
    return [bypass = bypass, bm = options.bypass_mark, om = options.ordinary_mark, cancel = std::move(cancel)](
               const core::SocketAddress& address, std::chrono::milliseconds timeout) {
      return connect_bypass_tcp(*bypass, bm, om, address, timeout, cancel.get());
    };
  }

  std::vector<core::IpAddress> known_addresses(const std::string& host) const {
    std::shared_lock l(hints_mu);
    std::vector<core::IpAddress> out;
    for (const auto& [name, ips] : hints.addresses) {
      // Names are normalised before comparing, and several hint rows for one host add their
      // addresses together.
      if (dns::normalize_host(name) != host) continue;
      for (const auto& text : ips)
        if (auto a = core::IpAddress::parse(text)) out.push_back(*a);
    }
    return out;
  }
};

namespace {

// One resolve-and-connect race. Its connect attempts, system resolution,
// DoH lanes and followers run on threads the race owns: when the race ends
// (won, failed, called off) it raises their flags, which end every wait
// they block in, and joins them, so nothing of it runs afterwards.
class Race {
 public:
  Race(std::shared_ptr<DnsLanes::Shared> shared, std::uint16_t port, SteadyTime deadline,
       const std::atomic<bool>* cancel)
      : shared_(std::move(shared)), port_(port), deadline_(deadline), cancel_(cancel) {
    auto [tx, rx] = core::channel<RaceMsg>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  ~Race() {
    // over_ ends connects and system resolution, and mark_ ends lanes and followers; the join then
    // waits for all of them.
    over_->store(true);
    mark_->store(true);
    threads_.join_all();
  }

  // Prepares the resolution of `host` (normalised).
  void prepare(const std::string& host) {
    auto& s = *shared_;
    Resolution r;
    r.host = host;
    // This generation keys the cache lookup and the in-flight entry, and loop compares against it
    // to detect a network change.
    r.generation = s.generation.load();
    access::ResolverHints hints;
    {
      std::shared_lock l(s.hints_mu);
      hints = s.hints;
    }
    r.known = s.known_addresses(host);
    const auto now = now_ms();
    std::optional<core::IpAddress> remembered;
    bool lane_ok = false;
    bool host_failed = false;
    bool restrained = false;
    {
      std::lock_guard l(s.memory_mu);
      // entry(now) may give no entry; then nothing is remembered and no host counts as failed.
      if (auto* entry = s.memory.entry(now)) {
        remembered = entry->lane_address;
        lane_ok = entry->lane_ok;
        host_failed = std::find(entry->failed_hosts.begin(), entry->failed_hosts.end(), host) != entry->failed_hosts.end();
      }
      restrained = s.memory.network_class() == access::kRestrainedNetworkClass && s.memory.hedge_off();
    }
    // Lanes are built only for allowed backend names; any other host resolves without lanes.
    if (access::is_allowed_backend_name(host, hints.edge_hosts))
      r.lanes = dns::build_doh_lanes(s.options.builtin, hints.rows, hints.country, remembered);
    // memo_first holds only when the remembered lane worked and the builder placed it first.
    const bool memo_first = lane_ok && !r.lanes.empty() && remembered && r.lanes[0].address == *remembered;
    std::optional<std::vector<core::IpAddress>> cached;
    {
      std::lock_guard l(s.cache_mu);
      cached = s.cache.lookup(host, r.generation, now);
    }
    r.state.emplace(dns::ResolveInputs{host, r.known, cached.value_or(std::vector<core::IpAddress>{}), r.lanes.size(),
                    memo_first, host_failed, restrained},
                    now, s.vetting);
    {
      std::lock_guard l(s.registry_mu);
      std::erase_if(s.registry, [](const auto& w) { return w.expired(); });
      // Registered so a network change can raise this race's mark; expired entries left by ended
      // races are pruned first.
      s.registry.push_back(mark_);
    }
    res_.emplace(std::move(r));
  }

  std::expected<RaceConnection, ConnectFailure> run(std::deque<core::SocketAddress> queue) {
    queue_ = std::move(queue);
    // Only a name resolution starts the system worker; a literal address races with its single
    // connect alone.
    if (res_) start_system_worker();
    auto result = loop();
    // over_ is raised at once, so losing connects drop their results. For a resolution, mark_ is
    // raised and the in-flight entry is published so followers stop waiting.
    over_->store(true);
    if (res_) {
      mark_->store(true);
      publish_end();
    }
    return result;
  }

 private:
  struct Resolution {
    std::string host;
    std::uint64_t generation = 0;
    std::vector<core::IpAddress> known;
    std::vector<dns::DohLane> lanes;
    std::optional<dns::ResolveState> state;
    std::vector<core::SocketAddress> system_addresses;
    std::shared_ptr<InFlight> entry;
    bool joined = false;
    bool leader = false;
    bool published = false;
  };

  std::expected<RaceConnection, ConnectFailure> loop() {
    auto& s = *shared_;
    std::optional<std::int64_t> wake;
    bool finished = false;
    for (;;) {
      if (cancel_ && cancel_->load()) return std::unexpected(ConnectFailure::cancelled);
      // A raised mark together with a moved generation means a network change. A lane win also
      // raises mark_, but it leaves the generation unchanged.
      if (res_ && mark_->load() && s.generation.load() != res_->generation)
        return std::unexpected(ConnectFailure::network_changed);
      auto now = now_ms();
      // Drains every step the state has ready, handing out addresses and starting lanes, until it
      // asks for a wake or reports that it is done.
      while (res_ && !finished) {
        auto step = res_->state->poll(now);
        if (auto* out = std::get_if<dns::HandOut>(&step)) {
          hand_out(out->addresses);
        } else if (auto* lane = std::get_if<dns::StartLane>(&step)) {
          start_lane(lane->lane, now);
        } else if (auto* w = std::get_if<dns::WakeAt>(&step)) {
          wake = w->at;
          break;
        } else {
          finished = true;
        }
      }
      // Nothing more will be resolved, nothing is running and nothing is queued, so the race fails
      // before its deadline.
      if ((!res_ || finished) && !attempts_.running() && queue_.empty())
        return std::unexpected(attempts_.failure(false));
      // Every address handed out failed (refused, unreachable) and no other
      // will come: the caller's next route is tried now, not at the deadline.
      if (res_ && attempts_.any_started() && !attempts_.running() && queue_.empty() && res_->state->spent(now))
        return std::unexpected(attempts_.failure(false));
      const auto now_t = std::chrono::steady_clock::now();
      if (now_t >= deadline_) return std::unexpected(attempts_.failure(true));
      // The schedule paces the queue: an address starts only when may_start allows, and the wait
      // below ends no later than next_at.
      if (attempts_.may_start(now, !queue_.empty())) {
        auto address = queue_.front();
        queue_.pop_front();
        attempts_.started(now);
        start_connect(address);
        continue;
      }
      auto until = std::min(deadline_, now_t + kSlice);
      if (!queue_.empty() && attempts_.next_at()) until = std::min(until, time_of(*attempts_.next_at()));
      // A wake that is already past still waits 1 ms, so the loop does not spin.
      if (wake) until = std::min(until, std::max(time_of(*wake), now_t + 1ms));
      // Waits up to the earliest of the deadline, one slice, the next attempt time and the state's
      // wake; a timeout just goes round again.
      auto msg = rx_.recv_until(until);
      if (!msg) continue;
      if (auto* c = std::get_if<ConnectedMsg>(&*msg)) return connected(std::move(*c));
      if (auto* f = std::get_if<ConnectFailedMsg>(&*msg)) {
        const int e = f->error.sys.value();
        attempts_.failed(f->error.kind == transport::TransportErrorKind::io && (e == ECONNREFUSED || e == ECONNRESET));
        if (!attempts_.running() && queue_.empty() && res_) res_->state->release_now();
      } else if (auto* a = std::get_if<SystemAnswerMsg>(&*msg)) {
        system_answer(std::move(a->result));
      } else if (auto* l = std::get_if<LaneAnswerMsg>(&*msg)) {
        lane_answer(l->lane, std::move(l->answer));
      } else if (auto* lf = std::get_if<LaneFailedMsg>(&*msg)) {
        lane_failed(lf->lane);
      }
    }
  }

  std::expected<RaceConnection, ConnectFailure> connected(ConnectedMsg c) {
    const int fd = c.tcp->fd();
    // Both options are best effort: a failing setsockopt is ignored and the connection is still
    // returned.
    int user_timeout = kUserTimeoutMs;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The returned stream fails any write that makes no progress for kWriteTimeout.
    return RaceConnection{std::make_unique<TimedStream>(std::move(c.tcp), kWriteTimeout), c.peer};
  }

  void hand_out(const std::vector<core::IpAddress>& addresses) {
    std::vector<core::SocketAddress> batch;
    for (const auto& a : addresses) {
      // An address the system resolver also gave keeps the system's own socket address; the others
      // take the race's port.
      auto same = std::find_if(res_->system_addresses.begin(), res_->system_addresses.end(),
                               [&](const core::SocketAddress& sa) {
                                 return sa.ip == a;
                               });
      batch.push_back(same != res_->system_addresses.end() ? *same : core::SocketAddress{a, port_});
    }
    for (auto& a : dns::ipv6_first(std::move(batch), is_v6)) queue_.push_back(std::move(a));
  }

  void start_connect(const core::SocketAddress& address) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // The thread checks over_ after connecting, so a connect that finishes after the race ended
    // sends nothing.
    auto started = threads_.spawn("", [connect = shared_->tcp_connect(over_), tx = tx_, over = over_, address,
                                  timeout = std::max(left, 1ms)]() mutable {
      auto tcp = connect(address, timeout);
      if (over->load()) return;
      if (tcp)
        (void)tx.send(ConnectedMsg{std::move(*tcp), address});
      else
        (void)tx.send(ConnectFailedMsg{tcp.error()});
    });
    // A thread that could not start counts as a failed attempt, so the schedule does not wait on
    // it.
    if (!started) attempts_.failed(false);
  }

  void start_system_worker() {
    // System resolution uses the bypass mark and is bounded by kSystemWait from now; its cancel is
    // set from over_ inside the thread.
    SystemPolicyOptions options{shared_->options.bypass_mark, true, std::chrono::steady_clock::now() + kSystemWait,
                                shared_->options.files, nullptr};
    auto started = threads_.spawn(
        "qorv-dns-sys",
        [tx = tx_, host = res_->host, port = port_, options, over = over_]() mutable {
          options.cancel = over.get();
          (void)tx.send(SystemAnswerMsg{resolve_by_system_policy(host, port, options)});
        },
        kDnsThreadStack);
    // With no thread, no system answer will come, and the state is told so at once.
    if (!started) res_->state->add_system_answer(std::nullopt);
  }

  void start_lane(std::size_t lane, std::int64_t now) {
    auto& s = *shared_;
    auto& r = *res_;
    // The first lane this race starts decides its role. If an entry exists for (host, generation),
    // the race joins it as a follower; otherwise it creates the entry and leads.
    if (!r.joined) {
      std::lock_guard l(s.in_flight_mu);
      auto key = std::make_pair(r.host, r.generation);
      if (auto it = s.in_flight.find(key); it != s.in_flight.end()) {
        r.entry = it->second;
        r.leader = false;
      } else {
        r.entry = std::make_shared<InFlight>();
        s.in_flight.emplace(key, r.entry);
        r.leader = true;
      }
      r.joined = true;
    }
    const auto lane_deadline = time_of(now) + kLaneWindow;
    auto nothing = [&] { (void)tx_.send(LaneAnswerMsg{lane, std::nullopt}); };
    std::expected<void, std::error_code> started = std::unexpected(std::error_code());
    if (r.leader) {
      // An out-of-range lane, or a TLS configuration that failed to build, answers "no answer" for
      // this lane through the channel.
      const EngineTls* tls = lane < r.lanes.size() ? s.tls() : nullptr;
      if (!tls) return nothing();
      started = threads_.spawn(
          "qorv-dns-lane",
          [shared = shared_, tx = tx_, mark = mark_, lane_record = r.lanes[lane], host = r.host, lane, lane_deadline,
           tls]() mutable {
            auto answer =
                doh_exchange(lane_record, host, lane_deadline, *mark, shared->gate, *tls, shared->tcp_connect(mark));
            (void)tx.send(LaneAnswerMsg{lane, std::move(answer)});
          },
          kDnsThreadStack);
    } else {
      started = threads_.spawn(
          "qorv-dns-follow",
          [entry = r.entry, tx = tx_, mark = mark_, lane, lane_deadline]() mutable {
            std::unique_lock l(entry->mu);
            while (entry->slot == InFlight::Slot::pending && !mark->load() &&
                   std::chrono::steady_clock::now() < lane_deadline)
              entry->cv.wait_for(l, kSlice);
            if (entry->slot == InFlight::Slot::answer)
              (void)tx.send(LaneAnswerMsg{lane, entry->answer});
            else if (entry->slot == InFlight::Slot::leader_failed)
              (void)tx.send(LaneFailedMsg{lane});
            else
              (void)tx.send(LaneAnswerMsg{lane, std::nullopt});
          },
          kDnsThreadStack);
    }
    // A thread that could not start sends "no answer", so the state does not wait on this lane.
    if (!started) return nothing();
  }

  void system_answer(std::expected<std::vector<core::SocketAddress>, ResolveFailure> result) {
    if (!res_) return;
    auto& s = *shared_;
    auto& r = *res_;
    std::vector<core::IpAddress> ips;
    if (result)
      for (const auto& sa : *result)
        ips.push_back(sa.ip);
    const auto now = now_ms();
    // A plausible system address for a backend host clears lane_ok, so later races no longer put
    // the remembered lane first.
    if (own_host(r.host) && std::any_of(ips.begin(), ips.end(), [&](const core::IpAddress& a) {
          return r.state->verdict(a) == access::AddressVerdict::plausible;
        })) {
      std::lock_guard l(s.memory_mu);
      if (auto* entry = s.memory.entry(now)) entry->lane_ok = false;
    }
    {
      std::vector<core::IpAddress> doubtful;
      for (const auto& a : ips)
        if (r.state->verdict(a) == access::AddressVerdict::doubtful) doubtful.push_back(a);
      std::lock_guard l(s.system_mu);
      // Only doubtful addresses are kept per host. A failure later reported for one of them marks
      // the host as failed.
      s.system_answers[r.host] = std::move(doubtful);
    }
    if (result) r.system_addresses = *result;
    if (!result) QORV_DEBUG(kLogTarget, "system resolution failed", {"host", r.host}, {"error", result.error().message});
    // An empty or failed system answer reaches the state as no answer.
    r.state->add_system_answer(ips.empty() ? std::nullopt : std::optional(ips));
  }

  void lane_answer(std::size_t lane, std::optional<std::vector<dns::TtlAddress>> answer) {
    if (!res_) return;
    auto& s = *shared_;
    auto& r = *res_;
    const auto now = now_ms();
    std::optional<std::vector<core::IpAddress>> ips;
    if (answer) ips = addresses_of(*answer);
    const auto outcome = r.state->add_lane_answer(lane, ips, now);
    if (outcome == dns::LaneAnswerOutcome::winner) {
      // A winning lane raises mark_, which ends the other lanes and followers of this race.
      mark_->store(true);
      // The answer is cached only if the network has not changed since prepare.
      if (s.generation.load() == r.generation) {
        std::lock_guard l(s.cache_mu);
        s.cache.store(r.host, *answer, r.known, r.generation, now, s.vetting);
      }
      publish(InFlight::Slot::answer, *answer);
      const auto reason = r.state->reason();
      // The lane is remembered as working only when the win has a reason other than exhausted.
      if (reason && *reason != dns::LaneReason::exhausted && lane < r.lanes.size()) {
        std::lock_guard l(s.memory_mu);
        if (auto* entry = s.memory.entry(now)) {
          entry->lane_ok = true;
          entry->lane_address = r.lanes[lane].address;
        }
      }
    } else if (!r.leader && r.joined && !answer) {
      // A follower whose leader ended without an answer stops waiting on lanes.
      r.state->give_up_lanes();
    }
  }

  void lane_failed(std::size_t lane) {
    auto& r = *res_;
    // A follower told that its leader failed leaves the entry. Its next lane start joins afresh
    // and leads if no entry remains.
    if (!r.leader) {
      r.entry.reset();
      r.joined = false;
    }
    r.state->lane_failed(lane, now_ms());
  }

  void publish(InFlight::Slot slot, const std::vector<dns::TtlAddress>& answer = {}) {
    auto& r = *res_;
    // Only the leader publishes, and only once; followers and races that never joined return here.
    if (!r.leader || r.published || !r.entry) return;
    r.published = true;
    {
      std::lock_guard l(r.entry->mu);
      r.entry->slot = slot;
      r.entry->answer = answer;
    }
    r.entry->cv.notify_all();
    std::lock_guard l(shared_->in_flight_mu);
    auto it = shared_->in_flight.find({r.host, r.generation});
    // The map entry is erased only if it is still this leader's, so a newer entry under the same
    // key stays.
    if (it != shared_->in_flight.end() && it->second == r.entry) shared_->in_flight.erase(it);
  }

  void publish_end() {
    auto& st = *res_->state;
    // Publishes nothing when lanes were on and all finished without a winner, and leader_failed
    // for any other end. After a win that was already published, publish ignores this call.
    const bool nothing = st.lanes_on() && !st.winner() && st.lanes_finished(now_ms());
    publish(nothing ? InFlight::Slot::nothing : InFlight::Slot::leader_failed);
  }

  std::shared_ptr<DnsLanes::Shared> shared_;
  std::uint16_t port_;
  SteadyTime deadline_;
  const std::atomic<bool>* cancel_;
  core::Sender<RaceMsg> tx_;
  core::Receiver<RaceMsg> rx_;
  std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> mark_ = std::make_shared<std::atomic<bool>>(false);
  std::deque<core::SocketAddress> queue_;
  dns::AttemptSchedule attempts_;
  std::optional<Resolution> res_;
  core::ThreadGroup threads_;
};

}  // namespace

DnsLanes::DnsLanes(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
DnsLanes::~DnsLanes() = default;

std::shared_ptr<DnsLanes> DnsLanes::create(DnsLanesOptions options) {
  auto shared = std::make_shared<Shared>();
  // When the options carry no bind state, a default one is made, so connects always have one to
  // read.
  shared->bypass = options.bypass ? options.bypass : std::make_shared<const hostnet::BindState>();
  shared->vetting = access::VettingData::build();
  shared->vetting.allow_private_peers = private_peers_allowed();
  shared->options = std::move(options);
  return std::shared_ptr<DnsLanes>(new DnsLanes(std::move(shared)));
}

std::expected<RaceConnection, ConnectFailure> DnsLanes::connect(const std::string& host, std::uint16_t port,
                                                                SteadyTime deadline, const std::atomic<bool>* cancel) {
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ConnectFailure::failed);
  if (cancel && cancel->load()) return std::unexpected(ConnectFailure::cancelled);
  Race race(shared_, port, deadline, cancel);
  // A literal IP skips resolution, and the race connects to that one address.
  if (auto literal = core::IpAddress::parse(host)) return race.run({core::SocketAddress{*literal, port}});
  race.prepare(dns::normalize_host(host));
  return race.run({});
}

void DnsLanes::network_event(const access::NetworkEvent& event) {
  auto& s = *shared_;
  if (event.kind == access::NetworkEventKind::changed) {
    // Later races key their cache lookups and in-flight entries on the new generation. Raised
    // marks end the lanes of races already running, and their loops then fail with
    // network_changed.
    s.generation.fetch_add(1);
    {
      std::lock_guard l(s.memory_mu);
      s.memory.network_changed(event.name, event.flag);
    }
    {
      std::lock_guard l(s.system_mu);
      s.system_answers.clear();
    }
    std::lock_guard l(s.registry_mu);
    for (const auto& w : s.registry)
      if (auto mark = w.lock()) mark->store(true);
    s.registry.clear();
  } else if (event.kind == access::NetworkEventKind::allowed) {
    std::lock_guard l(s.memory_mu);
    s.memory.set_allowed(access::network_work_allowed(event));
  }
}

void DnsLanes::set_hints(const access::ResolverHints& hints) {
  std::unique_lock l(shared_->hints_mu);
  shared_->hints = hints;
}

void DnsLanes::report_address(const std::string& host, const core::IpAddress& address, bool worked) {
  auto& s = *shared_;
  const std::string name = dns::normalize_host(host);
  bool from_system = false;
  {
    std::lock_guard l(s.system_mu);
    if (auto it = s.system_answers.find(name); it != s.system_answers.end())
      from_system = std::find(it->second.begin(), it->second.end(), address) != it->second.end();
  }
  std::lock_guard l(s.memory_mu);
  auto* entry = s.memory.entry(now_ms());
  if (!entry) return;
  auto& failed = entry->failed_hosts;
  // A working address clears the host's failure. A failing one adds the host once, and only when
  // the address was among the system's doubtful answers.
  if (worked)
    std::erase(failed, name);
  else if (from_system && std::find(failed.begin(), failed.end(), name) == failed.end())
    failed.push_back(name);
}

std::uint64_t DnsLanes::generation() const { return shared_->generation.load(); }

}  // namespace qorv::accesshost
