/*
 * Guards and carries out support-report uploads. is_report_target admits only https URLs on a
 * backend host at the default port, report_header and gzip_text prepare the header and body, and
 * submit_report hands a request to the injected sender only after that check. ReportRetrier runs
 * each queued record on its own thread through run(), which sleeps through a fixed schedule and
 * resubmits through submit_report. All threads share one Shared block holding the sender, clock,
 * sleep, generation counter and stop flag. Queuing bumps the generation so older loops quit at
 * their next wake, and destruction raises stop, wakes the sleepers and joins the threads.
 */
#include "accounts/report.hpp"

#include <zlib.h>

#include <thread>

#include "access/cp_request.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-core/url.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::service::accounts {
namespace {

constexpr std::string_view kAccountReportTarget = "qorv_service::accounts::report";

// Checked before parsing, so a CR or LF anywhere in the URL refuses it whatever the URL parser
// would make of it.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

bool is_report_target(std::string_view url) {
  if (has_line_break(url)) return false;
  const auto parsed = core::parse_url(url);
  if (!parsed || parsed->scheme != core::UrlScheme::https || parsed->path.empty()) return false;
  // The port as written: none, or exactly 443.
  if (parsed->authority != parsed->host && parsed->authority != parsed->host + ":443") return false;
  // The host must resolve through the backend lookup to an entry with a non-empty authority; a
  // host with no entry is refused.
  auto known = client::backend_host_lookup(parsed->host);
  return known && !known->authority.empty();
}

std::optional<transport::Header> report_header(std::string_view code, std::int64_t expires_at, std::string_view tag) {
  auto name = transport::HeaderName::make("X-QV-Report");
  // Parts are joined with dots: code "AB12", expiry 900 and tag "t" give "AB12.900.t".
  // HeaderValue::make decides whether that text is acceptable.
  auto value = transport::HeaderValue::make(std::string(code) + "." + std::to_string(expires_at) + "." + std::string(tag));
  // Either failed construction yields no header, so the caller never gets a partial one.
  if (!name || !value) return std::nullopt;
  return transport::Header{std::move(*name), std::move(*value)};
}

ReportOutcome submit_report(const ReportSend& send, const ReportRequest& request) {
  if (!is_report_target(request.url)) {
    QORV_WARN(kAccountReportTarget, "report upload refused: not an https URL of a backend host");
    return proto::ReasonCode::CpBadRequest;
  }
  // The deadline is fixed at 20 seconds from the transport clock at call time; the sender's
  // outcome is passed back unchanged.
  return send(request, transport::Clock::now() + std::chrono::seconds(20));
}

bool is_retryable_http_status(std::uint16_t status, std::string_view body) {
  // Any status for which is_api_error_body is false counts as retryable, so a 4xx other than 429
  // is final only when its body is an API error.
  return status == 429 || status >= 500 || !client::is_api_error_body(status, body);
}

std::optional<std::string> gzip_text(std::string_view text) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // The output is sized to at least deflateBound or 32 KiB, so the single Z_FINISH call below has
  // room to end the stream.
  std::string out(std::max<std::size_t>(32768, deflateBound(&z, text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Trimmed to total_out, the byte count deflate produced, before deflateEnd releases the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

ReportRetrier::ReportRetrier(ReportSend send, const core::Clock& clock, RetrySleep sleep)
    : shared_(std::make_shared<Shared>(std::move(send), &clock, std::move(sleep))) {
  // The default sleep waits on the shared condition variable and returns early once stop is
  // raised. It captures a raw Shared pointer, which stays valid because the destructor joins every
  // thread before shared_ goes.
  if (!shared_->sleep)
    shared_->sleep = [shared = shared_.get()](std::chrono::seconds d) {
      std::unique_lock l(shared->mu);
      shared->cv.wait_for(l, d, [&] { return shared->stop->load(); });
    };
}

ReportRetrier::~ReportRetrier() {
  {
    std::lock_guard l(shared_->mu);
    shared_->stop->store(true);
  }
  shared_->cv.notify_all();
  threads_.join_all();
}

void ReportRetrier::queue(ReportRetryRecord record) {
  // The generation is taken on the caller's thread before spawning, so any later queue() gets a
  // larger number and stops this loop.
  const std::uint64_t generation = next_generation();
  // Not reported when it does not start: the user still has the support code.
  (void)threads_.spawn("report-retry", [shared = shared_.get(), record = std::move(record), generation] {
    // An upload under way when the retrier goes gives up its waits.
    access::AccessCancelScope cancel(shared->stop);
    run(*shared, record, generation);
  });
}

// Runs the same loop synchronously on the caller's thread against the retrier's own shared state.
int ReportRetrier::retry(const ReportRetryRecord& record, std::uint64_t generation) {
  return run(*shared_, record, generation);
}

int ReportRetrier::run(Shared& shared, const ReportRetryRecord& record, std::uint64_t generation) {
  // Seven waits, so the loop makes at most seven attempts, one after each wait.
  static constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(60),    std::chrono::seconds(300),
                                                    std::chrono::seconds(1800),  std::chrono::seconds(7200),
                                                    std::chrono::seconds(21600), std::chrono::seconds(21600),
                                                    std::chrono::seconds(21600)};
  int attempts = 0;
  for (auto wait : kWaits) {
    shared.sleep(wait);
    // Checked after each sleep, so a stop, a newer generation or an expiry reached during the wait
    // ends the loop before another attempt; expires_at is compared with the clock's Unix seconds.
    if (shared.stop->load() || shared.generation.load() != generation || shared.clock->unix_seconds() >= record.expires_at) break;
    ++attempts;
    // An attempt that throws is logged and counts as failed: the next
    // waits its turn.
    bool done = false;
    (void)qorv::log::run_pass("report upload", [&] {
      auto outcome = submit_report(shared.send, record.request);
      // Any reason code from submit_report leaves done false, so the next wait follows.
      if (std::holds_alternative<proto::ReasonCode>(outcome)) return;
      const auto& answer = std::get<ReportAnswer>(outcome);
      // Status 0, 201 and 409 end the loop; any other status ends it only when
      // is_retryable_http_status calls it final. Example: 503 retries, while 400 with an API error
      // body stops.
      done = answer.status == 0 || answer.status == 201 || answer.status == 409 ||
             !is_retryable_http_status(answer.status, answer.body);
    });
    if (done) break;
  }
  // Counts attempts started, not successes: a loop stopped before its first attempt returns 0.
  return attempts;
}

}  // namespace qorv::service::accounts
