#include "qorv-client/report.hpp"

#include <algorithm>
#include <limits>

#include <openssl/sha.h>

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
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return hi;
    return static_cast<T>(std::clamp<std::uint64_t>(u, lo, hi));
  }
  if (it->is_number_integer()) {
    auto i = it->get<std::int64_t>();
    if (i < static_cast<std::int64_t>(lo)) return lo;
    if (i > static_cast<std::int64_t>(hi)) return hi;
    return static_cast<T>(i);
  }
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
  if (t % 86400 < 0) --d;
  return d;
}

void report_budget_roll_day(ReportWallet& wallet, std::int64_t now) {
  std::int64_t day = unix_day(now);
  if (day == wallet.day) return;
  wallet.tokens.clear();
  wallet.minted.clear();
  wallet.day = day;
  wallet.filled = false;
}

const ReportKey* ReportKeyCursor::find_report_key(std::string_view wanted_id, std::int64_t now) {
  while (pos_ < keys_.size()) {
    const ReportKey& k = keys_[pos_++];
    if (k.id == wanted_id || (k.started_at <= now && now < k.expires_at)) return &k;
  }
  return nullptr;
}

std::vector<std::uint8_t> private_token_challenge(std::string_view issuer) {
  std::vector<std::uint8_t> c;
  c.reserve(issuer.size() + 7);
  c.push_back(private_token_type >> 8);
  c.push_back(private_token_type & 0xff);
  c.push_back(static_cast<std::uint8_t>(issuer.size() >> 8));
  c.push_back(static_cast<std::uint8_t>(issuer.size() & 0xff));
  c.insert(c.end(), issuer.begin(), issuer.end());
  c.push_back(0);  // redemption context: empty
  c.push_back(0);  // origin info: empty
  c.push_back(0);
  return c;
}

std::array<std::uint8_t, private_token_message_size> private_token_message(std::string_view issuer,
                                                                           std::span<const std::uint8_t, 32> nonce,
                                                                           std::span<const std::uint8_t, 32> key_id) {
  std::array<std::uint8_t, private_token_message_size> m{};
  m[0] = private_token_type >> 8;
  m[1] = private_token_type & 0xff;
  std::copy(nonce.begin(), nonce.end(), m.begin() + 2);
  auto challenge = private_token_challenge(issuer);
  SHA256(challenge.data(), challenge.size(), m.data() + 34);
  std::copy(key_id.begin(), key_id.end(), m.begin() + 66);
  return m;
}

std::array<std::uint8_t, private_token_message_size> private_token_message(std::span<const std::uint8_t, 32> nonce,
                                                                           std::span<const std::uint8_t, 32> key_id) {
  return private_token_message(build_config::backend_host_route, nonce, key_id);
}

}  // namespace qorv::client
