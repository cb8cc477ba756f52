/*
 * Builds and runs the daemon's route to its control plane. `AccessStack::build` checks the state
 * directory, fills in the pinned TLS context and, depending on QORV_NET, keeps or drops the access
 * engine. `AccessHandle` builds that stack lazily under its mutex, seats the reach engine and
 * hooks the bypass notifier. `apply_catalog_holds` turns catalogue holds into the atomic flags
 * that `current_engine` reads to pick the access engine, the reach engine or none, in which case
 * the ladder carries the request. `engine_submit_wait` turns an engine's callback into a blocking
 * wait, and each live handle is listed process-wide so its engines are stopped at exit.
 */
#include "access/access_stack.hpp"
#include "access/access_engine_path.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "qorv-client/requests.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {

constexpr std::string_view kConstructTarget = "qorv_service::access::construct";
constexpr std::string_view kLadderTarget = "qorv_service::access::ladder";

// An empty path is rejected before `stat`, and because `stat` follows symlinks, a link to a
// directory counts as one.
bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<transport::SpkiPin> backend_pins() {
  std::vector<transport::SpkiPin> pins;
  // A pin that does not decode to exactly 32 bytes is skipped without a log, so a build whose pins
  // are all malformed yields an empty list.
  for (std::string_view pin : build_config::spki_pins)
    if (auto bytes = core::base64_decode_exact<32>(pin)) pins.push_back(*bytes);
  return pins;
}

transport::TlsClientConfig shared_tls_config() {
  transport::TlsClientConfig config;
  config.alpn = {"http/1.1"};
  config.pins = backend_pins();
  return config;
}

std::expected<AccessEnginePath::Answer, EngineWaitEnd> engine_submit_wait(
    AccessEnginePath& engine, AccessEnginePath::Request request, transport::Deadline until,
    const std::atomic<bool>* cancel) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<AccessEnginePath::Answer> answer;
  };
  // Shared with the engine's callback, which may run after this call gave up.
  auto wait = std::make_shared<Wait>();
  // The callback holds its own reference to `Wait`, so its write stays valid after this function
  // returns on a timeout or a cancel; a late answer is then stored and dropped with the last
  // reference.
  const bool taken = engine.submit(std::move(request), [wait](AccessEnginePath::Answer answer) {
    {
      std::lock_guard lock(wait->mu);
      wait->answer = std::move(answer);
    }
    wait->cv.notify_all();
  });
  if (!taken) return std::unexpected(EngineWaitEnd::not_taken);
  std::unique_lock lock(wait->mu);
  for (;;) {
    // With a cancel flag, the wait is cut into slices of at most 100 ms so the flag gets polled;
    // for example, a deadline 1 s away takes about ten slices. Without a flag there is a single
    // wait up to the deadline.
    const auto slice = cancel ? std::min(until, transport::Clock::now() + std::chrono::milliseconds(100)) : until;
    // The predicate is checked before cancel and deadline, so an answer that arrives together with
    // either one is still returned.
    if (wait->cv.wait_until(lock, slice, [&] { return wait->answer.has_value(); })) return std::move(*wait->answer);
    if (cancel && cancel->load()) return std::unexpected(EngineWaitEnd::cancelled);
    // Only the final slice reaches `until`, so `timed_out` is reported once the real deadline has
    // passed, never after a 100 ms slice.
    if (slice >= until) return std::unexpected(EngineWaitEnd::timed_out);
  }
}

AccessStack::AccessStack(AccessOptions options, std::string state_dir)
    : clock_(options.clock),
      state_dir_(std::move(state_dir)),
      transport_(std::move(options.transport)),
      exchange_(std::move(options.exchange)),
      ladder_(*options.clock),
      access_engine_(std::move(options.access_engine)),
      reach_engine_(std::move(options.reach_engine)),
      grace_(options.engine_grace) {}

