#include "access/catalog_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "access/access_stack.hpp"
#include "qorv-client/lookups.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/thread.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {

constexpr std::string_view kTarget = "qorv_service::access::catalog";
// How long the caller waits beyond its deadline for threads that are bound
// by it anyway.
constexpr auto kGrace = std::chrono::seconds(2);

using FileResult = std::expected<std::string, client::ClientReasonCode>;
using RaceResult = std::expected<VerifiedCatalog, CatalogRejection>;

// What the racing threads share. The call joins them before it returns.
struct Race {
  CatalogSources sources;
  std::optional<std::int64_t> previous;
  std::int64_t now = 0;
  transport::Deadline deadline;
  std::vector<std::string> key_texts;
  std::vector<std::string_view> keys;

  // The ladder's rung when the fetch began was a front.
  bool front = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<RaceResult, bool>> results;  // with: from the primary
  int reported = 0;
  std::optional<bool> primary_said;  // the mirror's start message
  std::atomic<bool> primary_done{false};
  std::atomic<bool> primary_unreachable{false};
  // Raised when the call has its answer: the other side's waits end.
  std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);

  RaceResult check(std::string document, std::string signature) const {
    return accept_catalog(std::move(document), std::move(signature), previous, now, client::TrustedKeys(keys));
  }
  void report(RaceResult result, bool from_primary) {
    {
      std::lock_guard l(mu);
      results.emplace_back(std::move(result), from_primary);
      ++reported;
    }
    cv.notify_all();
  }
};

// Both files at the same time: `fetch` runs for the signature on a thread
// of its own, called off with this thread's fetch, while this thread
// fetches the document.
template <typename Fetch>
std::pair<FileResult, FileResult> fetch_both(Fetch fetch) {
  FileResult sig = std::unexpected(client::ClientReasonCode::CpInternal);
  auto t = core::spawn({}, [&sig, &fetch, cancel = access_cancel_flag()] {
    AccessCancelScope scope(cancel);
    sig = fetch(true);
  });
  FileResult document = fetch(false);
  if (t) t->join();
  return {std::move(document), std::move(sig)};
}

RaceResult pair_result(std::pair<FileResult, FileResult> files, const Race& race) {
  if (!files.first) return std::unexpected(files.first.error());
  if (!files.second) return std::unexpected(files.second.error());
  return race.check(std::move(*files.first), std::move(*files.second));
}

// One catalogue file from the catalogue host itself, offered with ECH. A
// front carries no catalogue requests, so on a front rung the catalogue host
// is asked directly, hidden behind the catalogue's ECH configuration. Any
// failure is cp.catalog_unsigned for the file.
FileResult fetch_catalog_file_with_ech(AccessStack& stack, CpKind kind, transport::Deadline deadline) {
  constexpr auto kFailed = client::ClientReasonCode::CpCatalogUnsigned;
  const LadderTransport& t = stack.transport();
  AccessLadder& ladder = stack.ladder();
  const std::int64_t now = stack.clock().unix_seconds();
  auto text = ladder.with_ech_memory(
      [&](transport::HostCache& cache, const client::Catalog* copy) -> std::optional<std::string> {
        if (!copy) return std::nullopt;
        auto ech = client::catalog_ech_config(*copy);
        if (!ech || !cache.should_resolve(*ech, now)) return std::nullopt;
        return ech;
      });
  if (!text || !t.ech->available()) return std::unexpected(kFailed);
  std::optional<EchTls::Context> context;
  if (auto config = t.ech->config_from_base64(*text))
    if (auto made = t.ech->context(t.direct.tls->config(), *config)) context = std::move(*made);
  if (!context) {
    ladder.with_ech_memory([&](transport::HostCache& cache, const client::Catalog*) { cache.mark_name(*text); });
    return std::unexpected(kFailed);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - transport::Clock::now());
  const auto limit = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kEchWindow));
  const CpRequest request(kind);
  ExchangeOutcome outcome =
      ladder_exchange(t, DirectRoute{}, attempt_host(DirectRoute{}, kind), request, deadline, &*context, limit);
  if (outcome.outcome == AttemptOutcome::failed) {
    ladder.with_ech_memory([&](transport::HostCache& cache, const client::Catalog*) { cache.record_failure(now); });
    return std::unexpected(kFailed);
  }
  if (outcome.outcome != AttemptOutcome::succeeded) return std::unexpected(kFailed);
  ladder.with_ech_memory([](transport::HostCache& cache, const client::Catalog*) { cache.record_success(); });
  if (!outcome.answer || outcome.answer->status != 200) return std::unexpected(kFailed);
  return std::move(outcome.answer->body);
}

