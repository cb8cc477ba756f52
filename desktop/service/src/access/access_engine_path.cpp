#include "access/access_engine_path.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "access/address_memory.hpp"
#include "access/catalog_store.hpp"
#include "access/cp_request.hpp"
#include "access/machine_key.hpp"
#include "access/reach_engine.hpp"
#include "access/route_hints.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "qorv-access-host/engine.hpp"
#include "qorv-access-host/peer_policy.hpp"
#include "qorv-access-host/resolver.hpp"
#include "qorv-access-host/streams.hpp"
#include "qorv-access-host/tls_config.hpp"
#include "qorv-access/access_core.hpp"
#include "qorv-access/outbox.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {

constexpr const char* kEngineTarget = "qorv::service::access::engine";

// Each memory slot of the engine is a file of its own in the state
// directory; what the engine marks to be discarded is not kept.
class SlotFiles final : public accesshost::EngineObserver {
 public:
  explicit SlotFiles(std::string dir) : dir_(std::move(dir)) {}
  void persist(std::uint8_t slot, bool discard, const std::optional<std::string>& text) override {
    persist_access_memory(dir_, slot, discard, text ? std::optional<std::string_view>(*text) : std::nullopt);
  }

 private:
  std::string dir_;
};

// Asks the engine for the access edges with a request signed by the
// machine key; the engine reads and keeps the answer itself. One fetch at a
// time, and none before the backend knows the key: the engine asks again
// later.
class EdgesFetch {
 public:
  explicit EdgesFetch(std::string dir) : dir_(std::move(dir)) {}

  void set_engine(const std::shared_ptr<accesshost::EngineHandle>& engine) {
    std::lock_guard lock(mu_);
    engine_ = engine;
  }

  void run() {
    std::shared_ptr<accesshost::EngineHandle> engine;
    {
      std::lock_guard lock(mu_);
      engine = engine_.lock();
    }
    if (!engine || running_->load()) return;
    auto key = load_machine_key(dir_);
    if (!key || !key_registered(dir_, *key)) {
      QORV_DEBUG(kEngineTarget, "access edges not fetched: the machine key is not registered yet");
      return;
    }
    constexpr std::string_view kPath = "/v1/access/edges";
    const std::int64_t now = core::Clock::system().unix_seconds();
    auto headers = sign_request(*key, "GET", kPath, "", now, true);
    if (!headers) return;
    qorv::access::EngineRequest request;
    request.method = "GET";
    request.path = std::string(kPath);
    for (const auto& h : *headers) request.headers.emplace_back(h.name.text(), h.value.text());
    request.endpoint = client::endpoint::access_edges;
    running_->store(true);
    if (!engine->request_async(std::move(request), kFetchMs,
                               [running = running_](qorv::access::AnswerNotice) { running->store(false); }))
      running_->store(false);
  }

 private:
  static constexpr std::uint32_t kFetchMs = 20000;
  std::string dir_;
  std::mutex mu_;
  std::weak_ptr<accesshost::EngineHandle> engine_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

const char* route_text(const qorv::access::DialRoute& route) {
  static constexpr const char* kNames[] = {"direct", "front", "relay", "edge"};
  return kNames[route.index()];
}

bool through_relay(const qorv::access::DialRoute& route) {
  return std::holds_alternative<qorv::access::RelayedRoute>(route) || std::holds_alternative<qorv::access::EdgeRoute>(route);
}

AccessEnginePath::Answer answer_of(const qorv::access::AnswerNotice& notice) {
  AccessEnginePath::Answer out{std::unexpected(client::ClientReasonCode::CpUnreachable), through_relay(notice.route)};
  if (const auto* http = std::get_if<qorv::access::HttpAnswer>(&notice.result)) {
    CpAnswer answer{http->status, http->body, std::nullopt};
    for (const auto& [name, value] : http->headers) {
      if (core::ascii_lower(name) != "retry-after") continue;
      if (auto seconds = core::parse_decimal_i64(value)) answer.retry_after = *seconds;
      break;
    }
    out.result = std::move(answer);
    return out;
  }
  const auto reason = std::get<qorv::access::AnswerError>(notice.result).reason;
  if (reason < client::client_reason_count) out.result = std::unexpected(static_cast<client::ClientReasonCode>(reason));
  return out;
}

// Request deadlines are in the machine's wall time (cp_request.cpp).
std::int64_t unix_ms_now() { return core::Clock::system().unix_millis(); }

class HostEnginePath final : public AccessEnginePath {
 public:
  // `halt`, when given, is raised before the engine stops: the exchanges
  // its workers run watch it and end at once.
  HostEnginePath(std::shared_ptr<accesshost::EngineHandle> engine, std::shared_ptr<AccessEngineNotices> notices,
                 std::shared_ptr<std::atomic<bool>> halt = nullptr)
      : engine_(std::move(engine)),
        notices_(std::move(notices)),
        last_route_(std::make_shared<std::atomic<int>>(-1)),
        halt_(std::move(halt)) {}
  ~HostEnginePath() override { stop(); }
  void stop() override {
    if (halt_) halt_->store(true);
    engine_->stop();
  }

