// The daemon's one VPN session: the platform-neutral `Session`, the host
// side `LinuxHost`, and the `Runner` that holds both behind one mutex.
// Every path that changes the session (control requests, the session
// timing thread, the stop path) takes the Runner lock first; the host-state
// mutex comes after it, never before. Nothing waits on the network while
// holding it: a connect's wait on the backend lets the lock go (see
// ConnectWait), and the paths that change the session wait for that
// connect to end instead.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qorv-client/catalog.hpp"
#include "qorv-client/connect.hpp"
#include "qorv-core/channel.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/secret.hpp"
#include "qorv-hostnet/network_watcher.hpp"
#include "qorv-proto/event.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-proto/settings.hpp"
#include "qorv-proto/status.hpp"
#include "qorv-strategy/ladder.hpp"
#include "session/carrier_memory.hpp"
#include "session/health.hpp"
#include "session/host_network.hpp"
#include "session/mesh_side.hpp"
#include "session/published.hpp"
#include "session/resume.hpp"
#include "vouchers/chain.hpp"
#include "vouchers/upkeep.hpp"

namespace qorv::qlink {
class RoadDriver;
}

namespace qorv::service::access {
class AccessHandle;
}

namespace qorv::service::mesh {
class MeshSlot;
}

namespace qorv::service::session {

using proto::HopChoice;
using proto::ReasonCode;
using proto::SessionPhase;
using Phase = proto::SessionPhase::Kind;

// A host change a connect made, in the order made; the unwind takes them
// back last first.
enum class EffectStep : std::uint8_t { Firewall = 0, Adapter = 1, Device = 2, Routes = 3, Dns = 4, Watchers = 5 };
std::string_view effect_step_name(EffectStep step);
// The command that undoes a step by hand; empty for Watchers.
std::string_view effect_step_remedy(EffectStep step);

// "Idle", "Failed(CpInternal)", ...
std::string phase_debug(const SessionPhase& phase);
// Idle, Revoked, Failed.
bool phase_is_resting(Phase kind);
// Connected, Degraded, Blocked, Revoked, Failed.
bool phase_is_settled(Phase kind);
// Connected, Reasserting, Degraded, Blocked.
bool phase_is_connected_family(Phase kind);

// The carrier ladder's record of one session: the strategy's counters and
// flags, whether the carrier may be used, and whether the user asked for
// the smart location.
struct CarrierLadderRecord {
  strategy::CarrierLadder steps;
  bool carrier_allowed = false;
  bool smart = false;
};

// The renewal and re-chain of a connect answer: a renewal was started for
// this answer, the voucher supply was checked at `refresh_at`, the user
// heard of a failed re-chain, no re-chain before `rechain_retry_at` (0:
// none), and the re-chains failed in a row.
struct RenewalState {
  bool tried = false;
  bool tickets_checked = false;
  bool rechain_notice_sent = false;
  std::int64_t rechain_retry_at = 0;
  std::uint32_t rechain_failures = 0;
};

// The record of a connected tunnel.
struct LiveSession {
  std::string requested_location;
  HopChoice requested_hops = HopChoice::automatic;
  std::string location_id;  // the resolved location
  std::optional<std::string> exit_city{};  // the catalogue's city of that location
  client::ConnectResponse answer{};
  std::array<std::uint8_t, 32> session_pub{};  // also forgets the voucher at teardown
  std::uint64_t voucher = 0;                   // the voucher the connect spent
  HopChoice hops = HopChoice::automatic;  // in force
  std::string interface_name = "qorvd0";
  std::uint64_t interface_index = 0;
  std::optional<std::string> transit_cc{};
  core::MonoTime connected_at{};
  std::int64_t renew_at = 0;
  std::int64_t ends_soon_at = 0;
  std::int64_t refresh_at = 0;
  std::uint32_t mtu = 1416;
  bool install_sent = false;
  bool multi_hop = false;
  std::optional<core::IpAddress> probe_source{};     // the tunnel IPv4 address
  std::optional<core::IpAddress> probe_destination{};  // the first IPv4 DNS server
  core::Secret32 session_priv;  // wiped when the record goes
  CarrierLadderRecord ladder{};
  core::MonoTime chained_at{};  // when the session came up, and at each re-chain
  bool via_transit = false;     // a transit country was sent
  bool mtu_lowered = false;     // the engine's MTU ladder lowered `mtu`
  bool mtu_applied = false;     // the tunnel interface carries `mtu`, as last read
  std::optional<core::MonoTime> mtu_suspected_at{};
  RenewalState renewal;
  // The carrier ladder's no-road stopwatch, and a two-minute run made that
  // no road has answered since.
  std::optional<std::chrono::nanoseconds> no_road_total{};
  std::optional<core::MonoTime> no_road_last{};
  bool ladder_waiting = false;
};

// The carrier ladder's last told step, which the status reports as its
// truth while it is kept: a state byte (the proof's phase), a caption byte,
// whether the ladder does not start over, and the network verdict told.
struct LadderToldState {
  std::uint8_t state = 0;
  std::uint8_t caption = 4;
  bool tell = false;
  std::uint8_t n = 0;
  bool operator==(const LadderToldState&) const = default;
};

// The retry the session plans after a failure: where, with how many hops
// and when; how many tries came before, whether it resumes a session of a
// former run (`prior_flag`) and what planned it (`origin`: 0 a failure, 1
// the carrier ladder); and the DNS probe's word that lets it come early.
struct RetryState {
  std::optional<std::string> location;
  std::optional<std::int64_t> at;
  std::atomic<std::uint32_t> attempt{0};
  std::uint8_t prior_flag = 0;
  std::uint8_t origin = 0;
  HopChoice hops = HopChoice::automatic;
  // The name resolution of the API host was found blocked at the failure;
  // when that failure came; when the early check last asked.
  std::atomic<bool> dns_blocked_at_failure{false};
  std::int64_t first_failure_at = 0;
  std::int64_t last_early_check = 0;

