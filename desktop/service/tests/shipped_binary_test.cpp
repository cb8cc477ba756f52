// The daemon as built for shipping carries none of the tests' hooks: the
// settable clocks, keys, defaults and device construction, the controllable
// clock and random source, and the blind-signature signer live in objects
// only test programs link.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "qorv-testkit/testkit.hpp"

namespace {

namespace tk = qorv::testkit;

constexpr std::string_view kTestOnly[] = {
    "qorv::service::access::trust_catalog_keys",
    "qorv::service::access::set_engine_wall_clock",
    "qorv::service::session::set_default_session_clock",
    "qorv::service::session::set_default_trace_endpoints",
    "qorv::service::mesh::set_slot_defaults",
    "qorv::service::tunnel::set_device_factory",
    "qorv::core::ManualClock",
    "qorv::core::SeededRandom",
    "qorv::client::blind_rsa::PrivateKey",
};

std::string symbols(const std::string& program) {
  auto r = tk::run({"nm", "-C", program});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out, "");
  return r.out;
}

TEST(ShippedDaemon, HasNoTestHooks) {
  const std::string daemon = symbols(QORV_SERVICE_BIN);
  for (std::string_view name : kTestOnly) EXPECT_EQ(daemon.find(name), std::string::npos) << name;
}

// The same names in this test program, which links the hooks: the check
// above looks for names that exist.
TEST(ShippedDaemon, TheTestProgramHasTheHooksTheCheckLooksFor) {
  const std::string self = symbols(std::filesystem::read_symlink("/proc/self/exe"));
  for (std::string_view name : kTestOnly) EXPECT_NE(self.find(name), std::string::npos) << name;
}

}  // namespace
