#include "qorv-core/tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "qorv-core/fd.hpp"

namespace qorv::core {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ToolError io_error(std::string_view tool, int err) {
  return ToolError{ToolError::Kind::Io, std::string(tool), err, std::nullopt};
}

// Keeps SIGPIPE from killing the process when the tool closes its standard
// input early: the signal is blocked on this thread for the run, and one
// raised by our own write is taken off the pending set before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Reads what is available now; false once the stream reached its end or
// failed (what was read is kept).
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int wait_ms_until(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > 60000 ? 60000 : static_cast<int>(left);
}

std::optional<std::int32_t> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

std::string ToolError::text() const {
  switch (kind) {
    case Kind::NotFound:
      return tool + ": not found under TOOL_DIRS";
    case Kind::Io:
      return tool + ": " + std::generic_category().message(error);
    case Kind::TimedOut:
      return tool + ": timed out";
    case Kind::Exited:
      if (code) return tool + ": exited with status " + std::to_string(*code);
      return tool + ": exited without a status";
  }
  return tool;
}

std::optional<std::string> find_tool(std::string_view tool, std::span<const std::string_view> dirs) {
  if (tool.empty() || tool == "." || tool == ".." || tool.find('/') != std::string_view::npos ||
      tool.find('\0') != std::string_view::npos)
    return std::nullopt;
  for (std::string_view dir : dirs) {
    std::string path(dir);
    path += '/';
    path += tool;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

std::expected<ToolOutput, ToolError> run_host_tool(std::string_view tool, std::span<const std::string> args,
                                                   std::optional<std::string_view> input,
                                                   std::chrono::nanoseconds timeout) {
  auto path = find_tool(tool);
  if (!path) return std::unexpected(ToolError{ToolError::Kind::NotFound, std::string(tool), 0, std::nullopt});

  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(io_error(tool, out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(io_error(tool, err_pipe.error()));
  std::optional<Pipe> in_pipe;
  if (input) {
    auto p = make_pipe();
    if (!p) return std::unexpected(io_error(tool, p.error()));
    in_pipe = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_pipe)
    posix_spawn_file_actions_adddup2(&actions, in_pipe->read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), 2);
  // Whatever else this process holds open (sockets, state files, the
  // control socket) stays out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string tool_name(tool);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(tool_name.data());
  std::vector<std::string> arg_copies(args.begin(), args.end());
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_path = "PATH=" + std::string(kToolPath);
  std::string env_lc = "LC_ALL=C";
  char* envp[] = {env_path.data(), env_lc.data(), nullptr};

  std::optional<SigpipeGuard> sigpipe_guard;
  if (in_pipe) sigpipe_guard.emplace();

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(io_error(tool, rc));

  // Our copies of the child's ends go, so end of file shows when the tool
  // (and everything it started) closed them.
  out_pipe->write.reset();
  err_pipe->write.reset();
  UniqueFd in_fd;
  if (in_pipe) {
    in_pipe->read.reset();
    in_fd = std::move(in_pipe->write);
  }
  UniqueFd out_fd = std::move(out_pipe->read);
  UniqueFd err_fd = std::move(err_pipe->read);
  for (const UniqueFd* fd : {&out_fd, &err_fd, &in_fd})
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

  UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pid_fd) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(io_error(tool, err));
  }

  const auto deadline = Clock::now() + timeout;
  ToolOutput result;
  std::string_view pending_input = input.value_or(std::string_view{});
  if (in_fd && pending_input.empty()) in_fd.reset();
  bool exited = false;
  int status = 0;

  auto try_reap = [&]() -> std::optional<int> {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) break;
      if (errno != EINTR) return errno;
    }
    if (info.si_pid == pid) {
      exited = true;
      // Rebuild a wait status from the siginfo record.
      if (info.si_code == CLD_EXITED)
        status = (info.si_status & 0xff) << 8;
      else
        status = info.si_status & 0x7f;
    }
    return std::nullopt;
  };

  for (;;) {
    if (exited && !out_fd && !err_fd) break;

    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_fd) { out_i = static_cast<int>(n); fds[n++] = {out_fd.get(), POLLIN, 0}; }
    if (err_fd) { err_i = static_cast<int>(n); fds[n++] = {err_fd.get(), POLLIN, 0}; }
    if (in_fd) { in_i = static_cast<int>(n); fds[n++] = {in_fd.get(), POLLOUT, 0}; }
    if (!exited) { pid_i = static_cast<int>(n); fds[n++] = {pid_fd.get(), POLLIN, 0}; }

    int ready = ::poll(fds, n, wait_ms_until(deadline));
    if (ready < 0 && errno != EINTR) {
      int err = errno;
      ::kill(-pid, SIGKILL);
      if (!exited) ::waitpid(pid, nullptr, 0);
      return std::unexpected(io_error(tool, err));
    }
    if (ready > 0) {
      if (out_i >= 0 && fds[out_i].revents != 0 && !drain(out_fd.get(), result.stdout)) out_fd.reset();
      if (err_i >= 0 && fds[err_i].revents != 0 && !drain(err_fd.get(), result.stderr)) err_fd.reset();
      if (in_i >= 0 && fds[in_i].revents != 0) {
        if (fds[in_i].revents & (POLLERR | POLLHUP)) {
          in_fd.reset();
        } else {
          ssize_t w = ::write(in_fd.get(), pending_input.data(), pending_input.size());
          if (w > 0) {
            pending_input.remove_prefix(static_cast<std::size_t>(w));
            if (pending_input.empty()) in_fd.reset();
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            // A tool that stops reading its input early is normal.
            if (errno == EPIPE && sigpipe_guard) sigpipe_guard->note_epipe();
            in_fd.reset();
          }
        }
      }
      if (pid_i >= 0 && fds[pid_i].revents != 0) {
        if (auto err = try_reap()) {
          ::kill(-pid, SIGKILL);
          return std::unexpected(io_error(tool, *err));
        }
      }
    }

    if (Clock::now() < deadline) continue;

    // Deadline reached. A child that has exited by now counts as finished.
    if (!exited) {
      if (auto err = try_reap()) {
        ::kill(-pid, SIGKILL);
        return std::unexpected(io_error(tool, *err));
      }
    }
    if (!exited) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(ToolError{ToolError::Kind::TimedOut, std::string(tool), 0, std::nullopt});
    }
    // The tool exited but something it started still holds its output
    // open: end that group and keep what was collected.
    ::kill(-pid, SIGKILL);
    if (out_fd) drain(out_fd.get(), result.stdout);
    if (err_fd) drain(err_fd.get(), result.stderr);
    break;
  }

  result.code = exit_code_of(status);
  return result;
}

std::expected<ToolOutput, ToolError> run_host_tool_checked(std::string_view tool, std::span<const std::string> args,
                                                           std::optional<std::string_view> input) {
  auto out = run_host_tool(tool, args, input, kDefaultToolTimeout);
  if (!out) return out;
  if (out->code != 0) return std::unexpected(ToolError{ToolError::Kind::Exited, std::string(tool), 0, out->code});
  return out;
}

}  // namespace qorv::core
