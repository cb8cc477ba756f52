// What the daemon keeps of the access engine's notices between the engine's
// callback thread and the code that answers them: the report pool's request
// for token signatures, which waits for the next voucher issuance to carry
// it to the backend.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorv-engine/core.hpp"

namespace qorv::service::access {

// The blinded report tokens (hexadecimal) the engine wants signed, and the
// time (Unix seconds) from which the engine no longer takes their
// signatures.
struct ReportTokenRequest {
  std::vector<std::string> blinded;
  std::int64_t expires_at = 0;
  bool operator==(const ReportTokenRequest&) const = default;
};

class EngineNotices {
 public:
  using Submit = std::function<void(engine::EngineCommand)>;

  // A notice from the engine's callback thread; the kinds kept here are
  // taken, the others ignored.
  void take(const engine::CoreNotice& notice);

  // A copy of the waiting request when one has not expired at `now`.
  std::optional<ReportTokenRequest> report_tokens(std::int64_t now) const;
  // Hands the backend's answer to the engine (the key id and the
  // signatures, either may be missing) and forgets the request.
  void deliver_report_tokens(std::optional<std::string> key_id, std::vector<std::string> signatures,
                             const Submit& submit);
  void drop_report_tokens();

 private:
  mutable std::mutex mu_;
  std::optional<ReportTokenRequest> tokens_;
};

}  // namespace qorv::service::access
