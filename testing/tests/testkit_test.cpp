/*
 * Checks the test kit through what each tool visibly does: the process runner, the network
 * namespace helpers, the tool overlay, the launcher, BindFile, wait_for_files and QORV_SKIP. The
 * namespace tests expect to already run inside private namespaces, where this process is pid 2 and
 * loopback is the only link. The helpers at the top build RunOptions with one field set.
 * tcp_reaches listens inside a test host's namespace and connects from the caller's namespace, so
 * it shows whether traffic crosses the links a test has built.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"

using namespace qorv::testkit;

namespace {
// Each of these helpers returns default RunOptions with a single field set, so a call reads
// sh(cmd, with_input("...")).
RunOptions with_input(std::string in) {
  RunOptions o;
  o.input = std::move(in);
  return o;
}
RunOptions with_env(std::string e) {
  RunOptions o;
  o.env = {std::move(e)};
  return o;
}
RunOptions with_timeout(int ms) {
  RunOptions o;
  o.timeout = std::chrono::milliseconds(ms);
  return o;
}

// A TCP listener on port 7777 inside `host`, answering "hello" once; true
// when a connection from here to addr gets the answer.
bool tcp_reaches(const TestHost& host, const char* addr) {
  // The listening socket is created while EnterNetns holds this thread in the host's namespace,
  // and a socket stays in the namespace it was created in. So bind and listen after the block
  // still happen there, while the client socket below is created back in the caller's namespace.
  int ls;
  {
    EnterNetns in(host);
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7777);
  int one = 1;
  // Lets the same host bind port 7777 again while the side closed first by an earlier call lingers
  // in TIME_WAIT, as when b is probed twice below.
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sa is still zero apart from family and port, so the listener takes every address in the host's
  // namespace; the address to reach is filled in only for connect.
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) return false;
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  bool ok = connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (ok) {
    int a = accept(ls, nullptr, nullptr);
    ok = a >= 0 && write(a, "hello", 5) == 5;
    char buf[8] = {};
    // read may fill all 8 bytes, but only a 5-byte read reaches the comparison, and then buf[5] is
    // still the zero it started as.
    ok = ok && read(c, buf, sizeof buf) == 5 && std::string(buf) == "hello";
    if (a >= 0) close(a);
  }
  close(c);
  close(ls);
  return ok;
}
}  // namespace

TEST(Run, CapturesStreamsStatusAndInput) {
  // cat copies the given input to stdout, echo writes to stderr and exit 3 sets the status, so one
  // command checks both captures, the code and ok() being false.
  auto r = sh("cat; echo err >&2; exit 3", with_input("in\n"));
  EXPECT_EQ(r.out, "in\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());

  EXPECT_EQ(sh("echo $QORV_X", with_env("QORV_X=42")).out, "42\n");

  // The shell sends SIGKILL to itself; a death by signal shows as exit_code -1 with the signal
  // number in term_signal.
  auto sig = sh("kill -9 $$");
  EXPECT_EQ(sig.exit_code, -1);
  EXPECT_EQ(sig.term_signal, 9);
}

TEST(Run, TimeOutKillsTheWholeGroup) {
  // The foreground sleep outlasts the 200 ms limit, so echo never runs and nothing reaches stdout.
  auto r = sh("sleep 30 & sleep 30; echo never", with_timeout(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "");
  // A background grandchild holding the pipes does not keep run() waiting.
  auto bg = sh("sleep 30 & echo started");
  EXPECT_FALSE(bg.timed_out);
  EXPECT_EQ(bg.out, "started\n");
}

TEST(Namespaces, LauncherGivesPrivateNamespaces) {
  ASSERT_TRUE(namespaces_ready());
  EXPECT_EQ(getpid(), 2);
  // ip -o prints one line per link, so a count of 1 leaves room for loopback alone.
  auto links = sh_ok("ip -o link show | wc -l");
  EXPECT_EQ(links, "1\n");  // loopback only
  EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 127.0.0.53\n");
  write_file("/var/lib/qorv/probe", "x");  // tmpfs, thrown away with the namespace
}

TEST(Namespaces, TestHostOverVethAndBridge) {
  TestHost peer("peer");
  // The first address goes on this side's end, peer0, and the second on the host's eth0, as the
  // check two lines down reads.
  auto link = peer.connect("10.9.0.1/24", "10.9.0.2/24");
  EXPECT_EQ(link.local_if, "peer0");
  EXPECT_TRUE(tcp_reaches(peer, "10.9.0.2"));
  EXPECT_TRUE(peer.sh("ip -o addr show dev eth0").out.find("10.9.0.2/24") != std::string::npos);

  Bridge br("br0", "10.8.0.1/24");
  TestHost a("a"), b("b");
  a.connect_to(br, "10.8.0.2/24");
  b.connect_to(br, "10.8.0.3/24");
  EXPECT_TRUE(tcp_reaches(b, "10.8.0.3"));
  EXPECT_FALSE(tcp_reaches(b, "10.8.0.2"));  // that address is a's

  // A background process inside a test host, listed there, stopped with its group.
  Process srv = b.spawn({"sleep", "30"});
  EXPECT_TRUE(srv.running());
  // b.sh runs its shell inside b's namespace, so naming the namespace of its own pid prints b.
  EXPECT_EQ(b.sh("ip netns identify $$").out, "b\n");
  EXPECT_NE(sh_ok("ip netns pids b"), "");
  srv.stop();
  EXPECT_FALSE(srv.running());
}

TEST(Namespaces, EnterNetnsMovesOnlyThisThreadForAWhile) {
  TestHost peer("peer");
  // The third argument names the interface inside the host ext0 in place of eth0.
  peer.connect("10.9.1.1/24", "10.9.1.2/24", "ext0");
  {
    // Only this thread moves, so inside the block the host's ext0 resolves and this side's peer0
    // does not; after the block it is the other way round.
    EnterNetns in(peer);
    EXPECT_NE(if_nametoindex("ext0"), 0u);
    EXPECT_EQ(if_nametoindex("peer0"), 0u);
  }
  EXPECT_EQ(if_nametoindex("ext0"), 0u);
  EXPECT_NE(if_nametoindex("peer0"), 0u);
}

TEST(FakeTools, OverlayHidesRealToolsAndAddsMissingOnes) {
  // The entry count before the overlay; the same count afterwards shows the overlay left nothing
  // behind in /usr/bin.
  std::string before = sh_ok("ls /usr/bin | wc -l");
  {
    FakeTools tools;
    // A recorder exits with the given code, prints the given text if any, and logs its call.
    tools.add_recorder("resolvectl", 0, "fake output");
    tools.add_recorder("systemctl", 4);
    tools.install();
    auto r = sh("resolvectl dns qorv0 10.0.0.1");
    EXPECT_EQ(r.out, "fake output\n");
    EXPECT_EQ(sh("/usr/sbin/systemctl is-active foo").exit_code, 4);
    // ip has no fake, so the real tool must still be reachable under the overlay.
    EXPECT_TRUE(sh("ls /usr/bin/ip /usr/sbin/ip 2>/dev/null || ls /usr/bin/ip").ok());
    // Each call is logged as the tool's name and arguments, in call order, whatever path it was
    // invoked by.
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{"resolvectl dns qorv0 10.0.0.1", "systemctl is-active foo"}));
  }
  EXPECT_EQ(sh_ok("ls /usr/bin | wc -l"), before);
}

TEST(FakeTools, LauncherOverlayFromEnvironmentAndLeftoversKilled) {
  FakeTools tools;
  tools.add("nmcli", "echo from-fake");
  // The launcher takes the overlay directory from QORV_NS_FAKE_TOOLS, so nmcli resolves to the
  // fake script.
  auto r = run({QORV_NS_LAUNCHER, "sh", "-c", "nmcli"}, with_env("QORV_NS_FAKE_TOOLS=" + tools.dir()));
  EXPECT_EQ(r.out, "from-fake\n") << r.err;
  // The launcher's exit kills a background process that holds its stdout:
  // the reader sees end of file at once.
  auto left = sh(std::string("timeout 10 sh -c '") + QORV_NS_LAUNCHER + " sh -c \"(sleep 60 &); echo hi\" | cat'");
  EXPECT_EQ(left.exit_code, 0);
  EXPECT_EQ(left.out, "hi\n");
}

// A host without /etc/hosts and with a dangling /etc/resolv.conf link (an
// empty /etc of a mount namespace of its own here): inside, both files
// exist and take writes; outside, nothing was created, through the link
// or beside it.
TEST(Launcher, MakesPrivateEtcFilesTheHostLacks) {
  const std::string inside = std::string(QORV_NS_LAUNCHER) +
                             " sh -c 'cat /etc/hosts /etc/resolv.conf && echo nameserver 192.0.2.1 >/etc/resolv.conf "
                             "&& echo 192.0.2.2 lab >>/etc/hosts && cat /etc/resolv.conf'";
  // The tmpfs, in a mount namespace of its own, empties /etc, and the link points into a directory
  // that does not exist.
  std::string script = "mount -t tmpfs none /etc && ln -s /run/nowhere/resolv.conf /etc/resolv.conf && ";
  // After the launcher exits, ls -A must list only the link, and the single error line from ls
  // shows /run/nowhere still missing.
  script.append(inside).append(" && echo --- && ls -A /etc && ls /run/nowhere 2>&1 >/dev/null | wc -l");
  auto r = run({"unshare", "-m", "sh", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "127.0.0.1 localhost\n::1 localhost\nnameserver 127.0.0.53\nnameserver 192.0.2.1\n---\nresolv.conf\n1\n")
      << r.err;
}

TEST(BindFile, PrivateContentUntilScopeEnd) {
  std::string before = read_file("/etc/hosts");
  {
    BindFile hosts("/etc/hosts", "10.1.2.3 api.test\n");
    EXPECT_EQ(read_file("/etc/hosts"), "10.1.2.3 api.test\n");
  }
  EXPECT_EQ(read_file("/etc/hosts"), before);
}

TEST(WaitForFiles, WaitsForEveryFileAndGivesUpWhenOneNeverComes) {
  TempDir dir;
  write_file(dir / "first", "");
  // The file appears only after 0.3 s, so the first wait has to keep polling until then.
  Process late({"sh", "-c", "sleep 0.3; touch " + (dir / "late")});
  EXPECT_TRUE(wait_for_files({dir / "first", dir / "late"}));
  EXPECT_TRUE(file_exists(dir / "late"));
  EXPECT_FALSE(wait_for_files({dir / "first", dir / "never"}, 3));
}

TEST(Skip, FailsUnderCiAndSkipsElsewhere) {
  // Saved here and restored at the end, since the cases below set or unset CI.
  const char* saved = std::getenv("CI");
  const std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* ci;  // nullptr: unset
    ::testing::TestPartResult::Type want;
  };
  // Only CI=true turns the skip into a fatal failure; "false", "1" and an unset CI all skip.
  for (Case c : {Case{"true", ::testing::TestPartResult::kFatalFailure},
                 Case{"false", ::testing::TestPartResult::kSkip}, Case{"1", ::testing::TestPartResult::kSkip},
                 Case{nullptr, ::testing::TestPartResult::kSkip}}) {
    if (c.ci) setenv("CI", c.ci, 1);
    else unsetenv("CI");
    ::testing::TestPartResultArray results;
    bool returned = true;
    {
      ::testing::ScopedFakeTestPartResultReporter spy(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // A lambda, since a skip or fatal failure returns from the function that holds it; returned
      // stays true only when the line after the macro did not run.
      [&] {
        QORV_SKIP() << "no such tool";
        returned = false;
      }();
    }
    ASSERT_EQ(results.size(), 1) << (c.ci ? c.ci : "unset");
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want) << (c.ci ? c.ci : "unset");
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("no such tool"), std::string::npos);
    EXPECT_TRUE(returned) << "the code after a skip ran";
  }
  if (original) setenv("CI", original->c_str(), 1);
  else unsetenv("CI");
}
