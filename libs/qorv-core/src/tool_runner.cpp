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

ToolError io_error(std::string_view tool, int err) {
  return ToolError{ToolError::Kind::Io, std::string(tool), err, std::nullopt};
}

std::expected<Pipe, ToolError> make_pipe(std::string_view tool) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error(tool, errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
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

// Our ends and the child's ends of the pipes of one run; `in` only when
// the tool reads input.
struct ToolPipes {
  Pipe out;
  Pipe err;
  std::optional<Pipe> in;
};

std::expected<ToolPipes, ToolError> open_pipes(std::string_view tool, bool with_input) {
  auto out = make_pipe(tool);
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe(tool);
  if (!err) return std::unexpected(err.error());
  ToolPipes pipes{std::move(*out), std::move(*err), std::nullopt};
  if (with_input) {
    auto in = make_pipe(tool);
    if (!in) return std::unexpected(in.error());
    pipes.in = std::move(*in);
  }
  return pipes;
}

// Starts the tool in a process group of its own, with the pipes as its
// descriptors 0-2 (or /dev/null as its input), nothing else open, an empty
// signal mask, default handlers and the fixed environment.
std::expected<pid_t, ToolError> spawn_tool(const std::string& path, std::string_view tool, std::span<const std::string> args,
                                     const ToolPipes& pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes.in)
    posix_spawn_file_actions_adddup2(&actions, pipes.in->read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err.write.get(), 2);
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

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(io_error(tool, rc));
  return pid;
}

