/*
 * Runs real host tools to pin down the runner's contract: a time-out kills the whole process
 * group, lookup is limited to fixed directories, and large input and output pass through all three
 * standard streams. It also checks the child's environment, descriptors and signal mask, and how
 * exit statuses are reported, in both the plain and the checked form. The helpers make a temporary
 * directory and poll /proc for a pid that a shell wrote, to see whether a backgrounded grandchild
 * has died. The tests need a Linux /proc and sh, cat, env, tee, grep, ls, sort and tr in the tool
 * directories.
 */
#include "qorv-core/tool_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qorv::core::find_tool;
using qorv::core::run_host_tool;
using qorv::core::run_host_tool_checked;
using qorv::core::ToolError;

namespace fs = std::filesystem;

// mkdtemp creates a uniquely named directory from the template; the destructor removes it with
// everything inside.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qorv-tool-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Builds the arguments for sh -c; the tool name is passed separately.
std::vector<std::string> sh(std::string script) { return {"-c", std::move(script)}; }

// The state field follows the last ')' and one space, since the command name in parentheses may
// itself hold ')' or spaces: in "123 (sleep) Z …" the character at close + 2 is 'Z'.
bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for its new parent to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The shell writes the pid file asynchronously, so this polls 200 times at 10 ms (about 2 s) and
// returns 0 if no positive pid ever appeared.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Polls up to 300 times at 10 ms, about 3 s.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The script keeps sh alive with wait while a 30 s sleep runs in the background, so only the 300
// ms time-out can end it.
TEST(ToolRunner, TimeOutKillsTheWholeGroupIncludingGrandchildren) {
  TempDir dir;
  auto pid_file = dir.path / "grandchild";
  // The grandchild inherits the output pipes and would keep a reader waiting
  // for end of file long after the tool itself was killed.
  auto start = std::chrono::steady_clock::now();
  auto r = run_host_tool("sh", sh("sleep 30 & echo $! > " + pid_file.string() + "; echo partial; wait"), std::nullopt,
                         300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ToolError::Kind::TimedOut);
  EXPECT_EQ(r.error().text(), "sh: timed out");
  // 10 s is far above the 300 ms time-out and far below the 30 s sleep, so only a run held until
  // the sleep ends can fail here.
  EXPECT_LT(took, 10s) << "the caller was held by the grandchild";
  pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(wait_gone(grandchild));
}

// sh exits at once, but the backgrounded sleep still holds the output pipes; the run must return
// the output and status 0, and the grandchild must still be killed.
TEST(ToolRunner, ExitedToolWhoseChildKeepsThePipesOpenDoesNotHang) {
  TempDir dir;
  auto pid_file = dir.path / "grandchild";
  auto r = run_host_tool("sh", sh("sleep 30 & echo $! > " + pid_file.string() + "; echo done"), std::nullopt, 300ms);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->stdout, "done\n");
  pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(wait_gone(grandchild));
}

