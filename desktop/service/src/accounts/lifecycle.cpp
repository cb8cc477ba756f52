// CreateAccount, Link, PairMint, PairClaim, RevealAccountNumber, Unlink,
// DeleteAccount, and the identity wipe that ends Unlink and DeleteAccount.
#include <cstdlib>

#include "accounts/accounts.hpp"
#include "accounts/verb_common.hpp"
#include "mesh/state.hpp"

namespace qorv::service::accounts {

using namespace detail;
using proto::ReasonCode;
namespace rs = proto::response;

namespace {

// The name this device takes on the account after a link.
std::string device_name() {
  // HOSTNAME is tried, then HOST, then "Linux PC". A HOSTNAME that is set but empty returns "",
  // and link_account then skips the rename.
  if (const char* h = std::getenv("HOSTNAME")) return h;
  if (const char* h = std::getenv("HOST")) return h;
  return "Linux PC";
}

}  // namespace

proto::Response Accounts::create_account() {
  std::lock_guard lock(account_verb_lock());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  // A number already stored is returned without contacting the backend. A failed store read falls
  // through and creates a new account.
  if (auto number = read_account_number(*store); number && *number) return proto::Response(rs::AccountNumber{**number});
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  auto answer = ok_answer(ctx.post(access::CpKind::account_create, core::Json::object()));
  if (!answer) return answer.error();
  auto doc = decode_object(answer->body);
  if (!doc) return error(ReasonCode::CpInternal);
  auto r = reader_of(*doc);
  auto number = r.string("account_number");
  if (!number) return error(ReasonCode::CpInternal);
  // A failed write is only logged. The new number is still returned, but the store will not hold
  // it for a later CreateAccount.
  if (auto w = write_account_store(*store, *number, std::nullopt); !w)
    QORV_ERROR(kTarget, "could not persist the newly created account number", {"error", w.error().message()});
  return proto::Response(rs::AccountNumber{std::move(*number)});
}

proto::Response Accounts::link_account(const std::string& account_number, const std::string& subject) {
  std::lock_guard lock(account_verb_lock());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  auto owner_dir = open_owner_store(env_);
  if (!owner_dir) return owner_dir.error();
  const std::string name = device_name();
  auto owner = read_owner_record(*owner_dir);
  if (!owner) {
    QORV_ERROR(kTarget, "could not read the owner SID before linking", {"error", owner.error().message()});
    return error(ReasonCode::NeServiceUnavailable);
  }
  // A stored owner with a different SID requires reauthentication. With no owner stored, any
  // subject may link and becomes the owner below. All of this happens before any network call.
  if (*owner && (*owner)->sid != subject) return error(ReasonCode::NeReauthRequired);

  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  auto answer = ok_answer(ctx.post(access::CpKind::account_link, core::Json{{"account_number", account_number}}));
  if (!answer) return answer.error();
  auto doc = decode_object(answer->body);
  if (!doc) return error(ReasonCode::CpInternal);
  auto r = reader_of(*doc);
  auto linked = bool_or(r, "linked", false);
  auto already = bool_or(r, "already_linked", false);
  // Both flags must read, and at least one must be true; linked false with already_linked true is
  // accepted.
  if (!linked || !already) return error(ReasonCode::CpInternal);
  if (!*linked && !*already) return error(ReasonCode::CpInternal);

  // A failed account-number write is only logged. A failed owner write returns
  // NeServiceUnavailable, although the backend link has already happened.
  if (auto w = write_account_store(*store, account_number, std::nullopt); !w)
    QORV_ERROR(kTarget, "could not persist the linked account number", {"error", w.error().message()});
  if (auto w = write_owner_record(*owner_dir, subject); !w) {
    QORV_ERROR(kTarget, "could not persist the owner SID at link time", {"error", w.error().message()});
    return error(ReasonCode::NeServiceUnavailable);
  }
  // The rename is best effort: with no name or no context the link still reports ok, and rename
  // failures are only logged as warnings.
  if (name.empty()) return proto::ok_response();
  auto key = ctx.get();
  if (!key) return proto::ok_response();
  auto renamed = ctx.post(access::CpKind::devices_rename,
                          core::Json{{"device", (*key)->key.device_id()}, {"nickname", name}});
  if (!renamed)
    QORV_WARN(kTarget, "device rename after link could not reach the server",
              {"code", proto::reason_code_text(renamed.error())});
  else if (!is_2xx(renamed->status))
    QORV_WARN(kTarget, "device rename after link was refused", {"status", renamed->status});
  return proto::ok_response();
}

// Touches no local store; the code and its expiry come straight from the backend answer.
proto::Response Accounts::mint_pairing_code() {
  std::lock_guard lock(account_verb_lock());
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  auto answer = ok_answer(ctx.post(access::CpKind::device_pair, core::Json::object()));
  if (!answer) return answer.error();
  auto doc = decode_object(answer->body);
  if (!doc) return error(ReasonCode::CpInternal);
  auto r = reader_of(*doc);
  auto code = r.string("code");
  auto expires = r.i64("expires_at");
  if (!code || !expires) return error(ReasonCode::CpInternal);
  return proto::Response(rs::PairCode{proto::PairCode{std::move(*code), *expires}});
}

proto::Response Accounts::claim_pairing_code(const std::string& code) {
  std::lock_guard lock(account_verb_lock());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  auto number = read_account_number(*store);
  // The claim needs a stored account number. A failed read and an absent number both give
  // CpAccountUnknown, before any request is made.
  if (!number || !*number) return error(ReasonCode::CpAccountUnknown);
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  auto answer = ok_answer(ctx.post(access::CpKind::device_pair_claim, core::Json{{"code", code}}));
  if (!answer) return answer.error();
  auto doc = decode_object(answer->body);
  if (!doc) return error(ReasonCode::CpInternal);
  auto r = reader_of(*doc);
  auto paired = bool_or(r, "paired", false);
  auto already = bool_or(r, "already_paired", false);
  if (!paired || !already) return error(ReasonCode::CpInternal);
  // Ok when either flag is true; both false is CpInternal.
  return *paired || *already ? proto::ok_response() : error(ReasonCode::CpInternal);
}

proto::Response Accounts::reveal_account_number() {
  std::lock_guard lock(account_verb_lock());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  auto number = read_account_number(*store);
  if (!number) {
    QORV_ERROR(kTarget, "could not read the persisted account number", {"error", number.error().message()});
    return error(ReasonCode::CpInternal);
  }
  // A failed read gives CpInternal, while a read that finds no number gives CpAccountUnknown.
  if (!*number) return error(ReasonCode::CpAccountUnknown);
  return proto::Response(rs::AccountNumber{std::move(**number)});
}

// Works locally only, with no backend call. A failed store removal returns before the identity
// wipe, so identity and dial memory stay in place.
proto::Response Accounts::unlink_account() {
  std::lock_guard lock(account_verb_lock());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  if (auto r = remove_account_store(*store); !r) {
    QORV_ERROR(kTarget, "could not clear the locally cached account number", {"error", r.error().message()});
    return error(ReasonCode::CpInternal);
  }
  wipe_identity(env_.state_dir);
  request_account_wipe(env_);
  return proto::ok_response();
}

proto::Response Accounts::delete_account() {
  std::lock_guard lock(account_verb_lock());
  auto store = open_account_store(env_);
  if (!store) return store.error();
  auto owner_dir = open_owner_store(env_);
  if (!owner_dir) return owner_dir.error();
  auto number = read_account_number(*store);
  // As with claim, a failed read and an absent number both give CpAccountUnknown, and no request
  // is made.
  if (!number || !*number) return error(ReasonCode::CpAccountUnknown);
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  auto answer = ok_answer(ctx.post(access::CpKind::account_delete, core::Json{{"account_number", **number}}));
  if (!answer) return answer.error();
  auto doc = decode_object(answer->body);
  if (!doc) return error(ReasonCode::CpInternal);
  auto r = reader_of(*doc);
  auto deleted = r.boolean("deleted");
  if (!deleted) return error(ReasonCode::CpInternal);
  // The backend must say "deleted": true; a false value or a failed read is CpInternal, and the
  // local state is left as it was.
  if (!*deleted) return error(ReasonCode::CpInternal);
  // Once the backend has deleted the account, local cleanup failures are only logged, and the verb
  // still returns ok.
  if (auto rm = remove_account_store(*store); !rm)
    QORV_ERROR(kTarget, "could not clear the account cache after deletion", {"error", rm.error().message()});
  if (auto rm = remove_owner_record(*owner_dir); !rm)
    QORV_ERROR(kTarget, "could not clear the owner SID after deletion", {"error", rm.error().message()});
  wipe_identity(env_.state_dir);
  request_account_wipe(env_);
  return proto::ok_response();
}

void wipe_identity(const std::string& state_dir) {
  // The removal results are ignored. The mesh state is then overwritten with a default MeshState,
  // and only a failure of that save is logged.
  for (auto name : {"mesh.keys", "mesh.credential"}) (void)core::remove_state_file(state_dir, name);
  if (auto saved = mesh::save_mesh_state(state_dir, mesh::MeshState{}); !saved)
    QORV_WARN(kTarget, "wiping the mesh keys failed", {"error", saved.error().message()});
}

void request_account_wipe(const AccountEnv& env) {
  // Dial memory is removed only if the state directory can be ensured; either failure is logged as
  // a warning and the wipe continues.
  if (auto dir = core::ensure_private_dir(env.state_dir); !dir) {
    QORV_WARN(kTarget, "wiping dial memory failed", {"error", dir.error().message()});
  } else if (auto rm = core::remove_state_file(env.state_dir, "dial-memory.json"); !rm) {
    QORV_WARN(kTarget, "wiping dial memory failed", {"error", rm.error().message()});
  }
  // Both hooks are optional. The pending flag is set before the apply hook runs, so the hook sees
  // it set.
  if (env.wipe_pending) env.wipe_pending->store(true);
  if (env.try_apply_account_wipe) env.try_apply_account_wipe();
}

}  // namespace qorv::service::accounts
