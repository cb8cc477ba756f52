/*
 * Implements the testkit helpers. run() forks a command into its own process group and drives a
 * poll loop over its stdin, stdout and stderr until it exits or its timeout kills the group.
 * Process starts a command the same way in the background, with its output going to a temporary
 * file. TestHost and Bridge build namespaces and links by chaining `ip` commands through sh_ok,
 * which throws on the first failure; their destructors tear things down through sh, which ignores
 * failures. EnterNetns moves the calling thread with setns, FakeTools and BindFile mount over
 * paths, and TestHost, Bridge, FakeTools::install and BindFile all call require_ns first.
 */
#include "qorv-testkit/testkit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qorv::testkit {
namespace {

// strerror is appended only when errno is nonzero, so callers that report a failure that is not a
// system error set errno to 0 first.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("testkit: " + what + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

// Environment for a child: ours with `extra` (NAME=VALUE) added or replaced.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  // An entry of ours is dropped when an extra has the same "NAME=" prefix, and the extras are
  // appended at the end. For example, extra {"PATH=/x"} drops PATH=/usr/bin and adds PATH=/x last.
  // An extra without '=' replaces nothing but is still appended.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      auto eq = x.find('=');
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
  // The pointers point into v's strings, so v must outlive the result and stay unchanged. The
  // trailing null is what exec expects.
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child after fork: own process group, default signal handling and
// an empty mask, then exec. Only async-signal-safe calls here.
[[noreturn]] void exec_child(char** argv, char** envp) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec, so every handler is reset first. Otherwise the
  // command could inherit SIG_IGN from the test process.
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  execvpe(argv[0], argv, envp);
  // 127 is the exit code a shell uses for a command it cannot run.
  _exit(127);
}

