/*
 * Works out who is on the other end of a control-socket connection. identify_caller reads the
 * peer's kernel credentials and pidfd. pin_caller checks that the pid still names the process that
 * connected and asks classify_cgroup for a class. classify_cgroup reads the cgroup path and defers
 * to session_class, which reads the login manager's session records. Every file is read through
 * HostPaths without following symlinks. A failed check gives Unverified or no pin rather than an
 * error; only a SO_PEERCRED failure is an error.
 */
#include "ipc/caller.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "qorv-core/state_file.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::ipc {

namespace {

constexpr const char* kCallerTarget = "qorv_service::ipc::server_unix";
constexpr int kSoPeerPidfd = 77;  // SO_PEERPIDFD; older libc headers lack it

// Only ASCII letters and digits are accepted, and an empty id is rejected. Callers join these ids
// into file paths, so no "/" or "." can reach the path.
bool is_alnum_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A run of whitespace counts as one separator, and leading or trailing space adds nothing: " a\t b
// " gives {"a", "b"}.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Empty pieces are kept: "/a/b" gives {"", "a", "b"}, "a/" gives {"a", ""} and "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Decimal digits, no leading zero unless exactly "0", fits 32 bits.
std::optional<std::uint32_t> parse_uid_text(std::string_view s) {
  // "0" is accepted and "007" is refused. A value above 4294967295 fails in from_chars.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::error_code invalid_data() { return std::make_error_code(std::errc::invalid_argument); }

}  // namespace

std::string_view caller_class_name(CallerClass c) {
  switch (c) {
    case CallerClass::Allowed: return "Allowed";
    case CallerClass::Remote: return "Remote";
    case CallerClass::Unverified: return "Unverified";
  }
  return "Unverified";
}

std::string subject_for_uid(uid_t uid) { return "uid:" + std::to_string(uid); }

std::uint64_t accept_instant_ticks() {
  long hz = ::sysconf(_SC_CLK_TCK);
  // If sysconf fails, 100 ticks per second is assumed.
  std::uint64_t ticks = hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
  struct timespec ts {};
  // A failed clock read returns 0, which fails the pin check unless the start time is also 0.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  // With 100 ticks per second, 12.5 s since boot gives 1200 + 100*500000000/1e9 = 1250.
  return ticks * static_cast<std::uint64_t>(ts.tv_sec) + ticks * static_cast<std::uint64_t>(ts.tv_nsec) / 1000000000ULL;
}

std::optional<std::map<std::string, std::string>> read_env_file(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    // A line with no "=" or an empty key rejects the whole text, not just that line.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    for (char c : key) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return std::nullopt;
    }
    // A repeated key also rejects the whole text.
    if (!out.emplace(std::string(key), std::string(line.substr(eq + 1))).second) return std::nullopt;
  }
  return out;
}

std::expected<std::uint64_t, std::error_code> parse_start_time(std::string_view stat_text) {
  // The last ")" is used because the command name inside the parentheses may contain ")" itself.
  auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::unexpected(invalid_data());
  auto tokens = split_ws(stat_text.substr(close + 1));
  // After the command name come field 3 onwards; field 22 is the 20th token.
  if (tokens.size() < 20) return std::unexpected(invalid_data());
  // Index 19 is the 20th token, which is field 22.
  std::string_view t = tokens[19];
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::unexpected(invalid_data());
  return v;
}

