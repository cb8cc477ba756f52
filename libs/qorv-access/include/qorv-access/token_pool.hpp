// The report token pool: at most two PrivateTokens (blind RSA) for the
// current UTC day, with which route report batches are authorised without
// naming the device. When the pool runs low it blinds fresh token inputs
// under the day's report key of the catalogue and asks the service to have
// them signed (kTokenRefillNotice); the signatures come back
// (TokenSignaturesCommand) and are finalised, checked and kept. A batch takes the oldest token.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-client/blind_rsa.hpp"
#include "qorv-client/report.hpp"
#include "qorv-access/reach_memory.hpp"

namespace qorv::access {

// kTokenRefillNotice: the blinded messages to have signed, by when (Unix seconds).
struct TokenRefillRequest {
  std::vector<core::Bytes> blinded;
  std::int64_t respond_by = 0;
};

struct HeldToken {
  std::string text;  // "PrivateToken token=..."
  NetworkKey network = 0;
  std::int64_t time = 0;  // Unix ms
  std::uint32_t day = 0;
};

class TokenPool {
 public:
  static constexpr std::size_t kTokens = 2;

  // The refill step (times in Unix ms): a request to send when the wallet
  // of today is short, none otherwise (or when anything fails).
  std::optional<TokenRefillRequest> refill(std::span<const client::ReportKey> keys, std::int64_t now);
  // The signatures (hexadecimal) for the outstanding request of `key_id`;
  // true when tokens were added. Any failure (an answer that names no key
  // among them) rejects the whole answer and no new request is made that day.
  bool fill(std::optional<std::string_view> key_id, std::span<const std::string> signatures, std::int64_t now);
  // Holds the oldest token of today for the next batch of `network`; false
  // when there is none.
  bool take(NetworkKey network, std::int64_t now);
  // Forgets everything (reports disabled, or no report keys).
  void reset();

  bool pending() const { return pending_.has_value(); }

  client::ReportWallet wallet;
  std::optional<std::int64_t> issue_seen;        // Unix ms of the last token issue request or answer
  std::optional<std::uint32_t> fill_failed_day;  // no new request on this day
  std::optional<HeldToken> held;

 private:
  struct Pending {
    std::string key_id;
    client::blind_rsa::PublicKey key;
    client::private_token::KeyId token_key_id{};
    std::vector<client::private_token::PendingToken> requests;
    std::int64_t day = 0;
    std::uint32_t day32 = 0;
  };
  std::optional<Pending> pending_;
};

}  // namespace qorv::access
