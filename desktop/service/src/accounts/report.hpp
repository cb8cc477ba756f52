// Support reports: the SubmitReport verb's upload under a freshly minted
// ticket, the judgement of the upload's answer and the background retry of
// an upload that did not arrive.
//
// The upload itself (through the access engine, then the direct, front and
// relay ways of the access ladder) belongs to the ladder; it is handed in as
// a ReportSend. Before anything is handed over, the target must be https on
// a known backend host (port 443); header values are checked values (no CR
// or LF) by their type.
#pragma once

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
#include <variant>
#include <vector>

#include "access/report_send.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-proto/reason_code.hpp"
#include "qorv-transport/http.hpp"

namespace qorv::service::accounts {

using access::ReportAnswer;
using access::ReportOutcome;
using access::ReportRequest;
using access::ReportSend;

// https://HOST[:443]/... with HOST one of the build's backend hosts.
bool is_report_target(std::string_view url);
// X-QV-Report: "code.expires_at.upload_tag"; none when a part holds CR, LF
// or NUL (the header could not be sent intact).
std::optional<transport::Header> report_header(std::string_view code, std::int64_t expires_at, std::string_view tag);

// Checks the request, then sends it with a 20 s deadline. A refused
// request is cp.bad_request and is not sent.
ReportOutcome submit_report(const ReportSend& send, const ReportRequest& request);

// 429, 500 and above, and any answer that is not an API error body.
bool is_retryable_http_status(std::uint16_t status, std::string_view body);

// RFC 1952 gzip of the text; none when compression fails.
std::optional<std::string> gzip_text(std::string_view text);

struct ReportRetryRecord {
  ReportRequest request;
  std::int64_t expires_at = 0;  // Unix seconds
};

// Waits between retries (tests hand in a fake). Empty: the retrier's own
// wait, which ends early when the retrier goes.
using RetrySleep = std::function<void(std::chrono::seconds)>;

// Only the most recently queued report keeps retrying: queuing another makes
// older retries stop at their next wake-up.
class ReportRetrier {
 public:
  ReportRetrier(ReportSend send, const core::Clock& clock, RetrySleep sleep = {});
  // Ends the retries: their waits and an upload under way are called off,
  // and their threads joined.
  ~ReportRetrier();
  ReportRetrier(const ReportRetrier&) = delete;
  ReportRetrier& operator=(const ReportRetrier&) = delete;
  // Starts a "report-retry" thread that runs retry() and returns at once.
  void queue(ReportRetryRecord record);
  // The retry loop of one record (the thread's body): up to 7 attempts
  // after 60 s, 300 s, 30 min, 2 h, 6 h, 6 h, 6 h; it stops once a newer
  // report was queued, the report expired, or an attempt was delivered,
  // handed over or finally refused. Returns the number of attempts made.
  int retry(const ReportRetryRecord& record, std::uint64_t generation);
  std::uint64_t next_generation() { return ++shared_->generation; }

 private:
  struct Shared {
    ReportSend send;
    const core::Clock* clock;
    RetrySleep sleep;
    std::atomic<std::uint64_t> generation{0};
    // Raised when the retrier goes.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::mutex mu;
    std::condition_variable cv;
  };
  static int run(Shared& shared, const ReportRetryRecord& record, std::uint64_t generation);
  std::shared_ptr<Shared> shared_;
  core::ThreadGroup threads_;
};

}  // namespace qorv::service::accounts
