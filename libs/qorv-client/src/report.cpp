/*
 * Reads the report policy from JSON with each number clamped into a fixed range and keeps the
 * daily report wallet in step with the UTC day. It also walks a list of report keys with a cursor
 * and builds the private-token challenge and token input, both tied to the route host.
 */
#include "qorv-client/report.hpp"

#include <algorithm>
#include <limits>

#include "qorv-core/build_config.hpp"

namespace qorv::client {
namespace {

// An integer member clamped into [lo, hi]; anything else gives the default.
template <typename T>
T clamped(const core::Json& object, const char* key, T lo, T hi, T fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // Values above the int64 range give hi directly; the rest are clamped, so max_per_day 40 gives
    // 24 and 0 gives 1.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return hi;
    return static_cast<T>(std::clamp<std::uint64_t>(u, lo, hi));
  }
  if (it->is_number_integer()) {
    auto i = it->get<std::int64_t>();
    if (i < static_cast<std::int64_t>(lo)) return lo;
    if (i > static_cast<std::int64_t>(hi)) return hi;
    return static_cast<T>(i);
  }
  // Floats, strings and other kinds give the fallback, so a max_per_day of 2.5 leaves 2.
  return fallback;
}

}  // namespace

ReportPolicy read_report_policy(const core::Json& value) {
  ReportPolicy p;
  if (!value.is_object()) return p;
  p.max_per_day = clamped<std::uint8_t>(value, "max_per_day", 1, 24, 2);
  p.min_age_s = clamped<std::uint32_t>(value, "min_age_s", 300, 86400, 3600);
  p.jitter_s = clamped<std::uint32_t>(value, "jitter_s", 2700, 21600, 2700);
  p.batch_records = clamped<std::uint16_t>(value, "batch_records", 1, 256, 256);
  return p;
}

std::int64_t unix_day(std::int64_t t) {
  std::int64_t d = t / 86400;
  // Floors toward minus infinity: t = -1 gives day 0, then the negative remainder moves it to day
  // -1, where plain division would leave day 0.
  if (t % 86400 < 0) --d;
  return d;
}

void report_budget_roll_day(ReportWallet& wallet, std::int64_t now) {
  std::int64_t day = unix_day(now);
  // Any change of day, earlier or later, drops the day's tokens and minted records and clears
  // filled.
  if (day == wallet.day) return;
  wallet.tokens.clear();
  wallet.minted.clear();
  wallet.day = day;
  wallet.filled = false;
}

const ReportKey* ReportKeyCursor::find_report_key(std::string_view wanted_id, std::int64_t now) {
  while (pos_ < keys_.size()) {
    // pos_ moves past each key it examines, including the one returned, so the next call resumes
    // after it and a key is never offered twice.
    const ReportKey& k = keys_[pos_++];
    if (k.id == wanted_id || (k.started_at <= now && now < k.expires_at)) return &k;
  }
  return nullptr;
}

private_token::TokenChallenge report_token_challenge() {
  // The challenge names the route host and leaves its last two fields empty.
  return {private_token::kTokenTypeBlindRsa, std::string(build_config::backend_host_route), {}, {}};
}

private_token::Bytes report_token_input(const private_token::Nonce& nonce, const private_token::KeyId& token_key_id) {
  // A build constant: its length always fits the challenge's 16-bit field.
  static_assert(build_config::backend_host_route.size() <= 0xffff);
  // The encoded challenge is dereferenced without a check; the length bound asserted above is what
  // this relies on.
  auto challenge = private_token::encode_challenge(report_token_challenge());
  return private_token::token_input(nonce, private_token::challenge_digest(*challenge), token_key_id);
}

}  // namespace qorv::client
