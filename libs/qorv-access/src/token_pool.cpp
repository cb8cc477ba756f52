/*
 * Keeps a wallet of report tokens obtained by blind-RSA issuance, at most one batch per report
 * day. refill checks the wallet, the time and the day's key, then blinds one message per missing
 * token and parks the blinding state in pending_. fill consumes that state with the returned
 * signatures, checks each token and stores it. take hands out the oldest token. All times passed
 * in are milliseconds.
 */
#include "qorv-access/token_pool.hpp"

#include "qorv-core/encoding.hpp"
#include "qorv-access/report.hpp"

namespace qorv::access {

namespace pt = client::private_token;

namespace {

constexpr std::int64_t kDaySecs = 86400;
constexpr std::size_t kTokenBytes = 354;

// Rounds toward negative infinity, so times before the epoch fall in the earlier second:
// floor_div(-1, 1000) is -1 and floor_div(-1001, 1000) is -2, where plain division gives 0 and -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-(a + 1)) / b) - 1; }

const pt::Digest& report_challenge_digest() {
  // Computed once on first use; every issuance blinds against this one digest.
  static const pt::Digest digest = pt::challenge_digest(*pt::encode_challenge(client::report_token_challenge()));
  return digest;
}

}  // namespace

std::optional<TokenRefillRequest> TokenPool::refill(std::span<const client::ReportKey> keys, std::int64_t now) {
  const std::int64_t secs = floor_div(now, 1000);
  const std::uint32_t day32 = report_day(now);
  const std::int64_t today = client::unix_day(secs);
  // A request still open for the same report day blocks another; one from an earlier day is
  // dropped so a new batch can start.
  if (pending_) {
    if (pending_->day32 == day32) return std::nullopt;
    pending_.reset();
  }
  if (fill_failed_day == day32) return std::nullopt;
  if (wallet.day == today && (wallet.filled || wallet.tokens.size() >= kTokens)) return std::nullopt;
  client::report_budget_roll_day(wallet, secs);
  if (wallet.tokens.size() >= kTokens) return std::nullopt;
  const std::size_t wanted = kTokens - wallet.tokens.size();
  const std::int64_t start = today * kDaySecs;
  const std::int64_t end = start + kDaySecs;
  // No request in the first 60 s or the last 61 s of the day.
  if (secs - start < 60 || end - secs < 61) return std::nullopt;

  const std::string key_id = "report-d" + std::to_string(today);
  client::ReportKeyCursor cursor(keys);
  const client::ReportKey* found = cursor.find_report_key(key_id, secs);
  // The same cursor asked again must return null, and the key's id and validity must span exactly
  // this day.
  if (!found || cursor.find_report_key(key_id, secs) || found->id != key_id || found->started_at != start ||
      found->expires_at != end)
    return std::nullopt;
  const auto der = core::base64_decode(found->spki);
  if (!der) return std::nullopt;
  auto key = client::blind_rsa::PublicKey::from_spki(*der);
  if (!key) return std::nullopt;

  Pending pending{key_id, *key, pt::token_key_id(*key), {}, today, day32};
  TokenRefillRequest request;
  for (std::size_t i = 0; i < wanted; ++i) {
    auto issuance = pt::begin_issuance(pending.key, report_challenge_digest());
    // Any failed blinding abandons the whole request with pending_ left unset.
    if (!issuance) return std::nullopt;
    request.blinded.push_back(std::move(issuance->blinded_message));
    pending.requests.push_back(std::move(issuance->pending));
  }
  // 60 s before the end of report day day32, in seconds: day32 = 1 gives 86400 + 86340 = 172740.
  request.respond_by = static_cast<std::int64_t>(day32) * kDaySecs + 86340;
  pending_ = std::move(pending);
  return request;
}

bool TokenPool::fill(std::optional<std::string_view> key_id, std::span<const std::string> signatures, std::int64_t now) {
  issue_seen = now;
  if (!pending_) return false;
  // The pending state is taken out before any check, so each refill can be answered only once,
  // whether this call succeeds or not.
  Pending pending = std::move(*pending_);
  pending_.reset();
  const std::int64_t secs = floor_div(now, 1000);
  client::report_budget_roll_day(wallet, secs);
  // Every failure marks the pending day, which makes refill return nothing until report_day
  // changes.
  auto reject = [&] {
    fill_failed_day = pending.day32;
    return false;
  };
  if (signatures.empty() || pending.day32 != report_day(now) || signatures.size() > pending.requests.size() ||
      !key_id || *key_id != pending.key_id)
    return reject();
  // Signature i finishes request i; tokens are collected first, so one bad signature discards the
  // whole batch.
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const auto signature = core::hex_decode(signatures[i]);
    if (!signature) return reject();
    auto token = pt::finish_issuance(pending.key, *signature, std::move(pending.requests[i]));
    if (!token) return reject();
    const auto bytes = pt::encode_token(*token);
    if (bytes.size() != kTokenBytes || token->token_key_id != pending.token_key_id ||
        token->input() != client::report_token_input(token->nonce, pending.token_key_id) ||
        !pt::verify_token(pending.key, *token))
      return reject();
    texts.push_back(pt::authorization_value(*token));
  }
  // Only the room left after the day roll is filled and surplus tokens are dropped; each stored
  // token gets its mint second in the parallel minted list.
  const std::size_t room = wallet.tokens.size() >= kTokens ? 0 : kTokens - wallet.tokens.size();
  std::size_t added = 0;
  for (auto& text : texts) {
    if (added == room) break;
    wallet.tokens.push_back(std::move(text));
    wallet.minted.push_back(static_cast<std::uint64_t>(secs));
    ++added;
  }
  if (added == 0) return reject();
  wallet.filled = true;
  return true;
}

bool TokenPool::take(NetworkKey network, std::int64_t now) {
  client::report_budget_roll_day(wallet, floor_div(now, 1000));
  if (wallet.tokens.empty() || wallet.minted.empty()) return false;
  const auto minted_ms = static_cast<std::int64_t>(wallet.minted.front()) * 1000;
  // Oldest token first; its time is the mint time but never later than now, and tokens and minted
  // are erased together to stay aligned.
  held = HeldToken{std::move(wallet.tokens.front()), network, std::min(now, minted_ms), report_day(now)};
  wallet.tokens.erase(wallet.tokens.begin());
  wallet.minted.erase(wallet.minted.begin());
  return true;
}

void TokenPool::reset() {
  wallet = {};
  pending_.reset();
  held.reset();
  fill_failed_day.reset();
}

}  // namespace qorv::access