std::expected<std::unique_ptr<AccessStack>, proto::ReasonCode> AccessStack::build(AccessOptions options) {
  // An empty `state_dir` in the options falls back to the daemon's default state directory.
  std::string dir = options.state_dir.empty() ? core::state_directory() : options.state_dir;
  if (!is_directory(dir)) {
    QORV_ERROR(kConstructTarget, "the state directory is missing; control-plane access cannot be built",
               {"dir", dir});
    return std::unexpected(proto::ReasonCode::CpInternal);
  }
  // A TLS context passed in with the options is kept as it is. Only when none is given is one
  // created from `shared_tls_config`, and if that creation fails the build fails with
  // `CpInternal`.
  if (!options.transport.direct.tls) {
    auto context = transport::TlsContext::create(shared_tls_config());
    if (!context) {
      QORV_ERROR(kConstructTarget, "the control plane's TLS configuration was refused",
                 {"error", context.error().message()});
      return std::unexpected(proto::ReasonCode::CpInternal);
    }
    options.transport.direct.tls = *context;
  }
  // Only the exact value "0" disables the engine. An access engine passed in the options is then
  // reset, so the stack never seats it, while the reach engine is untouched.
  const bool engine_allowed = !(options.net && *options.net == "0");
  if (!engine_allowed) options.access_engine.reset();
  const bool seated = options.access_engine != nullptr;
  std::unique_ptr<AccessStack> stack(new AccessStack(std::move(options), std::move(dir)));
  // This is set after construction because the constructor takes only the options and the
  // directory.
  stack->access_engine_allowed_ = engine_allowed;
  if (engine_allowed && !seated)
    QORV_INFO(kConstructTarget, "no access engine is seated", {"dial_memory", "none"});
  // Its path is on. This is no network news: a network change here would
  // start a second network generation just after the start-up notice and
  // orphan the failures of the first requests.
  if (stack->access_engine_) stack->access_engine_->set_held(false);
  return stack;
}

// When the engine path is off, this returns null and the ladder carries the request. Otherwise it
// returns the access engine when it is seated and preferred, else the reach engine, which is still
// null until `seat_reach_engine` runs.
AccessEnginePath* AccessStack::current_engine() {
  if (!engine_path_on.load()) return nullptr;
  if (access_engine_ && use_access_engine.load()) return access_engine_.get();
  return reach_engine_.get();
}

AccessEnginePath* AccessStack::report_engine() {
  // A reporting hold yields null even while the access engine is seated.
  return held_.reporting.load() ? nullptr : access_engine_.get();
}

bool AccessStack::is_access_engine(const AccessEnginePath* engine) const {
  return engine && engine == access_engine_.get();
}

void AccessStack::send_boot_notice() {
  if (!engine_path_on.load()) return;
  AccessEnginePath* engine = current_engine();
  // `exchange(true)` makes the notice one-shot across threads. When no engine is current, the flag
  // is left untouched, so a later call can still send it.
  if (engine && !boot_notice_sent.exchange(true)) engine->network_changed("boot");
}

ExchangeOutcome AccessStack::attempt(const AccessRoute& route, const CpRequest& request,
                                     transport::Deadline deadline) {
  const LadderTransport& t = transport_;
  // This copies the injected exchange. The fallback lambda captures `transport_` by reference,
  // which stays valid for the stack's life.
  Exchange exchange = exchange_;
  if (!exchange)
    exchange = [&t](const AccessRoute& r, const std::string& host, const CpRequest& req, transport::Deadline d,
                    const EchTls::Context* context, std::chrono::milliseconds limit) {
      return ladder_exchange(t, r, host, req, d, context, limit);
    };
  // `t.ech` is dereferenced without a check, so the transport has to carry an ECH session store;
  // `build` guarantees that `direct.tls` is set.
  EchAttempt ech{ladder_, *t.ech, t.direct.tls->config(), *clock_, std::move(exchange)};
  return request_with_ech(ech, route, request, deadline);
}