  bool submit(Request request, std::function<void(Answer)> done) override {
    qorv::access::EngineRequest out;
    out.method = request.method;
    out.path = request.path;
    out.headers = std::move(request.headers);
    out.body = std::move(request.body);
    const auto query = out.path.find('?');
    out.endpoint = client::classify_api_request(request.host, out.method, out.path.substr(0, query));
    if (out.endpoint == client::not_backend) {
      QORV_WARN(kEngineTarget, "a request for a host the engine does not serve was refused", {"host", request.host});
      done(Answer{std::unexpected(client::ClientReasonCode::CpInternal), false});
      return true;
    }
    const std::int64_t left = std::clamp<std::int64_t>(request.deadline_unix_ms - unix_ms_now(), 0, 0xffffffffLL);
    const bool once = client::sent_once(out.endpoint);
    std::string path = once ? out.path : std::string();
    return engine_->request_async(std::move(out), static_cast<std::uint32_t>(left), std::move(request.cancel),
                                  [done = std::move(done), last = last_route_, once,
                                   path = std::move(path)](qorv::access::AnswerNotice notice) {
                                    if (once) {
                                      const auto* http = std::get_if<qorv::access::HttpAnswer>(&notice.result);
                                      QORV_DEBUG(kEngineTarget, "request answered", {"path", path},
                                                 {"route", route_text(notice.route)},
                                                 {"status", http ? static_cast<int>(http->status) : 0});
                                    }
                                    if (std::holds_alternative<qorv::access::HttpAnswer>(notice.result)) {
                                      // Logged when it changes: which way the backend is reached now.
                                      const int kind = static_cast<int>(notice.route.index());
                                      if (last->exchange(kind) != kind)
                                        QORV_INFO(kEngineTarget, "control-plane answers come over another route",
                                                  {"route", route_text(notice.route)});
                                    }
                                    done(answer_of(notice));
                                  });
  }

  void network_changed(std::string_view network) override {
    // "boot" at start, then the session's key of each network: the engine
    // keeps its reach memory, ECH gate and country per key.
    QORV_INFO(kEngineTarget, "engine: network news", {"network", std::string(network)});
    engine_->network_changed(qorv::access::NetworkEvent{qorv::access::NetworkEventKind::changed, 0, std::string(network)});
  }

  void bypass_changed() override {
    // Off, then on again: the engine drops the connections it parked with
    // the mark of before, and the next request dials with the current one.
    engine_->network_changed(qorv::access::network_allowed_event(false));
    engine_->network_changed(qorv::access::network_allowed_event(true));
  }

  void set_held(bool held) override {
    engine_->network_changed(qorv::access::network_allowed_event(!held));
  }

  void set_route_hints(bool on) override {
    QORV_INFO(kEngineTarget, "engine: route hints", {"on", on});
    engine_->submit(qorv::access::SwitchCommand{qorv::access::EngineSwitch::route_hints, on});
  }

  std::optional<std::string> observed_country() override {
    auto [country, observed] = engine_->country_code("");
    if (!observed || country.empty()) return std::nullopt;
    return country;
  }

  void take_catalog(std::string_view document, std::string_view signature) override {
    engine_->submit(qorv::access::CatalogCommand{std::string(document), std::string(signature), {}});
  }