  // Plans the retry whole.
  void plan(std::string where, std::optional<std::int64_t> when, std::uint32_t tries, std::uint8_t prior,
            std::uint8_t planned_by, HopChoice with) {
    location = std::move(where);
    at = when;
    attempt = tries;
    prior_flag = prior;
    origin = planned_by;
    hops = with;
  }
  // No retry is planned any more.
  void call_off() {
    location.reset();
    at.reset();
  }
};

// What the engine said of the live session's roads at the last reading:
// it runs through a transit hop, over the CDN carrier, the port of its
// newest live flow, and its post-quantum key exchange.
struct EngineRoads {
  bool on_transit = false;
  bool on_cdn = false;
  std::optional<std::uint16_t> remote_port;
  proto::PqState pq_state = proto::PqState::off;
};

// A re-chain waits for the new chain's first handshake: the roads the old
// and the new answer offered, and when the switch began.
struct ChainSwitch {
  bool in_flight = false;
  std::optional<std::string> roads_before;
  std::optional<std::string> roads_after;
  core::MonoTime started_at{};
};

// The wait for a handshake: since when the local network is down, the
// wait the first liveness probe went out for, and whether the wait
// follows a link change of a session that was up.
struct HandshakeWait {
  std::optional<core::MonoTime> underlay_down_since;
  std::optional<core::MonoTime> probed_for;
  bool after_link_change = false;
};

// The carrier ladder's choices that outlive one connect: the ladder record
// the next connect takes instead of a fresh one, the alternative carrier a
// step chose to follow (for the next connect's choice of location), what
// the last connect learned of the carrier (remembered on this network,
// refused by the backend), whether the transit road was given up, and the
// ladder's last told step.
struct CarrierChoice {
  std::optional<CarrierLadderRecord> carried_ladder;
  std::optional<std::string> follow_carrier;
  bool remembered = false;
  bool cdn_refused = false;
  std::atomic<bool> transit_yielded{false};
  std::optional<LadderToldState> told_step;
};

// The plain account of the connection as the session pass keeps it for
// the status: the headline with its proof, and the network verdict the
// user was last told (its place among them, net.degraded being 0).
struct TruthRecord {
  proto::TruthHeadline headline = proto::TruthHeadline::connecting;
  proto::TruthCaption caption = proto::TruthCaption::none;
  proto::Proof proof;
  bool offer_switch = false;
  std::optional<std::uint8_t> told;
  bool operator==(const TruthRecord&) const = default;
};

struct PhaseTransitionError {
  std::string_view transition;  // "begin_connect", "teardown_complete"
  SessionPhase from;
};

struct Session {
  RetryState retry;
  std::optional<LiveSession> live;
  CarrierChoice carrier_choice;
  std::vector<std::string> require;
  std::vector<std::uint64_t> spent_vouchers;
  std::optional<std::string> target_location;
  HopChoice target_hops = HopChoice::automatic;
  std::optional<std::string> requested_location;
  std::optional<HopChoice> hop_override;
  std::optional<std::string> smart_choice;
  std::optional<std::string> previous_target;
  std::optional<core::MonoTime> connected_at;
  SessionPhase phase = SessionPhase::of(Phase::Idle);
  bool armed_at_connect = false;
  std::atomic<std::uint32_t> pass_counter{0};
  // Session upkeep: the shown health verdict, the handshake wait and the
  // road rotation notice.
  HealthTrack health;
  HandshakeWait handshake_wait;
  std::int64_t next_notice_at = 0;
  EngineRoads roads;
  ChainSwitch chain_switch;
  // The runner pass found an untrusted network while idle: connect the
  // kept target once the pass is over.
  bool on_demand_due = false;
  // When the live session last lost its tunnel device (unix seconds).
  std::optional<std::int64_t> device_lost_at;
  // The location of the session the log last said connected, until it says
  // the session ended (the live record is gone by then); the stop under way
  // is one a planned retry follows.
  std::optional<std::string> logged_up_at;
  bool stopping_to_retry = false;
  // The location the last live tunnel served, kept after it ended.
  std::optional<std::string> served_location;
  // The status's account of the connection; reset with the health verdict.
  std::optional<TruthRecord> truth;
  // A location the backend suggests instead, with the last connect answer.
  std::optional<proto::RouteBetter> better;
};

// A resting phase becomes Preparing.
std::expected<void, PhaseTransitionError> begin_connect(Session& session);
// Stopping becomes Idle.
std::expected<void, PhaseTransitionError> teardown_complete(Session& session);

using EventSink = std::function<void(proto::ServiceEvent)>;


// One message of the network channel, queued by the network watcher: the
// uplink towards the tunnel's server, or the active Wi-Fi network.
struct NetworkNews {
  hostnet::NetChange news;
};

class PushChannel;

// The watch on the local network: the watcher, the cells it shares (the
// tunnel server it watches the route towards, the Wi-Fi names it compares
// the active network with) and the channel its news comes in on.
struct NetworkWatch {
  std::unique_ptr<Watcher> watcher;
  std::shared_ptr<hostnet::EndpointCell> endpoint = std::make_shared<hostnet::EndpointCell>();
  std::shared_ptr<hostnet::WifiNamesCell> wifi_names = std::make_shared<hostnet::WifiNamesCell>();
  hostnet::WifiNamesPublisher wifi_publisher;
  core::Receiver<NetworkNews> rx;
  core::Sender<NetworkNews> tx;
};

// What the session pass keeps from its readings of the engine: the probe
// counters, when the last liveness probes went out, and the dial memory as
// last saved to the state directory.
struct EngineReadings {
  ProbeBook probe_book;
  std::optional<core::MonoTime> last_probe_at;
  std::optional<std::string> dial_memory_kept;
};

// The tunnel addresses a connect answer gives the device: an IPv4 address,
// and an IPv6 one unless IPv6 is blocked.
struct TunnelAddresses {
  core::IpAddress v4;
  std::optional<core::IpAddress> v6;
};

// The host's tunnel device: whether one is open and who holds it, and the
// tunnel addresses of the current connect answer. Only the device steps
// write it: the connect's device step (connect.cpp), a re-chain's
// readdress (renewal.cpp), the unwind (session.cpp), a lost device
// (device_loss.cpp) and the mesh's own device (mesh/mesh_host.cpp);
// everything else reads.
class TunnelDeviceRecord {
 public:
  // A device is open: its handshake age is worth reading.
  bool open() const { return hold_ != Hold::closed; }
  // The mesh keeps the open device after the session ended: the next
  // connect gives it the session's addresses instead of opening another.
  bool kept_by_mesh() const { return hold_ == Hold::mesh; }
  const std::optional<core::IpAddress>& v4() const { return v4_; }
  const std::optional<core::IpAddress>& v6() const { return v6_; }

