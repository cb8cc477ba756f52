/*
 * Carries account verbs to the control plane. open_account loads the machine key, runs the
 * optional catalogue hook and registers the device. account_post turns a JSON body into compact
 * text, signs it with that key and sends it through env.send. Callers hold account_verb_lock()
 * around whole verbs. MintLimiter allows one ticket mint at a time with a 10 s cooldown per
 * subject, and each successful begin() must be followed by end().
 */
#include "accounts/transport.hpp"

#include "qorv-client/reason.hpp"
#include "qorv-core/encoding.hpp"
#include "quorvane-log/log.hpp"
#include "registration.hpp"

namespace qorv::service::accounts {

// A function-local static, built once on first call, so every caller locks the same mutex.
std::mutex& account_verb_lock() {
  static std::mutex mu;
  return mu;
}

// Inclusive range: 200 and 299 pass, 199 and 300 do not.
bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

std::expected<AccountContext, proto::ReasonCode> open_account(const AccountEnv& env, transport::Deadline deadline) {
  auto key = access::load_machine_key(env.state_dir, *env.random);
  // A key failure ends the verb before anything is sent.
  if (!key) {
    QORV_ERROR(kTransportTarget, "could not open the machine key", {"error", key.error().message()});
    return std::unexpected(proto::ReasonCode::NeServiceUnavailable);
  }
  if (env.ensure_catalog) env.ensure_catalog(deadline);
  auto registration = register_device(env.state_dir, *key, env.send, env.clock->unix_seconds(), deadline);
  // Only an unreached registration fails here; every other outcome goes on with the loaded key.
  if (registration.kind == RegistrationOutcome::Kind::unreached) {
    // A null off_direct counts as direct, which gives CpUnreachable.
    const bool off = env.off_direct && env.off_direct();
    return std::unexpected(off ? proto::ReasonCode::CpAccessBlocked : proto::ReasonCode::CpUnreachable);
  }
  return AccountContext{std::move(*key)};
}

std::expected<AccountAnswer, proto::ReasonCode> account_post(const AccountEnv& env, const AccountContext& context,
                                                             access::CpKind kind, const core::Json& body,
                                                             transport::Deadline deadline) {
  std::string text;
  try {
    // The default object type keeps its members sorted by name.
    text = core::dump_compact(body);
  } catch (...) {
    // Any exception from serialising becomes CpInternal, and nothing is signed or sent.
    return std::unexpected(proto::ReasonCode::CpInternal);
  }
  const auto& info = access::cp_kind_info(kind);
  const std::int64_t now = env.clock->unix_seconds();
  // The signer reads the same text and timestamp as the request, so the signature covers exactly
  // the bytes sent.
  access::CpRequest request(kind, text, [&] {
    return access::sign_request(context.key, "POST", info.path, text, now, true, *env.random);
  });
  auto answer = env.send(request, deadline);
  if (!answer) {
    QORV_WARN(kTransportTarget, "account verb: control plane unreachable",
              {"code", proto::reason_code_text(answer.error())});
    return std::unexpected(answer.error());
  }
  if (kind == access::CpKind::me && is_2xx(answer->status))
    QORV_DEBUG(kTransportTarget, "account verb", {"path", info.path}, {"status", answer->status});
  else
    QORV_INFO(kTransportTarget, "account verb", {"path", info.path}, {"status", answer->status});
  // A non-2xx status is still a value here; ok_answer turns it into an error reply.
  return AccountAnswer{answer->status, std::move(answer->body)};
}

proto::ReasonCode reason_from_api_error(std::string_view body) {
  return access::reason_from_api_code(client::api_error_reason(body));
}

core::Json new_idempotency_key(core::Random& random) {
  // A UUID is 16 bytes, so its hex form is 32 digits.
  return core::Json{{"idem", core::hex_encode(core::uuid_v4_bytes(random))}};
}

bool MintLimiter::begin(const std::string& subject, core::MonoTime now) {
  std::lock_guard lock(mu_);
  // Entries aged 10 s or more are dropped first. A subject that began at t=0 is refused at t=9.9 s
  // and accepted at t=10 s.
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= std::chrono::seconds(10); });
  // A refused call records nothing and leaves busy_ untouched.
  if (last_.contains(subject) || busy_) return false;
  busy_ = true;
  last_[subject] = now;
  return true;
}

void MintLimiter::end() {
  std::lock_guard lock(mu_);
  // end() leaves last_ alone, so the subject's cooldown still runs after its mint finishes.
  busy_ = false;
}

}  // namespace qorv::service::accounts