// Nonblocking ends let the poll loop in run() read and write without ever stalling on one stream.
void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void decode_status(int status, CommandResult& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  }
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv_in, const RunOptions& opt) {
  if (argv_in.empty()) throw std::invalid_argument("testkit::run: empty argv");
  // A copy is made because c_array needs mutable strings.
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = child_env(opt.env);
  auto cargv = c_array(argv);
  auto cenv = c_array(env);

  int in[2], out[2], err[2];
  // dup2 clears close-on-exec on fds 0 to 2, while every original pipe end closes at exec. The
  // child therefore keeps only its standard streams.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) fail("pipe");
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec_child(cargv.data(), cenv.data());
  }
  setpgid(pid, pid);  // also from here, so killpg works whoever runs first
  // Our copies of the child's ends are closed, so end of file arrives once the child and its
  // descendants close theirs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  set_nonblock(in[1]);
  set_nonblock(out[0]);
  set_nonblock(err[0]);

  CommandResult r;
  size_t written = 0;
  int in_fd = in[1];
  // With no input, stdin is closed at once, so the child reads end of file immediately.
  if (opt.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int fds[2] = {out[0], err[0]};
  std::string* bufs[2] = {&r.out, &r.err};
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  bool exited = false;
  int status = 0;
  char buf[65536];
  // Each pass checks for exit, enforces the deadline, polls for up to 20 ms, reads once from each
  // open stream and writes one chunk of input.
  while (true) {
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    // Both streams reached end of file and the child has been reaped.
    if (fds[0] < 0 && fds[1] < 0 && exited) break;
    if (exited) {
      // Whatever the child wrote is in the pipes now; a background grandchild
      // holding them open must not keep us here.
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        ssize_t n;
        while ((n = read(fds[i], buf, sizeof buf)) > 0) bufs[i]->append(buf, n);
        close(fds[i]);
        fds[i] = -1;
      }
      break;
    }
    auto now = std::chrono::steady_clock::now();
    // On timeout the whole group is killed and reaped. continue then reaches the exited branch,
    // which drains the pipes, and the blocking waitpid leaves a SIGKILL status (exit_code -1,
    // term_signal 9).
    if (now >= deadline) {
      killpg(pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = true;
      r.timed_out = true;
      continue;
    }
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
    int wait_ms = 20;  // also polls the child's exit
    // The poll result is not checked: a stream with nothing to read returns -1 with EAGAIN and is
    // neither appended to nor closed.
    poll(p, n, wait_ms);
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) bufs[i]->append(buf, got);
      else if (got == 0) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (in_fd >= 0) {
      // A partial write advances `written`, and EAGAIN retries on the next pass. Any other error,
      // or all input being sent, closes stdin.
      ssize_t w = write(in_fd, opt.input.data() + written, opt.input.size() - written);
      if (w > 0) written += w;
      if ((w < 0 && errno != EAGAIN) || written == opt.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // This is reached when the child exited before all of its input was written.
  if (in_fd >= 0) close(in_fd);
  decode_status(status, r);
  return r;
}

CommandResult sh(const std::string& script, const RunOptions& opt) { return run({"/bin/sh", "-c", script}, opt); }

std::string sh_ok(const std::string& script) {
  auto r = sh(script);
  if (!r.ok()) {
    errno = 0;
    fail("`" + script + "` exited " + std::to_string(r.exit_code) + ": " + r.err);
  }
  return r.out;
}

// ---- Process --------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv_in, const std::string& netns, std::vector<std::string> extra) {
  std::vector<std::string> argv;
  // With a netns, the group leader is `ip netns exec`, which runs the command in that namespace.
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());
  std::vector<std::string> env = child_env(extra);
  auto cargv = c_array(argv);
  auto cenv = c_array(env);
  // stdout and stderr share one file, so output() returns them interleaved in write order.
  char tmpl[] = "/tmp/qorv-proc-XXXXXX";
  int log = mkstemp(tmpl);
  if (log < 0) fail("mkstemp");
  log_path_ = tmpl;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    dup2(devnull, 0);
    dup2(log, 1);
    dup2(log, 2);
    exec_child(cargv.data(), cenv.data());
  }
  // This is called from both sides, as in run(), so killpg finds the group whichever process runs
  // first.
  setpgid(pid_, pid_);
  close(log);
  close(devnull);
}

Process::Process(Process&& o) noexcept : pid_(o.pid_), log_path_(std::move(o.log_path_)) {
  o.pid_ = -1;
  o.log_path_.clear();
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // What the destructor does, without ending the members' lifetime: they
    // are assigned right after.
    if (pid_ > 0) stop(SIGKILL);
    if (!log_path_.empty()) unlink(log_path_.c_str());
    pid_ = o.pid_;
    log_path_ = std::move(o.log_path_);
    o.pid_ = -1;
    o.log_path_.clear();
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0) stop(SIGKILL);
  if (!log_path_.empty()) unlink(log_path_.c_str());
}