  void set_reporting(bool on) override {
    // A held engine drops its token requests; the one waiting here is void.
    if (!on) notices_->drop_report_tokens();
    engine_->submit(qorv::access::SwitchCommand{qorv::access::EngineSwitch::reports, on});
  }

  std::optional<ReportTokenRequest> report_tokens(std::int64_t now) override { return notices_->report_tokens(now); }

  void deliver_report_tokens(std::optional<std::string> key_id, std::vector<std::string> signatures) override {
    notices_->deliver_report_tokens(std::move(key_id), std::move(signatures),
                                    [this](qorv::access::EngineCommand command) { engine_->submit(std::move(command)); });
  }

  ReportVerdict upload_report(std::string code, Request request, transport::Deadline until) override {
    qorv::access::SupportReport report;
    report.code = std::move(code);
    report.host = std::move(request.host);
    report.request.method = std::move(request.method);
    report.request.path = std::move(request.path);
    report.request.headers = std::move(request.headers);
    report.request.body = std::move(request.body);
    report.request.endpoint = client::endpoint::support_report;
    report.report_id = engine_->take_request_id();
    // The engine keeps the report until it expires.
    report.lifetime_ms = core::saturating_sub(request.deadline_unix_ms, unix_ms_now());
    const auto report_id = report.report_id;
    auto wait = notices_->expect_report(report_id);
    engine_->submit(qorv::access::SupportReportCommand{std::move(report)});
    const ReportVerdict verdict = notices_->wait_report(*wait, until);
    notices_->forget_report(report_id);
    return verdict;
  }

 private:
  std::shared_ptr<accesshost::EngineHandle> engine_;
  std::shared_ptr<AccessEngineNotices> notices_;
  std::shared_ptr<std::atomic<int>> last_route_;  // the DialRoute kind of the last answer
  std::shared_ptr<std::atomic<bool>> halt_;
};

// The slots the engine starts from: its reach memory, the per-network ECH
// gate and countries, the access edges and a remembered winner. It never
// hands out the countries (they are discarded) or the hint, so their files
// are only read when something else put them there. The report outboxes
// do not outlive the process.
void take_saved_memory(const std::string& state_dir, qorv::access::AccessCoreSettings& settings) {
  static constexpr std::uint8_t kSaved[] = {qorv::access::kReachMemorySlot, qorv::access::kEchGateSlot,
                                            qorv::access::kNetCountrySlot, qorv::access::kEdgesSlot,
                                            qorv::access::kHintSlot};
  for (auto& saved : load_saved_slots(state_dir, kSaved)) {
    switch (saved.slot) {
      case qorv::access::kReachMemorySlot: settings.reach_memory = std::move(saved.bytes); break;
      case qorv::access::kEchGateSlot: settings.ech_gate = std::move(saved.bytes); break;
      case qorv::access::kNetCountrySlot: settings.net_cc = std::move(saved.bytes); break;
      case qorv::access::kEdgesSlot: settings.edges = std::move(saved.bytes); break;
      case qorv::access::kHintSlot: settings.hint = std::move(saved.bytes); break;
      default: break;
    }
  }
}

// The reach engine keeps one memory file, whatever slot it names.
class ReachFile final : public accesshost::EngineObserver {
 public:
  explicit ReachFile(std::string dir) : dir_(std::move(dir)) {}
  void persist(std::uint8_t, bool, const std::optional<std::string>& text) override {
    persist_reach_memory(dir_, text ? std::optional<std::string_view>(*text) : std::nullopt);
  }

 private:
  std::string dir_;
};

// Runs each exchange in a cancel scope on `halt`, so that the engine's stop
// does not wait for an exchange until its deadline.
class HookDialer final : public accesshost::EngineDialer {
 public:
  HookDialer(AccessStack& stack, std::shared_ptr<std::atomic<bool>> halt) : stack_(stack), halt_(std::move(halt)) {}
  std::expected<qorv::access::HttpAnswer, qorv::access::ExchangeError> exchange(
      const qorv::access::DialRoute& route, const qorv::access::EngineRequest& request,
      std::chrono::milliseconds remaining) override {
    AccessCancelScope scope(halt_);
    return engine_exchange_hook(stack_, route, request, remaining);
  }

 private:
  AccessStack& stack_;
  std::shared_ptr<std::atomic<bool>> halt_;
};

}  // namespace

