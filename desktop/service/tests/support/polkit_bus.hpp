// A real polkitd on a private system bus inside the test's namespaces, with
// the shipped policy file, for tests of the owner confirmation.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"

namespace qorv::service::testing {

struct PolkitBus {
  // Mounts the bus's and polkit's directories and starts both daemons.
  // Without the tools the calling test is skipped (failed under CI=true);
  // check HasFatalFailure() and IsSkipped() after the call.
  void start(const qorv::testkit::TempDir& files, std::string_view admitted_user) {
    using namespace std::chrono_literals;
    using namespace qorv::testkit;
    for (const char* tool : {"/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/pkcheck"}) {
      if (::access(tool, X_OK) == 0) continue;
      QORV_SKIP() << tool << " is missing (packages polkitd, dbus-daemon)";
    }
    write_file(files / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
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
    sh_ok("mkdir -p " + files / "actions" + " " + files / "rules" + " /run/dbus && cp " + QORV_SOURCE_DIR +
          "/desktop/service/systemd/com.quorvane.desktop.manage-account.policy " + files / "actions/");
    // Stands in for what a desktop session gives the owner (the shipped
    // policy asks an active local user for their own password): a rule
    // that admits the owner's user.
    write_file(files / "rules/50-owner.rules",
               "polkit.addRule(function(action, subject) {\n"
               "  if (action.id == \"com.quorvane.desktop.manage-account\" && subject.user == \"" +
                   std::string(admitted_user) +
                   "\")\n"
                   "    return polkit.Result.YES;\n"
                   "});\n");
    sh_ok("mount -t tmpfs tmpfs /run/dbus && mount --bind " + files / "actions" +
          " /usr/share/polkit-1/actions && mount --bind " + files / "rules" + " /etc/polkit-1/rules.d");
    bus = Process({"dbus-daemon", "--config-file=" + files / "bus.conf", "--nofork", "--nopidfile"});
    for (int i = 0; i < 100 && ::access("/run/dbus/system_bus_socket", F_OK) != 0; ++i)
      std::this_thread::sleep_for(20ms);
    polkitd = Process({"/usr/lib/polkit-1/polkitd", "--no-debug"});
    // Ready once it answers on the bus.
    for (int i = 0; i < 100; ++i) {
      if (sh("gdbus call --system --dest org.freedesktop.PolicyKit1 --object-path /org/freedesktop/PolicyKit1/Authority "
             "--method org.freedesktop.DBus.Peer.Ping")
              .ok())
        break;
      std::this_thread::sleep_for(50ms);
    }
  }

  qorv::testkit::Process bus;
  qorv::testkit::Process polkitd;
};

}  // namespace qorv::service::testing
