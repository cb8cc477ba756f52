// The carrier route allowance of the last account snapshot, as the session
// host keeps it: GetMe writes it, the session's connect, upkeep and carrier
// ladder read it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "qorv-proto/account.hpp"

namespace qorv::service::accounts {

// The state ("ok", "over", "exhausted" or "none") and when it resets.
struct CarrierAllowance {
  std::string state;
  std::int64_t resets_at = 0;
  bool operator==(const CarrierAllowance&) const = default;
};

// Written from the account verbs' threads, read under the session's lock.
class CarrierAllowanceCell {
 public:
  // Keeps the route's allowance; none when there is no route or its state
  // is unknown.
  void publish(const std::optional<proto::BackupRoute>& route);
  std::optional<CarrierAllowance> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<CarrierAllowance> value_;
};

}  // namespace qorv::service::accounts
