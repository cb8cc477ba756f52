// The two files that say whom this installation belongs to.
//
// "account/account.bin" (in the state directory) holds up to three lines
// joined by single line feeds: the account number, then, during a number
// change, the prepared new number and its expiry in Unix seconds. A line 2
// without a parseable line 3 is no pending change. The file is absent when
// there is neither a number nor a pending change. "owner.json" (in the state
// directory) holds {"sid":"uid:N"}, the caller subject of the local user who
// linked the installation.
//
// Nothing is cached: each operation reads or writes the file anew, and the
// account verbs serialise their use with the account-verb lock. Every
// operation takes the state directory; every write goes through the
// state-file writer (mode 0600; the account directory is 0700).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qorv-core/state_file.hpp"

namespace qorv::service::accounts {

inline constexpr std::string_view kAccountDirName = "account";
inline constexpr std::string_view kAccountFileName = "account.bin";
inline constexpr std::string_view kOwnerFileName = "owner.json";

struct PendingNumberChange {
  std::string number;
  std::int64_t expires_at = 0;
  bool operator==(const PendingNumberChange&) const = default;
};

struct AccountStore {
  std::optional<std::string> account_number;
  std::optional<PendingNumberChange> pending;
  bool operator==(const AccountStore&) const = default;
};

struct OwnerRecord {
  std::string sid;
};

struct StoreError {
  enum class Kind : std::uint8_t { state, utf8, json };
  Kind kind = Kind::state;
  core::StateError state{core::StateErrorKind::io, {}, {}};
  std::string detail;  // json: the decoder's text
  // The state error's text, "CryptUnprotectData(utf8)" (the fixed text log
  // readers look for when the store does not decode), or the JSON error.
  std::string message() const;
};

// The folder that holds "account.bin".
std::string account_dir(const std::string& state_dir);
// Creates the account directory (0700) and its parents when missing, or
// makes it private again: an account verb starts only once this worked.
std::expected<void, core::StateError> open_account_dir(const std::string& state_dir);

// The store as its text reads (no I/O).
AccountStore parse_account_store(std::string_view text);
// The text write_account_store() writes; empty for an empty store.
std::string account_store_text(const AccountStore& store);

std::expected<AccountStore, StoreError> read_account_store(const std::string& state_dir);
// Removes the file when both are absent; a bare number drops a pending
// change.
std::expected<void, core::StateError> write_account_store(const std::string& state_dir,
                                                          const std::optional<std::string>& account_number,
                                                          const std::optional<PendingNumberChange>& pending);
// A store that is not there counts as removed.
std::expected<void, std::error_code> remove_account_store(const std::string& state_dir);
std::expected<std::optional<std::string>, StoreError> read_account_number(const std::string& state_dir);
std::expected<std::optional<PendingNumberChange>, StoreError> read_pending_number_change(const std::string& state_dir);
// With a pending change: the pending number becomes the account number.
// Without one: nothing changes.
std::expected<void, StoreError> commit_pending_number_change(const std::string& state_dir);
// With a pending change: only the account number stays (no number: the
// file goes). Without one: nothing changes.
std::expected<void, StoreError> drop_pending_number_change(const std::string& state_dir);

// None when the file does not exist. A record needs exactly one "sid" text;
// other members are ignored.
std::expected<std::optional<OwnerRecord>, StoreError> read_owner_record(const std::string& state_dir);
std::expected<void, core::StateError> write_owner_record(const std::string& state_dir, std::string_view sid);
// A record that is not there counts as removed.
std::expected<void, std::error_code> remove_owner_record(const std::string& state_dir);

// The recorded owner's subject for the control socket's owner gate: none
// when nothing is recorded or anything on the way fails.
std::optional<std::string> read_owner_subject(const std::string& state_dir);

// At start: a pending change whose expiry is not later than `now` is
// dropped (the number stays). Failures are ignored.
void tidy_account_store(const std::string& state_dir, std::int64_t now_unix);

}  // namespace qorv::service::accounts
