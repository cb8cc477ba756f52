/*
 * Exercises the logging library end to end. The pure helpers (key_for_log, format_body,
 * hide_addresses, format_timestamp, Filter) are checked against tables. The subscriber, rate
 * limiter and log file are driven through temporary directories, a ManualClock and the real
 * macros. ScopedSubscriber swaps a file-only subscriber in for one test and back, which also bumps
 * the callsite generation. The panic and thread-work tests run inside EXPECT_EXIT children, and
 * the parent reads the log file the dying child left behind.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "qorv-core/clock.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/subscriber.hpp"
#include "quorvane-log/thread_work.hpp"

using namespace qorv::log;
using qorv::core::ManualClock;
using qorv::testkit::read_file;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;
using namespace std::chrono_literals;

namespace {

// lstat reports the path itself, not a link target, and the mask keeps the permission and special
// bits.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A subscriber writing to a temporary log directory, installed for the
// scope of one test.
struct ScopedSubscriber {
  // Console off, so the log file is the only output; the swap bumps the generation, so callsite
  // verdicts cached under an earlier subscriber are recomputed.
  explicit ScopedSubscriber(const std::string& dir, const char* filter = "info", const qorv::core::Clock* clock = nullptr)
      : sub(LogConfig{dir, false}, Filter::from_env_value(filter), clock ? *clock : qorv::core::Clock::system()) {
    old = swap_subscriber(&sub);
  }
  ~ScopedSubscriber() { swap_subscriber(old); }
  Subscriber sub;
  Subscriber* old;
};

}  // namespace

TEST(Log, KeyForLog) {
  std::array<std::uint8_t, 32> key{};
  EXPECT_EQ(key_for_log(key), "<zero>");
  key[0] = 0xff;
  // A nonzero key shows only its first and last four base64 characters around an ellipsis; a zero
  // key gets a fixed text instead.
  EXPECT_EQ(key_for_log(key), "/wAA\u2026AAA=");
}

TEST(LogFormat, BodyTagsAndNames) {
  struct Case {
    std::string_view target, message, body;
  } cases[] = {
      {"qorv::net::noise", "handshake done", "[NET] noise: handshake done peer=abc"},
      {"qorv_service", "ready", "[APP] qorv_service: ready peer=abc"},
      {"qorv_service::session::connect", "", "[APP] qorv_service: peer=abc"},
      {"quorvane_quantum::device", "up", "[NET] quantum: up peer=abc"},
      {"qorv::ctrl::ipc", "x", "[CTRL] ipc: x peer=abc"},
      {"qorv::ne::push", "x", "[NE] push: x peer=abc"},
      {"qorv::app", "x", "[APP] x peer=abc"},
      {"qorv::core::state", "x", "[APP] qorv: x peer=abc"},
      {"quorvane_mesh::rt", "x", "[APP] mesh: x peer=abc"},
      {"qorv_qlink::road", "x", "[APP] qorv_qlink: x peer=abc"},
  };
  // In the table, "qorv::core::state" has no known tag as its second segment, so it falls back to
  // APP named "qorv". "qorv_qlink" keeps its full name, because only a "quorvane_" prefix is
  // removed.
  for (const auto& c : cases) EXPECT_EQ(format_body(c.target, c.message, {{"peer", "abc"}}), c.body) << c.target;
  EXPECT_EQ(format_body("qorv_service", "ready", {}), "[APP] qorv_service: ready");
  // Each value type renders through Value::append_to: unsigned, negative, bool as "true", and a
  // string unquoted even with a space.
  EXPECT_EQ(format_body("qorv::net::noise", "m", {{"n", 5u}, {"d", -3}, {"ok", true}, {"s", std::string("x y")}}),
            "[NET] noise: m n=5 d=-3 ok=true s=x y");
}

TEST(LogFormat, AddressHiding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"to 10.2.0.1:51820", "to ip4\u2026:51820"},
      {"dns fd00::1 set", "dns ip6\u2026 set"},
      {"route 192.168.0.0/16", "route ip4\u2026/16"},
      {"relay [2001:db8::1]:443", "relay ip6\u2026:443"},
      {"version 1.2.3", "version 1.2.3"},
      {"peer=fd00::1/128,x", "peer=ip6\u2026/128,x"},
      {"lo ::1 and ::", "lo ip6\u2026 and ip6\u2026"},
      {"bad 256.1.1.1 01.2.3.4", "bad 256.1.1.1 01.2.3.4"},
      {"port 1.2.3.4:65536", "port 1.2.3.4:65536"},
      {"[NET] noise: x", "[NET] noise: x"},
      {"mask 10.0.0.1/24/5", "mask 10.0.0.1/24/5"},
      {"(10.0.0.1)", "(ip4\u2026)"},
      // Punctuation after an address must not keep it visible.
      {"connect to 10.0.0.1: refused", "connect to ip4\u2026: refused"},
      {"gone from fd00::1.", "gone from ip6\u2026."},
      {"via 10.0.0.1/24.", "via ip4\u2026/24."},
      {"version 1.2.3.", "version 1.2.3."},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_addresses(c.in), c.out) << c.in;
}

TEST(LogFormat, Timestamps) {
  EXPECT_EQ(format_timestamp(1'700'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_timestamp(1'797'147'952), "2026-12-13T07:45:52Z");
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  // Negative input clamps to the epoch rather than showing 1969.
  EXPECT_EQ(format_timestamp(-5), "1970-01-01T00:00:00Z");
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* value;
    Level level;
    std::string_view target;
    bool pass;
  } cases[] = {
      {nullptr, Level::info, "qorv::net::noise", true},
      {nullptr, Level::debug, "qorv::net::noise", false},
      {"", Level::error, "qorv_service", false},
      {",,", Level::error, "qorv_service", false},
      {"", Level::error, "openssl", true},  // the fixed caps stay
      {"debug", Level::debug, "qorv_service::session", true},
      {"debug", Level::trace, "qorv_service::session", false},
      {"qorv::net=trace,warn", Level::trace, "qorv::net::noise", true},
      {"qorv::net=trace,warn", Level::info, "qorv_service", false},
      {"qorv::net=trace,warn", Level::warn, "qorv_service", true},
      {"info,qorv_service::session=off", Level::error, "qorv_service::session::connect", false},
      {"info,qorv_service::session=off", Level::info, "qorv_service::ipc", true},
      {"qorv_service", Level::trace, "qorv_service::x", true},
      {"qorv_service", Level::error, "qorv::net", false},
      {"trace,x=bogus", Level::debug, "qorv_service", false},  // one bad piece: "info" alone
      {"trace,x=bogus", Level::info, "qorv_service", true},
      {"WARN", Level::warn, "qorv_service", true},
      {"trace", Level::info, "openssl", false},
      {"openssl=trace", Level::debug, "openssl::ssl", false},
      {"trace", Level::warn, "boost_beast::http", true},
      {"\xff", Level::info, "qorv_service", true},
      {"\xff", Level::debug, "qorv_service", false},
  };
  for (const auto& c : cases) {
    // "openssl=trace" ties the fixed cap in length, and the cap, added first, wins under the
    // stable sort. "\xff" is not UTF-8 and falls back to INFO. "trace" still caps openssl at WARN,
    // because the 7-character target sorts before the catch-all.
    EXPECT_EQ(Filter::from_env_value(c.value).allows(c.level, c.target), c.pass)
        << (c.value ? c.value : "(unset)") << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilter, CallsiteVerdictFollowsTheInstalledSubscriber) {
  TempDir t;
  // One lambda is one callsite, so both calls share a single cached verdict.
  auto debug_once = [] { QORV_DEBUG("qorv::net::noise", "debug line"); };
  {
    ScopedSubscriber s(t.path(), "info");
    debug_once();
  }
  {
    ScopedSubscriber s(t.path(), "debug");
    // The first scope cached "off" for DEBUG. The swaps at scope exit and entry bump the
    // generation, so this call asks the debug filter again and writes the only line.
    debug_once();
  }
  auto lines = lines_of(read_file(t / "qorv-service.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG [NET] noise: debug line"), std::string::npos);
}

TEST(LogSubscriber, WholeLineThroughTheMacro) {
  TempDir t;
  ManualClock clock(1'700'000'000);
  // ManualClock fixes unix time at 1'700'000'000, the instant of the timestamp test, so whole
  // lines can be compared.
  ScopedSubscriber s(t.path(), "info", &clock);
  QORV_INFO("qorv::net::noise", "handshake done", {"peer", "abc"}, {"endpoint", "10.2.0.1:51820"});
  QORV_WARN("qorv_service", "ready");
  // The endpoint field is hidden because address hiding runs over the whole body, fields included.
  EXPECT_EQ(read_file(t / "qorv-service.log"),
            "2023-11-14T22:13:20Z INFO  [NET] noise: handshake done peer=abc endpoint=ip4\u2026:51820\n"
            "2023-11-14T22:13:20Z WARN  [APP] qorv_service: ready\n");
}

TEST(LogSubscriber, RateLimitPerStatementWithManualClock) {
  TempDir t;
  ManualClock clock;
  ScopedSubscriber s(t.path(), "trace", &clock);
  auto info_statement = [] { QORV_INFO("qorv_service", "tick"); };
  auto warn_statement = [] { QORV_WARN("qorv_service", "warn"); };
  auto count = [&](std::string_view what) {
    auto text = read_file(t / "qorv-service.log");
    std::size_t n = 0;
    for (auto& l : lines_of(text)) n += l.find(what) != std::string::npos;
    return n;
  };
  for (int i = 0; i < 6; ++i) info_statement();
  EXPECT_EQ(count("tick"), 5u);  // the sixth within 5 s writes nothing
  // 4999 ms after the window began is still inside it, so this call is dropped.
  clock.advance(4999ms);
  info_statement();
  EXPECT_EQ(count("tick"), 5u);
  clock.advance(1ms);
  info_statement();
  EXPECT_EQ(count("tick"), 6u);  // 5 s after the window began: a fresh budget
  for (int i = 0; i < 10; ++i) warn_statement();
  EXPECT_EQ(count("warn"), 10u);  // WARN is never limited
}

TEST(LogSubscriber, RateLimiterEvictsTheOldestOf128Statements) {
  ManualClock clock;
  RateLimiter rl(clock);
  // Addresses of array elements serve as distinct callsites; the limiter only compares pointers.
  int sites[130];
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rl.admit(&sites[0]));
    ASSERT_TRUE(rl.admit(&sites[1]));
  }
  EXPECT_FALSE(rl.admit(&sites[0]));
  // Sites 0 to 127 now fill all kMaxEntries slots, and every window started at the same instant.
  for (int i = 2; i < 128; ++i) ASSERT_TRUE(rl.admit(&sites[i]));
  clock.advance(1ms);
  // All start times tie, so min_element picks the first entry, sites[0], and sites[127] moves into
  // its slot.
  EXPECT_TRUE(rl.admit(&sites[128]));  // evicts sites[0], the first of the oldest
  EXPECT_FALSE(rl.admit(&sites[1]));   // still tracked, still out of budget
  // sites[0] comes back as a new entry, evicting sites[127], now first among the oldest, and gets
  // a full budget.
  EXPECT_TRUE(rl.admit(&sites[0]));    // starts again with a fresh budget
}

TEST(LogFile, RotationBoundary) {
  for (std::size_t line_len : {6u, 7u}) {
    TempDir t;
    // With 1048570 bytes already on disk, a 6-byte line reaches exactly kLogFileCap (1048576) and
    // is appended; a 7-byte line would pass the cap, so the file rotates first.
    write_file(t / "qorv-service.log", std::string(1048570, 'o'));
    LogFile f(t.path());
    std::string line(line_len - 1, 'n');
    line.push_back('\n');
    f.write_line(line);
    if (line_len == 6) {
      EXPECT_EQ(std::filesystem::file_size(t / "qorv-service.log"), 1048576u);
      EXPECT_FALSE(std::filesystem::exists(t / "qorv-service.log.1"));
      EXPECT_EQ(f.size(), 1048576u);
    } else {
      EXPECT_EQ(read_file(t / "qorv-service.log"), line);
      EXPECT_EQ(std::filesystem::file_size(t / "qorv-service.log.1"), 1048570u);
      // After rotation the file holds only the new line, so the tracked size restarts at 7.
      EXPECT_EQ(f.size(), 7u);
    }
  }
}

TEST(LogFile, OneOlderGenerationAndTheCapHolds) {
  TempDir t;
  LogFile f(t.path());
  std::string line(100 * 1024 - 1, 'x');
  line.push_back('\n');
  // Each line is 102400 bytes: ten fit (1024000 bytes), and the eleventh would pass the cap, so
  // the file rotates. After 25 writes the current file has five lines and ".1" holds the ten
  // before them.
  for (int i = 0; i < 25; ++i) f.write_line(line);  // about 2.5 MiB
  EXPECT_LE(std::filesystem::file_size(t / "qorv-service.log"), 1048576u);
  EXPECT_LE(std::filesystem::file_size(t / "qorv-service.log.1"), 1048576u);
  // ".1" was filled until one more line would not fit, so it is within one line of the cap.
  EXPECT_GT(std::filesystem::file_size(t / "qorv-service.log.1"), 1048576u - line.size());
  // Rotation renames over ".1", so no third file appears.
  EXPECT_FALSE(std::filesystem::exists(t / "qorv-service.log.2"));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(t.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(LogFile, LongLineIsCutSoTheCapHolds) {
  TempDir t;
  ScopedSubscriber s(t.path());
  std::string huge(200 * 1024, 'a');
  huge[65530] = '\xc3';  // a two-byte character across the cut
  huge[65531] = '\xa9';
  // WARN is not rate-limited, so all 30 oversized lines reach write_line, and each is cut to at
  // most kMaxLineBytes.
  for (int i = 0; i < 30; ++i) QORV_WARN("qorv_service", huge);
  auto text = read_file(t / "qorv-service.log");
  auto lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  for (auto& l : lines) EXPECT_LE(l.size() + 1, kMaxLineBytes);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LE(text.size(), 1048576u);
}

TEST(LogFile, PrivateModesAndNoFollow) {
  TempDir t;
  // With umask 0022, the requested 0750 and 0640 come out unchanged; the intermediate directories
  // are created 0755.
  mode_t old = umask(0022);
  {
    LogFile f(t / "var/log/qorv");
    f.write_line("x\n");
    EXPECT_TRUE(f.is_open());
  }
  umask(old);
  EXPECT_EQ(mode_of(t / "var/log/qorv"), 0750u);
  EXPECT_EQ(mode_of(t / "var/log/qorv/qorv-service.log"), 0640u);

  // A symbolic link in place of the log file is not written through.
  std::filesystem::create_directory(t / "linkdir");
  write_file(t / "victim", "victim\n");
  // O_NOFOLLOW makes the open fail on the link, so the target keeps its content.
  ASSERT_EQ(symlink((t / "victim").c_str(), (t / "linkdir/qorv-service.log").c_str()), 0);
  {
    LogFile f(t / "linkdir");
    f.write_line("y\n");
    EXPECT_FALSE(f.is_open());
  }
  EXPECT_EQ(read_file(t / "victim"), "victim\n");

  // A FIFO (or anything but a regular file) is refused without blocking.
  std::filesystem::create_directory(t / "fifodir");
  ASSERT_EQ(mkfifo((t / "fifodir/qorv-service.log").c_str(), 0600), 0);
  // The open either fails or yields a non-regular file that fstat rejects; O_NONBLOCK keeps it
  // from waiting for a reader.
  LogFile fifo(t / "fifodir");
  fifo.write_line("z\n");
  EXPECT_FALSE(fifo.is_open());

  // A directory that cannot be created: lines are dropped, nothing fails.
  write_file(t / "file", "");
  // "file" is a regular file, so mkdir of "file/sub" fails and make_log_dir gives up; write_line
  // tries the open again and drops the line.
  LogFile none(t / "file/sub");
  none.write_line("lost\n");
  EXPECT_FALSE(none.is_open());
}

TEST(LogSubscriber, ConsoleCopyGoesToStandardError) {
  TempDir t;
  int saved = dup(2);
  int fd = open((t / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Standard error is pointed at a temporary file and restored after the subscriber is swapped
  // back out.
  dup2(fd, 2);
  {
    Subscriber sub(LogConfig{t / "log", true}, Filter::from_env_value("info"));
    Subscriber* old = swap_subscriber(&sub);
    QORV_WARN("qorv_service", "both places");
    swap_subscriber(old);
  }
  dup2(saved, 2);
  close(saved);
  close(fd);
  EXPECT_NE(read_file(t / "stderr").find("WARN  [APP] qorv_service: both places\n"), std::string::npos);
  EXPECT_NE(read_file(t / "log/qorv-service.log").find("both places"), std::string::npos);
}

TEST(LogPanic, UncaughtExceptionWritesTheLastLine) {
  TempDir t;
  // Runs in a child process. The second install returns false because of call_once. The
  // std::thread catches nothing, so its exception reaches std::terminate. on_terminate writes the
  // line and aborts, and the SIGABRT handler finds the line already written and raises the signal
  // again.
  EXPECT_EXIT(
      {
        install_log_subscriber(LogConfig{t.path(), false});
        if (install_log_subscriber(LogConfig{t / "other", false})) std::_Exit(3);  // once only
        install_panic_hook();
        // A thread of the project's spawn ends alone on an exception; one
        // outside it (a pool of the engine's own) takes the process down.
        std::thread th([] {
          qorv::core::set_current_thread_name("qorv-netwatch");
          // The address in this text is hidden, because the panic line goes through the normal
          // format.
          throw std::runtime_error("boom at 10.0.0.1");
        });
        th.join();
      },
      testing::KilledBySignal(SIGABRT), "");
  auto lines = lines_of(read_file(t / "qorv-service.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("ERROR [APP] qorv_service: PANIC: boom at ip4\u2026 \u2014 the process aborts now (panic = "
                              "abort) location=<unknown> thread=qorv-netwatch"),
            std::string::npos)
      << lines.back();
  // The second install never ran its body, so the other directory was never created.
  EXPECT_FALSE(std::filesystem::exists(t / "other"));
}

TEST(LogPanic, FatalSignalWritesTheLastLine) {
  TempDir t;
  // The signal handler writes its fixed line straight to the file descriptor, then restores the
  // default action and raises the signal again, so the child dies of SIGSEGV.
  EXPECT_EXIT(
      {
        install_log_subscriber(LogConfig{t.path(), false});
        install_panic_hook();
        auto th = qorv::core::spawn("qorv-integritywatch", [] { raise(SIGSEGV); });
        th->join();
      },
      testing::KilledBySignal(SIGSEGV), "");
  auto lines = lines_of(read_file(t / "qorv-service.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" ERROR [APP] qorv_service: PANIC: fatal signal SIGSEGV \u2014 the process aborts now "
                              "(panic = abort) location=<unknown> thread=qorv-integritywatch"),
            std::string::npos)
      << lines.back();
}

// A loop's pass that throws is logged with the thread and the pass, and the
// loop's next pass runs; the thread itself goes on.
TEST(ThreadWork, AFailedPassIsLoggedAndTheNextRuns) {
  TempDir t;
  ScopedSubscriber s(t.path());
  int passes = 0;
  auto th = qorv::core::spawn("qorv-netwatch", [&] {
    for (int i = 0; i < 3; ++i) {
      const bool ok = run_pass("watch pass", [&] {
        ++passes;
        // Only the first of three passes throws; run_pass logs it and returns false, and the other
        // two return true.
        if (passes == 1) throw std::runtime_error("boom at 10.0.0.1");
      });
      EXPECT_EQ(ok, passes != 1);
    }
  });
  th->join();
  EXPECT_EQ(passes, 3);
  auto lines = lines_of(read_file(t / "qorv-service.log"));
  ASSERT_EQ(lines.size(), 1u) << read_file(t / "qorv-service.log");
  // Target "qorv::thread" has no known tag in its second segment, so the line is APP named "qorv";
  // the exception text has its address hidden.
  EXPECT_NE(lines[0].find("ERROR [APP] qorv: a pass of a thread's loop ended by an exception; the next one runs "
                          "thread=qorv-netwatch pass=watch pass error=boom at ip4\u2026"),
            std::string::npos)
      << lines[0];
}

// Work that cannot go on after an exception takes the process down through
// the panic hook, which names the exception and the thread.
TEST(ThreadWork, WorkThatCannotGoOnEndsTheProcessThroughThePanicHook) {
  TempDir t;
  // end_process_on_throw calls std::terminate while the exception is being handled, so
  // on_terminate can still name "table gone"; the _Exit(0) runs only if the process has not
  // aborted.
  EXPECT_EXIT(
      {
        install_log_subscriber(LogConfig{t.path(), false});
        install_panic_hook();
        auto th = qorv::core::spawn("qorv-integrity",
                                    [] { end_process_on_throw([] { throw std::runtime_error("table gone"); }); });
        th->join();
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGABRT), "");
  auto lines = lines_of(read_file(t / "qorv-service.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("ERROR [APP] qorv_service: PANIC: table gone \u2014 the process aborts now (panic = "
                              "abort) location=<unknown> thread=qorv-integrity"),
            std::string::npos)
      << lines.back();
}
