// The daemon binary run as a whole inside the harness namespace: its own
// tmpfs /run/qorv, /var/lib/qorv and /var/log/qorv, real nftables, and a
// fake systemctl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "qorv-testkit/testkit.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

const std::string kBin = QORV_SERVICE_BIN;
const std::string kState = "/var/lib/qorv";
const std::string kLog = "/var/log/qorv/qorv-service.log";

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string read_or_empty(const std::string& p) { return exists(p) ? read_file(p) : std::string(); }

bool nft_table(const std::string& family_and_name) {
  auto r = sh("nft list tables");
  return r.out.find("table " + family_and_name + "\n") != std::string::npos;
}

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind notify");
  }
  ~NotifySocket() { ::close(fd_); }
  // The next notice, or empty after the time-out.
  std::string next(std::chrono::seconds within = 30s) {
    timeval tv{static_cast<time_t>(within.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, n) : std::string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    // is-active: the unit is not running; is-system-running: what the test
    // left in the state file.
    tools_.add("systemctl", "echo \"systemctl $*\" >> " + (dir_ / "calls") +
                                "\ncase \"$1\" in\n  is-active) exit 3 ;;\n  is-system-running) cat " +
                                (dir_ / "system-state") + " 2>/dev/null || echo running ;;\nesac\n");
    tools_.install();
  }

  Process start_console() {
    Process p({kBin, "--console"}, {}, {"NOTIFY_SOCKET=" + notify_.path(), "QORV_LOG=info"});
    EXPECT_EQ(notify_.next(), "READY=1") << p.output();
    return p;
  }

  std::string wait_for_file(const std::string& path, std::chrono::seconds within = 20s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (exists(path)) return read_file(path);
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  TempDir dir_;
  FakeTools tools_;
  NotifySocket notify_{dir_ / "notify"};
};

}  // namespace

