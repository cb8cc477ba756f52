/*
 * Passes commands and answers on to the route and support outboxes. The route outbox works in wall
 * time, so the core's now is turned into wall time through CoreTime, while the support outbox
 * keeps the core's time. CoreOutboxHost answers the outboxes' questions from the race, the request
 * table and the network changes, and sends the core's own requests through the request table.
 */
#include "access_core/outboxes.hpp"

#include "access_core/network_changes.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::access {

void Outboxes::restore(const std::optional<std::string>& support, const std::optional<std::string>& route,
                       std::int64_t built_at, std::int64_t unix_at_build) {
  // A saved report that cannot be restored is only logged; the outbox is left as restore leaves
  // it.
  if (support && !support_.restore(*support, built_at, time_.wall_offset()))
    QORV_INFO(kAccessCoreLog, "the saved support report is not usable; dropped");
  if (route && !route_.restore(*route, unix_at_build))
    QORV_INFO(kAccessCoreLog, "the saved report state is not usable; starting afresh");
}

void Outboxes::accept_support_report(SupportReportCommand& command, std::int64_t now) {
  support_.accept(std::move(command.report), now, backoff_, host_);
}

void Outboxes::set_catalogue(const client::Catalog& catalog) {
  route_.set_catalogue(catalog.report_keys, catalog.report_policy, host_);
}

void Outboxes::hand_in_token(TokenHandInCommand& command, std::int64_t now) {
  route_.hand_in(std::move(command.token), command.minted_s, time_.wall(now), host_);
}

void Outboxes::fill_tokens(const TokenSignaturesCommand& command, std::int64_t now) {
  route_.fill_tokens(command.key_id, command.signatures, time_.wall(now));
}

void Outboxes::poll(std::int64_t now) {
  support_.poll(now, backoff_.report_due_at(), host_);
  route_.poll(time_.wall(now), host_);
}

void Outboxes::deadlines(EarliestDeadline& earliest) const {
  // The route outbox's next due time is in wall time; subtracting the wall offset turns it back
  // into core time.
  if (auto due = route_.next_due(time_.wall(earliest.now), host_))
    earliest.take(core::saturating_sub(*due, time_.wall_offset()));
  if (auto due = support_.next_due(backoff_.report_due_at())) earliest.take(*due);
}

std::optional<std::string> CoreOutboxHost::winner_country() const {
  const auto w = links_.race.current_winner();
  if (!w) return std::nullopt;
  // A winner with no country gives an empty string, unlike no winner at all, which gives nullopt.
  return w->country.value_or("");
}

bool CoreOutboxHost::network_applied() const { return links_.network.applied(); }

std::uint64_t CoreOutboxHost::send_own(EngineRequest request, std::int64_t timeout_ms) {
  const auto id = own_ids_.next();
  // The deadline is now plus the timeout; admit may fail the request at once with an answer notice
  // under this id.
  links_.requests.admit(id, std::move(request), core::saturating_add(links_.time.now(), timeout_ms));
  return id;
}

void Outboxes::batch_answer(const AnswerNotice& answer, std::int64_t now) {
  route_.batch_answer(answer, time_.wall(now), host_);
}

void Outboxes::upload_answer(const AnswerNotice& answer, std::int64_t now) {
  support_.answer(answer, now, backoff_, host_.random(), host_);
}

}  // namespace qorv::access
