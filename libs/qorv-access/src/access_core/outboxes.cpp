#include "access_core/outboxes.hpp"

#include "access_core/network_changes.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::access {

void Outboxes::restore(const std::optional<std::string>& support, const std::optional<std::string>& route,
                       std::int64_t built_at, std::int64_t unix_at_build) {
  if (support && !support_.restore(*support, built_at, time_.wall_offset()))
    QORV_INFO(kAccessCoreLog, "the saved support report is not usable; dropped");
  if (route && !route_.restore(*route, unix_at_build))
    QORV_INFO(kAccessCoreLog, "the saved report state is not usable; starting afresh");
}

void Outboxes::accept_support_report(const OpaqueCommand& command, std::int64_t now) {
  if (auto report = read_support_report_command(command)) {
    support_.accept(std::move(*report), now, backoff_, host_);
  } else if (!command.fields.empty()) {
    QORV_WARN(kAccessCoreLog, "a support report command that cannot be read; dropped");
  }
}

void Outboxes::set_catalogue(const client::Catalog& catalog) {
  route_.set_catalogue(catalog.report_keys, catalog.report_policy, host_);
}

void Outboxes::hand_in_token(const OpaqueCommand& command, std::int64_t now) {
  // The token text (after a "1", or "0" for none), then the minted time.
  std::optional<std::string> text;
  std::optional<std::uint64_t> minted;
  const auto& fields = command.fields;
  if (!fields.empty() && fields[0].starts_with("1")) text = fields[0].substr(1);
  if (fields.size() > 1)
    if (auto m = core::parse_decimal_i64(fields[1]); m && *m >= 0) minted = static_cast<std::uint64_t>(*m);
  route_.hand_in(std::move(text), minted, time_.wall(now), host_);
}

void Outboxes::fill_tokens(const OpaqueCommand& command, std::int64_t now) {
  if (command.fields.empty()) return;
  route_.fill_tokens(command.fields[0], {command.fields.begin() + 1, command.fields.end()}, time_.wall(now));
}

void Outboxes::poll(std::int64_t now) {
  support_.poll(now, backoff_.report_due_at(), host_);
  route_.poll(time_.wall(now), host_);
}

void Outboxes::deadlines(EarliestDeadline& earliest) const {
  if (auto due = route_.next_due(time_.wall(earliest.now), host_))
    earliest.take(core::saturating_sub(*due, time_.wall_offset()));
  if (auto due = support_.next_due(backoff_.report_due_at())) earliest.take(*due);
}

std::optional<std::string> CoreOutboxHost::winner_country() const {
  const auto w = links_.race.current_winner();
  if (!w) return std::nullopt;
  return w->country.value_or("");
}

bool CoreOutboxHost::network_applied() const { return links_.network.applied(); }

std::uint64_t CoreOutboxHost::send_own(EngineRequest request, std::int64_t timeout_ms) {
  const auto id = own_ids_.next();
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