void AccessStack::apply_catalog_holds(const client::Catalog& catalog, std::int64_t now_unix) {
  // A catalogue already past `expires_at + kCopyGrace` is ignored entirely: the slot is not
  // updated, no hold changes and the ladder does not recount.
  if (now_unix >= catalog.expires_at + AccessLadder::kCopyGrace) return;
  {
    std::lock_guard lock(catalog_.mu);
    catalog_.catalog = catalog;
  }
  const std::uint32_t build = client::client_version_code();
  const bool access_hold = client::platform_version_rule_matches(catalog.engine_hold, "access", build);
  const bool net_hold = client::platform_version_rule_matches(catalog.engine_hold, "net", build);
  // The "access" hold switches off the whole engine path, so the ladder carries every request.
  engine_path_on.exchange(!access_hold);
  if (access_engine_) {
    const bool held = access_hold || net_hold;
    // `exchange` returns the previous value, so `set_held` and `set_reporting` are called only
    // when a hold actually flips.
    if (held_.access.exchange(held) != held) access_engine_->set_held(held);
    // The "net" hold keeps route reports back as well.
    if (held_.reporting.exchange(net_hold) != net_hold) access_engine_->set_reporting(!net_hold);
    const bool use = !net_hold;
    // Switching between the access and reach engines re-arms the boot flag, so the
    // `send_boot_notice` call below gives the newly chosen engine its own "boot".
    if (use_access_engine.exchange(use) != use) {
      boot_notice_sent.store(false);
      QORV_INFO(kLadderTarget, "access: the desktop:net hold changed", {"held", net_hold});
    }
  }
  send_boot_notice();
  ladder_.recount(catalog);
}

void AccessStack::notify_engine_access_path(std::string_view document, std::string_view signature) {
  if (!engine_path_on.load()) return;
  if (AccessEnginePath* engine = current_engine()) engine->take_catalog(document, signature);
}

void AccessStack::network_changed(const std::optional<std::string>& network_key) {
  // The ladder reset and the ECH cache clear happen even when no network key is known.
  ladder_.back_to_direct("path");
  ladder_.with_ech_memory([](transport::HostCache& cache, const client::Catalog*) { cache.clear(); });
  // Each engine keeps its race winner and reach memory per network. The
  // reach engine hears of networks while it carries the requests; idle, it
  // would only race for nothing on each of them.
  if (!network_key) return;
  if (access_engine_) access_engine_->network_changed(*network_key);
  if (reach_engine_ && current_engine() == reach_engine_.get()) reach_engine_->network_changed(*network_key);
}

void AccessStack::set_route_hints(bool on) {
  // Each engine is reached through a copied shared pointer, and an engine that is not seated is
  // skipped.
  for (const auto& engine : {access_engine_, reach_engine_})
    if (engine) engine->set_route_hints(on);
}

std::optional<std::string> AccessStack::engine_country() {
  return access_engine_ ? access_engine_->observed_country() : std::nullopt;
}

std::optional<client::Catalog> AccessStack::catalog_copy() {
  std::lock_guard lock(catalog_.mu);
  return catalog_.catalog;
}

void AccessStack::bypass_changed() {
  // While the access engine is held by either hold, no engine is told of the change, including a
  // reach engine that carries the requests.
  if (held_.access.load()) return;
  if (AccessEnginePath* engine = current_engine()) engine->bypass_changed();
}

bool AccessStack::access_off_direct() {
  // With the routing bypass up, requests leave beside the tunnel directly.
  if (transport_.direct.bind && transport_.direct.bind->tunnel_up.load()) return false;
  // With an engine, the `relay_in_use` flag decides the answer; without one, the ladder's current
  // rung does.
  if (current_engine()) return relay_in_use.load();
  return ladder_.on_relay_rung();
}

CpSend AccessStack::sender() {
  // The sender captures `this`, so it may be called only while this stack lives.
  return [this](const CpRequest& request, transport::Deadline deadline) { return cp_request(*this, request, deadline); };
}

void AccessStack::stop_engines() {
  if (access_engine_) access_engine_->stop();
  if (reach_engine_) reach_engine_->stop();
}