bool Process::running() {
  if (pid_ <= 0) return false;
  // While the child lives, waitpid returns 0. Once it returns the pid, the zombie is gone and
  // later calls return -1, so this returns false.
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

// pid_ is also the group id because the child made itself group leader. Resetting pid_ to -1 makes
// later stop() calls and the destructor no-ops. After running() has reaped the child, waitpid
// finds nothing and 0 is returned.
int Process::stop(int sig) {
  if (pid_ <= 0) return 0;
  killpg(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Group members that outlived the leader are killed here.
  killpg(pid_, SIGKILL);  // whatever of the group is left
  pid_ = -1;
  return status;
}

std::string Process::output() const { return log_path_.empty() ? std::string() : read_file(log_path_); }

// ---- files ----------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qorv-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  // O_NOFOLLOW refuses a symbolic link at the path.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("open " + path);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      close(fd);
      fail("write " + path);
    }
    off += n;
  }
  // open applies mode only when it creates the file, and masks it with the umask. fchmod sets it
  // exactly, for example 0755 for fake tools.
  fchmod(fd, mode);
  close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- namespaces -----------------------------------------------------------

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool wait_for_files(const std::vector<std::string>& paths, int tries) {
  auto all = [&] { return std::ranges::all_of(paths, file_exists); };
  // The default of 200 tries waits about 10 s at most. An empty list is true at once.
  for (int i = 0; i < tries && !all(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return all();
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::size_t thread_count_baseline() {
  pid_t tid = 0;
  std::thread([&tid] { tid = ::gettid(); }).join();
  // A joined thread can stay listed in /proc/self/task for a moment after
  // join returns; a baseline taken then would count it.
  const std::string entry = "/proc/self/task/" + std::to_string(tid);
  // This waits at most about 2 s, 2000 times 1 ms.
  for (int i = 0; i < 2000 && std::filesystem::exists(entry); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread_count();
}

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) fail("socket for a silent listener");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is 0 from value-initialization, so the kernel picks a free port, and getsockname
  // reads it back into addr.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is kept across close so that fail reports the bind, listen or getsockname error.
    const int err = errno;
    ::close(fd_);
    errno = err;
    fail("listening on a silent listener");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

bool SilentListener::connection_waiting(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  // A listening socket turns readable when a connection is pending. A timeout or a poll error
  // gives false.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

bool namespaces_ready() {
  const char* v = std::getenv("QORV_NS");
  return v && std::string_view(v) == "1";
}

namespace {
void require_ns() {
  if (!namespaces_ready()) {
    errno = 0;
    fail("needs the namespace launcher (qorv_tests(... NAMESPACE))");
  }
}
}  // namespace

TestHost::TestHost(std::string name) : name_(std::move(name)) {
  require_ns();
  // A new namespace copies the host's IPv4 forwarding switch; a test host
  // starts like a fresh machine (off) whatever the machine running the tests has.
  sh_ok("ip netns add '" + name_ + "' && ip -n '" + name_ + "' link set lo up && ip netns exec '" + name_ +
        "' sysctl -qw net.ipv4.ip_forward=0");
}

TestHost::~TestHost() {
  // Every process in the namespace is killed before it is deleted. sh, not sh_ok, keeps the
  // destructor from throwing.
  sh("for p in $(ip netns pids '" + name_ + "'); do kill -9 $p; done; ip netns del '" + name_ + "'");
}

namespace {
void add_addr(const std::string& dev, const std::string& cidr, const std::string& netns) {
  if (cidr.empty()) return;
  // An empty netns runs the command in the test's own namespace.
  std::string n = netns.empty() ? "" : "-n '" + netns + "' ";
  // nodad: addresses are usable at once instead of after duplicate detection.
  std::string extra = cidr.find(':') != std::string::npos ? " nodad" : "";
  sh_ok("ip " + n + "addr add " + cidr + " dev '" + dev + "'" + extra);
}
}  // namespace

Link TestHost::connect(const std::string& local_cidr, const std::string& remote_cidr, const std::string& remote_if) {
  // The suffixes keep names within the kernel's 15 characters: a 12-character name plus "-br" is
  // exactly 15.
  Link l{name_ + "0", remote_if};
  // The peer end is created directly inside the host's namespace, so it never appears in ours.
  sh_ok("ip link add '" + l.local_if + "' type veth peer name '" + remote_if + "' netns '" + name_ + "'");
  add_addr(l.local_if, local_cidr, "");
  add_addr(remote_if, remote_cidr, name_);
  sh_ok("ip link set '" + l.local_if + "' up && ip -n '" + name_ + "' link set '" + remote_if + "' up");
  return l;
}

Link TestHost::connect_to(const Bridge& bridge, const std::string& remote_cidr, const std::string& remote_if) {
  Link l{name_ + "-br", remote_if};
  sh_ok("ip link add '" + l.local_if + "' type veth peer name '" + remote_if + "' netns '" + name_ + "'");
  // The bridge port takes no address of its own; only the host's end gets one.
  sh_ok("ip link set '" + l.local_if + "' master '" + bridge.name() + "' up");
  add_addr(remote_if, remote_cidr, name_);
  sh_ok("ip -n '" + name_ + "' link set '" + remote_if + "' up");
  return l;
}

CommandResult TestHost::exec(const std::vector<std::string>& argv, const RunOptions& opt) {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, opt);
}

CommandResult TestHost::sh(const std::string& script, const RunOptions& opt) {
  return exec({"/bin/sh", "-c", script}, opt);
}

Process TestHost::spawn(const std::vector<std::string>& argv, std::vector<std::string> env) {
  return Process(argv, name_, std::move(env));
}

Bridge::Bridge(std::string name, const std::string& cidr) : name_(std::move(name)) {
  require_ns();
  sh_ok("ip link add '" + name_ + "' type bridge && ip link set '" + name_ + "' up");
  add_addr(name_, cidr, "");
}

Bridge::~Bridge() { sh("ip link del '" + name_ + "'"); }

EnterNetns::EnterNetns(const TestHost& host) : EnterNetns(host.netns_path()) {}

EnterNetns::EnterNetns(const std::string& ns_path) {
  // thread-self is used because setns moves only the calling thread, and that thread's namespace
  // is the one to return to.
  saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved_ < 0) fail("open own netns");
  int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + ns_path);
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) fail("setns " + ns_path);
}

