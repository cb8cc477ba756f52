// How account verbs reach the backend: one process-wide lock, the account
// context (the machine key, once the device is registered) and one signed
// JSON POST per request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "access/cp_request.hpp"
#include "access/machine_key.hpp"
#include "accounts/carrier_allowance.hpp"
#include "accounts/report.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/random.hpp"
#include "qorv-proto/reason_code.hpp"

namespace qorv::service::accounts {

inline constexpr std::string_view kTransportTarget = "qorv_service::accounts::transport";

// What account code needs of the rest of the daemon. Each hook may be null:
// the documented default applies.
struct AccountEnv {
  std::string state_dir;
  access::CpSend send;
  const core::Clock* clock = &core::Clock::system();
  core::Random* random = &core::Random::system();
  // True while the control plane is reached through a relay rather than
  // directly. Null: reached directly.
  std::function<bool()> off_direct;
  // Makes sure a verified catalogue is held before the first request
  // (fetching one when none is). Null: nothing to do.
  std::function<void(transport::Deadline)> ensure_catalog;
  // A session is under way (any phase but idle, revoked, failed). Null: none.
  std::function<bool()> session_active;
  // Uploads a support report (the access ladder's way). Null: a report is
  // refused before any ticket is minted.
  ReportSend report_send;
  // Waits between report retries. Null: the thread sleeps.
  RetrySleep report_sleep;
  // Runs the session's pending account wipe now when its lock is free.
  // Null: the session's next pass applies it.
  std::function<void()> try_apply_account_wipe;
  // Raised when the account is forgotten; the session takes it and forgets
  // what it keeps of the account. Null: no session is told.
  std::shared_ptr<std::atomic<bool>> wipe_pending;
  // Where GetMe keeps the carrier allowance it read. Null: it is not kept.
  std::shared_ptr<CarrierAllowanceCell> carrier_allowance;
};

// Serialises every account verb, network exchanges included.
std::mutex& account_verb_lock();

struct AccountContext {
  access::MachineKey key;
};

// Loads the machine key and registers the device when due. Errors are
// replies: ne.service_unavailable (no key), cp.access_blocked or
// cp.unreachable (registration could not reach the backend).
std::expected<AccountContext, proto::ReasonCode> open_account(const AccountEnv& env, transport::Deadline deadline);

struct AccountAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// The body is written compact with every object's members in ascending
// order of their names; the signature covers exactly that text.
std::expected<AccountAnswer, proto::ReasonCode> account_post(const AccountEnv& env, const AccountContext& context,
                                                             access::CpKind kind, const core::Json& body,
                                                             transport::Deadline deadline);

// The reason code of a backend error body (unknown codes: cp.internal).
proto::ReasonCode reason_from_api_error(std::string_view body);

// {"idem": 32 lower-case hex digits of a random version-4 UUID}.
core::Json new_idempotency_key(core::Random& random);

bool is_2xx(std::uint16_t status);

// One ticket mint at a time, and one per caller every 10 s.
class MintLimiter {
 public:
  // False: refused (the caller minted less than 10 s ago, or a mint runs).
  bool begin(const std::string& subject, core::MonoTime now);
  void end();

 private:
  std::mutex mu_;
  std::map<std::string, core::MonoTime> last_;
  bool busy_ = false;
};

}  // namespace qorv::service::accounts