// The temporary directory is put first in PATH to show that lookup ignores PATH; any name with a
// slash, an empty name or a dot name is also refused with the same NotFound text.
TEST(ToolRunner, RefusesNamesWithSlashesAndToolsOutsideTheFixedDirectories) {
  TempDir dir;
  auto tool = dir.path / "qorv-test-only-tool";
  std::ofstream(tool) << "#!/bin/sh\necho ran\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);

  for (const std::string& name : std::vector<std::string>{"/bin/sh", "./sh", "../bin/sh", "bin/sh", "", ".", "..",
                                                          tool.string(), "qorv-test-only-tool"}) {
    auto r = run_host_tool(name, std::vector<std::string>{}, std::nullopt, 1s);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, ToolError::Kind::NotFound) << name;
    EXPECT_EQ(r.error().text(), name + ": not found under TOOL_DIRS");
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

// Directories are searched in order: a directory named tool is skipped, a symlink to a file counts
// and is returned as the link path, and a dangling link is skipped so the next directory wins.
TEST(ToolRunner, LookupOrderFollowsLinksAndSkipsDirectories) {
  TempDir a, b, c;
  std::ofstream(b.path / "tool") << "x";
  std::ofstream(c.path / "tool") << "x";
  fs::create_directory(a.path / "tool");  // not a regular file
  std::vector<std::string> dirs_s = {a.path.string(), b.path.string(), c.path.string()};
  std::vector<std::string_view> dirs(dirs_s.begin(), dirs_s.end());
  EXPECT_EQ(find_tool("tool", dirs), (b.path / "tool").string());

  fs::remove(b.path / "tool");
  fs::create_symlink(c.path / "tool", b.path / "tool");
  EXPECT_EQ(find_tool("tool", dirs), (b.path / "tool").string());
  fs::remove(b.path / "tool");
  fs::create_symlink(a.path / "missing", b.path / "tool");  // dangling link
  EXPECT_EQ(find_tool("tool", dirs), (c.path / "tool").string());
}

// The 3 << 20 = 3,145,728 bytes, copied by tee to both stdout and stderr, are far more than a pipe
// holds, so the runner has to drain both outputs while it is still writing the input.
TEST(ToolRunner, InputReachesTheToolAndLargeOutputOnBothStreamsIsCollected) {
  std::string input(3 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = run_host_tool("sh", sh("tee /dev/stderr"), input, 20s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->stdout.size(), input.size());
  EXPECT_TRUE(r->stdout == input);
  EXPECT_TRUE(r->stderr == input);
}

// Without input, the child's stdin is at end of file, so cat exits at once with no output.
TEST(ToolRunner, WithoutInputTheToolReadsEndOfFile) {
  auto r = run_host_tool("cat", std::vector<std::string>{}, std::nullopt, 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->stdout, "");
}

// The tool closes stdin before 4 MiB could be written; the failed write must not fail the run,
// which keeps the tool's output and status.
TEST(ToolRunner, ToolThatIgnoresItsInputDoesNotFailTheRun) {
  std::string input(4 << 20, 'x');
  auto r = run_host_tool("sh", sh("exec 0<&-; echo closed"), input, 5s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->stdout, "closed\n");
}

TEST(ToolRunner, ChildGetsOnlyTwoVariablesStandardFdsAndAnEmptySignalMask) {
  // Two descriptors without close-on-exec, at numbers no shell uses for
  // itself; the listing below is the shell's own view, which may also show
  // pipe ends of its pipeline, so only these two are looked for.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(::dup2(leaked, 57), 0);
  ASSERT_GE(::dup2(leaked, 58), 0);
  // SIGTERM and SIGUSR1 are blocked in the calling thread until the three runs are done; the child
  // must still start with nothing blocked.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);

  auto env = run_host_tool("env", std::vector<std::string>{}, std::nullopt, 5s);
  auto fds = run_host_tool("sh", sh("ls /proc/$$/fd | sort -n | tr '\\n' ' '"), std::nullopt, 5s);
  // The shell execs grep, which reads its own mask: reading the shell's from a
  // forked grep raced with the shell, which blocks every signal around a fork.
  auto mask = run_host_tool("sh", sh("exec grep SigBlk /proc/self/status"), std::nullopt, 5s);

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(57);
  ::close(58);
  ::close(leaked);

  ASSERT_TRUE(env.has_value());
  // Exactly two variables, in this order, with none taken from the test's environment.
  EXPECT_EQ(env->stdout, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
  ASSERT_TRUE(fds.has_value());
  // tr leaves a space after every number, so " 57 " can only match the whole descriptor number.
  EXPECT_TRUE(fds->stdout.starts_with("0 1 2 ")) << fds->stdout;
  EXPECT_EQ(fds->stdout.find(" 57 "), std::string::npos) << fds->stdout;
  EXPECT_EQ(fds->stdout.find(" 58 "), std::string::npos) << fds->stdout;
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(mask->stdout, "SigBlk:\t0000000000000000\n");
}

// run_host_tool returns a value for any exit, with no code when a signal killed the tool; the
// checked form turns a nonzero status or a signal into an Exited error, and status 0 passes.
TEST(ToolRunner, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<std::int32_t> code;
    std::string checked_text;
  };
  for (const auto& c : std::vector<Case>{{"echo out; echo err >&2; exit 3", 3, "sh: exited with status 3"},
                                         {"kill -9 $$", std::nullopt, "sh: exited without a status"},
                                         {"exit 0", 0, ""}}) {
    auto r = run_host_tool("sh", sh(c.script), std::nullopt, 5s);
    ASSERT_TRUE(r.has_value()) << c.script;
    EXPECT_EQ(r->code, c.code) << c.script;
    auto checked = run_host_tool_checked("sh", sh(c.script));
    if (c.checked_text.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, ToolError::Kind::Exited);
      EXPECT_EQ(checked.error().code, c.code);
      EXPECT_EQ(checked.error().text(), c.checked_text);
    }
  }
  // Output on both streams is kept even when the status is nonzero.
  auto partial = run_host_tool("sh", sh("echo out; echo err >&2; exit 3"), std::nullopt, 5s);
  EXPECT_EQ(partial->stdout, "out\n");
  EXPECT_EQ(partial->stderr, "err\n");
}

TEST(ToolRunner, IoErrorText) {
  // The error number is rendered as the system's message for it, after the tool name.
  ToolError e{ToolError::Kind::Io, "ip", EACCES, std::nullopt};
  EXPECT_EQ(e.text(), "ip: Permission denied");
}

}  // namespace

namespace {

// Eight concurrent runs, each with its own length (200000 + i) and letter, so a run that received
// another run's data would not match; each thread writes only its own slot, which is read after
// join.
TEST(ToolRunner, ParallelRunsShareNothing) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &got] {
      std::string input(200000 + i, static_cast<char>('a' + i));
      auto r = run_host_tool("cat", std::vector<std::string>{}, input, std::chrono::seconds(20));
      if (r && r->stdout == input) got[i] = "ok";
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "ok");
}

}  // namespace
