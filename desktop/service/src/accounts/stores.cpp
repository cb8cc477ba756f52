/*
 * Reads and writes the account store and the owner record in the state directory, going to disk on
 * every call. The account store is line-based text turned into a struct by parse_account_store and
 * back by account_store_text. Readers, commit and drop read it whole, then rewrite it through
 * write_account_store, which removes the file once both the number and the pending change are
 * gone. read_text does not follow links, treats an absent file as empty text and refuses bytes
 * that are not UTF-8. The owner record is strict JSON whose "sid" string is the only member read.
 */
#include "accounts/stores.hpp"

#include <unistd.h>

#include <cerrno>

#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"

namespace qorv::service::accounts {
namespace {

std::expected<std::string, StoreError> read_text(const std::string& dir, std::string_view name) {
  auto bytes = core::read_file_in_dir_nofollow(dir, name);
  if (!bytes) return std::unexpected(StoreError{StoreError::Kind::state, bytes.error(), {}});
  // An absent file yields empty text rather than an error, which parses to an empty store.
  if (!*bytes) return std::string();
  // Bytes that are not valid UTF-8 become a utf8 error rather than a store.
  if (!core::is_valid_utf8(**bytes)) return std::unexpected(StoreError{StoreError::Kind::utf8, {}, {}});
  return std::move(**bytes);
}

}  // namespace

std::string StoreError::message() const {
  switch (kind) {
    case Kind::state: return state.message();
    case Kind::utf8: return "CryptUnprotectData(utf8)";
    case Kind::json: return "json: " + detail;
  }
  // Reached only when kind holds a value outside the three enumerators.
  return "store";
}

std::string account_dir(const std::string& state_dir) { return core::join_path(state_dir, kAccountDirName); }

std::expected<void, core::StateError> open_account_dir(const std::string& state_dir) {
  return core::ensure_private_dir(account_dir(state_dir));
}

AccountStore parse_account_store(std::string_view text) {
  // Split at every line feed; nothing is trimmed.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    // Example: "A\nB\n42" gives ["A", "B", "42"] and "A\n" gives ["A", ""], so a trailing line
    // feed leaves an empty last line.
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  AccountStore store;
  // Empty text still produces one empty line; the number is set only when the first line is
  // non-empty.
  if (!text.empty() && !lines[0].empty()) store.account_number = std::string(lines[0]);
  // A pending change needs a non-empty second line and a third line that parses as a decimal;
  // "A\nB\nx" loads as the number alone. Lines after the third are ignored.
  if (lines.size() >= 3 && !lines[1].empty()) {
    if (auto expiry = core::parse_decimal_i64(lines[2]))
      store.pending = PendingNumberChange{std::string(lines[1]), *expiry};
  }
  return store;
}

std::string account_store_text(const AccountStore& store) {
  std::string text = store.account_number.value_or("");
  // Round trip: number "A" with pending {"B", 42} gives "A\nB\n42"; with no number the first line
  // is empty, which parses back as no number.
  if (store.pending) text += "\n" + store.pending->number + "\n" + std::to_string(store.pending->expires_at);
  return text;
}

std::expected<AccountStore, StoreError> read_account_store(const std::string& state_dir) {
  auto text = read_text(account_dir(state_dir), kAccountFileName);
  if (!text) return std::unexpected(text.error());
  return parse_account_store(*text);
}

std::expected<void, core::StateError> write_account_store(const std::string& state_dir,
                                                          const std::optional<std::string>& account_number,
                                                          const std::optional<PendingNumberChange>& pending) {
  // With nothing to store the file is removed, and a removal error is wrapped as an io state
  // error.
  if (!account_number && !pending) {
    if (auto r = remove_account_store(state_dir); !r)
      return std::unexpected(core::StateError{core::StateErrorKind::io, r.error(), {}});
    return {};
  }
  return core::write_state_file(account_dir(state_dir), kAccountFileName,
                                account_store_text(AccountStore{account_number, pending}));
}

std::expected<void, std::error_code> remove_account_store(const std::string& state_dir) {
  return core::remove_state_file(account_dir(state_dir), kAccountFileName);
}

std::expected<std::optional<std::string>, StoreError> read_account_number(const std::string& state_dir) {
  auto store = read_account_store(state_dir);
  if (!store) return std::unexpected(store.error());
  return std::move(store->account_number);
}

std::expected<std::optional<PendingNumberChange>, StoreError> read_pending_number_change(const std::string& state_dir) {
  auto store = read_account_store(state_dir);
  if (!store) return std::unexpected(store.error());
  return std::move(store->pending);
}

std::expected<void, StoreError> commit_pending_number_change(const std::string& state_dir) {
  auto store = read_account_store(state_dir);
  if (!store) return std::unexpected(store.error());
  // No pending change: success without a write.
  if (!store->pending) return {};
  // The pending number replaces the account number and the pending lines go; the old number is not
  // kept.
  if (auto w = write_account_store(state_dir, store->pending->number, std::nullopt); !w)
    return std::unexpected(StoreError{StoreError::Kind::state, w.error(), {}});
  return {};
}

std::expected<void, StoreError> drop_pending_number_change(const std::string& state_dir) {
  auto store = read_account_store(state_dir);
  if (!store) return std::unexpected(store.error());
  if (!store->pending) return {};
  if (auto w = write_account_store(state_dir, store->account_number, std::nullopt); !w)
    return std::unexpected(StoreError{StoreError::Kind::state, w.error(), {}});
  return {};
}

std::expected<std::optional<OwnerRecord>, StoreError> read_owner_record(const std::string& state_dir) {
  auto bytes = core::read_file_in_dir_nofollow(state_dir, kOwnerFileName);
  if (!bytes) return std::unexpected(StoreError{StoreError::Kind::state, bytes.error(), {}});
  if (!*bytes) return std::optional<OwnerRecord>();
  // A repeated "sid" is refused by the strict reader; repeats of members
  // nobody reads are no concern of the owner gate.
  core::StrictOptions options;
  // Duplicate keys are refused only at the top level, so a repeated nested key is accepted.
  options.duplicate_keys = core::DuplicateKeys::refuse_top_level;
  auto doc = core::parse_strict(**bytes, options);
  if (!doc) return std::unexpected(StoreError{StoreError::Kind::json, {}, doc.error().message});
  auto fields = core::FieldReader::of(*doc, "owner record");
  if (!fields) return std::unexpected(StoreError{StoreError::Kind::json, {}, fields.error().message});
  // A missing or non-string "sid" is a json error carrying the reader's message.
  auto sid = fields->string("sid");
  if (!sid) return std::unexpected(StoreError{StoreError::Kind::json, {}, sid.error().message});
  return OwnerRecord{std::move(*sid)};
}

std::expected<void, core::StateError> write_owner_record(const std::string& state_dir, std::string_view sid) {
  // Written as compact JSON with a single member, the form read_owner_record reads back.
  return core::write_state_file(state_dir, kOwnerFileName, core::dump_compact(core::Json{{"sid", sid}}));
}

std::expected<void, std::error_code> remove_owner_record(const std::string& state_dir) {
  return core::remove_state_file(state_dir, kOwnerFileName);
}

std::optional<std::string> read_owner_subject(const std::string& state_dir) {
  // The state directory is made private before reading; if that fails, no subject is returned.
  if (!core::ensure_private_dir(state_dir)) return std::nullopt;
  auto record = read_owner_record(state_dir);
  // Read errors and an absent record both give none, so callers cannot tell them apart.
  if (!record || !*record) return std::nullopt;
  return std::move((*record)->sid);
}

void tidy_account_store(const std::string& state_dir, std::int64_t now_unix) {
  if (!open_account_dir(state_dir)) return;
  auto store = read_account_store(state_dir);
  // Only an expiry at or before now is dropped: expires_at 100 with now 100 drops, 101 keeps.
  if (!store || !store->pending || store->pending->expires_at > now_unix) return;
  (void)write_account_store(state_dir, store->account_number, std::nullopt);
}

}  // namespace qorv::service::accounts
