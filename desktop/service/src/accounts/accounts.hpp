// The account verbs of the control socket, one call per request, each
// answering the reply the socket sends back. Every verb holds the
// process-wide account-verb lock for its whole run, so verbs run one at a
// time and each sees the store changes of the one before.
//
// The caller (the socket's sessionless dispatcher) has already passed the
// owner gate where the request needs it; `subject` is the caller's
// "uid:N".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <expected>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/report.hpp"
#include "accounts/transport.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-proto/response.hpp"

namespace qorv::service::accounts {

// The daemon holds one; its snapshot cache and reconcile stamp are the
// process's.
class Accounts {
 public:
  explicit Accounts(AccountEnv env);

  // CreateAccount, Link, PairMint, PairClaim, RevealAccountNumber, Unlink,
  // DeleteAccount.
  proto::Response create_account();
  proto::Response link_account(const std::string& account_number, const std::string& subject);
  proto::Response mint_pairing_code();
  proto::Response claim_pairing_code(const std::string& code);
  proto::Response reveal_account_number();
  proto::Response unlink_account();
  proto::Response delete_account();

  // PrepareNumberChange, CommitNumberChange, SaveCurrentNumber.
  proto::Response prepare_number_change();
  proto::Response commit_number_change(const std::string& typed);
  proto::Response save_current_number(const std::string& text);

  // GetDevices, GetDevicesPage, RenameDevice, RemoveDevice.
  proto::Response list_devices();
  proto::Response list_devices_page(const proto::DevicesQuery& query);
  proto::Response rename_device(const std::string& id, const std::string& name);
  proto::Response remove_device(const std::string& id, const std::optional<std::string>& account_number);

  // GetMe.
  proto::Response get_me();


  // GetSupportCode: a support ticket, one per caller every 10 s.
  proto::Response support_code(const std::string& subject);
  // SubmitReport: a ticket, then the gzip of the text uploaded under it;
  // an upload that did not arrive is retried in the background.
  proto::Response submit_report(const std::string& subject, std::string_view text);
  // AskTurn (confirm false) and AskConfirm (confirm true): the caller's JSON
  // relayed unchanged; refused while a session is under way.
  proto::Response relay_assistant(bool confirm, std::string_view json);

  // The snapshot fetch of GetMe, without the cache and the store work.
  std::expected<proto::MeSnapshot, proto::ReasonCode> fetch_me_snapshot(std::chrono::seconds budget);

  const AccountEnv& env() const { return env_; }

 private:
  // Settles a pending number change, at most once a minute.
  void reconcile_pending_change(const std::string& state_dir);

  AccountEnv env_;
  MintLimiter mint_;
  std::atomic<bool> report_gate_{false};
  std::unique_ptr<ReportRetrier> retrier_;
  // The last snapshot, served again for 45 to 75 s while the control plane
  // is reached through a relay, so a struggling fallback is not asked on
  // every request. Emptied by the first GetMe on a direct path.
  struct {
    std::mutex mu;
    std::optional<proto::MeSnapshot> snapshot;
    core::MonoTime expires{};
  } cache_;
  std::atomic<std::int64_t> reconcile_stamp_{0};
};

// Removes the mesh identity ("mesh.keys", "mesh.credential") and writes a
// fresh mesh state (off, nothing selected or offered).
void wipe_identity(const std::string& state_dir);
// Forgets the dial memory, raises the session's wipe-pending flag
// (env.wipe_pending) and lets the session apply it now when its lock is free
// (env.try_apply_account_wipe).
void request_account_wipe(const AccountEnv& env);

// Number normalisation: ASCII letters and digits only, lower case.
std::string strip_to_alphanumerics(std::string_view text);
// The last four characters of the normalised text.
std::string last_four_alphanumerics(std::string_view text);
// 32 characters of 0-9 and a-f.
bool is_well_formed_account_number(std::string_view text);

}  // namespace qorv::service::accounts