std::shared_ptr<AccessEnginePath> start_reach_engine_path(AccessStack& stack) {
  qorv::access::AccessCoreSettings settings;
  static constexpr std::uint8_t kReach[] = {qorv::access::kReachMemorySlot};
  for (auto& saved : load_saved_slots(stack.state_dir(), kReach)) settings.reach_memory = std::move(saved.bytes);
  for (std::string_view key : catalog_keys()) settings.catalog_keys.emplace_back(key);
  settings.clock = &engine_wall_clock();
  accesshost::EngineStart start;
  settings.built_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(start.clock->boot().time_since_epoch()).count();
  start.core = qorv::access::make_access_core(std::move(settings));
  auto halt = std::make_shared<std::atomic<bool>>(false);
  start.dialer = std::make_unique<HookDialer>(stack, halt);
  start.observer = std::make_shared<ReachFile>(stack.state_dir());
  auto engine = accesshost::EngineHandle::start(std::move(start));
  if (!engine) {
    QORV_ERROR(kEngineTarget, "the reach engine's threads could not start");
    return nullptr;
  }
  return std::make_shared<HostEnginePath>(std::move(*engine), std::make_shared<AccessEngineNotices>(), std::move(halt));
}

// Weak, so that a test program's clock, when the program links one, is the
// one that counts.
[[gnu::weak]] const core::Clock& engine_wall_clock() { return core::Clock::system(); }

std::shared_ptr<AccessEnginePath> start_host_engine_path(const std::string& state_dir,
                                                         std::shared_ptr<const hostnet::BindState> bypass) {
  // The same trust as the ladder's exchanges.
  auto tls = accesshost::backend_tls_config_build(accesshost::TlsRoots{accesshost::TlsRoots::BuiltIn{backend_pins()}});
  if (!tls) {
    QORV_ERROR(kEngineTarget, "the access engine's TLS configuration was refused; the ladder carries requests");
    return nullptr;
  }
  accesshost::DnsLanesOptions lanes;
  lanes.bypass = std::move(bypass);
  auto host = accesshost::backend_engine_host_new(accesshost::DnsLanes::create(std::move(lanes)), std::move(*tls));
  qorv::access::AccessCoreSettings settings;
  settings.own_network = true;
  // Only the test builds, whose backends listen on loopback and private
  // addresses, allow streams to them; the shipped daemon closes such a stream.
  settings.allow_private_peers = accesshost::private_peers_allowed();
  take_saved_memory(state_dir, settings);
  for (std::string_view key : catalog_keys()) settings.catalog_keys.emplace_back(key);
  settings.clock = &engine_wall_clock();
  settings.seed = core::Random::system().next_u64();
  accesshost::EngineStart start;
  const auto* clock = start.clock;
  settings.built_at = std::chrono::duration_cast<std::chrono::milliseconds>(clock->boot().time_since_epoch()).count();
  start.core = qorv::access::make_access_core(std::move(settings));
  start.observer = std::make_shared<SlotFiles>(state_dir);
  start.host = host;
  auto edges = std::make_shared<EdgesFetch>(state_dir);
  auto notices = std::make_shared<AccessEngineNotices>();
  start.callback = [edges, notices](const qorv::access::HostEvent& event) {
    const auto* notice = std::get_if<qorv::access::CoreNotice>(&event);
    if (!notice) return;
    if (notice->kind == qorv::access::kEdgesWantedNotice) edges->run();
    else notices->take(*notice);
  };
  start.streams = accesshost::stream_runner(host);
  auto engine = accesshost::EngineHandle::start(std::move(start));
  if (!engine) {
    QORV_ERROR(kEngineTarget, "the access engine's threads could not start; the ladder carries requests");
    return nullptr;
  }
  edges->set_engine(*engine);
  QORV_INFO(kEngineTarget, "the access engine's own network path is on");
  (*engine)->network_changed(qorv::access::network_allowed_event(true));
  (*engine)->submit(qorv::access::SwitchCommand{qorv::access::EngineSwitch::reports, true});
  if (route_hints_marked_off(state_dir))
    (*engine)->submit(qorv::access::SwitchCommand{qorv::access::EngineSwitch::route_hints, false});
  return std::make_shared<HostEnginePath>(std::move(*engine), std::move(notices));
}

}  // namespace qorv::service::access
