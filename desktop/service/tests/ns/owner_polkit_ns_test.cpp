// Owner confirmation through a real polkitd on a private system bus, with
// the shipped policy file: the recorded owner is allowed, another user is
// refused, and so is a caller whose process start time does not match.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "accounts/stores.hpp"
#include "ipc/polkit_confirmer.hpp"
#include "qorv-testkit/testkit.hpp"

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
    for (const char* tool : {"/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/pkcheck"}) {
      if (::access(tool, X_OK) == 0) continue;
      const char* ci = std::getenv("CI");
      if (ci && std::string_view(ci) == "true") FAIL() << tool << " is missing (packages polkitd, dbus-daemon)";
      GTEST_SKIP() << tool << " is missing";
    }
    write_file(files_ / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    sh_ok("mkdir -p " + files_ / "actions" + " " + files_ / "rules" + " /run/dbus && cp " + QORV_SOURCE_DIR +
          "/desktop/service/systemd/com.quorvane.desktop.manage-account.policy " + files_ / "actions/");
    // Stands in for what a desktop session gives the owner (the shipped
    // policy asks an active local user for their own password): a rule
    // that admits the owner's uid.
    write_file(files_ / "rules/50-owner.rules",
               "polkit.addRule(function(action, subject) {\n"
               "  if (action.id == \"com.quorvane.desktop.manage-account\" && subject.user == \"nobody\")\n"
               "    return polkit.Result.YES;\n"
               "});\n");
    sh_ok("mount -t tmpfs tmpfs /run/dbus && mount --bind " + files_ / "actions" +
          " /usr/share/polkit-1/actions && mount --bind " + files_ / "rules" + " /etc/polkit-1/rules.d");
    bus_ = Process({"dbus-daemon", "--config-file=" + files_ / "bus.conf", "--nofork", "--nopidfile"});
    for (int i = 0; i < 100 && ::access("/run/dbus/system_bus_socket", F_OK) != 0; ++i) std::this_thread::sleep_for(20ms);
    polkitd_ = Process({"/usr/lib/polkit-1/polkitd", "--no-debug"});
    // Ready once it answers on the bus.
    for (int i = 0; i < 100; ++i) {
      if (sh("gdbus call --system --dest org.freedesktop.PolicyKit1 --object-path /org/freedesktop/PolicyKit1/Authority "
             "--method org.freedesktop.DBus.Peer.Ping").ok())
        break;
      std::this_thread::sleep_for(50ms);
    }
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
  Process bus_;
  Process polkitd_;
};

TEST_F(OwnerPolkit, TheOwnerIsAllowedOthersAndStaleProcessesAreNot) {
  ASSERT_TRUE(accounts::write_owner_record(state_ / "owner.json", ipc::subject_for_uid(kOwnerUid)));
  const auto owner = accounts::read_owner_subject(state_.path());
  Process a, b, c;
  auto owner_caller = caller(kOwnerUid, a);
  ASSERT_EQ(owner, owner_caller.subject);
  EXPECT_TRUE(ipc::confirm_owner(owner_caller, 20s)) << polkitd_.output();

  auto other = caller(kOtherUid, b);
  EXPECT_NE(owner, other.subject);
  EXPECT_FALSE(ipc::confirm_owner(other, 20s));

  auto stale = caller(kOwnerUid, c, 1);
  EXPECT_FALSE(ipc::confirm_owner(stale, 20s));
}

}  // namespace
}  // namespace qorv::service
