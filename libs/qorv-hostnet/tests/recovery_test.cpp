// Start-up recovery and qorvctl's recovery verbs on a host left behind by a
// run that did not stop in order: real nftables tables, policy rules and
// routes, a persistent TUN named qorvd0 with its adapter record, a
// rewritten resolv.conf and the boot-guard marker.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "net_helpers.hpp"
#include "private_etc.hpp"
#include "qorv-hostnet/adapter.hpp"
#include "qorv-hostnet/bridges.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-hostnet/recovery.hpp"
#include "qorv-hostnet/recovery_verbs.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::hostnet;
using qorv::testkit::FakeTools;
using qorv::testkit::read_file;
using qorv::testkit::sh;
using qorv::testkit::sh_ok;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;
namespace fs = std::filesystem;

// The real state directory the verbs read; the tests place leftovers there directly.
const std::string kRecoveryState = "/var/lib/qorv";
// The resolv.conf text PrivateEtc starts with; a clean host must end with exactly this text.
const std::string kRecoveryOriginal = "nameserver 192.0.2.1\n# original\n";

qorv::core::IpAddress recovery_ip(const char* text) { return *qorv::core::IpAddress::parse(text); }

// Uses lstat, so a symlink counts as present even when its target is missing.
bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Runs a verb as qorvctl does, with both streams captured.
struct Printed {
  int code = -1;
  std::string out;
  std::string err;
};

// open_memstream fills the buffer pointer and length only on flush or close. Both streams are
// therefore closed before the text is copied, and the buffers are freed after.
Printed run_verb(RecoveryVerb verb, bool json = false) {
  Printed p;
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  std::size_t out_len = 0, err_len = 0;
  std::FILE* out = ::open_memstream(&out_buf, &out_len);
  std::FILE* err = ::open_memstream(&err_buf, &err_len);
  p.code = run_recovery_verb(verb, json, out, err);
  std::fclose(out);
  std::fclose(err);
  p.out.assign(out_buf, out_len);
  p.err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  return p;
}

// Each test gets a fresh tmpfs on /run and a private /etc, so leftovers and resolv.conf rewrites
// stay inside the test.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qorv::testkit::namespaces_ready());
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    fs::create_directories("/run/qorv");
    fs::create_directories("/run/netns");
    etc.emplace(kRecoveryOriginal);
    // systemctl: qorv.service is not running.
    tools.add("systemctl", "exit 3");
    // nmcli is recorded instead of run, so NetworkManager reloads can be checked through
    // tools.calls().
    tools.add_recorder("nmcli");
    tools.install();
  }
  void TearDown() override { etc.reset(); }

  // Everything a crashed session leaves behind.
  void leave_everything_behind() {
    ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
    ASSERT_TRUE(apply_guard_table(applied));
    sh_ok("ip tuntap add dev qorvd0 mode tun && ip link set qorvd0 up && ip addr add 10.66.0.2/32 dev qorvd0");
    RoutePlan plan;
    plan.tunnel_v4 = recovery_ip("10.66.0.2");
    plan.exclusions = {*parse_ip_prefix("192.0.2.0/24")};
    auto routing = install_policy_routing(applied, plan, ExitServing::Off);
    ASSERT_TRUE(routing) << routing.error().text();
    ASSERT_TRUE(apply_nft_table(applied, "applying the bridge mark", kBridgeMarkTable, build_bridge_mark_chains()));
    ASSERT_TRUE(write_adapter_record(*read_tunnel_ifindex()));
    ASSERT_TRUE(apply_dns_with(DnsBackend::StaticFile, {recovery_ip("192.0.2.53")}, kRecoveryState));
    write_file(kRecoveryState + "/boot-guard", "");
    fs::create_directories(std::string(kNmConfDir));
    write_file(std::string(kNmDropin), "left over");
  }

  // Checks every kind of leftover: nft tables, policy rules, the routing table, qorvd0, the
  // adapter record, resolv.conf, the state files and the NetworkManager drop-in.
  void expect_host_clean() {
    EXPECT_EQ(sh_ok("nft list tables"), "");
    auto rules = sh_ok("ip rule show; ip -6 rule show");
    EXPECT_EQ(rules.find("2620"), std::string::npos) << rules;
    EXPECT_EQ(sh_ok("ip route show table 1711279990"), "");
    EXPECT_FALSE(sh("ip link show qorvd0").ok());
    EXPECT_FALSE(exists(std::string(kAdapterRecord)));
    EXPECT_EQ(read_file(std::string(kResolvConf)), kRecoveryOriginal);
    for (const char* f : {"/dns-linux.json", "/resolv.conf.saved", "/boot-guard"}) EXPECT_FALSE(exists(kRecoveryState + f)) << f;
    EXPECT_FALSE(exists(std::string(kNmDropin)));
  }

  FakeTools tools;
  std::optional<hostnet_test::PrivateEtc> etc;
  AppliedTables applied;
};

