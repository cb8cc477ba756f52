// The support verbs (a support code alone, or a report uploaded under one)
// and the assistant relay.
#include <thread>

#include "accounts/accounts.hpp"
#include "accounts/verb_common.hpp"
#include "not_built.hpp"

namespace qorv::service::accounts {

using namespace detail;
using proto::ReasonCode;
namespace rs = proto::response;

namespace {

struct Ticket {
  std::string code;
  std::int64_t expires_at = 0;
  std::string upload_tag;
  std::string upload_url;
};

// Both "code" and "expires_at" are required; with_upload also requires "upload_tag" and
// "upload_url". Any missing field gives no ticket.
std::optional<Ticket> read_ticket(std::string_view body, bool with_upload) {
  auto doc = decode_object(body);
  if (!doc) return std::nullopt;
  auto r = reader_of(*doc);
  auto code = r.string("code");
  auto expires = r.i64("expires_at");
  if (!code || !expires) return std::nullopt;
  Ticket t{std::move(*code), *expires, {}, {}};
  if (with_upload) {
    auto tag = r.string("upload_tag");
    auto url = r.string("upload_url");
    if (!tag || !url) return std::nullopt;
    t.upload_tag = std::move(*tag);
    t.upload_url = std::move(*url);
  }
  return t;
}

// Releases the mint limiter (and the report gate) on every way out.
struct MintHold {
  MintLimiter& limiter;
  std::atomic<bool>* gate = nullptr;
  // end() pairs with the successful begin() made before each hold is built; the gate, when set, is
  // cleared so the next report can start.
  ~MintHold() {
    limiter.end();
    if (gate) gate->store(false);
  }
};

}  // namespace

Accounts::Accounts(AccountEnv env) : env_(std::move(env)) {
  // The retrier exists only with a report sender; without one, submit_report answers service
  // unavailable.
  if (env_.report_send) {
    retrier_ = std::make_unique<ReportRetrier>(env_.report_send, *env_.clock, env_.report_sleep);
  }
}

proto::Response Accounts::support_code(const std::string& subject) {
  // A refused begin returns before any hold exists, so end() is not called for it.
  if (!mint_.begin(subject, env_.clock->monotonic())) return error(ReasonCode::CpRateLimited);
  MintHold hold{mint_};
  std::lock_guard lock(account_verb_lock());
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  // Opening the context first returns its own failure reason before the ticket post.
  if (auto opened = ctx.get(); !opened) return error(opened.error());
  auto answer = ok_answer(account_post(env_, **ctx.get(), access::CpKind::support_ticket,
                                       new_idempotency_key(*env_.random), access::deadline_in(kVerbBudget)));
  if (!answer) return answer.error();
  auto ticket = read_ticket(answer->body, false);
  if (!ticket) return error(ReasonCode::CpInternal);
  return proto::Response(rs::SupportCode{std::move(ticket->code), ticket->expires_at});
}

proto::Response Accounts::submit_report(const std::string& subject, std::string_view text) {
  if (!retrier_) {
    note_not_built("support report upload");
    return error(ReasonCode::NeServiceUnavailable);
  }
  bool idle = false;
  // One report at a time: the gate flips from false to true atomically, and a second caller finds
  // true and is rate-limited.
  if (!report_gate_.compare_exchange_strong(idle, true)) return error(ReasonCode::CpRateLimited);
  if (!mint_.begin(subject, env_.clock->monotonic())) {
    // Cleared by hand here because no MintHold exists yet to clear it.
    report_gate_.store(false);
    return error(ReasonCode::CpRateLimited);
  }
  MintHold hold{mint_, &report_gate_};
  // Without the account-verb lock: a long upload must not hold up the
  // account verbs.
  auto ctx = open_account(env_, access::deadline_in(kVerbBudget));
  if (!ctx) return error(ctx.error());
  auto got = account_post(env_, *ctx, access::CpKind::support_ticket, new_idempotency_key(*env_.random),
                          access::deadline_in(kVerbBudget));
  if (!got) return error(got.error());
  // Only 201 is accepted for the ticket; any other status, other 2xx included, is mapped from the
  // body.
  if (got->status != 201) return error(reason_from_api_error(got->body));
  auto ticket = read_ticket(got->body, true);
  if (!ticket) return error(ReasonCode::CpInternal);
  auto header = report_header(ticket->code, ticket->expires_at, ticket->upload_tag);
  auto body = gzip_text(text);
  // A header or gzip failure after minting gives CpInternal, and the minted code is not returned.
  if (!header || !body) return error(ReasonCode::CpInternal);

  ReportRequest request{ticket->upload_url, {std::move(*header)}, std::move(*body)};
  auto outcome = accounts::submit_report(env_.report_send, request);
  auto pending = [&](bool retrying) {
    return proto::Response(rs::SupportCodePending{ticket->code, ticket->expires_at, retrying});
  };
  // The request is moved into the record, so queue runs at most once and only after submit_report
  // has used the request.
  auto queue = [&] { retrier_->queue(ReportRetryRecord{std::move(request), ticket->expires_at}); };
  if (std::holds_alternative<ReasonCode>(outcome)) {
    // A refused target is not worth retrying.
    if (std::get<ReasonCode>(outcome) == ReasonCode::CpBadRequest) return pending(false);
    queue();
    return pending(true);
  }
  const auto& answer = std::get<ReportAnswer>(outcome);
  // 201 and 409 both return the plain support code.
  if (answer.status == 201 || answer.status == 409)
    return proto::Response(rs::SupportCode{ticket->code, ticket->expires_at});
  // Status 0 reports the code as pending with retrying set, without queuing.
  if (answer.status == 0) return pending(true);
  // A final refusal reports the code as pending and not retrying.
  if (!is_retryable_http_status(answer.status, answer.body)) return pending(false);
  queue();
  return pending(true);
}

proto::Response Accounts::relay_assistant(bool confirm, std::string_view json) {
  auto parsed = core::parse_strict(json);
  if (!parsed) return error(ReasonCode::CpBadRequest);
  std::lock_guard lock(account_verb_lock());
  // While a session is active the relay is refused with an answer, not an error.
  if (env_.session_active && env_.session_active()) return proto::Response(rs::AskRefusedConnected{});
  LazyContext ctx(env_, access::deadline_in(std::chrono::seconds(40)));
  auto got = ctx.post(confirm ? access::CpKind::ask_confirm : access::CpKind::ask_turn, *parsed);
  if (!got) return error(got.error());
  // The backend's status and body are passed through; no status is judged here.
  return proto::Response(rs::Ask{got->status, std::move(got->body)});
}

}  // namespace qorv::service::accounts
