// The system tools a daemon under test meets: systemctl says the unit is not
// running and the system is up, and resolvectl records its calls.
#pragma once

#include "qorv-testkit/testkit.hpp"

namespace qorv::service::testing {

inline void install_daemon_tools(qorv::testkit::FakeTools& tools) {
  tools.add("systemctl", "case \"$1\" in\n  is-active) exit 3 ;;\n  is-system-running) echo running ;;\nesac\n");
  tools.add_recorder("resolvectl");
  tools.install();
}

}  // namespace qorv::service::testing
