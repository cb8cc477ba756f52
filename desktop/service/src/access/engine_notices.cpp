/*
 * Holds at most one pending report-token request from the access engine. A mutex guards it because
 * take runs on the engine's callback thread while the other calls run elsewhere. A new notice
 * replaces any earlier request.
 */
#include "access/engine_notices.hpp"

#include "qorv-core/encoding.hpp"
#include "qorv-engine/outbox.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::access {

namespace {
constexpr const char* kTarget = "qorv::service::access::engine";
}  // namespace

void EngineNotices::take(const engine::CoreNotice& notice) {
  if (notice.kind != engine::kTokenRefillNotice) return;
  // The engine hands the blinded messages over as bytes; the issue request
  // carries them as hexadecimal text.
  ReportTokenRequest request;
  for (const auto& blinded : notice.texts) request.blinded.push_back(core::hex_encode(core::as_bytes(blinded)));
  request.expires_at = static_cast<std::int64_t>(notice.value);
  QORV_INFO(kTarget, "the access engine asks for report tokens", {"count", request.blinded.size()},
            {"respond_by", request.expires_at});
  std::lock_guard lock(mu_);
  tokens_ = std::move(request);
}

std::optional<ReportTokenRequest> EngineNotices::report_tokens(std::int64_t now) const {
  std::lock_guard lock(mu_);
  // At or past expires_at the request is withheld but still kept until it is dropped or replaced;
  // with expires_at 1000, now 999 returns it and now 1000 does not.
  if (!tokens_ || now >= tokens_->expires_at) return std::nullopt;
  return tokens_;
}

void EngineNotices::deliver_report_tokens(std::optional<std::string> key_id, std::vector<std::string> signatures,
                                          const Submit& submit) {
  // Forgets the request before submitting, so a later report_tokens call does not offer it again.
  drop_report_tokens();
  submit(engine::token_signatures_command(std::move(key_id).value_or(""), std::move(signatures)));
}

void EngineNotices::drop_report_tokens() {
  std::lock_guard lock(mu_);
  tokens_.reset();
}

}  // namespace qorv::service::access
