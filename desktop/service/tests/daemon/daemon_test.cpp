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

#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "qorv-hostnet/adapter.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-proto/event.hpp"
#include "qorv-proto/frame.hpp"
#include "daemon_tools.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-exitnat/exitnat.hpp"

using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

const std::string kBin = QORV_SERVICE_BIN;
const std::string kCtl = QORVCTL_BIN;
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

// The kill-switch table lets the local network through: an accept rule for
// the private ranges in its output chain.
bool local_network_open() {
  auto chain = sh("nft list chain inet qorv ks_out").out;
  std::size_t start = 0;
  for (std::size_t end; (end = chain.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(chain.data() + start, end - start);
    if (line.find("192.168.0.0/16") != std::string_view::npos && line.ends_with(" accept")) return true;
  }
  return false;
}

using qorv::service::testing::connect_control_socket;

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
    tools_.add_recorder("resolvectl");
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

  // The idle kill switch holds the machine with the local network blocked,
  // and the marker brings the guard back at the next boot.
  void expect_held_without_local_network() {
    EXPECT_TRUE(nft_table("inet qorv"));
    EXPECT_FALSE(nft_table("inet qorv_guard"));
    EXPECT_FALSE(local_network_open()) << sh("nft list table inet qorv").out;
    EXPECT_TRUE(exists(kState + "/boot-guard"));
  }

  TempDir dir_;
  FakeTools tools_;
  NotifySocket notify_{dir_ / "notify"};
};

// What a "settings.json" the daemon cannot read meets on the host.
enum class Leftover { Nothing, BootGuard, CrashedKillSwitch, MarkerOnly };

