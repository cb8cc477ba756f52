#include "accounts/stores.hpp"

#include <unistd.h>

#include <cerrno>

#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"

namespace qorv::service::accounts {
namespace {

std::expected<std::string, StoreError> read_text(const std::string& path) {
  auto bytes = core::read_file_nofollow(path);
  if (!bytes) return std::unexpected(StoreError{StoreError::Kind::state, bytes.error(), {}});
  if (!*bytes) return std::string();
  if (!core::is_valid_utf8(**bytes)) return std::unexpected(StoreError{StoreError::Kind::utf8, {}, {}});
  return std::move(**bytes);
}

StoreError write_error(std::error_code ec) {
  return StoreError{StoreError::Kind::state, core::StateError{core::StateErrorKind::io, ec, {}}, {}};
}

}  // namespace

std::string StoreError::message() const {
  switch (kind) {
    case Kind::state: return state.message();
    case Kind::utf8: return "CryptUnprotectData(utf8)";
    case Kind::json: return "json: " + detail;
  }
  return "store";
}

std::expected<std::string, core::StateError> account_store_path(const std::string& state_dir) {
  const std::string dir = core::join_path(state_dir, kAccountDirName);
  if (auto r = core::ensure_private_dir(dir); !r) return std::unexpected(r.error());
  return core::join_path(dir, kAccountFileName);
}

std::expected<std::string, core::StateError> owner_store_path(const std::string& state_dir) {
  if (auto r = core::ensure_private_dir(state_dir); !r) return std::unexpected(r.error());
  return core::join_path(state_dir, kOwnerFileName);
}

AccountStore parse_account_store(std::string_view text) {
  // Split at every line feed; nothing is trimmed.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  AccountStore store;
  if (!text.empty() && !lines[0].empty()) store.account_number = std::string(lines[0]);
  if (lines.size() >= 3 && !lines[1].empty()) {
    if (auto expiry = core::parse_decimal_i64(lines[2]))
      store.pending = PendingNumberChange{std::string(lines[1]), *expiry};
  }
  return store;
}

std::string account_store_text(const AccountStore& store) {
  std::string text = store.account_number.value_or("");
  if (store.pending) text += "\n" + store.pending->number + "\n" + std::to_string(store.pending->expires_at);
  return text;
}

std::expected<AccountStore, StoreError> read_account_store(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  return parse_account_store(*text);
}

std::expected<void, std::error_code> write_account_store(const std::string& path,
                                                         const std::optional<std::string>& account_number,
                                                         const std::optional<PendingNumberChange>& pending) {
  if (!account_number && !pending) return remove_file_if_present(path);
  return core::write_file_atomic(path, account_store_text(AccountStore{account_number, pending}));
}

std::expected<std::optional<std::string>, StoreError> read_account_number(const std::string& path) {
  auto store = read_account_store(path);
  if (!store) return std::unexpected(store.error());
  return std::move(store->account_number);
}

std::expected<std::optional<PendingNumberChange>, StoreError> read_pending_number_change(const std::string& path) {
  auto store = read_account_store(path);
  if (!store) return std::unexpected(store.error());
  return std::move(store->pending);
}

std::expected<void, StoreError> commit_pending_number_change(const std::string& path) {
  auto store = read_account_store(path);
  if (!store) return std::unexpected(store.error());
  if (!store->pending) return {};
  if (auto w = write_account_store(path, store->pending->number, std::nullopt); !w)
    return std::unexpected(write_error(w.error()));
  return {};
}

std::expected<void, StoreError> drop_pending_number_change(const std::string& path) {
  auto store = read_account_store(path);
  if (!store) return std::unexpected(store.error());
  if (!store->pending) return {};
  if (auto w = write_account_store(path, store->account_number, std::nullopt); !w)
    return std::unexpected(write_error(w.error()));
  return {};
}

std::expected<void, std::error_code> write_text_file_atomic(const std::string& path, std::string_view text) {
  return core::write_file_atomic(path, text);
}

std::expected<void, std::error_code> remove_file_if_present(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

std::expected<std::optional<OwnerRecord>, StoreError> read_owner_record(const std::string& path) {
  auto bytes = core::read_file_nofollow(path);
  if (!bytes) return std::unexpected(StoreError{StoreError::Kind::state, bytes.error(), {}});
  if (!*bytes) return std::optional<OwnerRecord>();
  // A repeated "sid" is refused by the strict reader; repeats of members
  // nobody reads are no concern of the owner gate.
  core::StrictOptions options;
  options.duplicate_keys = core::DuplicateKeys::refuse_top_level;
  auto doc = core::parse_strict(**bytes, options);
  if (!doc) return std::unexpected(StoreError{StoreError::Kind::json, {}, doc.error().message});
  auto fields = core::FieldReader::of(*doc, "owner record");
  if (!fields) return std::unexpected(StoreError{StoreError::Kind::json, {}, fields.error().message});
  auto sid = fields->string("sid");
  if (!sid) return std::unexpected(StoreError{StoreError::Kind::json, {}, sid.error().message});
  return OwnerRecord{std::move(*sid)};
}

std::expected<void, std::error_code> write_owner_record(const std::string& path, std::string_view sid) {
  return core::write_file_atomic(path, core::dump_compact(core::Json{{"sid", sid}}));
}

std::optional<std::string> read_owner_subject(const std::string& state_dir) {
  auto path = owner_store_path(state_dir);
  if (!path) return std::nullopt;
  auto record = read_owner_record(*path);
  if (!record || !*record) return std::nullopt;
  return std::move((*record)->sid);
}

void tidy_account_store(const std::string& state_dir, std::int64_t now_unix) {
  auto path = account_store_path(state_dir);
  if (!path) return;
  auto store = read_account_store(*path);
  if (!store || !store->pending || store->pending->expires_at > now_unix) return;
  (void)write_account_store(*path, store->account_number, std::nullopt);
}

}  // namespace qorv::service::accounts
