// The system tools a daemon under test meets: systemctl says the unit is not
// running and the system is up, and resolvectl records its calls. The test
// daemon's start, qorvctl, and one request to a daemon's control socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/catalog_signer.hpp"
#include "../support/patience.hpp"

#include "qorv-core/json.hpp"
#include "qorv-proto/frame.hpp"
#include "qorv-testkit/testkit.hpp"

namespace qorv::service::testing {

inline void install_daemon_tools(qorv::testkit::FakeTools& tools) {
  tools.add("systemctl", "case \"$1\" in\n  is-active) exit 3 ;;\n  is-system-running) echo running ;;\nesac\n");
  tools.add_recorder("resolvectl");
  tools.install();
}

// The daemon `bin` on the console, logging at info, trusting `signer`'s
// catalogue key; `env` adds to its environment.
inline qorv::testkit::Process start_test_daemon(const CatalogSigner& signer, const std::vector<std::string>& env = {},
                                                const std::string& bin = QORV_TEST_KEYS_SERVICE_BIN) {
  std::vector<std::string> all = {"QORV_LOG=info", "QORV_TEST_CATALOG_KEYS=" + signer.spki};
  all.insert(all.end(), env.begin(), env.end());
  return qorv::testkit::Process({bin, "--console"}, {}, all);
}

// Waits until the daemon's control socket is there; true when it is.
inline bool wait_for_control_socket() {
  return qorv::testkit::wait_for_files({"/run/qorv/qorv.sock"}, kPatienceTries);
}

// qorvctl with `words`, waited for.
inline qorv::testkit::CommandResult ctl(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {QORVCTL_BIN};
  argv.insert(argv.end(), words.begin(), words.end());
  return qorv::testkit::run(argv);
}

// A raw control-socket client, for what qorvctl does not do (subscribe);
// a read waits at most `read_timeout_s` seconds.
inline int connect_control_socket(long read_timeout_s = 20, const std::string& path = "/run/qorv/qorv.sock") {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{read_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// One request on a fresh connection to the control socket at `path`, once
// the daemon listens (tried `tries` times, 50 ms apart); the answer's body.
inline qorv::core::Json control_request(const std::string& path, const std::string& request, int tries = 400) {
  int fd = -1;
  for (int i = 0; i < tries && fd < 0; ++i) {
    fd = connect_control_socket(20, path);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) return "no control socket";
  qorv::core::Json body = "no answer";
  if (qorv::proto::write_frame(fd, R"({"id":3,"body":)" + request + "}"))
    if (auto answer = qorv::proto::read_frame(fd))
      if (auto parsed = qorv::core::parse_strict(*answer)) body = (*parsed)["body"];
  ::close(fd);
  return body;
}

}  // namespace qorv::service::testing