TEST_F(Recovery, VerbsCleanTheLeftoverMatrixThenFindNothingToDo) {
  leave_everything_behind();
  auto fw = run_verb(RecoveryVerb::FirewallReset);
  // Firewall reset reports everything it removed on one line. qorv_route is left for the routes
  // verb.
  EXPECT_EQ(fw.out, "removed the kill-switch table, the guard table, the bridge-mark table, the boot-guard marker\n");
  EXPECT_EQ(fw.code, 0);
  EXPECT_EQ(sh_ok("nft list tables"), "table inet qorv_route\n") << "the route step owns qorv_route";
  // JSON output is one object per line. Because a drop-in was present, the DNS reset also asks
  // NetworkManager to reload once.
  auto dns = run_verb(RecoveryVerb::DnsReset, true);
  EXPECT_EQ(dns.out, "{\"changed\":true,\"detail\":\"dns restored\"}\n");
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"nmcli general reload conf,dns-full"});
  auto routes = run_verb(RecoveryVerb::RoutesReset);
  EXPECT_EQ(routes.out, "removed 4 policy rule(s), 3 route(s) and the qorv_route table\n");
  auto adapter = run_verb(RecoveryVerb::AdapterRemove);
  EXPECT_EQ(adapter.out, "removed qorvd0\n");
  EXPECT_EQ(adapter.err, "");
  expect_host_clean();

  // On the clean host, each verb reports nothing to do with exit code 0, in both text and JSON.
  for (auto verb : {RecoveryVerb::FirewallReset, RecoveryVerb::DnsReset, RecoveryVerb::RoutesReset,
                    RecoveryVerb::AdapterRemove}) {
    auto again = run_verb(verb);
    EXPECT_EQ(again.out, "already clean, nothing to do\n");
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(run_verb(verb, true).out, "{\"changed\":false}\n");
  }
}

// The adapter record is "name index". qorvd0 is removed only when the name, the index and the TUN
// kind all match; a record with index+1, or with the name qorvd1, leaves the device in place.
TEST_F(Recovery, AnInterfaceTheRecordDoesNotVouchForStays) {
  sh_ok("ip tuntap add dev qorvd0 mode tun");
  auto index = *read_tunnel_ifindex();
  EXPECT_EQ(run_verb(RecoveryVerb::AdapterRemove).out, "already clean, nothing to do\n") << "no record";
  write_file(std::string(kAdapterRecord), "qorvd0 " + std::to_string(index + 1) + "\n");
  EXPECT_EQ(run_verb(RecoveryVerb::AdapterRemove).out, "already clean, nothing to do\n") << "another index";
  write_file(std::string(kAdapterRecord), "qorvd1 " + std::to_string(index) + "\n");
  EXPECT_EQ(run_verb(RecoveryVerb::AdapterRemove).out, "already clean, nothing to do\n") << "another name";
  EXPECT_TRUE(sh("ip link show qorvd0").ok());
  // Not a TUN device: left alone even with a matching record.
  sh_ok("ip link del qorvd0 && ip link add qorvd0 type veth peer name qv-peer");
  write_file(std::string(kAdapterRecord), "qorvd0 " + std::to_string(*read_tunnel_ifindex()) + "\n");
  EXPECT_EQ(run_verb(RecoveryVerb::AdapterRemove).out, "already clean, nothing to do\n");
  EXPECT_TRUE(sh("ip link show qorvd0").ok());
}

TEST_F(Recovery, DnsResetFromASavedCopyAloneAndAnUnreadableOne) {
  // A saved copy without a state file is enough to restore resolv.conf, and the copy is deleted
  // afterwards.
  write_file(kRecoveryState + "/resolv.conf.saved", "nameserver 198.51.100.9\n");
  EXPECT_EQ(run_verb(RecoveryVerb::DnsReset).out, "dns restored\n");
  EXPECT_EQ(read_file(std::string(kResolvConf)), "nameserver 198.51.100.9\n");
  EXPECT_FALSE(exists(kRecoveryState + "/resolv.conf.saved"));
  EXPECT_TRUE(tools.calls().empty()) << "no drop-in, no reload";

  // A directory where the saved copy should be makes the reset fail with code 1 and the io error
  // text.
  fs::create_directory(kRecoveryState + "/resolv.conf.saved");
  auto r = run_verb(RecoveryVerb::DnsReset);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qorvctl: dns: reset resolv.conf: io error: is a directory\n");
}

TEST_F(Recovery, FirewallResetFailsWithTheToolsText) {
  FakeTools broken;
  broken.add("nft", "exit 1");
  broken.install();
  // With JSON output, the error still goes to the error stream, as a JSON object.
  auto r = run_verb(RecoveryVerb::FirewallReset, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "{\"error\":\"firewall: listing tables: nft: exited with status 1\"}\n");
}

