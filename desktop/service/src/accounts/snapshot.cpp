// GetMe: the account as the backend sees it, with the facts the daemon
// keeps from it (the mesh offer, the carrier allowance), the settling of an
// expired number change and whether the stored number is stale.
#include "accounts/accounts.hpp"
#include "accounts/carrier_allowance.hpp"
#include "accounts/number_change.hpp"
#include "accounts/snapshot.hpp"
#include "accounts/verb_common.hpp"
#include "mesh/state.hpp"

namespace qorv::service::accounts {

using namespace detail;
using proto::ReasonCode;
namespace rs = proto::response;

void CarrierAllowanceCell::publish(const std::optional<proto::BackupRoute>& route) {
  // Only the four known route states are kept; a missing route or any other state publishes no
  // allowance, clearing the previous one.
  std::optional<CarrierAllowance> value;
  if (route && (route->state == "ok" || route->state == "over" || route->state == "exhausted" || route->state == "none"))
    value = CarrierAllowance{route->state, route->resets_at};
  // The value is built outside the lock; the lock covers only the swap, and get() returns a copy
  // under the same mutex.
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

std::optional<CarrierAllowance> CarrierAllowanceCell::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::optional<MeRead> read_me_answer(std::string_view body) {
  auto doc = core::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto snapshot = proto::from_json<proto::MeSnapshot>(*doc);
  if (!snapshot) return std::nullopt;
  MeRead out{std::move(*snapshot), false};
  // Whatever the decoder filled into number_changed_at is discarded; only a well-formed
  // "number_changed" notice with an integer "at" sets it.
  out.snapshot.number_changed_at.reset();
  if (auto notices = doc->find("notices"); notices != doc->end() && notices->is_array()) {
    // Entries that are not objects, carry another code or lack an integer "at" are skipped; the
    // break keeps the first match.
    for (const auto& n : *notices) {
      if (!n.is_object()) continue;
      auto code = n.find("code");
      auto at = n.find("at");
      if (code == n.end() || !code->is_string() || *code != "number_changed") continue;
      if (at == n.end() || !at->is_number_integer()) continue;
      auto value = core::as_i64(*at, "at");
      if (!value) continue;
      out.snapshot.number_changed_at = *value;
      break;
    }
  }
  auto mesh = doc->find("mesh");
  // Only an object counts as offered; a null, array or missing "mesh" does not.
  out.mesh_offered = mesh != doc->end() && mesh->is_object();
  return out;
}

bool number_is_stale(const AccountStore* store, const proto::MeSnapshot& snapshot) {
  const auto& last4 = snapshot.account.account_id_last4;
  if (!last4 || last4->empty() || !store || !store->account_number || store->pending) return false;
  std::string folded;
  // Folds only ASCII A to Z in the snapshot's text, so "A1B2" becomes "a1b2", then compares it
  // with last_four_alphanumerics of the stored number.
  for (char c : *last4) folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return last_four_alphanumerics(*store->account_number) != folded;
}

std::expected<proto::MeSnapshot, ReasonCode> Accounts::fetch_me_snapshot(std::chrono::seconds budget) {
  LazyContext ctx(env_, access::deadline_in(budget));
  auto answer = ctx.post(access::CpKind::me, core::Json::object());
  if (!answer) return std::unexpected(answer.error());
  // A non-2xx answer maps its body to a reason; a 2xx body that does not decode becomes
  // CpInternal.
  if (!is_2xx(answer->status)) return std::unexpected(reason_from_api_error(answer->body));
  auto read = read_me_answer(answer->body);
  if (!read) return std::unexpected(ReasonCode::CpInternal);
  // Published on every successful fetch, so a snapshot without a valid route clears the allowance.
  if (env_.carrier_allowance) env_.carrier_allowance->publish(read->snapshot.carrier);
  auto mesh = mesh::load_mesh_state(env_.state_dir);
  // The mesh state file is written only when the offer differs from what it holds; a failed save
  // is logged and the fetch still succeeds.
  if (mesh.offered != read->mesh_offered) {
    mesh.offered = read->mesh_offered;
    if (auto saved = mesh::save_mesh_state(env_.state_dir, mesh); !saved)
      QORV_WARN(kTarget, "saving the mesh offer failed", {"error", saved.error().message()});
  }
  return std::move(read->snapshot);
}

void Accounts::reconcile_pending_change(const std::string& state_dir) {
  auto pending = read_pending_number_change(state_dir);
  if (!pending || !*pending) return;
  const std::int64_t now = env_.clock->unix_seconds();
  std::int64_t last = reconcile_stamp_.load();
  // At most one reconcile per 60 seconds across threads, and the compare-exchange lets only one of
  // several callers that saw the same stamp proceed. Example: stamp 1000 and now 1030 returns; now
  // 1065 proceeds if the stamp is still 1000.
  if (now - last < 60 || !reconcile_stamp_.compare_exchange_strong(last, now)) return;
  auto ctx = open_account(env_, access::deadline_in(kVerbBudget));
  if (!ctx) return;
  const auto deadline = access::deadline_in(kVerbBudget);
  // The store is read again after opening the account, so a pending change cleared in the meantime
  // is left alone.
  auto again = read_account_store(state_dir);
  if (!again || !again->pending) return;
  auto first = preview_link(env_, *ctx, again->pending->number, deadline);
  // A pending number the backend already knows means the change took effect, so it is committed.
  if (first.kind == Preview::Kind::known) {
    (void)commit_pending_number_change(state_dir);
    return;
  }
  // Only an unknown pending number past its expiry is settled; any other preview result, or one
  // before expiry, keeps the pending change.
  if (first.kind != Preview::Kind::account_unknown || now < again->pending->expires_at) return;
  if (!again->account_number) {
    (void)drop_pending_number_change(state_dir);
    return;
  }
  // The current number is checked before dropping: any result except failed drops the change, so a
  // failed preview leaves it for a later pass.
  auto second = preview_link(env_, *ctx, *again->account_number, deadline);
  if (second.kind != Preview::Kind::failed) (void)drop_pending_number_change(state_dir);
}

proto::Response Accounts::get_me() {
  std::unique_lock lock(account_verb_lock());
  const bool off_direct = env_.off_direct && env_.off_direct();
  std::optional<proto::MeSnapshot> snapshot;
  {
    std::lock_guard cache_lock(cache_.mu);
    // The cache is used only while off_direct holds and before its expiry. On a direct path it is
    // emptied, so a later off-direct call fetches afresh.
    if (off_direct && cache_.snapshot && env_.clock->monotonic() < cache_.expires) snapshot = cache_.snapshot;
    if (!off_direct) cache_.snapshot.reset();
  }
  if (!snapshot) {
    auto fetched = fetch_me_snapshot(kVerbBudget);
    if (!fetched) return error(fetched.error());
    snapshot = std::move(*fetched);
    if (env_.off_direct && env_.off_direct()) {
      std::lock_guard cache_lock(cache_.mu);
      cache_.snapshot = snapshot;
      // Expiry falls 45 to 75 seconds ahead: 45000 ms plus next_u32() modulo 30001, so a draw of
      // 30001 adds nothing.
      cache_.expires = env_.clock->monotonic() +
                       std::chrono::milliseconds(45000 + env_.random->next_u32() % 30001);
    }
  }
  // Another verb may run between the fetch and the store work.
  lock.unlock();
  // State read after this point is read fresh, under the retaken lock.
  lock.lock();
  // Without a usable account directory, the snapshot is returned with number_stale as decoded.
  if (!open_account_dir(env_.state_dir)) return proto::Response(rs::Me{std::move(*snapshot)});
  reconcile_pending_change(env_.state_dir);
  auto store = read_account_store(env_.state_dir);
  // A failed store read passes null, which number_is_stale treats as not stale.
  snapshot->account.number_stale = number_is_stale(store ? &*store : nullptr, *snapshot);
  return proto::Response(rs::Me{std::move(*snapshot)});
}

}  // namespace qorv::service::accounts
