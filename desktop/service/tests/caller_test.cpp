/*
 * Tests the caller-verification helpers: reading key=value login record files, taking a process
 * start time from a stat line, classifying a caller from its session record and cgroup line, and
 * pinning a peer pid. LoginTree builds a temporary tree with sessions/ and users/ directories and
 * points HostPaths at it, so session_class and classify_cgroup read fixture files rather than the
 * host's records. PinCaller works on the test's own process and on a child that has already exited
 * and been reaped.
 */
#include "ipc/caller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::service::ipc;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;

TEST(EnvFile, ReadsKeyValueLinesAndRefusesMalformedFiles) {
  // Comment lines and blank lines are skipped; the NAME value keeps its spaces and its second "=".
  auto ok = read_env_file("# logind\nUID=1000\n\nREMOTE=0\nNAME= a=b \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("UID"), "1000");
  EXPECT_EQ(ok->at("NAME"), " a=b ");  // everything after the first "=", untrimmed
  // Each bad text refuses the whole file: a duplicate key, a lowercase key, a line without "=", an
  // empty key, and "-" in a key.
  for (const char* bad : {"UID=1\nUID=2\n", "uid=1\n", "NOEQUALS\n", "=x\n", "A-B=1\n"})
    EXPECT_FALSE(read_env_file(bad)) << bad;
  // Empty input is accepted and yields a present, empty map.
  EXPECT_TRUE(read_env_file(""));
}

TEST(StartTime, Field22IsReadAfterTheLastParenthesis) {
  std::string rest = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242 20 21\n";
  // The name "(a) b) c)" holds spaces and ")", so fields are counted from the last ")". The state
  // "S" is field 3, which makes 424242 field 22.
  EXPECT_EQ(parse_start_time("77 (a) b) c)" + rest).value(), 424242u);
  EXPECT_EQ(parse_start_time("77 (plain)" + rest).value(), 424242u);
  // These cases have no parenthesis, too few fields to reach field 22, and a non-numeric field 22.
  EXPECT_FALSE(parse_start_time("77 no paren S 1 2"));
  EXPECT_FALSE(parse_start_time("77 (x) S 1 2 3"));
  EXPECT_FALSE(parse_start_time("77 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4x2 20"));
  // The own process: a real stat file, a start time not after now.
  auto own = read_start_time(::getpid());
  ASSERT_TRUE(own);
  // The start time and the accept instant are compared in the same ticks.
  EXPECT_LE(*own, accept_instant_ticks());
}

struct LoginTree {
  TempDir dir;
  HostPaths paths;
  // Only login_records is set; the sessions and users records are read below this root.
  LoginTree() {
    std::filesystem::create_directories(dir / "sessions");
    std::filesystem::create_directories(dir / "users");
    paths.login_records = dir.path();
  }
  void session(const std::string& id, const std::string& text) { write_file(dir / ("sessions/" + id), text); }
  void user(uid_t uid, const std::string& text) { write_file(dir / ("users/" + std::to_string(uid)), text); }
};

TEST(SessionClass, VerdictsFromLoginRecords) {
  LoginTree t;
  struct Case {
    const char* text;
    std::optional<CallerClass> want;
  } cases[] = {
      {"UID=1000\nREMOTE=0\nCLASS=user\nTYPE=tty\n", CallerClass::Allowed},
      {"UID=1000\nREMOTE=1\nCLASS=user\nTYPE=tty\n", CallerClass::Remote},
      {"UID=1000\nREMOTE=1\nCLASS=user\nTYPE=wayland\n", CallerClass::Allowed},
      {"UID=1000\nREMOTE=1\nCLASS=user\nTYPE=x11\n", CallerClass::Allowed},
      {"UID=1000\nREMOTE=0\nCLASS=greeter\nTYPE=x11\n", std::nullopt},
      {"UID=1000\nREMOTE=1\nCLASS=greeter\nTYPE=x11\n", CallerClass::Remote},
      {"UID=01000\nREMOTE=0\nCLASS=user\nTYPE=tty\n", std::nullopt},
      {"UID=1001\nREMOTE=0\nCLASS=user\nTYPE=tty\n", std::nullopt},
      {"UID=1000\nUID=1000\nREMOTE=0\nCLASS=user\nTYPE=tty\n", std::nullopt},
      {"UID=1000\nREMOTE=2\nCLASS=user\nTYPE=tty\n", std::nullopt},
      {"UID=1000\nREMOTE=0\nCLASS=user\n", std::nullopt},
      {"UID=1000\nREMOTE=0\nCLASS=\nTYPE=tty\n", std::nullopt},
      {"UID=99999999999\nREMOTE=0\nCLASS=user\nTYPE=tty\n", std::nullopt},
  };
  // A remote session counts as Allowed when TYPE is wayland or x11. A local greeter gets no
  // verdict, while a remote greeter is Remote. The UID must match exactly, with no leading zero
  // and no overflow. REMOTE must be 0 or 1, and TYPE and CLASS must be present and non-empty.
  for (const auto& c : cases) {
    t.session("3", c.text);
    EXPECT_EQ(session_class("3", 1000, t.paths), c.want) << c.text;
  }
  // A missing session file gives no verdict.
  EXPECT_EQ(session_class("404", 1000, t.paths), std::nullopt);
}

TEST(CgroupClass, SessionScopesAndTheUserManager) {
  LoginTree t;
  t.session("3", "UID=1000\nREMOTE=0\nCLASS=user\nTYPE=tty\n");
  t.session("4", "UID=1000\nREMOTE=1\nCLASS=user\nTYPE=tty\n");
  t.session("5", "UID=1000\nREMOTE=1\nCLASS=user\nTYPE=wayland\n");
  auto cls = [&](const std::string& cg) { return classify_cgroup(cg, 1000, t.paths); };
  // Only a single absolute "0::" line that ends at session-N.scope of the peer's own slice is
  // classified. Deeper paths, another uid, a second "0::" line and a relative path are Unverified.
  // Lines from other hierarchies are ignored.
  EXPECT_EQ(cls("0::/user.slice/user-1000.slice/session-3.scope\n"), CallerClass::Allowed);
  EXPECT_EQ(cls("0::/user.slice/user-1000.slice/session-4.scope\n"), CallerClass::Remote);
  EXPECT_EQ(cls("0::/user.slice/user-1000.slice/session-9.scope\n"), CallerClass::Unverified);
  EXPECT_EQ(cls("0::/user.slice/user-1000.slice/session-3.scope/sub\n"), CallerClass::Unverified);
  EXPECT_EQ(cls("0::/user.slice/user-1001.slice/session-3.scope\n"), CallerClass::Unverified);
  EXPECT_EQ(cls("0::/system.slice/sshd.service\n"), CallerClass::Unverified);
  EXPECT_EQ(cls("0::/user.slice/user-1000.slice/session-3.scope\n0::/x\n"), CallerClass::Unverified);
  EXPECT_EQ(cls("4:memory:/x\n0::/user.slice/user-1000.slice/session-3.scope\n"), CallerClass::Allowed);
  EXPECT_EQ(cls("0::user.slice/user-1000.slice/session-3.scope\n"), CallerClass::Unverified);

  const std::string manager = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n";
  EXPECT_EQ(cls(manager), CallerClass::Unverified);  // no users record
  t.user(1000, "SESSIONS=\n");
  EXPECT_EQ(cls(manager), CallerClass::Unverified);
  t.user(1000, "SESSIONS=4\n");
  EXPECT_EQ(cls(manager), CallerClass::Unverified);  // a remote terminal session only
  t.user(1000, "SESSIONS=4 3\n");
  // One local session is enough, even though session 4 is remote.
  EXPECT_EQ(cls(manager), CallerClass::Allowed);
  t.user(1000, "SESSIONS=4 5\n");
  EXPECT_EQ(cls(manager), CallerClass::Allowed);
  t.user(1000, "SESSIONS=3 ../3\n");
  EXPECT_EQ(cls(manager), CallerClass::Unverified);  // a malformed id empties the list
}

TEST(PinCaller, RootIsAllowedWhenPinnedAndRefusedOtherwise) {
  auto now = accept_instant_ticks();
  auto pin = pin_caller(::getpid(), 0, -1, now);
  EXPECT_EQ(pin.caller_class, CallerClass::Allowed);
  ASSERT_TRUE(pin.pinned);
  EXPECT_EQ(pin.pinned->pid, ::getpid());
  // A start time after the accept instant: the pid may have been reused.
  EXPECT_FALSE(pin_caller(::getpid(), 0, -1, pin.pinned->start_time - 1).pinned);
  // The owner of /proc/<pid> must be the peer uid.
  EXPECT_EQ(pin_caller(::getpid(), 1000, -1, now).caller_class, CallerClass::Unverified);
  // No pid (another pid namespace), and a process that is gone.
  EXPECT_FALSE(pin_caller(0, 0, -1, now).pinned);
  // The child exits at once and is reaped, so its /proc entry is gone before the pin.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(pin_caller(child, 0, -1, accept_instant_ticks()).pinned);
}

}  // namespace
