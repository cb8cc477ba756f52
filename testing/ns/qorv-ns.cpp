// qorv-ns: runs a program inside a throwaway network + mount namespace.
//
//   qorv-ns PROGRAM [ARGS...]
//
// Inside: loopback up; tmpfs over /run/qorv, /var/lib/qorv, /var/log/qorv and
// /run/netns (so `ip netns add` in a test stays inside); a fresh sysfs for the
// new network namespace; private copies of /etc/hosts and /etc/resolv.conf
// (made in here only when the host has none).
// With QORV_NS_FAKE_TOOLS=DIR the files of DIR are laid over /usr/bin and
// /usr/sbin (a read-only overlay), so the code under test finds the fakes
// through its fixed tool directories. The program runs as PID 2 of a new PID
// namespace; whatever it leaves running is killed when it exits. QORV_NS=1 is
// set for it. Nothing here changes the host's own network configuration or
// writes to the host's tool directories.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qorv-ns: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

void mkdirs(const std::string& path) {
  std::string cur;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      cur = path.substr(0, i);
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + cur);
    }
  }
}

void tmpfs_at(const std::string& path) {
  mkdirs(path);
  if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) die("mount tmpfs " + path);
}

// Private copies live on a small tmpfs of their own, mounted on a fresh
// directory in /run and detached again once the copies are bound in place:
// the files stay reachable through their bind mounts (a bind mount over an
// unlinked file would refuse any further mount on top, such as a test's own
// private copy), and nothing is left behind in the host's /run.
struct Staging {
  std::string dir;
  Staging() {
    char tmpl[] = "/run/qorv-ns-XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp");
    dir = tmpl;
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) die("mount staging");
  }
  ~Staging() {
    umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
  }
};

void write_new_file(const std::string& path, const char* content) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + path);
  if (write(fd, content, std::strlen(content)) < 0) die("write " + path);
  close(fd);
}

struct EtcFile {
  const char* path;
  const char* content;
};

// Each file gets a private copy bound over it. One the host lacks (or has
// as a dangling link) cannot be bound over, and creating it would write to
// the host: /etc then gets a writable overlay whose upper layer lives on
// the staging tmpfs and holds the missing files, so they exist in here
// only.
void private_etc_files(const Staging& staging, const EtcFile (&files)[2]) {
  std::string upper, work;
  for (const auto& f : files) {
    struct stat st {};
    if (stat(f.path, &st) == 0) continue;
    if (upper.empty()) {
      upper = staging.dir + "/etc-upper";
      work = staging.dir + "/etc-work";
      mkdirs(upper);
      mkdirs(work);
    }
    const std::string name = std::strrchr(f.path, '/') + 1;
    // A dangling link in the lower layer is hidden by the regular file.
    write_new_file(upper + "/" + name, f.content);
  }
  if (!upper.empty()) {
    const std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) die("overlay over /etc");
  }
  for (const auto& f : files) {
    const std::string copy = staging.dir + "/" + (std::strrchr(f.path, '/') + 1);
    write_new_file(copy, f.content);
    if (mount(copy.c_str(), f.path, nullptr, MS_BIND, nullptr) != 0) die(std::string("bind ") + f.path);
  }
}

void loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("SIOCSIFFLAGS lo");
  close(s);
}

// Lays DIR over /usr/bin and /usr/sbin as a read-only overlay: the fakes hide
// the real tools of the same name, every other tool stays visible, and tools
// the machine lacks appear too, without anything written to the real
// directories.
void overlay_tools(const char* dir) {
  if (std::strchr(dir, ':') || std::strchr(dir, ',')) {
    errno = EINVAL;
    die(std::string("QORV_NS_FAKE_TOOLS ") + dir);
  }
  for (const char* bin : {"/usr/bin", "/usr/sbin"}) {
    std::string opts = std::string("lowerdir=") + dir + ":" + bin;
    if (mount("overlay", bin, "overlay", MS_RDONLY, opts.c_str()) != 0) die(std::string("overlay over ") + bin);
  }
}

volatile sig_atomic_t g_child = 0;

void forward(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

// PID 1 of the new PID namespace: runs the program as PID 2, reaps orphans,
// and exits with the program's status. Its exit kills every process the test
// left behind (servers, daemons), so none keeps the test's pipes open.
[[noreturn]] void init_main(char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    // Keep the parent's /proc; only ps-style listings are less exact.
  }
  pid_t prog = fork();
  if (prog < 0) die("fork");
  if (prog == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv);
    die(std::string("exec ") + argv[0]);
  }
  g_child = prog;
  struct sigaction sa {};
  sa.sa_handler = forward;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
  int result = 125;
  while (true) {
    int status = 0;
    pid_t w = wait(&status);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == prog) {
      result = exit_code(status);
      break;
    }
  }
  std::exit(result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qorv-ns PROGRAM [ARGS...]\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) die("unshare (needs root)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  loopback_up();
  if (umount2("/sys", MNT_DETACH) == 0 || errno == EINVAL) {
    if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("mount sysfs");
  }
  tmpfs_at("/run/qorv");
  tmpfs_at("/var/lib/qorv");
  tmpfs_at("/var/log/qorv");
  tmpfs_at("/run/netns");
  {
    Staging staging;
    const EtcFile files[2] = {{"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"},
                              {"/etc/resolv.conf", "nameserver 127.0.0.53\n"}};
    private_etc_files(staging, files);
  }
  if (const char* tools = std::getenv("QORV_NS_FAKE_TOOLS"); tools && *tools) overlay_tools(tools);
  setenv("QORV_NS", "1", 1);

  pid_t init = fork();
  if (init < 0) die("fork");
  if (init == 0) init_main(argv + 1);
  g_child = init;
  struct sigaction sa {};
  sa.sa_handler = forward;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
  int status = 0;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  return exit_code(status);
}
