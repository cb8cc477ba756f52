/*
 * Answers the control socket's sessionless account requests. The request variant is visited, and
 * the matching verb is called on one Accounts object built from the daemon's account environment.
 * daemon_account_arms builds that environment from a Runner and shares the result as the
 * AccountArms interface, so each call to answer uses the same Accounts.
 */
#include "session/account_arms.hpp"

#include <type_traits>
#include <variant>

#include "access/access_stack.hpp"
#include "access/report_upload.hpp"
#include "session/account_wipe.hpp"

namespace qorv::service::session {

namespace rq = proto::request;

// The arm argument is unused: the verb is chosen by the request's alternative alone. subject
// reaches only link_account, submit_report and support_code.
proto::Response AccountVerbArms::answer(proto::SessionlessArm, const std::string& subject,
                                        const proto::Request& request) {
  auto& a = accounts_;
  return std::visit(
      [&](const auto& r) -> proto::Response {
        using T = std::decay_t<decltype(r)>;
        // if constexpr compiles one branch per alternative, so adding a request type that is not
        // listed here falls through to the unavailable answer rather than failing to compile.
        if constexpr (std::is_same_v<T, rq::GetMe>) return a.get_me();
        else if constexpr (std::is_same_v<T, rq::GetDevices>) return a.list_devices();
        else if constexpr (std::is_same_v<T, rq::GetDevicesPage>) return a.list_devices_page(r.value);
        else if constexpr (std::is_same_v<T, rq::RemoveDevice>) return a.remove_device(r.id, r.account_number);
        else if constexpr (std::is_same_v<T, rq::RenameDevice>) return a.rename_device(r.id, r.name);
        else if constexpr (std::is_same_v<T, rq::CreateAccount>) return a.create_account();
        else if constexpr (std::is_same_v<T, rq::Link>) return a.link_account(r.account_number, subject);
        else if constexpr (std::is_same_v<T, rq::PairMint>) return a.mint_pairing_code();
        else if constexpr (std::is_same_v<T, rq::PairClaim>) return a.claim_pairing_code(r.code);
        else if constexpr (std::is_same_v<T, rq::RevealAccountNumber>) return a.reveal_account_number();
        else if constexpr (std::is_same_v<T, rq::Unlink>) return a.unlink_account();
        else if constexpr (std::is_same_v<T, rq::DeleteAccount>) return a.delete_account();
        else if constexpr (std::is_same_v<T, rq::PrepareNumberChange>) return a.prepare_number_change();
        else if constexpr (std::is_same_v<T, rq::CommitNumberChange>) return a.commit_number_change(r.typed);
        else if constexpr (std::is_same_v<T, rq::SaveCurrentNumber>) return a.save_current_number(r.account_number);
        else if constexpr (std::is_same_v<T, rq::SubmitReport>) return a.submit_report(subject, r.body);
        else if constexpr (std::is_same_v<T, rq::MintSupportCode>) return a.support_code(subject);
        else if constexpr (std::is_same_v<T, rq::AskTurn>) return a.relay_assistant(false, r.body);
        else if constexpr (std::is_same_v<T, rq::AskConfirm>) return a.relay_assistant(true, r.body);
        // The router sends only the four groups above here.
        else return proto::error_response(proto::ReasonCode::NeServiceUnavailable);
      },
      static_cast<const proto::RequestVariant&>(request));
}

// The arms own their Accounts, built from this Runner's environment by daemon_account_env.
std::shared_ptr<AccountArms> daemon_account_arms(const RunnerHandle& runner) {
  return std::make_shared<AccountVerbArms>(daemon_account_env(runner));
}

}  // namespace qorv::service::session