  // The session opened the device, or took over the one the mesh kept.
  void held_by_session() { hold_ = Hold::session; }
  // The mesh opened the device, or keeps it after the session's end.
  void held_by_mesh() { hold_ = Hold::mesh; }
  // The device was closed, or lost.
  void closed() { hold_ = Hold::closed; }
  // The device carries a connect answer's addresses, or none any more.
  void addressed(const TunnelAddresses& addresses) {
    v4_ = addresses.v4;
    v6_ = addresses.v6;
  }
  void unaddressed() {
    v4_.reset();
    v6_.reset();
  }

 private:
  enum class Hold : std::uint8_t { closed, session, mesh };
  Hold hold_ = Hold::closed;
  std::optional<core::IpAddress> v4_;
  std::optional<core::IpAddress> v6_;
};

// The host changes in place, in the order made; the unwind takes them back
// last first. The firewall step comes first when the idle kill switch holds
// the machine. Only the effect steps write it: a connect's steps
// (connect.cpp), the unwind, the teardown and a resume's firewall
// (session.cpp), the start's idle kill switch (start.cpp) and a settings
// change's (settings_change.cpp); everything else reads.
class AppliedSteps {
 public:
  bool empty() const { return steps_.empty(); }
  std::size_t size() const { return steps_.size(); }
  const std::vector<EffectStep>& steps() const { return steps_; }
  // The idle kill switch holds the machine: the firewall step is first.
  bool firewall_first() const { return !steps_.empty() && steps_.front() == EffectStep::Firewall; }
  // The idle kill switch is all there is.
  bool firewall_only() const { return steps_.size() == 1 && firewall_first(); }
  bool holds(EffectStep step) const;