EnterNetns::~EnterNetns() {
  if (saved_ >= 0) {
    // The return value is not checked, because a destructor has no way to report it.
    setns(saved_, CLONE_NEWNET);
    close(saved_);
  }
}

// ---- fake tools, bind mounts ----------------------------------------------

void FakeTools::add(const std::string& name, const std::string& body) {
  write_file(dir_ / name, "#!/bin/sh\n" + body + "\n", 0755);
}

void FakeTools::add_recorder(const std::string& name, int status, const std::string& out) {
  std::string body = "echo \"" + name + " $*\" >> '" + log() + "'\n";
  // The quoted delimiter stops the shell from expanding anything in `out`, which is printed as
  // written plus a newline.
  if (!out.empty()) body += "cat <<'QORV_FAKE_EOF'\n" + out + "\nQORV_FAKE_EOF\n";
  body += "exit " + std::to_string(status);
  add(name, body);
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> lines;
  // With no log yet, the stream fails and the result is empty.
  std::ifstream f(log());
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

void FakeTools::install() {
  require_ns();
  if (installed_) return;
  // mkdtemp creates the directory as 0700. 0755 makes it readable and searchable by every user,
  // like the directory it covers.
  chmod(dir_.path().c_str(), 0755);
  for (const char* bin : {"/usr/bin", "/usr/sbin"}) {
    // The leftmost lowerdir is the top layer, so the fakes hide real tools of the same name.
    std::string opts = "lowerdir=" + dir_.path() + ":" + bin;
    if (mount("overlay", bin, "overlay", MS_RDONLY, opts.c_str()) != 0) fail(std::string("overlay over ") + bin);
  }
  installed_ = true;
}

FakeTools::~FakeTools() {
  if (installed_) {
    // The mounts are detached in the reverse order of install().
    umount2("/usr/sbin", MNT_DETACH);
    umount2("/usr/bin", MNT_DETACH);
  }
}

BindFile::BindFile(const std::string& path, std::string_view content) : path_(path) {
  require_ns();
  std::string src = tmp_ / "file";
  // The source file lives in a private TempDir. A bind over a file needs the target file to exist.
  write_file(src, content, 0644);
  if (mount(src.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind over " + path);
}

// tmp_ is destroyed after this body runs, so its removal finds the file already unmounted.
BindFile::~BindFile() { umount2(path_.c_str(), MNT_DETACH); }

}  // namespace qorv::testkit