TEST_F(Recovery, ReleaseBootGuardAlwaysFails) {
  auto r = run_verb(RecoveryVerb::FirewallReleaseBootGuard);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "qorvctl: firewall release-boot-guard has nothing to release on Linux (qorvctl firewall reset removes the "
            "boot guard)\n");
  EXPECT_EQ(parse_recovery_verb("firewall", "release-boot-guard"), RecoveryVerb::FirewallReleaseBootGuard);
  EXPECT_EQ(parse_recovery_verb("routes", "reset"), RecoveryVerb::RoutesReset);
  EXPECT_FALSE(parse_recovery_verb("routes", "remove"));
}

TEST_F(Recovery, AnActiveServiceIsWarnedAboutAndTheVerbStillRuns) {
  FakeTools active;
  // The fake systemctl succeeds only for exactly is-active --quiet qorv, so the service looks
  // active.
  active.add("systemctl", "[ \"$*\" = 'is-active --quiet qorv' ]");
  active.install();
  write_file(kRecoveryState + "/boot-guard", "");
  auto r = run_verb(RecoveryVerb::FirewallReset);
  EXPECT_EQ(r.err,
            "qorvctl: qorv.service is active and will re-apply its rules right after this — stop it first: sudo "
            "systemctl stop qorv\n");
  EXPECT_EQ(r.out, "removed the boot-guard marker\n");
}

// The verbs refuse a caller that is not root before they touch anything.
TEST_F(Recovery, NonRootCallersAreRefused) {
  // Leftovers are put in place so the checks after the loop can show that nothing was removed.
  leave_everything_behind();
  for (auto verb : {RecoveryVerb::FirewallReset, RecoveryVerb::DnsReset, RecoveryVerb::RoutesReset,
                    RecoveryVerb::AdapterRemove}) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      // The group ids are dropped before the user id, because a process without root can no longer
      // change its groups. Exit 99 marks a failed drop, so it cannot pass as the expected code 4.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(99);
      std::FILE* err = ::fdopen(pipefd[1], "w");
      ::_exit(run_recovery_verb(verb, false, stdout, err));
    }
    ::close(pipefd[1]);
    // The parent closed its write end, so reading ends at end of file once the child exits.
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(err, "qorvctl: " + std::string(kNotElevatedText) + "\n");
  }
  // Every leftover is still there after all four refusals.
  EXPECT_NE(sh_ok("nft list tables").find("table inet qorv\n"), std::string::npos) << "nothing was touched";
  EXPECT_TRUE(exists(kRecoveryState + "/boot-guard"));
  EXPECT_TRUE(sh("ip link show qorvd0").ok());
  EXPECT_TRUE(exists(kRecoveryState + "/dns-linux.json"));
}

// Neither the state directory nor the tools come from the environment.
TEST_F(Recovery, TheEnvironmentNamesNoPathAndNoTool) {
  // A second state directory with its own marker and saved resolv.conf, plus nft and ip scripts
  // that would create "ran" if they ever ran.
  TempDir elsewhere;
  write_file(elsewhere / "boot-guard", "");
  write_file(elsewhere / "resolv.conf.saved", "nameserver 203.0.113.66\n");
  write_file(elsewhere / "nft", "#!/bin/sh\ntouch " + (elsewhere / "ran") + "\n", 0755);
  write_file(elsewhere / "ip", "#!/bin/sh\ntouch " + (elsewhere / "ran") + "\n", 0755);
  ::setenv("STATE_DIRECTORY", elsewhere.path().c_str(), 1);
  // PATH is restored after the verbs run and before any check, so a failed expectation cannot
  // leave the process environment changed.
  std::string path = ::getenv("PATH");
  ::setenv("PATH", (elsewhere.path() + ":" + path).c_str(), 1);
  auto fw = run_verb(RecoveryVerb::FirewallReset);
  auto dns = run_verb(RecoveryVerb::DnsReset);
  auto routes = run_verb(RecoveryVerb::RoutesReset);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("STATE_DIRECTORY");
  // The real state directory holds nothing, so every verb finds nothing to do. The other marker
  // stays, no script ran, and resolv.conf keeps its original text.
  EXPECT_EQ(fw.out, "already clean, nothing to do\n");
  EXPECT_EQ(dns.out, "already clean, nothing to do\n");
  EXPECT_EQ(routes.out, "already clean, nothing to do\n");
  EXPECT_TRUE(exists(elsewhere / "boot-guard"));
  EXPECT_FALSE(exists(elsewhere / "ran"));
  EXPECT_EQ(read_file(std::string(kResolvConf)), kRecoveryOriginal);
}

}  // namespace