  // A step was made, after the others.
  void made(EffectStep step) { steps_.push_back(step); }
  // The firewall holds the machine beneath the other steps: armed for a
  // connect, or left armed by an unwind that could not open it.
  void firewall_beneath() { steps_.insert(steps_.begin(), EffectStep::Firewall); }
  // The last step, taken off for its unwind; none when empty.
  std::optional<EffectStep> take_last();
  // The first step (the firewall) taken off, kept out of an unwind.
  void drop_first() {
    if (!steps_.empty()) steps_.erase(steps_.begin());
  }
  // Only the idle kill switch stays.
  void firewall_alone() { steps_ = {EffectStep::Firewall}; }
  void clear() { steps_.clear(); }

 private:
  std::vector<EffectStep> steps_;
};

// A connect's wait on the backend, run without the Runner lock: the mesh's
// batches, the reads and the commands that leave the session alone go on
// meanwhile. The connect owns the session while it waits: every path that
// would change the session, its vouchers or its host steps waits for it to
// end (await_end), and the timing thread's pass leaves the session alone
// (pending). Bound to its Runner's mutex; without one (a host made by a
// unit test) the wait runs under whatever its caller holds.
class ConnectWait {
 public:
  void bind(std::mutex& runner_mutex) { mu_ = &runner_mutex; }

  // With the Runner lock held: runs `wait` with the lock let go, and takes
  // it again before it returns (also when `wait` throws).
  template <typename F>
  std::invoke_result_t<F&> outside_lock(F&& wait) {
    if (!mu_) return wait();
    pending_ = true;
    mu_->unlock();
    struct Relock {
      ConnectWait& self;
      ~Relock() {
        self.mu_->lock();
        self.pending_ = false;
        self.ended_.notify_all();
      }
    } relock{*this};
    return wait();
  }
  // With the Runner lock held: a connect waits on the backend now.
  bool pending() const { return pending_; }
  // With the Runner lock held: returns once no connect waits on the
  // backend; the lock is let go meanwhile.
  void await_end() {
    if (mu_) ended_.wait(*mu_, [this] { return !pending_; });
  }