namespace {

// The handles alive now. A handle kept until the process ends (the
// published session's) has its engines stopped then, before the objects
// their threads use are torn down. Never freed: a handle may go after that.
struct LiveHandles {
  std::mutex mu;
  std::vector<AccessHandle*> handles;
};
// The list is allocated once and never freed, so a handle destroyed after the exit-time
// destructors can still remove itself from it.
LiveHandles& live_handles() {
  static auto* live = new LiveHandles;
  return *live;
}

// Made after the first stack's engines started, so that it goes before
// what they use.
void stop_live_handles_at_exit() {
  // The function-local static is constructed on the first call only, and later calls do nothing.
  // Its destructor stops every handle still listed, with the list lock held and then each handle's
  // `mu_`.
  static const struct StopAtExit {
    ~StopAtExit() {
      LiveHandles& live = live_handles();
      std::lock_guard lock(live.mu);
      for (AccessHandle* handle : live.handles) handle->stop();
    }
  } at_exit;
}

}  // namespace

AccessHandle::AccessHandle(std::string state_dir)
    : state_dir_(std::move(state_dir)), memory_(state_dir_), workers_(remembering_resolver_workers(memory_)) {
  LiveHandles& live = live_handles();
  std::lock_guard lock(live.mu);
  live.handles.push_back(this);
}

AccessHandle::~AccessHandle() {
  {
    LiveHandles& live = live_handles();
    std::lock_guard lock(live.mu);
    std::erase(live.handles, this);
  }
  // The list lock is released before `stop()`, so the destructor never holds it together with
  // `mu_`.
  stop();
}

void AccessHandle::stop() {
  std::lock_guard lock(mu_);
  if (stack_) stack_->stop_engines();
}

std::expected<AccessStack*, proto::ReasonCode> AccessHandle::stack() {
  std::lock_guard lock(mu_);
  // A built stack is cached. A failed build leaves `stack_` null, so the next call tries again and
  // reads QORV_NET again.
  if (stack_) return stack_.get();
  AccessOptions options;
  options.state_dir = state_dir_;
  // Requests other than the catalogue's follow the routing bypass.
  options.transport.direct.bind = bypass_.get();
  options.transport.direct.workers = &workers_;
  options.transport.ech = &ech_sessions();
  if (const char* net = std::getenv("QORV_NET")) options.net = std::string(net);
  // `start_host_engine_path` can return null; `build` then logs that no access engine is seated.
  if (!(options.net && *options.net == "0") && is_directory(state_dir_))
    options.access_engine = start_host_engine_path(state_dir_, bypass_);
  auto built = AccessStack::build(std::move(options));
  if (!built) return std::unexpected(built.error());
  stack_ = std::move(*built);
  // The reach engine always runs; it carries the requests when the access
  // engine does not.
  stack_->seat_reach_engine(start_reach_engine_path(*stack_));
  // This is called only after the engines have started, so its static is constructed after them
  // and destroyed before them.
  stop_live_handles_at_exit();
  // The bypass may outlive this handle (the host network shares it): its
  // notifier holds the stack weakly.
  bypass_->set_notifier([watched = std::weak_ptr<AccessStack>(stack_)] {
    if (auto s = watched.lock()) s->bypass_changed();
  });
  return stack_.get();
}

void watch_bypass(hostnet::BindState& bypass, AccessStack& stack) {
  // Unlike the handle's weak capture, this notifier keeps a plain pointer to `stack`.
  bypass.set_notifier([s = &stack] { s->bypass_changed(); });
}

AccessStack* stack_or_none(AccessHandle* access) {
  if (!access) return nullptr;
  auto stack = access->stack();
  // A build error is reduced to null here, and its code is lost.
  return stack ? *stack : nullptr;
}

CpSend handle_cp_send(std::shared_ptr<AccessHandle> access) {
  // The lambda owns a reference to the handle and keeps it alive, and each call may trigger the
  // lazy build.
  return [access = std::move(access)](const CpRequest& request,
                                      transport::Deadline deadline) -> std::expected<CpAnswer, proto::ReasonCode> {
    auto stack = access->stack();
    if (!stack) return std::unexpected(stack.error());
    return cp_request(**stack, request, deadline);
  };
}

}  // namespace qorv::service::access