struct UnreadableCase {
  const char* name;
  std::optional<std::string> settings;  // none: a directory in the file's place
  Leftover leftover;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableSettings : public Daemon, public ::testing::WithParamInterface<UnreadableCase> {};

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

// Another program flushing the ruleset: the kill switch the daemon armed
// comes back on its own, and the log says so. (The wait bounds the test; the
// repair normally lands within about a second.)
TEST_F(Daemon, AKillSwitchRemovedByAnotherProgramComesBack) {
  write_file(kState + "/settings.json", R"({"kill_switch":true})");
  Process d = start_console();
  ASSERT_TRUE(nft_table("inet qorv"));
  sh_ok("nft flush ruleset");
  EXPECT_TRUE(qorv::service::testing::wait_until([&] { return nft_table("inet qorv"); }));
  EXPECT_TRUE(local_network_open()) << "as the settings chose";
  EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
  EXPECT_NE(read_file(kLog).find("another program removed it; it is back what=the kill switch held=0"),
            std::string::npos)
      << read_file(kLog);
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

  // An nft that cannot apply the guard: the unit sees the failure.
  FakeTools broken;
  broken.add("nft", "echo 'Error: no netlink' >&2\nexit 1");
  broken.install();
  auto failed = run({kBin, "--boot-guard"});
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_NE(read_file(kLog).find("applying the boot guard failed error=firewall: applying the guard: nft: exited with "
                                 "status 1"),
            std::string::npos)
      << read_file(kLog);
}

// A restart record asking for the smart choice fails the resume with
// cp.no_candidate; the control socket then tells that, through the real
// qorvctl and to a raw subscriber, and refuses what it cannot do.
TEST_F(Daemon, ControlSocketAnswersFromTheSessionRecord) {
  write_file("/run/qorv/resume.json", R"({"location":"smart","hops":"single","kill_switch":false})");
  Process d = start_console();

  auto status = run({kCtl, "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "state: failed (cp.no_candidate)\nverdict: net.idle\n");

  auto json = run({kCtl, "--json", "status"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto parsed = qorv::core::parse_strict(json.out);
  ASSERT_TRUE(parsed) << json.out;
  EXPECT_EQ((*parsed)["state"], "failed (cp.no_candidate)");
  EXPECT_EQ((*parsed)["reason"], "cp.no_candidate");
  EXPECT_EQ((*parsed)["verdict"], "net.idle");
  EXPECT_TRUE((*parsed)["exit_city"].is_null());

  // The subscriber first gets the phase published before it came.
  int fd = connect_control_socket();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qorv::proto::write_frame(fd, R"({"id":7,"body":"Subscribe"})"));
  EXPECT_EQ(qorv::proto::read_frame(fd).value_or("(none)"), R"({"id":7,"body":"Ok"})");
  namespace ev = qorv::proto::service_event;
  using qorv::proto::SessionPhase;
  const auto failed = qorv::proto::ServiceEvent(
      ev::State{SessionPhase::with_code(SessionPhase::Kind::Failed, qorv::proto::ReasonCode::CpNoCandidate)});
  EXPECT_EQ(qorv::proto::read_frame(fd).value_or("(none)"), qorv::proto::to_text(failed));

  // A connect that cannot start (no catalogue to resolve the location
  // against) is refused, never claimed; the earlier failure stands.
  auto connect = run({kCtl, "connect", "de-fra"});
  EXPECT_EQ(connect.exit_code, 1);
  EXPECT_NE(connect.err.find("cp.no_candidate"), std::string::npos) << connect.err;
  auto settings = run({kCtl, "settings"});
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_NE(settings.out.find("kill-switch: off"), std::string::npos) << settings.out;
  auto dump = run({kCtl, "log", "dump"});
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.out.find("resuming the tunnel source=Restart kill_switch=false"), std::string::npos);

  // Stopping ends the stream.
  EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
  auto end = qorv::proto::read_frame(fd);
  ASSERT_FALSE(end) << *end;
  EXPECT_EQ(end.error().kind, qorv::proto::FrameErrorKind::unexpected_end);
  ::close(fd);
}

// What a run that crashed leaves on the host is removed by the next start,
// each step logging what it did; the start after that finds nothing.
TEST_F(Daemon, StartupRecoveryCleansWhatACrashedRunLeft) {
  qorv::hostnet::AppliedTables applied;
  using namespace qorv::hostnet;
  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
  ASSERT_TRUE(apply_guard_table(applied));
  write_file(kState + "/boot-guard", "");
  sh_ok("ip tuntap add dev qorvd0 mode tun && ip link set qorvd0 up && ip addr add 10.66.0.2/32 dev qorvd0");
  RoutePlan plan;
  plan.tunnel_v4 = *qorv::core::IpAddress::parse("10.66.0.2");
  plan.exclusions = {*parse_ip_prefix("192.0.2.0/24")};
  auto routing = install_policy_routing(applied, plan, ExitServing::Off);
  ASSERT_TRUE(routing) << routing.error().text();
  ASSERT_TRUE(write_adapter_record(*read_tunnel_ifindex()));
  ASSERT_TRUE(apply_dns_with(DnsBackend::Resolved, {*qorv::core::IpAddress::parse("192.0.2.53")}, kState));
  ASSERT_TRUE(exists(kState + "/dns-linux.json"));
  // Serving as an exit when the crash came.
  sh_ok("sysctl -qw net.ipv4.ip_forward=0");
  ASSERT_TRUE(qorv::exitnat::exitnat_enable_forwarding());
  qorv::exitnat::ExitNatConfig exit;
  exit.tunnel_if = "qorvd0";
  exit.uplink_if = "lo";
  exit.route_table = 254;
  exit.guest_rate_limit = 100;
  auto serving = qorv::exitnat::exitnat_apply_ruleset(exit);
  ASSERT_TRUE(serving) << serving.error().text();

  {
    Process d = start_console();
    EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
    EXPECT_EQ(notify_.next(), "STOPPING=1");
  }
  const std::string log = read_file(kLog);
  for (const char* line :
       {"firewall recovery outcome=Changed(\"removed the kill-switch table, the guard table, the boot-guard marker\")",
        "dns recovery outcome=Changed(\"dns restored\")",
        "route recovery outcome=Changed(\"removed 4 policy rule(s), 3 route(s) and the qorv_route table\")",
        "adapter recovery outcome=Changed(\"removed qorvd0\")"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("recovery step failed"), std::string::npos) << log;
  EXPECT_EQ(sh_ok("nft list tables"), "");
  EXPECT_EQ(sh_ok("ip rule show; ip -6 rule show").find("2620"), std::string::npos);
  EXPECT_EQ(sh_ok("ip rule show pref 26190; ip -6 rule show pref 26190"), "");
  EXPECT_EQ(qorv::core::trim(read_file("/proc/sys/net/ipv4/ip_forward")), "0") << "forwarding as before serving";
  EXPECT_FALSE(exists(std::string(qorv::exitnat::kIpForwardSaved)));
  for (const char* step : {"network watcher", "integrity watcher", "integrity worker", "underlay lookup",
                           "exit NAT clean-up"}) {
    for (auto line : qorv::core::split_lines(log)) {
      if (line.find("not built") != std::string_view::npos) {
        EXPECT_EQ(line.find(step), std::string_view::npos) << line;
      }
    }
  }
  EXPECT_EQ(sh_ok("ip route show table 1711279990"), "");
  EXPECT_FALSE(sh("ip link show qorvd0").ok());
  EXPECT_FALSE(exists(std::string(kAdapterRecord)));
  EXPECT_FALSE(exists(kState + "/dns-linux.json"));
  EXPECT_FALSE(exists(kState + "/boot-guard"));
  auto calls = tools_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "resolvectl revert qorvd0"), calls.end());

  ::unlink(kLog.c_str());
  {
    Process d = start_console();
    EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
  }
  const std::string again = read_file(kLog);
  for (const char* step : {"firewall recovery", "dns recovery", "route recovery", "adapter recovery"})
    EXPECT_NE(again.find(std::string(step) + " outcome=AlreadyClean"), std::string::npos) << step << "\n" << again;
}

// A "settings.json" that cannot be read (cut short, edited by hand, written
// by a newer release, not a file) counts as the kill switch on: the start
// arms it without the local network whatever the last run left, and the
// phase tells the user why traffic is held.
TEST_P(UnreadableSettings, StartHoldsTheMachineClosedAndSaysWhy) {
  qorv::hostnet::AppliedTables applied;
  using namespace qorv::hostnet;
  const UnreadableCase& c = GetParam();
  if (c.leftover == Leftover::BootGuard) {
    ASSERT_TRUE(apply_guard_table(applied));
  } else if (c.leftover == Leftover::CrashedKillSwitch) {
    ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{std::nullopt, true, false}, ExitServing::Off));
  }
  if (c.leftover != Leftover::Nothing) write_file(kState + "/boot-guard", "");
  if (c.settings) {
    write_file(kState + "/settings.json", *c.settings);
  } else {
    ASSERT_EQ(::mkdir((kState + "/settings.json").c_str(), 0700), 0);
  }

