// Pieces every account verb shares (private to accounts/).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/stores.hpp"
#include "accounts/transport.hpp"
#include "qorv-core/json.hpp"
#include "qorv-proto/response.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::accounts::detail {

inline constexpr std::string_view kTarget = "qorv_service::accounts";
inline constexpr auto kVerbBudget = std::chrono::seconds(20);

inline proto::Response error(proto::ReasonCode code) { return proto::error_response(code); }

// The state directory that holds "account/account.bin" once its folder is
// private, or the reply when the store cannot be opened.
inline std::expected<std::string, proto::Response> open_account_store(const AccountEnv& env) {
  if (auto opened = open_account_dir(env.state_dir); !opened) {
    QORV_ERROR(kTarget, "could not open the account store", {"error", opened.error().message()});
    return std::unexpected(error(proto::ReasonCode::NeServiceUnavailable));
  }
  return env.state_dir;
}

// The state directory that holds "owner.json" once it is private, or the
// reply when it cannot be made so.
inline std::expected<std::string, proto::Response> open_owner_store(const AccountEnv& env) {
  if (auto opened = core::ensure_private_dir(env.state_dir); !opened) {
    QORV_ERROR(kTarget, "could not open the owner store", {"error", opened.error().message()});
    return std::unexpected(error(proto::ReasonCode::NeServiceUnavailable));
  }
  return env.state_dir;
}

// A backend answer body that is one JSON object; none otherwise. Read it
// with reader_of().
inline std::optional<core::Json> decode_object(std::string_view body) {
  auto doc = core::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}
// The reader keeps a pointer to `object`, which must stay where it is.
inline core::FieldReader reader_of(const core::Json& object) { return *core::FieldReader::of(object); }

// A boolean member, `fallback` when missing; none when of another type.
inline std::optional<bool> bool_or(core::FieldReader& r, std::string_view key, bool fallback) {
  if (!r.has(key)) return fallback;
  auto v = r.boolean(key);
  if (!v) return std::nullopt;
  return *v;
}
inline std::optional<std::int64_t> i64_or(core::FieldReader& r, std::string_view key, std::int64_t fallback) {
  if (!r.has(key)) return fallback;
  auto v = r.i64(key);
  if (!v) return std::nullopt;
  return *v;
}
inline std::optional<std::string> string_or(core::FieldReader& r, std::string_view key, std::string fallback) {
  if (!r.has(key)) return fallback;
  auto v = r.string(key);
  if (!v) return std::nullopt;
  return *v;
}

// Opens the account context on first use within one verb, so a verb that
// ends before its first request sends nothing at all.
class LazyContext {
 public:
  LazyContext(const AccountEnv& env, transport::Deadline deadline) : env_(env), deadline_(deadline) {}
  std::expected<const AccountContext*, proto::ReasonCode> get() {
    if (!ctx_) {
      auto opened = open_account(env_, deadline_);
      if (!opened) return std::unexpected(opened.error());
      ctx_.emplace(std::move(*opened));
    }
    return &*ctx_;
  }
  // Sends one request; opening the context first when needed.
  std::expected<AccountAnswer, proto::ReasonCode> post(access::CpKind kind, const core::Json& body) {
    auto ctx = get();
    if (!ctx) return std::unexpected(ctx.error());
    return account_post(env_, **ctx, kind, body, deadline_);
  }
  transport::Deadline deadline() const { return deadline_; }

 private:
  const AccountEnv& env_;
  transport::Deadline deadline_;
  std::optional<AccountContext> ctx_;
};

// The answer of a request whose success is a 2xx answer, or the reply of
// its failure (the transport's code, or the error body's).
inline std::expected<AccountAnswer, proto::Response> ok_answer(std::expected<AccountAnswer, proto::ReasonCode> got) {
  if (!got) return std::unexpected(error(got.error()));
  if (!is_2xx(got->status)) return std::unexpected(error(reason_from_api_error(got->body)));
  return std::move(*got);
}

}  // namespace qorv::service::accounts::detail