 private:
  std::mutex* mu_ = nullptr;
  bool pending_ = false;  // written under the Runner lock
  std::condition_variable_any ended_;
};

struct LinuxHost {
  std::string state_dir;
  std::shared_ptr<HostNetwork> net;
  // The engine of the tunnel device `net` opens.
  std::shared_ptr<TunnelEngine> tunnel_engine;
  const core::Clock* clock = &core::Clock::system();
  // The user settings, read from "settings.json" once at start; a settings
  // change writes memory and file together and nothing reads the file in
  // between. A file that could not be read leaves fail_closed_settings()
  // here and the read's code in settings_error.
  proto::TunnelSettings settings;
  std::optional<ReasonCode> settings_error;
  std::optional<std::string> region;              // kept only in memory
  EventSink event_sink;
  std::shared_ptr<HostState> host_state = std::make_shared<HostState>();
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // Whether the phase is live (neither Idle, Revoked nor Failed), for the
  // control threads that hold no lock; set where the phase is published.
  std::shared_ptr<std::atomic<bool>> session_live = std::make_shared<std::atomic<bool>>(false);
  // Raised by the account verbs when the account is forgotten; taken by
  // apply_pending_account_wipe.
  std::shared_ptr<std::atomic<bool>> account_wipe_pending = std::make_shared<std::atomic<bool>>(false);
  // The carrier allowance of the last account snapshot, kept by the account
  // verbs' GetMe.
  std::shared_ptr<accounts::CarrierAllowanceCell> carrier_allowance =
      std::make_shared<accounts::CarrierAllowanceCell>();
  // Raised by a disconnect and by the stop path before they ask for the
  // Runner lock: a connect gives up its waits on the backend and unwinds.
  // A disconnect lowers it again once that connect has ended.
  std::shared_ptr<std::atomic<bool>> connect_cancel = std::make_shared<std::atomic<bool>>(false);
  // The connect that waits on the backend without the Runner lock.
  std::shared_ptr<ConnectWait> connect_wait = std::make_shared<ConnectWait>();
  // What readers without the Runner lock answer from.
  std::shared_ptr<PublishedState> published = std::make_shared<PublishedState>();
  TunnelDeviceRecord device;
  AppliedSteps applied;
  // What the mesh keeps on this host: its host changes, slot and state.
  mesh::MeshHostRecord mesh_record;

  // Session timing state.
  std::uint8_t underlay_up = 1;
  std::optional<hostnet::UnderlayRoute> underlay;
  std::optional<SavedLocation> last_saved_location;
  NetworkWatch watch;

  // Connect vouchers, loaded at start; and how one is minted (null until
  // the control-plane access is handed to the session).
  vouchers::VoucherState vouchers;
  vouchers::Mint mint_voucher;
  // How a connect reaches the backend; a null sender means `access`'s.
  vouchers::ChainRoad connect_road;
  // The daemon's way to its control plane (null only in tests that build a
  // host by hand).
  std::shared_ptr<access::AccessHandle> access;

  // The verified catalogue the current target was resolved against.
  std::optional<client::Catalog> catalogue_in_use;
  EngineReadings engine_readings;

  std::unique_ptr<Watcher> integrity_watcher;
  std::unique_ptr<Watcher> integrity_worker;
  // The push channel of the connected session, when one runs.
  std::shared_ptr<PushChannel> push;
  // The road driver of the session's carrier roads, while they are attached.
  std::shared_ptr<qlink::RoadDriver> carrier;
  // The network the carrier roads mark UDP policed on (from the road
  // driver's thread), and whether its memory held time.
  std::shared_ptr<CarrierNetwork> carrier_network = std::make_shared<CarrierNetwork>();

