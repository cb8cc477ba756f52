// State directory, private directories, no-follow reads and the atomic
// state-file writer.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-testkit/testkit.hpp"

using namespace qorv::core;
using qorv::testkit::read_file;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;

namespace {
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
bool is_link(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

TEST(StateDirectory, FirstNonEmptyEntryElseDefault) {
  struct Case {
    const char* value;
    const char* dir;
  } cases[] = {
      {nullptr, "/var/lib/qorv"}, {"", "/var/lib/qorv"},    {":::", "/var/lib/qorv"},
      {"/a:/b", "/a"},            {":/only", "/only"},     {"/single", "/single"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_directory_from(c.value), c.dir) << (c.value ? c.value : "(unset)");
}

TEST(PrivateDir, CreatesParentsAndTightensExistingDirectory) {
  TempDir t;
  ASSERT_TRUE(ensure_private_dir(t / "a/b/c"));
  EXPECT_EQ(mode_of(t / "a/b/c"), 0700u);
  ASSERT_EQ(chmod((t / "a/b/c").c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(t / "a/b/c"));
  EXPECT_EQ(mode_of(t / "a/b/c"), 0700u);

  // A link in place of the directory is refused; its target keeps its mode.
  ASSERT_EQ(mkdir((t / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  auto r = ensure_private_dir(t / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StateErrorKind::unexpected_reparse_point);
  EXPECT_EQ(mode_of(t / "real"), 0755u);
}

TEST(ReadFileNoFollow, ReadsMissingAndRefusesLinks) {
  TempDir t;
  write_file(t / "settings.json", "{\"a\":1}");
  auto ok = read_file_in_dir_nofollow(t.path(), "settings.json");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "{\"a\":1}");

  auto missing = read_file_nofollow(t / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  write_file(t / "secret", "do not read");
  ASSERT_EQ(symlink((t / "secret").c_str(), (t / "linked.json").c_str()), 0);
  auto link = read_file_nofollow(t / "linked.json");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "refusing to follow a reparse point at " + (t / "linked.json"));

  // A dangling link too.
  ASSERT_EQ(symlink((t / "gone").c_str(), (t / "dangling.json").c_str()), 0);
  EXPECT_EQ(read_file_nofollow(t / "dangling.json").error().kind, StateErrorKind::unexpected_reparse_point);

  EXPECT_EQ((StateError{StateErrorKind::missing_env, {}, "STATE_DIRECTORY"}).message(),
            "environment variable STATE_DIRECTORY is not set");
  EXPECT_EQ(StateError::from_errno(ENOSPC).message().rfind("io: ", 0), 0u);
}

TEST(WriteFileAtomic, ModesContentAndLeftovers) {
  TempDir t;
  mode_t old_umask = umask(0077);
  ASSERT_TRUE(write_file_atomic(t / "last-location.json", "{}"));
  umask(0022);
  EXPECT_EQ(read_file(t / "last-location.json"), "{}");
  EXPECT_EQ(mode_of(t / "last-location.json"), 0600u);

  write_file(t / "cp-addrs.json", "old", 0644);
  ASSERT_TRUE(write_file_atomic(t / "cp-addrs.json", "new"));
  EXPECT_EQ(read_file(t / "cp-addrs.json"), "new");
  EXPECT_EQ(mode_of(t / "cp-addrs.json"), 0600u);

  ASSERT_TRUE(write_file_atomic(t / "boot-guard", ""));
  EXPECT_EQ(read_file(t / "boot-guard"), "");
  EXPECT_EQ(mode_of(t / "boot-guard"), 0600u);

  // A file others must read keeps the mode the caller asks for.
  ASSERT_TRUE(write_file_atomic(t / "resolv.conf", "nameserver 10.0.0.1\n", 0644));
  EXPECT_EQ(mode_of(t / "resolv.conf"), 0644u);

  // A leftover temporary file from an interrupted write does not block.
  write_file(temp_path_for(t / "cp-addrs.json"), "half", 0600);
  ASSERT_TRUE(write_file_atomic(t / "cp-addrs.json", "again"));
  EXPECT_EQ(read_file(t / "cp-addrs.json"), "again");
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(t / "cp-addrs.json")));

  // No directory: an error, nothing created.
  auto r = write_file_atomic(t / "nodir/x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);

  // The rename fails (a directory holds the name): the target is as it was
  // and no temporary file is left behind.
  ASSERT_EQ(mkdir((t / "taken").c_str(), 0700), 0);
  write_file(t / "taken/inside", "kept");
  auto over_dir = write_file_atomic(t / "taken", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(read_file(t / "taken/inside"), "kept");
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(t / "taken")));
  umask(old_umask);
}

TEST(WriteStateFile, MakesTheDirectoryPrivateThenReplacesTheFile) {
  TempDir t;
  // A missing folder of the state directory is made, 0700.
  ASSERT_TRUE(write_state_file(t / "state/account", "account.bin", "1234"));
  EXPECT_EQ(read_file(t / "state/account/account.bin"), "1234");
  EXPECT_EQ(mode_of(t / "state/account"), 0700u);
  EXPECT_EQ(mode_of(t / "state/account/account.bin"), 0600u);

  // A directory that was opened up is closed again; the file is replaced
  // whole, at 0600 whatever its mode was.
  ASSERT_EQ(chmod((t / "state").c_str(), 0755), 0);
  write_file(t / "state/settings.json", "old", 0644);
  const std::uint8_t bytes[] = {0, 1, 2};
  ASSERT_TRUE(write_state_file(t / "state", "settings.json", std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(read_file(t / "state/settings.json"), std::string("\0\1\2", 3));
  EXPECT_EQ(mode_of(t / "state"), 0700u);
  EXPECT_EQ(mode_of(t / "state/settings.json"), 0600u);

  // A link in place of the directory: refused, nothing written behind it.
  ASSERT_EQ(mkdir((t / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "linked").c_str()), 0);
  auto through_link = write_state_file(t / "linked", "mesh.keys", "keys");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, StateErrorKind::unexpected_reparse_point);
  EXPECT_FALSE(std::filesystem::exists(t / "elsewhere/mesh.keys"));

  // A failed write keeps the error's kind and errno.
  ASSERT_EQ(mkdir((t / "state/taken").c_str(), 0700), 0);
  auto over_dir = write_state_file(t / "state", "taken", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().kind, StateErrorKind::io);
  EXPECT_NE(over_dir.error().io.value(), 0);
}

TEST(RemoveStateFile, AMissingFileCountsAsRemovedOtherFailuresKeepTheirErrno) {
  TempDir t;
  write_file(t / "owner.json", "{}");
  ASSERT_TRUE(remove_state_file(t.path(), "owner.json"));
  EXPECT_FALSE(std::filesystem::exists(t / "owner.json"));
  EXPECT_TRUE(remove_state_file(t.path(), "owner.json")) << "already gone";
  // A link is removed itself, never the file it points to.
  write_file(t / "target", "kept");
  ASSERT_EQ(symlink((t / "target").c_str(), (t / "link").c_str()), 0);
  ASSERT_TRUE(remove_state_file(t.path(), "link"));
  EXPECT_FALSE(is_link(t / "link"));
  EXPECT_EQ(read_file(t / "target"), "kept");
  ASSERT_EQ(mkdir((t / "folder").c_str(), 0700), 0);
  auto folder = remove_state_file(t.path(), "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST(WriteFileAtomic, NeverWritesThroughSymbolicLinks) {
  TempDir t;
  write_file(t / "victim", "victim content", 0644);

  // A link at the target is replaced by a regular file; the victim stays.
  ASSERT_EQ(symlink((t / "victim").c_str(), (t / "mesh.json").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(t / "mesh.json", "mesh"));
  EXPECT_FALSE(is_link(t / "mesh.json"));
  EXPECT_EQ(read_file(t / "mesh.json"), "mesh");
  EXPECT_EQ(read_file(t / "victim"), "victim content");
  EXPECT_EQ(mode_of(t / "victim"), 0644u);

  // A link planted at the temporary path is removed, not written through.
  ASSERT_EQ(symlink((t / "victim").c_str(), temp_path_for(t / "mesh.keys").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(t / "mesh.keys", "keys"));
  EXPECT_EQ(read_file(t / "mesh.keys"), "keys");
  EXPECT_EQ(read_file(t / "victim"), "victim content");
}

TEST(WriteFileAtomic, TargetsOnDifferentThreadsDoNotShareATemporaryFile) {
  // "mesh.json" and "mesh.keys" differ only in their extension; written at
  // the same time from two threads, each must end with its own content.
  TempDir t;
  EXPECT_NE(temp_path_for(t / "mesh.json"), temp_path_for(t / "mesh.keys"));
  std::atomic<int> failures{0};
  auto writer = [&](std::string name, char fill) {
    std::string content(4096, fill);
    for (int i = 0; i < 300; ++i)
      if (!write_file_atomic(t / name, content)) ++failures;
  };
  std::thread a(writer, "mesh.json", 'j');
  std::thread b(writer, "mesh.keys", 'k');
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(read_file(t / "mesh.json"), std::string(4096, 'j'));
  EXPECT_EQ(read_file(t / "mesh.keys"), std::string(4096, 'k'));
}

TEST(WriteFileAtomic, ProcessKilledMidWriteLeavesOldContent) {
  // A child rewrites the file with large contents in a loop and is killed at
  // an arbitrary moment, several times: the file always holds one complete
  // version, never a torn or empty one.
  TempDir t;
  const std::string target = t / "vouchers.bin";
  const std::string old_content = "complete old content";
  ASSERT_TRUE(write_file_atomic(target, old_content));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string big(8 << 20, static_cast<char>('a' + round));
      while (true) (void)write_file_atomic(target, big);
    }
    usleep(20000 + round * 15000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string now = read_file(target);
    bool whole_new = now.size() == (8u << 20) && now.find_first_not_of(static_cast<char>('a' + round)) == std::string::npos;
    bool whole_prev = now == old_content ||
                      (now.size() == (8u << 20) && now.find_first_not_of(now[0]) == std::string::npos);
    EXPECT_TRUE(whole_new || whole_prev) << "round " << round << ": size " << now.size();
  }
  // The next write clears whatever the killed writer left at the temporary path.
  ASSERT_TRUE(write_file_atomic(target, old_content));
  EXPECT_EQ(read_file(target), old_content);
}

TEST(ReadFileNoFollow, OnlyRegularFilesUpToTheCap) {
  TempDir t;
  const std::string bytes("a\0b\nc", 5);
  write_file(t / "f", bytes);
  auto whole = read_file_nofollow(t / "f");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, bytes);

  // Exactly the cap is read; one byte over is an error, never a cut content.
  auto at_cap = read_file_nofollow(t / "f", 5);
  ASSERT_TRUE(at_cap && *at_cap);
  EXPECT_EQ(**at_cap, bytes);
  auto over = read_file_nofollow(t / "f", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().io, std::errc::file_too_large);

  // A FIFO with no writer would block a plain open; it is refused at once.
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  auto fifo = read_file_nofollow(t / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, StateErrorKind::not_regular_file);
  EXPECT_EQ(fifo.error().message(), "not a regular file: " + (t / "fifo"));
  EXPECT_EQ(read_file_nofollow("/dev/zero").error().kind, StateErrorKind::not_regular_file);
  auto dir = read_file_nofollow(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, StateErrorKind::not_regular_file);
  EXPECT_EQ(dir.error().io, std::errc::is_a_directory);

  // Kernel files report size 0: they are read to their end, and still capped.
  auto proc = read_file_nofollow("/proc/self/status");
  ASSERT_TRUE(proc && *proc);
  EXPECT_NE((*proc)->find("Pid:"), std::string::npos);
  EXPECT_EQ(read_file_nofollow("/proc/self/status", 8).error().io, std::errc::file_too_large);
}

// The stack below the caller's frame, where the frames of the calls it made
// were: `clear` zeroes it, `stack_below_holds` tells whether `text` is there.
[[gnu::noinline]] void clear_stack_below() {
  unsigned char area[160 * 1024];
  secure_zero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}
[[gnu::noinline]] bool stack_below_holds(std::string_view text) {
  unsigned char area[160 * 1024];
  asm volatile("" : : "r"(area) : "memory");  // whatever the calls before left there
  return std::search(area, area + sizeof area, text.begin(), text.end(),
                     [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) != area + sizeof area;
}

// A file read whole leaves no copy of its text on the stack (where a secret
// would outlive the read), and the secret reader gives the same answers as
// the plain one in text that wipes itself.
TEST(ReadFileNoFollow, LeavesNoCopyOnTheStackAndReadsSecretsLikeAnyFile) {
  TempDir t;
  std::string secret;
  for (int i = 0; i < 30; ++i) secret += "sk_priv:" + std::to_string(1000003 * i) + ";";
  write_file(t / "ring", "[\"" + secret + "\"]");
  {
    clear_stack_below();
    ASSERT_FALSE(stack_below_holds(secret));
    auto plain = read_file_nofollow(t / "ring");
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ(**plain, "[\"" + secret + "\"]");
    EXPECT_FALSE(stack_below_holds(secret));
  }
  {
    clear_stack_below();
    auto text = read_secret_file_in_dir_nofollow(t.path(), "ring");
    ASSERT_TRUE(text && *text);
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(**text)>, SecretText>);
    EXPECT_EQ((*text)->view(), "[\"" + secret + "\"]");
    EXPECT_FALSE(stack_below_holds(secret));
  }

  // The refusals of the plain reader, and nothing read from a file over the cap.
  auto missing = read_secret_file_in_dir_nofollow(t.path(), "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_EQ(symlink((t / "ring").c_str(), (t / "linked").c_str()), 0);
  EXPECT_EQ(read_secret_file_in_dir_nofollow(t.path(), "linked").error().kind, StateErrorKind::unexpected_reparse_point);
  EXPECT_EQ(read_secret_file_in_dir_nofollow(t.path(), "ring", 10).error().io, std::errc::file_too_large);
  const std::string small = "k=1\n";  // held inside the string object
  write_file(t / "small", small);
  auto short_text = read_secret_file_in_dir_nofollow(t.path(), "small");
  ASSERT_TRUE(short_text && *short_text);
  EXPECT_EQ((*short_text)->view(), small);
  EXPECT_EQ(read_secret_file_in_dir_nofollow(t.path(), ".").error().kind, StateErrorKind::not_regular_file);
}

TEST(ReadFileThroughLinks, ReadsWhereAChainOfLinksEnds) {
  TempDir t;
  write_file(t / "real", "nameserver 192.0.2.1\n");
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "hop").c_str()), 0);
  ASSERT_EQ(symlink((t / "hop").c_str(), (t / "resolv.conf").c_str()), 0);
  auto text = read_file_through_links(t / "resolv.conf");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "nameserver 192.0.2.1\n");

  // A dangling link reads as missing; what it ends at is held to the cap.
  ASSERT_EQ(symlink((t / "gone").c_str(), (t / "dangling").c_str()), 0);
  auto dangling = read_file_through_links(t / "dangling");
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(*dangling);
  EXPECT_EQ(read_file_through_links(t / "resolv.conf", 4).error().io, std::errc::file_too_large);
}