void run_primary(const std::shared_ptr<Race>& race) {
  const auto deadline = clamp_deadline(race->deadline);
  std::pair<FileResult, FileResult> files;
  if (race->front && race->sources.stack) {
    // The document, then its signature.
    files.first = fetch_catalog_file_with_ech(*race->sources.stack, CpKind::catalog, deadline);
    files.second = files.first ? fetch_catalog_file_with_ech(*race->sources.stack, CpKind::catalog_sig, deadline)
                               : FileResult(std::unexpected(files.first.error()));
  } else {
    files = fetch_both([race, deadline](bool sig) -> FileResult {
      auto answer = race->sources.primary(CpRequest(sig ? CpKind::catalog_sig : CpKind::catalog), deadline);
      if (!answer) return std::unexpected(api_code_from_reason(answer.error()));
      if (answer->status != 200) return std::unexpected(client::ClientReasonCode::CpCatalogUnsigned);
      return std::move(answer->body);
    });
  }
  for (const FileResult* f : {&files.first, &files.second})
    if (!*f && (f->error() == client::ClientReasonCode::CpUnreachable ||
                f->error() == client::ClientReasonCode::CpAccessBlocked))
      race->primary_unreachable.store(true);
  race->primary_done.store(true);
  auto result = pair_result(std::move(files), *race);
  {
    std::lock_guard l(race->mu);
    race->primary_said = result.has_value();
  }
  race->cv.notify_all();
  race->report(std::move(result), true);
}

void run_mirror(const std::shared_ptr<Race>& race) {
  {
    std::unique_lock l(race->mu);
    race->cv.wait_for(l, race->sources.mirror_delay,
                      [&] { return race->primary_said.has_value() || race->over->load(); });
    if (race->primary_said.value_or(false) || race->over->load()) return;
  }
  QORV_INFO(kTarget, "access: catalog falling back to s3", {"front", race->front});
  auto files = fetch_both([race](bool sig) -> FileResult {
    const auto& s = race->sources;
    auto target =
        transport::RequestTarget::make(s.mirror_base_path + (sig ? "/v3/catalog.json.sig" : "/v3/catalog.json"));
    auto host = transport::HeaderValue::make(s.mirror_host);
    if (!target || !host) return std::unexpected(client::ClientReasonCode::CpUnreachable);
    transport::HttpRequest request{transport::Method::get(), *target, *host, {}, {}};
    auto answer = direct_exchange(s.mirror, s.mirror_host, request, clamp_deadline(race->deadline));
    if (!answer) return std::unexpected(client::ClientReasonCode::CpUnreachable);
    if (answer->status != 200) return std::unexpected(client::ClientReasonCode::CpCatalogUnsigned);
    return std::move(answer->body);
  });
  race->report(pair_result(std::move(files), *race), false);
}

// A catalogue the primary did not bring (the mirror's) counts against the
// ladder's rung when nothing was cached: the primary could not reach the
// backend, or, off a front, had not even finished.
void count_failed_rung(const Race& race) {
  AccessStack* stack = race.sources.stack;
  if (!stack || race.previous) return;
  if (!race.primary_unreachable.load() && (race.front || race.primary_done.load())) return;
  ExchangeOutcome failed;
  failed.outcome = AttemptOutcome::failed;
  failed.kind = FailureKind::request_timeout;
  stack->ladder().rotate(failed, stack->ladder().standing().generation);
}

}  // namespace