// A started tool watched to its end: its input written, its output
// collected, its exit reaped through a pidfd, its group killed at the
// deadline.
class ToolRun {
 public:
  // Drops our copies of the child's ends, so end of file shows when the
  // tool (and everything it started) closed them. A tool that cannot be
  // watched is killed.
  static std::expected<ToolRun, ToolError> watch(std::string_view tool, pid_t pid, ToolPipes pipes,
                                                 std::string_view input, SigpipeGuard* guard) {
    ToolRun run(tool, pid, guard);
    pipes.out.write.reset();
    pipes.err.write.reset();
    if (pipes.in) {
      pipes.in->read.reset();
      run.in_fd_ = std::move(pipes.in->write);
    }
    run.out_fd_ = std::move(pipes.out.read);
    run.err_fd_ = std::move(pipes.err.read);
    for (const UniqueFd* fd : {&run.out_fd_, &run.err_fd_, &run.in_fd_})
      if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    run.pid_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!run.pid_fd_) {
      const int err = errno;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(io_error(tool, err));
    }
    run.pending_input_ = input;
    if (run.in_fd_ && run.pending_input_.empty()) run.in_fd_.reset();
    return run;
  }

  // Runs until the tool exited and closed its output, or the deadline.
  std::expected<ToolOutput, ToolError> collect(Clock::time_point deadline) {
    for (;;) {
      if (exited_ && !out_fd_ && !err_fd_) break;
      if (auto failed = poll_once(deadline)) return std::unexpected(std::move(*failed));
      if (Clock::now() < deadline) continue;
      if (auto failed = end_at_deadline()) return std::unexpected(std::move(*failed));
      break;
    }
    result_.code = exit_code_of(status_);
    return std::move(result_);
  }

 private:
  ToolRun(std::string_view tool, pid_t pid, SigpipeGuard* guard) : tool_(tool), pid_(pid), sigpipe_guard_(guard) {}

  // One wait for output, room for input or the exit; the failure of a wait
  // or reap (the group is killed then).
  std::optional<ToolError> poll_once(Clock::time_point deadline) {
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_fd_) { out_i = static_cast<int>(n); fds[n++] = {out_fd_.get(), POLLIN, 0}; }
    if (err_fd_) { err_i = static_cast<int>(n); fds[n++] = {err_fd_.get(), POLLIN, 0}; }
    if (in_fd_) { in_i = static_cast<int>(n); fds[n++] = {in_fd_.get(), POLLOUT, 0}; }
    if (!exited_) { pid_i = static_cast<int>(n); fds[n++] = {pid_fd_.get(), POLLIN, 0}; }

    const int ready = ::poll(fds, n, wait_ms_until(deadline));
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      ::kill(-pid_, SIGKILL);
      if (!exited_) ::waitpid(pid_, nullptr, 0);
      return io_error(tool_, err);
    }
    if (ready <= 0) return std::nullopt;
    if (out_i >= 0 && fds[out_i].revents != 0 && !drain(out_fd_.get(), result_.stdout)) out_fd_.reset();
    if (err_i >= 0 && fds[err_i].revents != 0 && !drain(err_fd_.get(), result_.stderr)) err_fd_.reset();
    if (in_i >= 0 && fds[in_i].revents != 0) write_input(fds[in_i].revents);
    if (pid_i >= 0 && fds[pid_i].revents != 0) {
      if (auto failed = try_reap()) {
        ::kill(-pid_, SIGKILL);
        return failed;
      }
    }
    return std::nullopt;
  }

  void write_input(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      in_fd_.reset();
      return;
    }
    const ssize_t w = ::write(in_fd_.get(), pending_input_.data(), pending_input_.size());
    if (w > 0) {
      pending_input_.remove_prefix(static_cast<std::size_t>(w));
      if (pending_input_.empty()) in_fd_.reset();
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      // A tool that stops reading its input early is normal.
      if (errno == EPIPE && sigpipe_guard_) sigpipe_guard_->note_epipe();
      in_fd_.reset();
    }
  }

  // Notes the exit when the tool has exited; the failure of a wait that
  // failed.
  std::optional<ToolError> try_reap() {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) break;
      if (errno != EINTR) return io_error(tool_, errno);
    }
    if (info.si_pid == pid_) {
      exited_ = true;
      // Rebuild a wait status from the siginfo record.
      if (info.si_code == CLD_EXITED)
        status_ = (info.si_status & 0xff) << 8;
      else
        status_ = info.si_status & 0x7f;
    }
    return std::nullopt;
  }

  // At the deadline a tool that has exited by now counts as finished;
  // one still running is killed and timed out.
  std::optional<ToolError> end_at_deadline() {
    if (!exited_) {
      if (auto failed = try_reap()) {
        ::kill(-pid_, SIGKILL);
        return failed;
      }
    }
    if (!exited_) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      return ToolError{ToolError::Kind::TimedOut, std::string(tool_), 0, std::nullopt};
    }
    // The tool exited but something it started still holds its output
    // open: end that group and keep what was collected.
    ::kill(-pid_, SIGKILL);
    if (out_fd_) drain(out_fd_.get(), result_.stdout);
    if (err_fd_) drain(err_fd_.get(), result_.stderr);
    return std::nullopt;
  }

  std::string_view tool_;  // the caller's name for it, for its errors
  pid_t pid_;
  SigpipeGuard* sigpipe_guard_;
  UniqueFd pid_fd_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  UniqueFd in_fd_;
  std::string_view pending_input_;
  bool exited_ = false;
  int status_ = 0;  // the wait status once exited_
  ToolOutput result_;
};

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
  auto pipes = open_pipes(tool, input.has_value());
  if (!pipes) return std::unexpected(std::move(pipes.error()));

  std::optional<SigpipeGuard> sigpipe_guard;
  if (input) sigpipe_guard.emplace();
  auto pid = spawn_tool(*path, tool, args, *pipes);
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto run = ToolRun::watch(tool, *pid, std::move(*pipes), input.value_or(std::string_view{}),
                            sigpipe_guard ? &*sigpipe_guard : nullptr);
  if (!run) return std::unexpected(std::move(run.error()));
  return run->collect(Clock::now() + timeout);
}

std::expected<ToolOutput, ToolError> run_host_tool_checked(std::string_view tool, std::span<const std::string> args,
                                                           std::optional<std::string_view> input) {
  auto out = run_host_tool(tool, args, input, kDefaultToolTimeout);
  if (!out) return out;
  if (out->code != 0) return std::unexpected(ToolError{ToolError::Kind::Exited, std::string(tool), 0, out->code});
  return out;
}

}  // namespace qorv::core