  void publish(proto::ServiceEvent event) const {
    if (event_sink) event_sink(std::move(event));
  }
};

// Keeps the result of reading "settings.json" as the host's settings: an
// unreadable file keeps fail_closed_settings() and its code.
void hold_settings(LinuxHost& host, const std::expected<proto::TunnelSettings, ReasonCode>& loaded);
// The settings as a settings read answers them: the held settings, or the
// code of the read that failed.
std::expected<proto::TunnelSettings, ReasonCode> held_settings(const LinuxHost& host);

class Runner {
 public:
  Runner() { host.connect_wait->bind(mu); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Stops the watchers that still run.
  ~Runner();

  std::mutex mu;
  Session session;
  LinuxHost host;
};
using RunnerHandle = std::shared_ptr<Runner>;

std::unique_lock<std::mutex> lock_runner(Runner& runner);

// Publishes the current phase: session_live, previous_target, the event.
void publish_session_state(Session& session, const LinuxHost& host);
// Records a failure unless the phase already is Revoked or Failed.
void session_failed(Session& session, LinuxHost& host, ReasonCode code);
// Takes a live session down to Idle.
// Without settings an armed kill switch stays as it is.
void stop_session(Session& session, LinuxHost& host, const std::optional<proto::TunnelSettings>& settings);

// A copy of the firewall record, taken under the host-state lock.
FirewallRecord read_firewall(const LinuxHost& host);
// The firewall of a machine without a tunnel: the idle kill switch with the
// settings' exceptions when they want a kill switch, else open.
KillSwitchMode idle_kill_switch_mode(const proto::TunnelSettings& settings);
// Arms or opens the firewall under the host-state lock; ne.wfp_init_failed
// on failure.
std::expected<void, ReasonCode> set_kill_switch(LinuxHost& host, const KillSwitchMode& mode);
// Takes back the applied steps, keeping an armed idle kill switch when the
// settings want one.
void teardown(Session& session, LinuxHost& host, const std::optional<proto::TunnelSettings>& settings);
// Single take-backs of the unwind.
void unregister_network_watch(LinuxHost& host);
std::expected<void, ReasonCode> restore_routes(LinuxHost& host);        // ne.config_stale
std::expected<void, ReasonCode> restore_session_dns(LinuxHost& host);   // ne.settings_rejected
// Stops the road driver, which detaches the engine's multipath link and
// closes the carrier shims.
void detach_carrier(LinuxHost& host);

// The disconnect of the control interface and of the stop path. A user's
// disconnect also ends a failed or revoked session (`end_resting`); the
// stop path leaves that phase as it stands.
void begin_disconnect(Session& session, LinuxHost& host, bool end_resting = true);

// The firewall decision of a start that resumes a session: re-arm the idle
// kill switch when the settings want it, else open the firewall. A failure
// leaves Firewall in the applied steps for the next unwind.
void settle_resume_firewall(LinuxHost& host, const proto::TunnelSettings& settings);

// The firewall step of recovery: with guard_for_resume the guard holds the
// machine and the kill-switch table goes (the armed flag set), otherwise
// every table of ours goes (the flag cleared).
std::expected<void, ReasonCode> recover_firewall(LinuxHost& host);
// The start's choice: the guard holds the machine through recovery when the
// resume wants the kill switch (see recover_firewall).
void keep_guard_for_resume(LinuxHost& host, bool keep);
// The start with the kill switch off: the guard table goes (recorded when
// it went), then its boot marker; each failure is logged.
void remove_guard_at_start(LinuxHost& host);
// Removes every firewall table of ours and the boot-guard marker; on
// success the record says nothing is armed or applied.
std::expected<hostnet::RecoveryOutcome, HostNetError> reset_firewall(LinuxHost& host);
// The stop's firewall step. With `guard_wanted` (a restart resumes behind
// it) the guard goes in and stays, or, when it cannot, the kill-switch
// table stays instead; then an armed kill switch opens as far as those
// holds allow.
void settle_firewall_at_stop(LinuxHost& host, bool guard_wanted);

// Looks the underlay route towards the watched endpoint up again and keeps
// a record that was found; a failed lookup keeps the old one.
void refresh_underlay(LinuxHost& host);

// Stops and forgets the watchers (stop path and the Runner's destruction).
void stop_network_watcher(LinuxHost& host);
void stop_integrity_worker(LinuxHost& host);

}  // namespace qorv::service::session
