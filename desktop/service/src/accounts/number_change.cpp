// PrepareNumberChange, CommitNumberChange, SaveCurrentNumber. A commit
// whose answer is unclear (lost, 5xx, or not "changed") is settled by asking
// the backend whether it knows the pending number, then the old one.
#include "accounts/accounts.hpp"
#include "accounts/number_change.hpp"
#include "accounts/verb_common.hpp"

namespace qorv::service::accounts {

using namespace detail;
using proto::ReasonCode;
namespace rs = proto::response;
namespace nc = proto::number_change;

namespace {

proto::Response outcome(proto::NumberChangeOutcome o) { return proto::Response(rs::NumberChange{std::move(o)}); }

}  // namespace

// Lowercases ASCII letters, keeps digits and drops everything else, including non-ASCII bytes:
// "AB-12 cd" becomes "ab12cd".
std::string strip_to_alphanumerics(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string last_four_alphanumerics(std::string_view text) {
  std::string s = strip_to_alphanumerics(text);
  // "abcd-ef12-3456" gives "3456"; text with fewer than four alphanumerics comes back whole.
  return s.size() <= 4 ? s : s.substr(s.size() - 4);
}

bool is_well_formed_account_number(std::string_view text) {
  // Exactly 32 lowercase hex digits; uppercase is refused, so callers normalise first.
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<proto::NumberChangeRefusal> refusal_reason(std::string_view text) {
  using R = proto::NumberChangeRefusal;
  if (text == "unknown") return R::unknown;
  if (text == "suspended") return R::suspended;
  if (text == "seniority") return R::seniority;
  if (text == "rotations") return R::rotations;
  if (text == "expired") return R::expired;
  if (text == "cohort") return R::cohort;
  // Unknown reason text yields none, which read_account_status reports as CpMergeRefused.
  return std::nullopt;
}

proto::Response read_account_status(std::string_view body) {
  // Only merge_refused bodies can become a Refused outcome; any other body becomes its own error
  // reason.
  if (client::api_error_reason(body) != client::ClientReasonCode::CpMergeRefused)
    return error(reason_from_api_error(body));
  auto doc = decode_object(body);
  if (!doc) return error(ReasonCode::CpMergeRefused);
  auto r = reader_of(*doc);
  auto reason_text = r.string("reason");
  auto retry = r.opt_i64("retry_at");
  // The reason must read and retry_at must read, though it may be absent. Only "rotations" keeps
  // the retry time; "seniority" with a retry_at still gives Refused with no retry time.
  if (!reason_text || !retry) return error(ReasonCode::CpMergeRefused);
  auto reason = refusal_reason(*reason_text);
  if (!reason) return error(ReasonCode::CpMergeRefused);
  nc::Refused refused;
  refused.reason = *reason;
  if (*reason == proto::NumberChangeRefusal::rotations) refused.retry_at = *retry;
  return outcome(proto::NumberChangeOutcome(refused));
}

// Posts a link with preview set. Any 2xx counts as known whatever its body, with an empty outcome
// if the body is unreadable. Only an account_unknown error gives account_unknown; transport
// failures and every other error give failed.
Preview preview_link(const AccountEnv& env, const AccountContext& context, const std::string& number,
                     transport::Deadline deadline) {
  auto got = account_post(env, context, access::CpKind::account_link,
                          core::Json{{"account_number", number}, {"preview", true}}, deadline);
  if (!got) return {Preview::Kind::failed, {}};
  if (is_2xx(got->status)) {
    Preview known{Preview::Kind::known, {}};
    if (auto doc = decode_object(got->body)) {
      auto r = reader_of(*doc);
      if (auto o = r.string("outcome")) known.outcome = std::move(*o);
    }
    return known;
  }
  if (client::api_error_reason(got->body) == client::ClientReasonCode::CpAccountUnknown)
    return {Preview::Kind::account_unknown, {}};
  return {Preview::Kind::failed, {}};
}

proto::Response Accounts::prepare_number_change() {
  std::lock_guard lock(account_verb_lock());
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  if (auto opened = ctx.get(); !opened) return error(opened.error());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  std::optional<std::string> current;
  // A failed store read leaves `current` empty, so the same-number check below is skipped.
  if (auto n = read_account_number(*store)) current = std::move(*n);

  auto got = ctx.post(access::CpKind::number_prepare, core::Json::object());
  if (!got) return error(got.error());
  if (!is_2xx(got->status)) return read_account_status(got->body);
  auto doc = decode_object(got->body);
  if (!doc) return error(ReasonCode::CpInternal);
  auto r = reader_of(*doc);
  auto number = string_or(r, "account_number", "");
  auto last4 = string_or(r, "account_id_last4", "");
  auto expires = i64_or(r, "expires_at", 0);
  auto devices = i64_or(r, "devices", 0);
  if (!number || !last4 || !expires || !devices) return error(ReasonCode::CpInternal);
  // Each field must read, and the new number must be 32 lowercase hex digits that differ from the
  // current number after normalising.
  if (!is_well_formed_account_number(*number)) return error(ReasonCode::CpInternal);
  if (current && strip_to_alphanumerics(*current) == strip_to_alphanumerics(*number))
    return error(ReasonCode::CpInternal);

  // The store is read again just before the write, so the pending change is attached to whatever
  // number the store holds now. A failed read or write gives CpInternal.
  auto again = read_account_store(*store);
  if (!again) return error(ReasonCode::CpInternal);
  if (auto w = write_account_store(*store, again->account_number, PendingNumberChange{*number, *expires}); !w)
    return error(ReasonCode::CpInternal);
  return outcome(proto::NumberChangeOutcome(
      nc::Prepared{proto::NumberPrepared{std::move(*number), std::move(*last4), *expires, *devices}}));
}

proto::Response Accounts::commit_number_change(const std::string& typed) {
  std::lock_guard lock(account_verb_lock());
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  if (auto opened = ctx.get(); !opened) return error(opened.error());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  auto pending = read_pending_number_change(*store);
  // A failed read and a missing pending record are both reported as an expired refusal.
  if (!pending || !*pending) return outcome(proto::NumberChangeOutcome(nc::Refused{proto::NumberChangeRefusal::expired, std::nullopt}));
  const std::string pending_number = (*pending)->number;
  // Both sides are normalised, so "ABCD-1234…" matches "abcd1234…".
  if (strip_to_alphanumerics(typed) != strip_to_alphanumerics(pending_number))
    return outcome(proto::NumberChangeOutcome(nc::Mismatch{}));

  auto got = ctx.post(access::CpKind::number_commit, core::Json{{"new_account_number", pending_number}});
  if (got && is_2xx(got->status)) {
    if (auto doc = decode_object(got->body)) {
      auto r = reader_of(*doc);
      auto changed = bool_or(r, "changed", false);
      auto last4 = string_or(r, "account_id_last4", "");
      auto devices = i64_or(r, "devices", 0);
      // Commits locally only for a 2xx with "changed" true and both fields read. Any other 2xx
      // falls through to the probing below.
      if (changed && *changed && last4 && devices) {
        (void)commit_pending_number_change(*store);
        return outcome(proto::NumberChangeOutcome(nc::Changed{std::move(*last4), *devices}));
      }
    }
  } else if (got && got->status >= 100 && got->status <= 499) {
    return read_account_status(got->body);
  }

  // Unclear: ask the backend which number it knows.
  std::optional<std::string> current;
  if (auto n = read_account_number(*store)) current = std::move(*n);
  // get() succeeded at the start of this call, and this dereference relies on it succeeding again.
  const AccountContext& context = **ctx.get();
  auto first = preview_link(env_, context, pending_number, ctx.deadline());
  // If the backend knows the pending number, the change took. last4 comes from the pending number,
  // and devices is 0 because the answer gave no count.
  if (first.kind == Preview::Kind::known) {
    (void)commit_pending_number_change(*store);
    return outcome(proto::NumberChangeOutcome(nc::Changed{last_four_alphanumerics(pending_number), 0}));
  }
  if (first.kind == Preview::Kind::failed) return outcome(proto::NumberChangeOutcome(nc::Undecided{}));
  // If the pending number is unknown and no current number is stored, the result is Unchanged.
  if (!current) return outcome(proto::NumberChangeOutcome(nc::Unchanged{}));
  auto second = preview_link(env_, context, *current, ctx.deadline());
  switch (second.kind) {
    // If the old number is still known, the pending change is kept and the result is Unchanged. If
    // the old number is unknown too, the pending change is dropped and the result is
    // ChangedElsewhere.
    case Preview::Kind::known: return outcome(proto::NumberChangeOutcome(nc::Unchanged{}));
    case Preview::Kind::account_unknown:
      (void)drop_pending_number_change(*store);
      return outcome(proto::NumberChangeOutcome(nc::ChangedElsewhere{}));
    case Preview::Kind::failed: break;
  }
  return outcome(proto::NumberChangeOutcome(nc::Undecided{}));
}

proto::Response Accounts::save_current_number(const std::string& text) {
  std::lock_guard lock(account_verb_lock());
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  const std::string normalised = strip_to_alphanumerics(text);
  // The limit of 65 bytes applies to the raw text. Text that normalises to nothing, such as
  // "----", is a bad request.
  if (normalised.empty() || text.size() >= 65) return error(ReasonCode::CpBadRequest);
  // A normalised text of the wrong length or with non-hex characters is a Mismatch outcome, not an
  // error.
  if (!is_well_formed_account_number(normalised)) return outcome(proto::NumberChangeOutcome(nc::Mismatch{}));
  auto opened = ctx.get();
  if (!opened) return error(opened.error());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  auto preview = preview_link(env_, **opened, normalised, ctx.deadline());
  if (preview.kind == Preview::Kind::failed) return error(ReasonCode::CpUnreachable);
  // Only an "already_linked" outcome saves the number, with no pending change. Every other
  // outcome, and an unknown number, gives Mismatch.
  if (preview.kind == Preview::Kind::known && preview.outcome == "already_linked") {
    if (auto w = write_account_store(*store, normalised, std::nullopt); !w) return error(ReasonCode::CpInternal);
    return outcome(proto::NumberChangeOutcome(nc::Saved{}));
  }
  return outcome(proto::NumberChangeOutcome(nc::Mismatch{}));
}

}  // namespace qorv::service::accounts
