// Report policy of the catalogue, the day roll-over of the report token
// wallet, the choice of a report key and the PrivateToken challenge of a report
// token.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-client/catalog.hpp"
#include "qorv-client/private_token.hpp"

namespace qorv::client {

// Any JSON value: anything but an object gives the defaults; each member is
// clamped into its range or, when not an integer, takes its default.
ReportPolicy read_report_policy(const core::Json& value);

// The report token wallet (the fields the day roll-over touches).
struct ReportWallet {
  std::vector<std::string> tokens;
  std::vector<std::uint64_t> minted;
  std::int64_t day = 0;
  bool filled = false;
};

// Unix seconds to the UTC day number, rounding down (also below zero).
std::int64_t unix_day(std::int64_t unix_secs);

// Empties the wallet when `now` falls on another day than its own.
void report_budget_roll_day(ReportWallet& wallet, std::int64_t now_unix_secs);

// Walks the catalogue's report keys from a position: the next key whose id is
// the wanted one or whose window holds the time; the position moves past it.
class ReportKeyCursor {
 public:
  explicit ReportKeyCursor(std::span<const ReportKey> keys) : keys_(keys) {}
  const ReportKey* find_report_key(std::string_view wanted_id, std::int64_t now_unix_secs);

 private:
  std::span<const ReportKey> keys_;
  std::size_t pos_ = 0;
};

// The challenge a report token answers: the build's route host as issuer,
// no redemption context and no origin info.
private_token::TokenChallenge report_token_challenge();

// The 98-byte token input of a report token for that challenge.
private_token::Bytes report_token_input(const private_token::Nonce& nonce, const private_token::KeyId& token_key_id);

}  // namespace qorv::client