TEST_F(Daemon, RestartLeavesTheRecordAndTheNextStartResumesFromIt) {
  write_file(kState + "/settings.json", R"({"kill_switch":true})");
  write_file(kState + "/boot-resume.json", R"({"location":"de-fra","hops":"single","kill_switch":true})");
  {
    Process d = start_console();
    EXPECT_FALSE(exists(kState + "/boot-resume.json"));
    EXPECT_TRUE(nft_table("inet qorv")) << "the resumed session keeps the idle kill switch";
    EXPECT_FALSE(nft_table("inet qorv_guard"));
    EXPECT_TRUE(exists(kState + "/boot-guard"));
    struct stat st {};
    ASSERT_EQ(::stat("/run/qorv/qorv.sock", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat("/run/qorv", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The full pass keeps the target as the last location.
    EXPECT_EQ(wait_for_file(kState + "/last-location.json"), R"({"location":"de-fra","hops":"single"})");

    EXPECT_EQ(exit_status(d.stop(SIGUSR1)), 75) << d.output();
    EXPECT_EQ(notify_.next(), "STOPPING=1");
  }
  EXPECT_EQ(read_or_empty("/run/qorv/resume.json"), R"({"location":"de-fra","hops":"single","kill_switch":true})");
  EXPECT_TRUE(nft_table("inet qorv_guard")) << "a restart holds the machine closed";
  EXPECT_FALSE(nft_table("inet qorv"));

  {
    Process d = start_console();
    EXPECT_FALSE(exists("/run/qorv/resume.json"));
    EXPECT_NE(read_file(kLog).find("resuming the tunnel source=Restart kill_switch=true"), std::string::npos);
    EXPECT_TRUE(nft_table("inet qorv"));
    EXPECT_FALSE(nft_table("inet qorv_guard"));
    // A plain stop opens the firewall and leaves no record.
    EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
    EXPECT_EQ(notify_.next(), "STOPPING=1");
    EXPECT_NE(d.output().find("listening on /run/qorv/qorv.sock; press Ctrl+C to stop"), std::string::npos);
  }
  EXPECT_FALSE(exists("/run/qorv/resume.json"));
  EXPECT_FALSE(exists(kState + "/boot-resume.json"));
  EXPECT_FALSE(nft_table("inet qorv"));
  EXPECT_FALSE(nft_table("inet qorv_guard"));
  EXPECT_FALSE(exists(kState + "/boot-guard"));
}

TEST_F(Daemon, TermDuringMachineShutdownWritesTheBootRecordAndKeepsTheGuard) {
  write_file(kState + "/settings.json", R"({"kill_switch":true})");
  write_file(kState + "/last-location.json", R"({"location":"se","hops":"three"})");
  write_file(dir_ / "system-state", "stopping\n");
  Process d = start_console();
  EXPECT_NE(read_file(kLog).find("resuming the tunnel source=AutoConnect kill_switch=true"), std::string::npos);
  EXPECT_EQ(exit_status(d.stop(SIGTERM)), 0) << d.output();
  EXPECT_EQ(read_or_empty(kState + "/boot-resume.json"), R"({"location":"se","hops":"three","kill_switch":true})");
  EXPECT_FALSE(exists("/run/qorv/resume.json"));
  EXPECT_TRUE(nft_table("inet qorv_guard"));
  EXPECT_FALSE(nft_table("inet qorv"));
}

TEST_F(Daemon, TermOnARunningMachineIsAPlainStop) {
  write_file(kState + "/settings.json", R"({"kill_switch":true})");
  Process d = start_console();
  EXPECT_TRUE(nft_table("inet qorv"));
  EXPECT_EQ(exit_status(d.stop(SIGTERM)), 0) << d.output();
  EXPECT_FALSE(exists(kState + "/boot-resume.json"));
  EXPECT_FALSE(nft_table("inet qorv"));
  EXPECT_FALSE(nft_table("inet qorv_guard"));
  EXPECT_NE(read_file(kLog).find("stop requested signal=SIGTERM mode=Stop"), std::string::npos);
}

TEST_F(Daemon, ConsoleRunIsRefusedBesideARunningService) {
  ::mkdir("/run/qorv", 0755);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/run/qorv/qorv.sock");
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  RunOptions opt;
  opt.timeout = 60s;
  auto r = run({kBin, "--console"}, opt);
  ::close(fd);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("qorv-service: qorv.service is already running; stop it first (`systemctl stop qorv`)"),
            std::string::npos);
}

TEST_F(Daemon, CommandLineOfTheRealBinary) {
  const std::string usage = "usage: qorv-service [--console | --boot-guard | --version | --help]\n";
  const std::string hint =
      "qorv-service: the quorvane package installs and enables this service; use `sudo systemctl enable --now "
      "qorv` or your package manager\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-V"}, 0, "qorv-service 1.1.15\n", ""},
      {{"--version"}, 0, "qorv-service 1.1.15\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--install"}, 0, hint, ""},
      {{"--uninstall"}, 0, hint, ""},
      {{"--Console"}, 2, "", "qorv-service: unrecognized argument '--Console'\n" + usage},
      {{"--console", "--console"}, 2, "", "qorv-service: unexpected argument '--console'\n" + usage},
      {{"--help", "now"}, 2, "", "qorv-service: unexpected argument 'now'\n" + usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // None of these runs logs, and the install hint changes nothing.
  EXPECT_FALSE(exists(kLog));
  EXPECT_FALSE(exists(dir_ / "calls"));
  EXPECT_FALSE(nft_table("inet qorv_guard"));
}

TEST_F(Daemon, BootGuardModeAppliesTheGuardAndLogs) {
  auto r = run({kBin, "--boot-guard"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(nft_table("inet qorv_guard"));
  const std::string log = read_file(kLog);
  EXPECT_NE(log.find("qorv-service starting version=1.1.15 mode=boot-guard"), std::string::npos);
  EXPECT_NE(log.find("boot guard applied"), std::string::npos);
  EXPECT_FALSE(exists("/run/qorv/qorv.sock"));
}