  Process d = start_console();
  expect_held_without_local_network();
  auto status = run({kCtl, "status"});
  EXPECT_EQ(status.out, "state: failed (cp.internal)\nverdict: net.idle\n") << status.err;
  auto settings = run({kCtl, "settings"});
  EXPECT_EQ(settings.exit_code, 1);
  EXPECT_NE(settings.err.find("cp.internal"), std::string::npos) << settings.err;
  EXPECT_NE(read_file(kLog).find("no resume and the settings could not be read; arming the kill switch without the "
                                 "local network code=cp.internal"),
            std::string::npos)
      << read_file(kLog);

  // A plain stop is the user's own choice: it opens the machine.
  EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
  EXPECT_EQ(sh_ok("nft list tables"), "");
  EXPECT_FALSE(exists(kState + "/boot-guard"));
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, UnreadableSettings,
    ::testing::Values(
        UnreadableCase{"CutShortUnderTheBootGuard", R"({"kill_switch":true,"allow_lo)", Leftover::BootGuard},
        UnreadableCase{"EditedByHandWithNothingLeft", R"({"kill_switch":"on"})", Leftover::Nothing},
        UnreadableCase{"NewerReleaseAfterACrash", R"({"kill_switch":false,"on_demand":"on_schedule"})",
                       Leftover::CrashedKillSwitch},
        UnreadableCase{"DirectoryBesideTheMarker", std::nullopt, Leftover::MarkerOnly}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

// No resume record opens what unreadable settings hold closed, not even one
// of a run with the kill switch off; the phase carries the settings' code
// unless the resume failed first.
TEST_F(Daemon, UnreadableSettingsHoldTheMachineBehindAResume) {
  write_file(kState + "/settings.json", R"({"kill_switch":)");
  struct Case {
    std::string path;
    std::string record;
    std::string logged;
    std::string state;
  };
  const Case cases[] = {
      {"/run/qorv/resume.json", R"({"location":"de-fra","hops":"single","kill_switch":false})",
       "resuming the tunnel source=Restart kill_switch=false", "failed (cp.internal)"},
      {kState + "/boot-resume.json", R"({"location":"se","hops":"three","kill_switch":true})",
       "resuming the tunnel source=Boot kill_switch=true", "failed (cp.internal)"},
      {"/run/qorv/resume.json", R"({"location":"smart","hops":"single","kill_switch":false})",
       "resuming the tunnel source=Restart kill_switch=false", "failed (cp.no_candidate)"},
  };
  for (const auto& c : cases) {
    ::unlink(kLog.c_str());
    write_file(c.path, c.record);
    Process d = start_console();
    expect_held_without_local_network();
    EXPECT_NE(read_file(kLog).find(c.logged), std::string::npos) << c.record;
    EXPECT_EQ(run({kCtl, "status"}).out, "state: " + c.state + "\nverdict: net.idle\n") << c.record;
    EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
    EXPECT_EQ(notify_.next(), "STOPPING=1");
  }
}

// At teardown the settings held since the start decide: a restart keeps the
// guard and a record that resumes behind it, a Disconnect keeps the idle kill
// switch, and a machine shutdown keeps the guard.
TEST_F(Daemon, UnreadableSettingsKeepTheMachineClosedAtTeardown) {
  write_file(kState + "/settings.json", R"({"kill_switch":)");
  write_file(kState + "/last-location.json", R"({"location":"se","hops":"three"})");
  {
    Process d = start_console();
    EXPECT_EQ(read_file(kLog).find("resuming the tunnel"), std::string::npos) << "no automatic connect";
    EXPECT_EQ(exit_status(d.stop(SIGUSR1)), 75) << d.output();
    EXPECT_EQ(notify_.next(), "STOPPING=1");
  }
  EXPECT_EQ(read_or_empty("/run/qorv/resume.json"), R"({"location":"se","hops":"three","kill_switch":true})");
  EXPECT_TRUE(nft_table("inet qorv_guard")) << "a restart holds the machine closed";
  EXPECT_FALSE(nft_table("inet qorv"));
  EXPECT_TRUE(exists(kState + "/boot-guard"));

  write_file(dir_ / "system-state", "stopping\n");
  Process d = start_console();
  EXPECT_NE(read_file(kLog).find("resuming the tunnel source=Restart kill_switch=true"), std::string::npos);
  expect_held_without_local_network();
  auto disconnect = run({kCtl, "disconnect"});
  EXPECT_EQ(disconnect.exit_code, 0) << disconnect.err;
  expect_held_without_local_network();
  EXPECT_EQ(run({kCtl, "status"}).out, "state: failed (cp.internal)\nverdict: net.idle\n");
  EXPECT_EQ(exit_status(d.stop(SIGTERM)), 0) << d.output();
  EXPECT_TRUE(nft_table("inet qorv_guard")) << "a machine shutdown holds it closed";
  EXPECT_FALSE(nft_table("inet qorv"));
  EXPECT_TRUE(exists(kState + "/boot-guard"));
}

// The settings read at start are the daemon's until it writes new ones: a
// file changed behind its back decides nothing.
TEST_F(Daemon, TheSettingsReadAtStartDecideAfterTheFileChanges) {
  write_file(kState + "/settings.json", R"({"kill_switch":true})");
  Process d = start_console();
  EXPECT_TRUE(nft_table("inet qorv"));
  EXPECT_TRUE(local_network_open());
  for (const char* text : {R"({"kill_switch":false})", R"({"kill_switch":)"}) {
    write_file(kState + "/settings.json", text);
    auto disconnect = run({kCtl, "disconnect"});
    EXPECT_EQ(disconnect.exit_code, 0) << disconnect.err;
    EXPECT_TRUE(nft_table("inet qorv")) << text;
    EXPECT_TRUE(local_network_open()) << text;
    auto settings = run({kCtl, "settings"});
    EXPECT_NE(settings.out.find("kill-switch: on"), std::string::npos) << settings.out;
  }
  EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
}

// A settings change from qorvctl arms or opens the kill switch at once and
// is what the next start goes by.
TEST_F(Daemon, SetKillSwitchAppliesAtOnceAndSurvivesARestart) {
  {
    Process d = start_console();
    EXPECT_FALSE(nft_table("inet qorv"));
    auto on = run({kCtl, "set", "kill-switch", "on"});
    EXPECT_EQ(on.exit_code, 0) << on.err;
    EXPECT_TRUE(nft_table("inet qorv"));
    EXPECT_TRUE(local_network_open());
    EXPECT_NE(read_file(kState + "/settings.json").find("\"kill_switch\": true"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((kState + "/settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto lan = run({kCtl, "set", "allow-lan", "off"});
    EXPECT_EQ(lan.exit_code, 0) << lan.err;
    EXPECT_FALSE(local_network_open()) << sh("nft list table inet qorv").out;

    // The header of the diagnostics bundle comes from the session.
    auto diag = run({kCtl, "diag"});
    EXPECT_EQ(diag.exit_code, 0) << diag.err;
    // An idle session has no city and no uptime to report.
    EXPECT_TRUE(diag.out.starts_with("state: idle\nverdict: net.idle\n")) << diag.out;
    EXPECT_EQ(diag.out.find("\nexit_city: "), std::string::npos) << diag.out;
    EXPECT_EQ(diag.out.find("\nuptime_secs: "), std::string::npos) << diag.out;
    EXPECT_NE(diag.out.find(" INFO "), std::string::npos) << "the log's tail follows: " << diag.out;

    // A plain stop keeps nothing: the choice lives in the file.
    EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
    EXPECT_EQ(notify_.next(), "STOPPING=1");
  }
  {
    Process d = start_console();
    expect_held_without_local_network();
    EXPECT_NE(run({kCtl, "settings"}).out.find("kill-switch: on"), std::string::npos);
    auto off = run({kCtl, "set", "kill-switch", "off"});
    EXPECT_EQ(off.exit_code, 0) << off.err;
    EXPECT_EQ(sh_ok("nft list tables"), "");
    EXPECT_FALSE(exists(kState + "/boot-guard"));
    EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
    EXPECT_EQ(notify_.next(), "STOPPING=1");
  }
  Process d = start_console();
  EXPECT_FALSE(nft_table("inet qorv"));
  EXPECT_NE(run({kCtl, "settings"}).out.find("kill-switch: off"), std::string::npos);
  EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
}

// Settings nobody could read hold the machine closed until the user writes
// new ones.
TEST_F(Daemon, ASettingsChangeReplacesUnreadableSettings) {
  write_file(kState + "/settings.json", R"({"kill_switch":)");
  Process d = start_console();
  expect_held_without_local_network();
  auto off = run({kCtl, "set", "kill-switch", "off"});
  // qorvctl reads the settings first; their code stops it before a change.
  EXPECT_EQ(off.exit_code, 1);
  EXPECT_NE(off.err.find("cp.internal"), std::string::npos) << off.err;
  expect_held_without_local_network();
  EXPECT_EQ(exit_status(d.stop(SIGINT)), 0) << d.output();
}
