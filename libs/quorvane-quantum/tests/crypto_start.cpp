// Every case here runs after libsodium started, as it does for the engine's
// users (opening a device starts it): the noise tests derive keys directly.
#include <gtest/gtest.h>

#include "qorv-core/crypto.hpp"

namespace {
class CryptoStart : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(qorv::core::start_crypto()); }
};
[[maybe_unused]] ::testing::Environment* const crypto_start = ::testing::AddGlobalTestEnvironment(new CryptoStart);
}  // namespace