CatalogSources daemon_catalog_sources(AccessStack& stack) {
  CatalogSources sources;
  sources.primary = stack.sender();
  sources.stack = &stack;
  sources.mirror.tls = stack.transport().direct.tls;
  sources.mirror.workers = stack.transport().direct.workers;
  sources.mirror_host = std::string(build_config::backend_host_mirror);
  sources.mirror_base_path = std::string(client::mirror_path_prefix);
  return sources;
}

std::expected<VerifiedCatalog, CatalogRejection> fetch_catalog_now(const CatalogSources& sources,
                                                                   std::optional<std::int64_t> previous_generated_at,
                                                                   std::int64_t now, transport::Deadline deadline,
                                                                   client::TrustedKeys keys) {
  auto race = std::make_shared<Race>();
  race->sources = sources;
  race->previous = previous_generated_at;
  race->now = now;
  race->deadline = deadline;
  race->key_texts.assign(keys.begin(), keys.end());
  race->keys.assign(race->key_texts.begin(), race->key_texts.end());
  if (sources.stack) race->front = std::holds_alternative<FrontRoute>(sources.stack->ladder().current_route().route);

  // Once the call has its answer, the side still fetching is called off
  // (its control-plane waits end within a fraction of a second) and both
  // threads are joined before the call returns.
  core::ThreadGroup threads;
  struct CallOff {
    Race& race;
    core::ThreadGroup& threads;
    ~CallOff() {
      {
        std::lock_guard l(race.mu);
        race.over->store(true);
      }
      race.cv.notify_all();
      threads.join_all();
    }
  } call_off{*race, threads};
  int started = 0;
  for (auto* run : {&run_primary, &run_mirror}) {
    auto t = threads.spawn({}, [race, run] {
      AccessCancelScope scope(race->over);
      (*run)(race);
    });
    if (!t) {
      QORV_ERROR(kTarget, "failed to spawn thread", {"error", t.error().message()});
      continue;
    }
    ++started;
  }
  if (started == 0) return std::unexpected(client::ClientReasonCode::CpInternal);

  // A caller called off (a disconnect, the stop) ends the wait at once: the
  // call-off above ends both sides' requests.
  const auto caller_cancel = access_cancel_flag();
  const auto called_off = [&caller_cancel] { return caller_cancel && caller_cancel->load(); };
  constexpr auto kCancelCheck = std::chrono::milliseconds(100);
  std::unique_lock l(race->mu);
  std::optional<RaceResult> last;
  const auto give_up = std::max(deadline, transport::Clock::now()) + kGrace;
  while (true) {
    while (!race->results.empty()) {
      auto [result, from_primary] = std::move(race->results.front());
      race->results.pop_front();
      last = std::move(result);
      if (last->has_value()) {
        l.unlock();
        if (sources.keep) last = sources.keep(std::move(**last));
        if (sources.stack) {
          if (last->has_value()) {
            sources.stack->apply_catalog_holds((*last)->catalog, now);
            sources.stack->notify_engine_access_path((*last)->document, (*last)->signature);
          }
          if (!from_primary) count_failed_rung(*race);
        }
        return std::move(*last);
      }
    }
    // The mirror ends without a report only after the primary succeeded.
    if (race->reported >= started) break;
    if (called_off()) break;
    const auto until = std::min(give_up, transport::Clock::now() + kCancelCheck);
    if (race->cv.wait_until(l, until) == std::cv_status::timeout && race->results.empty() &&
        transport::Clock::now() >= give_up)
      break;
  }
  if (last) return std::move(*last);
  return std::unexpected(client::ClientReasonCode::CpUnreachable);
}

}  // namespace qorv::service::access
