// The daemon's start opens the machine key: a missing seed is created
// (0600), a damaged one stops the start with the key's error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "daemon_tools.hpp"
#include "qorv-testkit/testkit.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

const std::string kSeed = "/var/lib/qorv/mk.seed";

class DaemonMachineKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    qorv::service::testing::install_daemon_tools(tools_);
  }
  FakeTools tools_;
};

TEST_F(DaemonMachineKey, StartCreatesThePrivateSeed) {
  ::unlink(kSeed.c_str());
  Process daemon({QORV_SERVICE_BIN, "--console"}, {}, {"QORV_LOG=info"});
  struct stat st {};
  qorv::service::testing::wait_until([&] { return ::lstat(kSeed.c_str(), &st) == 0; });
  ASSERT_EQ(::lstat(kSeed.c_str(), &st), 0) << daemon.output();
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  daemon.stop();
  // The step is built: neither the console nor the log file calls it missing.
  const std::string log = read_file("/var/log/qorv/qorv-service.log");
  EXPECT_NE(log.find("ready"), std::string::npos) << log;
  EXPECT_EQ((daemon.output() + log).find("machine key"), std::string::npos) << log;
}

TEST_F(DaemonMachineKey, DamagedSeedStopsTheStart) {
  write_file(kSeed, std::string(31, 'x'), 0600);
  RunOptions options;
  options.env = {"QORV_LOG=info"};
  auto r = run({QORV_SERVICE_BIN, "--console"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("opening the voucher store: mk.seed is not 32 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(kSeed), std::string(31, 'x'));
}

}  // namespace
