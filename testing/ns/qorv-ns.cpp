// qorv-ns: runs a program inside a throwaway network + mount namespace.
//
//   qorv-ns PROGRAM [ARGS...]
//
// Inside: loopback up; tmpfs over /run/qorv, /var/lib/qorv, /var/log/qorv and
// /run/netns (so `ip netns add` in a test stays inside); a fresh sysfs for the
// new network namespace; private copies of /etc/hosts and /etc/resolv.conf.
// With QORV_NS_FAKE_TOOLS=DIR every executable in DIR is bind-mounted over the
// tool of the same name in /usr/bin and /usr/sbin (created empty first when it
// is missing), so the code under test finds the fake through its fixed tool
// directories. Nothing here changes the host's own network configuration.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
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

void private_copy(const char* path, const char* content) {
  char tmpl[] = "/run/qorv-ns-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) die("mkstemp");
  if (write(fd, content, std::strlen(content)) < 0) die("write");
  close(fd);
  struct stat st {};
  if (stat(path, &st) != 0) {
    int c = open(path, O_CREAT | O_WRONLY, 0644);
    if (c >= 0) close(c);
  }
  if (mount(tmpl, path, nullptr, MS_BIND, nullptr) != 0) die(std::string("bind ") + path);
  unlink(tmpl);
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

void overlay_tools(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) die(std::string("opendir ") + dir);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string src = std::string(dir) + "/" + e->d_name;
    if (access(src.c_str(), X_OK) != 0) continue;
    for (const char* bin : {"/usr/bin/", "/usr/sbin/"}) {
      std::string dst = std::string(bin) + e->d_name;
      struct stat st {};
      if (lstat(dst.c_str(), &st) != 0) {
        // Missing tool: make an empty placeholder on a private tmpfs copy of
        // the directory is too heavy; a placeholder file is enough here and
        // it is hidden by the bind mount.
        int c = open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
        if (c < 0) continue;
        close(c);
      } else if (S_ISLNK(st.st_mode)) {
        continue;  // the link target gets the mount when it is listed too
      }
      if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) die("bind " + dst);
    }
  }
  closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qorv-ns PROGRAM [ARGS...]\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) die("unshare (needs root)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  loopback_up();
  if (umount2("/sys", MNT_DETACH) == 0 || errno == EINVAL) {
    if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("mount sysfs");
  }
  tmpfs_at("/run/qorv");
  tmpfs_at("/var/lib/qorv");
  tmpfs_at("/var/log/qorv");
  tmpfs_at("/run/netns");
  private_copy("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n");
  private_copy("/etc/resolv.conf", "nameserver 127.0.0.53\n");
  if (const char* tools = std::getenv("QORV_NS_FAKE_TOOLS"); tools && *tools) overlay_tools(tools);
  execvp(argv[1], argv + 1);
  die(std::string("exec ") + argv[1]);
}
