#include "qorv-core/crypto.hpp"

#include <sodium.h>

namespace qorv::core {

std::string_view to_string(CryptoError error) {
  switch (error) {
    case CryptoError::unavailable: return "crypto library unavailable";
  }
  return "crypto error";
}

std::expected<void, CryptoError> start_crypto() {
  // A function-local static is initialised once even when threads race here;
  // sodium_init returns 1 when something else in the process ran it first.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return std::unexpected(CryptoError::unavailable);
  return {};
}

}  // namespace qorv::core
