// What the daemon keeps of the access engine's notices between the engine's
// callback thread and the code that answers them: the report pool's request
// for token signatures, which waits for the next voucher issuance to carry
// it to the backend, and the verdicts on the support reports that callers
// wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorv-access/core.hpp"

namespace qorv::service::access {

// The blinded report tokens (hexadecimal) the engine wants signed, and the
// time (Unix seconds) from which the engine no longer takes their
// signatures.
struct ReportTokenRequest {
  std::vector<std::string> blinded;
  std::int64_t expires_at = 0;
  bool operator==(const ReportTokenRequest&) const = default;
};

// The engine's word on a support report in its outbox.
enum class ReportVerdict : std::uint8_t {
  accepted = 0,       // taken into the outbox; the engine sends it
  delivered = 1,      // the backend took it
  not_delivered = 2,  // refused (by the engine or the backend), replaced or expired
  silent,             // no word by the caller's deadline
  not_taken,          // the engine keeps no outbox
};

class AccessEngineNotices {
 public:
  using Submit = std::function<void(qorv::access::EngineCommand)>;

  // A notice from the engine's callback thread; the kinds kept here are
  // taken, the others ignored.
  void take(const qorv::access::CoreNotice& notice);

  // A copy of the waiting request when one has not expired at `now`.
  std::optional<ReportTokenRequest> report_tokens(std::int64_t now) const;
  // Hands the backend's answer to the engine (the key id and the
  // signatures, either may be missing) and forgets the request.
  void deliver_report_tokens(std::optional<std::string> key_id, std::vector<std::string> signatures,
                             const Submit& submit);
  void drop_report_tokens();

  // Support reports, by the report id the engine's outbox names in its
  // verdicts: a waiter is registered before the report is handed in (the
  // first verdict may come at once) and forgotten after the wait, which
  // ends at a final verdict (delivered or not) or at `until` and gives the
  // last verdict heard, or silent. Verdicts nobody waits for are dropped.
  class ReportWait;
  std::shared_ptr<ReportWait> expect_report(std::uint64_t id);
  ReportVerdict wait_report(ReportWait& wait, std::chrono::steady_clock::time_point until);
  void forget_report(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  std::optional<ReportTokenRequest> tokens_;
  std::map<std::uint64_t, std::shared_ptr<ReportWait>> reports_;
};

class AccessEngineNotices::ReportWait {
 private:
  friend class AccessEngineNotices;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ReportVerdict> last;
};

}  // namespace qorv::service::access
