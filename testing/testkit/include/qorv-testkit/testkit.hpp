// qorv-testkit: helpers for tests that run inside the namespace launcher
// (qorv_tests(... NAMESPACE), see testing/ns/qorv-ns.cpp). Every test case
// then has its own network, mount and PID namespace, so the helpers below
// may add links, namespaces and mounts freely: the launcher throws all of it
// away when the test process ends. Outside the launcher (namespaces_ready()
// is false) only run(), sh() and TempDir are safe to use.
//
//   using namespace qorv::testkit;
//   auto r = sh("ip -br link");                 // stdout, stderr, exit status
//   ASSERT_TRUE(r.ok()) << r.err;
//
//   TestHost host("peer");                      // namespace "peer" in /run/netns
//   auto link = host.connect("10.9.0.1/24", "10.9.0.2/24");
//   // our side "peer0" 10.9.0.1, the host's side "eth0" 10.9.0.2, both up
//   host.exec({"ping", "-c1", "10.9.0.1"});     // a command inside the host
//   Process srv = host.spawn({"iperf3", "-s"}); // a background server there,
//                                               // killed with its group at scope end
//   { EnterNetns in(host); int fd = socket(...); }  // this thread, temporarily
//
//   Bridge br("br0", "10.8.0.1/24");            // a LAN of several test hosts
//   TestHost a("a"), b("b");
//   a.connect_to(br, "10.8.0.2/24");  b.connect_to(br, "10.8.0.3/24");
//
//   FakeTools tools;                            // fake systemctl, resolvectl...
//   tools.add_recorder("resolvectl");           // records its calls, exits 0
//   tools.add("nmcli", "echo connected");       // any shell body
//   tools.install();                            // visible in /usr/bin and /usr/sbin
//   EXPECT_EQ(tools.calls(), {"resolvectl dns qorvd0 10.0.0.1"});
//   // or: the directory tools.dir() as QORV_NS_FAKE_TOOLS for a launcher run
//
//   BindFile resolv("/etc/resolv.conf", "nameserver 10.9.0.2\n");
//
// Failures of the helpers themselves throw std::runtime_error (tests only;
// GoogleTest reports it as a failed test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::testkit {

// ---- commands -------------------------------------------------------------

struct CommandResult {
  int exit_code = -1;    // exit status, or -1 when killed by a signal
  int term_signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0; }
};

struct RunOptions {
  std::string input;                                 // written to stdin, then closed
  std::vector<std::string> env;                      // extra NAME=VALUE entries
  std::chrono::milliseconds timeout{30000};          // the whole group is killed after it
};

// Runs argv[0] (looked up in PATH) and waits for it; captures both streams.
CommandResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});
// run({"/bin/sh", "-c", script}).
CommandResult sh(const std::string& script, const RunOptions& opt = {});
// sh() that throws with the command's stderr when it fails.
std::string sh_ok(const std::string& script);

// A background process in its own process group; the destructor kills the
// group (SIGKILL) and reaps it. Output goes to a file read by output().
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& netns = {}, std::vector<std::string> env = {});
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // Sends sig to the group and waits for the exit; returns the wait status.
  int stop(int sig = 15);
  std::string output() const;  // stdout and stderr so far

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// ---- temporary directories ------------------------------------------------

class TempDir {
 public:
  TempDir();  // a fresh 0700 directory under $TMPDIR or /tmp
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
// True when `path` exists (a link: when its target does).
bool file_exists(const std::string& path);
// Waits until every one of `paths` exists (a server's ready file, a
// socket), looking `tries` times 50 ms apart; true when they all do.
bool wait_for_files(const std::vector<std::string>& paths, int tries = 200);

// ---- threads ----------------------------------------------------------------

// The threads of this process now (/proc/self/task).
std::size_t thread_count();
// The count to compare against after the code under test has run: taken
// after one thread has started and ended, so that a sanitizer's helper
// thread, which starts with the process's first thread, is counted already.
std::size_t thread_count_baseline();

// A TCP listener on 127.0.0.1 that never accepts: a connection to it waits
// in the backlog, and a handshake over that connection never gets an
// answer. For tests of code that must give up such a wait when told to.
class SilentListener {
 public:
  SilentListener();  // throws std::runtime_error when the socket cannot listen
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Whether a connection is waiting in the backlog within `limit`.
  bool connection_waiting(std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// ---- namespaces, links ----------------------------------------------------

// True inside the launcher (it sets QORV_NS=1).
bool namespaces_ready();

class Bridge;

struct Link {
  std::string local_if;   // our end, in the test's own namespace
  std::string remote_if;  // the host's end
};

// A network namespace made with `ip netns add NAME` (its loopback up) and
// deleted, with everything running in it, by the destructor.
class TestHost {
 public:
  explicit TestHost(std::string name);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const std::string& name() const { return name_; }
  std::string netns_path() const { return "/run/netns/" + name_; }

  // (Interface names derive from the host name: keep it to 12 characters.)
  // A veth pair "<name>0" (ours) / remote_if (in the host), with the given
  // addresses ("10.9.0.1/24", "fd00::1/64"; empty for none), both ends up.
  Link connect(const std::string& local_cidr, const std::string& remote_cidr, const std::string& remote_if = "eth0");
  // A veth pair from the bridge (port "<name>-br") to remote_if in the host.
  Link connect_to(const Bridge& bridge, const std::string& remote_cidr, const std::string& remote_if = "eth0");
  // `ip netns exec NAME argv...`
  CommandResult exec(const std::vector<std::string>& argv, const RunOptions& opt = {});
  CommandResult sh(const std::string& script, const RunOptions& opt = {});
  Process spawn(const std::vector<std::string>& argv, std::vector<std::string> env = {});

 private:
  std::string name_;
};

// A bridge in the test's own namespace, with an optional address, up.
class Bridge {
 public:
  explicit Bridge(std::string name, const std::string& cidr = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Moves the calling thread into a network namespace (a TestHost or a path
// such as /proc/PID/ns/net) until the guard ends. Sockets opened meanwhile
// stay in that namespace.
class EnterNetns {
 public:
  explicit EnterNetns(const TestHost& host);
  explicit EnterNetns(const std::string& ns_path);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;

 private:
  int saved_ = -1;
};

// ---- fake tools, private mounts -------------------------------------------

// A directory of fake tool scripts. install() lays it over /usr/bin and
// /usr/sbin (a read-only overlay, so tools it lacks stay visible) for this
// test's mount namespace; the destructor takes the overlay away again.
class FakeTools {
 public:
  FakeTools() = default;
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Writes DIR/name as "#!/bin/sh\n" + body, mode 0755.
  void add(const std::string& name, const std::string& body);
  // A fake that appends "name args..." to log() and exits with `status`.
  void add_recorder(const std::string& name, int status = 0, const std::string& out = {});
  // Lines appended by recorders (one call per line), in call order.
  std::vector<std::string> calls() const;
  std::string log() const { return dir_ / ".calls"; }
  const std::string& dir() const { return dir_.path(); }
  void install();

 private:
  TempDir dir_;
  bool installed_ = false;
};

// Bind-mounts a private file with `content` over `path` (which must exist)
// until the guard ends.
class BindFile {
 public:
  BindFile(const std::string& path, std::string_view content);
  ~BindFile();
  BindFile(const BindFile&) = delete;
  BindFile& operator=(const BindFile&) = delete;

 private:
  std::string path_;
  TempDir tmp_;
};

}  // namespace qorv::testkit
