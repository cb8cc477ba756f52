// Owner confirmation through a real polkitd on a private system bus, with
// the shipped policy file: the recorded owner is allowed, another user is
// refused, and so is a caller whose process start time does not match.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "accounts/stores.hpp"
#include "ipc/polkit_confirmer.hpp"
#include "qorv-testkit/testkit.hpp"
#include "../support/polkit_bus.hpp"

namespace qorv::service {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;

constexpr uid_t kOwnerUid = 65534;  // "nobody"
constexpr uid_t kOtherUid = 1;      // "daemon"

std::uint64_t start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name's closing parenthesis; start time is the 22nd.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {}
  return std::stoull(field);
}

class OwnerPolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    polkit_.start(files_, "nobody");
  }

  // A process of `uid` to confirm for, pinned as the control socket pins it.
  ipc::CallerIdentity caller(uid_t uid, Process& process, std::int64_t start_skew = 0) {
    process = Process({"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                       "sleep", "60"});
    std::this_thread::sleep_for(100ms);
    ipc::CallerIdentity id;
    id.subject = ipc::subject_for_uid(uid);
    id.caller_class = ipc::CallerClass::Allowed;
    id.pinned = ipc::PinnedProcess{start_time_of(process.pid()) + start_skew, process.pid(), uid};
    return id;
  }

  TempDir files_;
  TempDir state_;
  testing::PolkitBus polkit_;
};

TEST_F(OwnerPolkit, TheOwnerIsAllowedOthersAndStaleProcessesAreNot) {
  ASSERT_TRUE(accounts::write_owner_record(state_.path(), ipc::subject_for_uid(kOwnerUid)));
  const auto owner = accounts::read_owner_subject(state_.path());
  Process a, b, c;
  auto owner_caller = caller(kOwnerUid, a);
  ASSERT_EQ(owner, owner_caller.subject);
  EXPECT_TRUE(ipc::confirm_owner(owner_caller, 20s)) << polkit_.polkitd.output();

  auto other = caller(kOtherUid, b);
  EXPECT_NE(owner, other.subject);
  EXPECT_FALSE(ipc::confirm_owner(other, 20s));

  auto stale = caller(kOwnerUid, c, 1);
  EXPECT_FALSE(ipc::confirm_owner(stale, 20s));
}

}  // namespace
}  // namespace qorv::service
