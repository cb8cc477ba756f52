/*
 * Routes the access engine's notices to their consumers. Support-report verdicts go to the waiter
 * registered under their report id, and a token-refill request replaces the request kept for
 * later. take runs on the engine's callback thread, while other threads read or drop the token
 * request and register, wait on and forget report waits. One mutex guards both maps, and each wait
 * has its own mutex and condition variable for its verdict.
 */
#include "access/access_engine_notices.hpp"

#include "qorv-core/encoding.hpp"
#include "qorv-access/outbox.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {
constexpr const char* kEngineNoticesTarget = "qorv::service::access::engine";
}  // namespace

void AccessEngineNotices::take(const qorv::access::CoreNotice& notice) {
  if (notice.kind == qorv::access::kSupportResultNotice) {
    // The verdict must be one digit from 0 to 2, read as the ReportVerdict of that value; for
    // example, "2" becomes not_delivered. Anything else is dropped.
    if (notice.texts.empty() || notice.texts[0].size() != 1 || notice.texts[0][0] < '0' || notice.texts[0][0] > '2')
      return;
    std::shared_ptr<ReportWait> wait;
    {
      std::lock_guard lock(mu_);
      auto it = reports_.find(notice.value);
      if (it == reports_.end()) return;
      // The shared copy keeps the wait alive after mu_ is released, even if forget_report erases
      // it meanwhile.
      wait = it->second;
    }
    {
      std::lock_guard lock(wait->mu);
      wait->last = static_cast<ReportVerdict>(notice.texts[0][0] - '0');
    }
    wait->cv.notify_all();
    return;
  }
  if (notice.kind != qorv::access::kTokenRefillNotice) return;
  // The engine hands the blinded messages over as bytes; the issue request
  // carries them as hexadecimal text.
  ReportTokenRequest request;
  for (const auto& blinded : notice.texts) request.blinded.push_back(core::hex_encode(core::as_bytes(blinded)));
  request.expires_at = static_cast<std::int64_t>(notice.value);
  QORV_INFO(kEngineNoticesTarget, "the access engine asks for report tokens", {"count", request.blinded.size()},
            {"respond_by", request.expires_at});
  std::lock_guard lock(mu_);
  // A newer request replaces any older one.
  tokens_ = std::move(request);
}

std::optional<ReportTokenRequest> AccessEngineNotices::report_tokens(std::int64_t now) const {
  std::lock_guard lock(mu_);
  // The request lapses at expires_at itself: now equal to it gives nothing.
  if (!tokens_ || now >= tokens_->expires_at) return std::nullopt;
  return tokens_;
}

void AccessEngineNotices::deliver_report_tokens(std::optional<std::string> key_id,
                                                std::vector<std::string> signatures, const Submit& submit) {
  drop_report_tokens();
  submit(qorv::access::TokenSignaturesCommand{std::move(key_id), std::move(signatures)});
}

void AccessEngineNotices::drop_report_tokens() {
  std::lock_guard lock(mu_);
  tokens_.reset();
}

std::shared_ptr<AccessEngineNotices::ReportWait> AccessEngineNotices::expect_report(std::uint64_t id) {
  auto wait = std::make_shared<ReportWait>();
  std::lock_guard lock(mu_);
  // A repeated id replaces the earlier waiter.
  reports_[id] = wait;
  return wait;
}

ReportVerdict AccessEngineNotices::wait_report(ReportWait& wait, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(wait.mu);
  // Accepted does not end the wait; only delivered or not_delivered do. On timeout, the last
  // verdict heard is returned, possibly accepted.
  wait.cv.wait_until(lock, until, [&] { return wait.last && *wait.last != ReportVerdict::accepted; });
  return wait.last.value_or(ReportVerdict::silent);
}

void AccessEngineNotices::forget_report(std::uint64_t id) {
  std::lock_guard lock(mu_);
  reports_.erase(id);
}

}  // namespace qorv::service::access