std::expected<std::uint64_t, std::error_code> read_start_time(pid_t pid, const HostPaths& paths) {
  std::string path = paths.proc + "/" + std::to_string(pid) + "/stat";
  auto text = core::read_file_nofollow(path);
  if (!text) {
    // I/O failures keep their own code; any other store error becomes io_error.
    if (text.error().kind == core::StateErrorKind::io) return std::unexpected(text.error().io);
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  // A missing file reports no_such_file_or_directory.
  if (!*text) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return parse_start_time(**text);
}

std::optional<CallerClass> session_class(std::string_view session_id, uid_t uid, const HostPaths& paths) {
  // The id is not checked here; both callers in this file pass only ids that passed is_alnum_id.
  auto text = core::read_file_nofollow(paths.login_records + "/sessions/" + std::string(session_id));
  if (!text || !*text) return std::nullopt;
  auto env = read_env_file(**text);
  if (!env) return std::nullopt;
  auto get = [&](const char* k) -> const std::string* {
    auto it = env->find(k);
    return it == env->end() ? nullptr : &it->second;
  };
  const std::string* uid_text = get("UID");
  const std::string* remote = get("REMOTE");
  const std::string* cls = get("CLASS");
  const std::string* type = get("TYPE");
  // All four keys must be present, or the session gives no verdict.
  if (!uid_text || !remote || !cls || !type) return std::nullopt;
  auto session_uid = parse_uid_text(*uid_text);
  if (!session_uid) return std::nullopt;
  if (*remote != "0" && *remote != "1") return std::nullopt;
  if (cls->empty() || type->empty()) return std::nullopt;
  // A session that belongs to a different uid gives no verdict.
  if (*session_uid != uid) return std::nullopt;
  bool is_remote = *remote == "1";
  // A "user" session is Allowed when local, and also when remote with type x11 or wayland;
  // otherwise it is Remote. Any other class is Remote when remote and gives nothing when local, so
  // CLASS=greeter with REMOTE=0 yields nothing.
  if (*cls == "user") {
    if (!is_remote) return CallerClass::Allowed;
    if (*type == "x11" || *type == "wayland") return CallerClass::Allowed;
    return CallerClass::Remote;
  }
  if (is_remote) return CallerClass::Remote;
  return std::nullopt;
}

CallerClass classify_cgroup(std::string_view cgroup_text, uid_t uid, const HostPaths& paths) {
  std::optional<std::string_view> path;
  int unified = 0;
  for (std::string_view line : split(cgroup_text, '\n')) {
    if (line.starts_with("0::")) {
      ++unified;
      path = line.substr(3);
    }
  }
  // Exactly one unified-hierarchy "0::" line is required; zero lines or two lines give Unverified.
  if (unified != 1) return CallerClass::Unverified;
  auto pieces = split(*path, '/');
  std::string user_slice = "user-" + std::to_string(uid) + ".slice";
  // For uid 1000, "/user.slice/user-1000.slice/session-3.scope" splits into {"", "user.slice",
  // "user-1000.slice", "session-3.scope"}. The leading "/" yields the empty first piece.
  if (pieces.size() < 4 || !pieces[0].empty() || pieces[1] != "user.slice" || pieces[2] != user_slice)
    return CallerClass::Unverified;
  std::string_view fourth = pieces[3];
  // Deeper paths under the user's service manager are accepted, since only four or more pieces are
  // required here.
  if (fourth == "user@" + std::to_string(uid) + ".service") {
    // The user's own service manager: allowed when one of the user's
    // sessions is.
    auto text = core::read_file_nofollow(paths.login_records + "/users/" + std::to_string(uid));
    if (!text || !*text) return CallerClass::Unverified;
    auto env = read_env_file(**text);
    if (!env) return CallerClass::Unverified;
    auto it = env->find("SESSIONS");
    if (it == env->end()) return CallerClass::Unverified;
    auto ids = split_ws(it->second);
    // Every id is checked before any session record is read, so one malformed id gives Unverified.
    for (auto id : ids)
      if (!is_alnum_id(id)) return CallerClass::Unverified;
    for (auto id : ids)
      if (session_class(id, uid, paths) == CallerClass::Allowed) return CallerClass::Allowed;
    return CallerClass::Unverified;
  }
  constexpr std::string_view kPrefix = "session-", kSuffix = ".scope";
  // A session scope must be the fourth and last piece. "session-c2.scope" yields the id "c2".
  if (pieces.size() == 4 && fourth.size() > kPrefix.size() + kSuffix.size() && fourth.starts_with(kPrefix) &&
      fourth.ends_with(kSuffix)) {
    std::string_view id = fourth.substr(kPrefix.size(), fourth.size() - kPrefix.size() - kSuffix.size());
    if (!is_alnum_id(id)) return CallerClass::Unverified;
    // No verdict becomes Unverified, while a Remote verdict is passed through.
    return session_class(id, uid, paths).value_or(CallerClass::Unverified);
  }
  return CallerClass::Unverified;
}

PinResult pin_caller(pid_t pid, uid_t uid, int pidfd, std::uint64_t accept_instant, const HostPaths& paths) {
  PinResult none;
  if (pid <= 0) return none;
  auto start = read_start_time(pid, paths);
  if (!start) return none;
  std::string proc_dir = paths.proc + "/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc_dir.c_str(), &st) != 0) return none;
  auto cgroup = core::read_file_nofollow(proc_dir + "/cgroup");
  if (!cgroup || !*cgroup) return none;
  // uid 0 is Allowed without a cgroup check, but it still has to pass the pin checks below.
  CallerClass cls = uid == 0 ? CallerClass::Allowed : classify_cgroup(**cgroup, uid, paths);

  bool alive = false;
  if (pidfd >= 0) {
    struct pollfd p {pidfd, POLLIN, 0};
    // A zero timeout makes this a non-blocking check. r == 0 means no event, so the process is
    // still running; an error counts as not alive.
    int r = ::poll(&p, 1, 0);
    alive = r == 0;  // a pidfd turns readable when its process exits
  } else {
    auto again = read_start_time(pid, paths);
    // A reused pid would show a different start time, so an equal value means the same process.
    alive = again && *again == *start;
  }
  // The process must have started no later than the accept instant, its /proc directory must
  // belong to the peer uid, and it must still be alive. With accept 5000, a start time of 4800
  // passes and 5100 fails.
  if (accept_instant >= *start && st.st_uid == uid && alive) {
    return PinResult{cls, PinnedProcess{*start, pid, uid}};
  }
  QORV_DEBUG(kCallerTarget, "IPC caller could not be pinned to a live process; refusing it");
  return none;
}

std::expected<CallerIdentity, std::error_code> identify_caller(int fd, std::uint64_t accept_instant,
                                                               const HostPaths& paths) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  CallerIdentity id;
  id.subject = subject_for_uid(cred.uid);
  // A non-positive pid becomes 0, which pin_caller refuses.
  pid_t pid = cred.pid > 0 ? cred.pid : 0;

  int pidfd = -1;
  socklen_t plen = sizeof(pidfd);
  if (::getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &plen) != 0) {
    int err = errno;
    pidfd = -1;
    // ENOPROTOOPT means the kernel lacks the option, so liveness falls back to re-reading the
    // start time. Any other error returns the identity as Unverified with no pin.
    if (err != ENOPROTOOPT) {
      QORV_DEBUG(kCallerTarget, "IPC caller's process is already gone; refusing it");
      return id;
    }
  }
  PinResult pin = pin_caller(pid, cred.uid, pidfd, accept_instant, paths);
  // The pidfd from getsockopt is closed here after use.
  if (pidfd >= 0) ::close(pidfd);
  id.caller_class = pin.caller_class;
  id.pinned = pin.pinned;
  return id;
}

}  // namespace qorv::service::ipc
