// The daemon's start reads the voucher ring: unstamped vouchers are dropped
// and the file rewritten privately before anything can use it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "daemon_tools.hpp"
#include "qorv-testkit/testkit.hpp"
#include "vouchers/ring.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;
namespace vouchers = qorv::service::vouchers;

namespace {

// The ring path the daemon reads at start; the test writes it before the daemon runs and reads it
// back afterwards.
const std::string kRing = "/var/lib/qorv/vouchers.bin";

// Fills id and key with n and makes a one-byte signature of n, so vouchers 1 and 2 differ; only a
// Target stamp gets the "se-sto" target, any other stamp gets an empty one.
vouchers::Voucher voucher(std::uint8_t n, vouchers::Stamp stamp) {
  vouchers::Voucher v;
  v.epoch_id = "start-test";
  v.id.fill(n);
  v.key.fill(n);
  v.sig = {n};
  v.minted_at = std::time(nullptr);
  v.ttl_secs = 86400;
  v.binding = stamp;
  v.target = stamp == vouchers::Stamp::Target ? "se-sto" : "";
  return v;
}

// Starts from a ring written at 0644 holding a Target voucher and an Unset one; the daemon must
// leave only the first, at 0600, and log nothing containing "voucher store".
TEST(DaemonVouchers, StartDropsUnstampedVouchersAndRewritesTheRing) {
  ASSERT_TRUE(namespaces_ready());
  FakeTools tools;
  qorv::service::testing::install_daemon_tools(tools);
  ::mkdir("/var/lib/qorv", 0700);
  const std::vector<vouchers::Voucher> kept = {voucher(1, vouchers::Stamp::Target)};
  write_file(kRing,
             std::string(vouchers::encode_ring(
                             std::vector{voucher(1, vouchers::Stamp::Target), voucher(2, vouchers::Stamp::Unset)})
                             .view()),
             0644);
  Process daemon({QORV_SERVICE_BIN, "--console"}, {}, {"QORV_LOG=info"});
  const std::string expected(vouchers::encode_ring(kept).view());
  // Polls until the file equals the one-voucher encoding; if the wait gives up, the EXPECT below
  // reports the mismatch.
  qorv::service::testing::wait_until([&] { return read_file(kRing) == expected; });
  EXPECT_EQ(read_file(kRing), expected) << daemon.output();
  struct stat st {};
  ASSERT_EQ(::lstat(kRing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  daemon.stop();
  const std::string log = read_file("/var/log/qorv/qorv-service.log");
  EXPECT_EQ(log.find("voucher store"), std::string::npos) << log;
}

}  // namespace
