/*
 * Runs the control socket with one accept thread and one thread per accepted connection. The
 * accept thread polls the listener together with an eventfd that stop() writes. It caps
 * connections per peer uid and in total, then spawns a connection thread. That thread identifies
 * the caller. It answers a refused caller once, under its own cap, deadline and read cap.
 * Otherwise it loops request and reply through gate_request, and switches to event streaming after
 * a Subscribe answered Ok. The counts, live descriptors and stopping flag live in the shared State
 * behind one mutex that is never held across I/O.
 */
#include "ipc/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qorv-core/thread.hpp"
#include "qorv-proto/wire.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::service::ipc {

namespace {
constexpr const char* kTarget = "qorv_service::ipc::server_unix";
using Clock = std::chrono::steady_clock;
using proto::FrameError;
using proto::FrameErrorKind;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }
std::error_code errno_code(int err = errno) { return std::error_code(err, std::generic_category()); }

// Prefers the frame error's own message; with none, falls back to the system text of its errno.
std::string frame_error_text(const FrameError& e) {
  if (!e.message.empty()) return e.message;
  return errno_text(e.error_number);
}
}  // namespace

// The accept thread holds State through a shared_ptr and the connection threads through a raw
// pointer. mu guards the counts, live_fds, threads and stopping. cv wakes both backoff() and
// stop()'s wait for threads to reach zero.
struct ControlServer::State {
  std::shared_ptr<const IpcHandlers> handlers;
  ServerLimits limits;
  HostPaths paths;

  mutable std::mutex mu;  // the connection counts; never held across I/O
  std::condition_variable cv;
  // Counted connections per peer uid; an entry is erased rather than kept at zero.
  std::map<uid_t, std::uint64_t> per_user;
  std::uint64_t total = 0;
  // Refused callers being answered right now, kept at or below limits.refused_at_once.
  std::uint64_t refused = 0;
  // Accepted descriptors not yet closed, so stop() can shut them down and unblock their reads and
  // writes.
  std::set<int> live_fds;
  // Connection threads not yet finished; each thread's End guard lowers it last.
  std::size_t threads = 0;
  bool stopping = false;
  int wake_fd = -1;  // eventfd that interrupts the accept wait on stop
  core::Thread accept_thread;
  core::ThreadGroup connections;  // one thread per accepted connection
};

namespace {

using State = ControlServer::State;

// One connection's place in the counts, released when the thread ends.
struct ConnectionSlot {
  State* state;
  uid_t uid;
  bool refused = false;

  // Gives back what accept_one and serve_connection took: the refused slot if one was taken, and
  // the per-uid and total counts. For example, per_user[1000] == 3 becomes 2, while a count of 1
  // removes the entry. The total drops only when the uid had an entry, so a release with no
  // matching count changes nothing.
  void release() {
    std::lock_guard l(state->mu);
    if (refused && state->refused > 0) --state->refused;
    auto it = state->per_user.find(uid);
    if (it != state->per_user.end()) {
      if (it->second < 2)
        state->per_user.erase(it);
      else
        --it->second;
      if (state->total > 0) --state->total;
    }
  }
};

// The flag is read under mu because stop() sets it there.
bool stopping(State& st) {
  std::lock_guard l(st.mu);
  return st.stopping;
}

// Endings of a refused caller's single read that are not logged: hang-up, deadline, reset or
// would-block.
bool quiet_refused(const FrameError& e) {
  return e.kind == FrameErrorKind::unexpected_end || e.kind == FrameErrorKind::timed_out ||
         (e.kind == FrameErrorKind::io && (e.error_number == ECONNRESET || e.error_number == EAGAIN));
}

// A peer that closes between requests, or a broken pipe, ends the loop without a log line.
bool quiet_request_read(const FrameError& e) {
  return e.kind == FrameErrorKind::unexpected_end || (e.kind == FrameErrorKind::io && e.error_number == EPIPE);
}

// Write failures from a peer gone mid-stream end the stream without recording an error.
bool quiet_stream_write(const FrameError& e) {
  return e.kind == FrameErrorKind::io && (e.error_number == ECONNRESET || e.error_number == EPIPE);
}

// ---- the event stream ------------------------------------------------------

enum class StreamEnd { back_to_requests, ended };

// Sends the hub's replay. When stream_events is set, it then sends live events until the peer
// goes, a write fails, the subscription closes or the server stops. In replay-only mode it returns
// back_to_requests, so the same connection goes on reading requests. error is set only for
// failures worth logging.
StreamEnd stream_events(State& st, int fd, const CallerIdentity& caller, std::optional<FrameError>& error) {
  const IpcHandlers& h = *st.handlers;
  if (!h.event_hub) return StreamEnd::back_to_requests;
  // The owner is read afresh for each live mesh invite, so a changed owner applies to later
  // events.
  auto owner_is_caller = [&] {
    auto owner = h.read_owner_subject ? h.read_owner_subject() : std::nullopt;
    return owner && *owner == caller.subject;
  };
  events::EventHub::Subscription sub;
  // Only a streaming connection becomes a subscriber; otherwise only the replay snapshot is taken.
  if (h.stream_events)
    sub = h.event_hub->subscribe_with_replay();
  else
    sub.replay = h.event_hub->replay_snapshot();
  for (const auto& ev : sub.replay) {
    // Mesh invites in the replay are skipped for every caller, owner included; live ones below go
    // to the owner only.
    if (proto::is_mesh_invite(ev)) continue;
    if (auto w = proto::write_event(fd, ev); !w) {
      error = w.error();
      return StreamEnd::ended;
    }
  }
  if (!h.stream_events) return StreamEnd::back_to_requests;

  auto last_activity = Clock::now();
  constexpr auto kStopCheck = std::chrono::milliseconds(200);
  for (;;) {
    if (stopping(st)) return StreamEnd::ended;
    auto probe_at = last_activity + st.limits.stream_probe;
    // Wakes at least every 200 ms to see stop(), and at the probe time. With the default 2000 ms
    // probe and no events, the loop passes through ten 200 ms waits and then probes the peer.
    auto wait_until = std::min(probe_at, Clock::now() + kStopCheck);
    auto next = sub.events.recv_until(wait_until);
    if (next) {
      last_activity = Clock::now();
      if (proto::is_mesh_invite(*next) && !owner_is_caller()) continue;
      if (auto w = proto::write_event(fd, *next); !w) {
        if (!quiet_stream_write(w.error())) error = w.error();
        return StreamEnd::ended;
      }
      continue;
    }
    // A timeout before the probe time just loops back to the stop check.
    if (next.error() == core::RecvError::closed) return StreamEnd::ended;
    if (Clock::now() < probe_at) continue;
    // Idle: see whether the peer is still there. Bytes it sends are ignored.
    last_activity = Clock::now();
    char buf[64];
    // A non-blocking read whose bytes are discarded. A result of 0 means the peer closed. EAGAIN,
    // EWOULDBLOCK or EINTR mean it is still there. Any other error ends the stream.
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return StreamEnd::ended;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return StreamEnd::ended;
  }
}

// ---- one connection ---------------------------------------------------------

// One request's answer. A request whose handling throws fails alone: it is
// logged and answered cp.internal, and the connection goes on.
proto::Response answer_request(const CallerIdentity& caller, const proto::Request& request, const IpcHandlers& h,
                               int fd) {
  try {
    return gate_request(caller, request, h, fd);
  } catch (...) {
    QORV_ERROR(kTarget, "an IPC request failed on an exception; answered cp.internal",
               {"request", std::string(proto::request_name(request))}, {"thread", qorv::log::current_thread_label()},
               {"error", qorv::log::current_exception_text()});
  }
  // Reached only when gate_request threw.
  return proto::error_response(proto::ReasonCode::CpInternal);
}

// Serves one connection. It either answers a single request from a refused caller and returns, or
// loops reading framed requests and writing replies until the peer hangs up or a frame fails. The
// descriptor is closed by connection_thread, not here.
void serve_connection(State& st, int fd, ConnectionSlot& slot, std::uint64_t accept_instant) {
  const IpcHandlers& h = *st.handlers;
  std::optional<FrameError> error;

  // A caller that cannot be identified is dropped without any reply.
  auto id = identify_caller(fd, accept_instant, st.paths);
  if (!id) {
    QORV_WARN(kTarget, "could not identify an IPC caller; dropping", {"error", id.error().message()});
    return;
  }
  // The refused count is taken under mu before any byte is read. With the default cap of 32, a
  // 33rd concurrent refused caller is closed unanswered. slot.refused tells release() to give the
  // slot back.
  if (!id->allowed()) {
    std::lock_guard l(st.mu);
    if (st.refused >= st.limits.refused_at_once) {
      QORV_DEBUG(kTarget, "refused-caller cap reached; dropping a connection unanswered");
      return;
    }
    ++st.refused;
    slot.refused = true;
  }

  if (!id->allowed()) {
    // A refused caller may send one frame, bounded by a deadline (10 s by default) and a size (1
    // MiB by default, header included). gate_request answers it with a refusal, and the connection
    // then closes.
    proto::FrameReadBounds bounds{Clock::now() + st.limits.refused_deadline, st.limits.refused_read_cap};
    auto body = proto::read_frame(fd, bounds);
    if (!body) {
      if (!quiet_refused(body.error()))
        QORV_DEBUG(kTarget, "IPC connection ended on a protocol error", {"error", frame_error_text(body.error())});
      return;
    }
    auto env = proto::decode_request_envelope(*body);
    if (!env) {
      QORV_DEBUG(kTarget, "IPC connection ended on a protocol error", {"error", frame_error_text(env.error())});
      return;
    }
    auto reply = answer_request(*id, env->body, h, fd);
    if (auto w = proto::write_reply(fd, env->id, reply); !w)
      QORV_DEBUG(kTarget, "IPC connection ended on a protocol error", {"error", frame_error_text(w.error())});
    return;
  }

  for (;;) {
    // Allowed callers are read without the refused caller's deadline and cap; stop()'s shutdown
    // ends a blocked read.
    auto body = proto::read_frame(fd);
    if (!body) {
      if (!quiet_request_read(body.error())) error = body.error();
      break;
    }
    auto env = proto::decode_request_envelope(*body);
    if (!env) {
      error = env.error();
      break;
    }
    auto reply = answer_request(*id, env->body, h, fd);
    if (auto w = proto::write_reply(fd, env->id, reply); !w) {
      error = w.error();
      break;
    }
    // Only a Subscribe answered Ok switches to streaming. back_to_requests resumes this loop;
    // ended closes the connection.
    if (std::holds_alternative<proto::request::Subscribe>(env->body) &&
        std::holds_alternative<proto::response::Ok>(reply)) {
      if (stream_events(st, fd, *id, error) == StreamEnd::ended) break;
    }
  }
  if (error) QORV_DEBUG(kTarget, "IPC connection ended on a protocol error", {"error", frame_error_text(*error)});
}

// The End guard runs whether serve_connection returns or throws, so every connection gives back
// its descriptor, counts and thread slot.
void connection_thread(State& st, int fd, uid_t uid, std::uint64_t accept_instant) {
  ConnectionSlot slot{&st, uid};
  // The connection ends however serving it ends (an exception the thread's
  // start reports included): stop() waits for the count.
  struct End {
    State& st;
    int fd;
    ConnectionSlot& slot;
    // The descriptor leaves live_fds before it is closed, so stop() never shuts down a number that
    // may already be reused. threads drops last, with cv notified, so stop()'s wait ends only
    // after this connection's counts are released.
    ~End() {
      {
        std::lock_guard l(st.mu);
        st.live_fds.erase(fd);
      }
      ::close(fd);
      slot.release();
      std::lock_guard l(st.mu);
      --st.threads;
      st.cv.notify_all();
    }
  } end{st, fd, slot};
  serve_connection(st, fd, slot, accept_instant);
}

// Sleeps limits.backoff (100 ms by default), or less if stop() sets stopping and notifies cv
// first.
void backoff(State& st) {
  std::unique_lock l(st.mu);
  st.cv.wait_for(l, st.limits.backoff, [&] { return st.stopping; });
}

// Takes one connection and starts its thread; false once the server stops.
bool accept_one(const std::shared_ptr<State>& st, int listen_fd, bool& failing) {
  // Waits with no timeout on the listener and on the eventfd that stop() writes.
  struct pollfd p[2] = {{listen_fd, POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
  int r = ::poll(p, 2, -1);
  // Checked after the poll, so a wake from stop() ends the loop before another accept.
  if (stopping(*st)) return false;
  if (r < 0) {
    if (errno == EINTR) return true;
  }
  // The listener is non-blocking, so an accept with nothing pending returns EAGAIN rather than
  // blocking the thread.
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EAGAIN || err == EINTR) return true;
    // Only the first failure in a run is a warning; repeats are debug until an accept succeeds and
    // clears failing.
    if (!failing)
      QORV_WARN(kTarget, "accept failed; backing off", {"error", errno_text(err)});
    else
      QORV_DEBUG(kTarget, "accept still failing", {"error", errno_text(err)});
    failing = true;
    backoff(*st);
    return true;
  }
  failing = false;
  std::uint64_t instant = accept_instant_ticks();

  struct ucred cred {};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the peer's uid, which the per-uid cap counts.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    QORV_DEBUG(kTarget, "no peer credentials for an IPC connection; dropping", {"error", errno_text(errno)});
    ::close(fd);
    return true;
  }
  // Stalled clients cannot hold a connection thread in a write forever.
  auto ms = st->limits.send_timeout.count();
  // Splits send_timeout into seconds and microseconds: 10000 ms gives {10, 0} and 1500 ms gives
  // {1, 500000}.
  struct timeval tv {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The reads are blocking; the listener is non-blocking only for accept.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  {
    // Both caps are checked in one critical section. operator[] inserts a zero entry for a new
    // uid, which is erased again on refusal, so per_user never holds a zero. With per_uid 16, a
    // uid's 17th open connection is closed unanswered.
    std::unique_lock l(st->mu);
    auto& n = st->per_user[cred.uid];
    if (n >= st->limits.per_uid || st->total >= st->limits.total) {
      if (n == 0) st->per_user.erase(cred.uid);
      l.unlock();
      QORV_INFO(kTarget, "IPC connection cap reached; dropping a connection unanswered");
      ::close(fd);
      return true;
    }
    ++n;
    ++st->total;
    // threads and live_fds are raised before the thread starts, so a stop() that races the spawn
    // still waits for and shuts down this connection.
    ++st->threads;
    st->live_fds.insert(fd);
  }
  // The connection thread borrows the state: the group belongs to it and
  // stop() joins the group before the state can go.
  auto t = st->connections.spawn("", [st = st.get(), fd, uid = cred.uid, instant] {
    connection_thread(*st, fd, uid, instant);
  });
  // On a failed spawn the End guard's steps are undone by hand, and the counts are released
  // through a temporary slot.
  if (!t) {
    QORV_WARN(kTarget, "could not start an IPC connection thread; dropping", {"error", t.error().message()});
    {
      std::lock_guard l(st->mu);
      st->live_fds.erase(fd);
      --st->threads;
    }
    ::close(fd);
    ConnectionSlot{st.get(), cred.uid}.release();
    backoff(*st);
    return true;
  }
  return true;
}

// Runs on the accept thread until accept_one returns false, which happens once stopping is set.
void accept_loop(std::shared_ptr<State> st, int listen_fd) {
  bool failing = false;
  // An accept that throws loses that connection alone; the socket goes on
  // being served.
  for (bool serving = true; serving;)
    (void)qorv::log::run_pass("control socket accept", [&] { serving = accept_one(st, listen_fd, failing); });
}

}  // namespace

// not_bound carries no system error, so it gets fixed text.
std::string SocketError::text() const {
  if (step == Step::not_bound) return "the control socket is not bound";
  return error.message();
}

// Each failure reports the step it happened in. The socket file is made mode 0666 so any local
// user can connect; which callers are served is decided per connection by identify_caller and the
// gate.
std::expected<int, SocketError> bind_control_socket(const std::string& path) {
  namespace fs = std::filesystem;
  using Step = SocketError::Step;
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(SocketError{Step::parent_directory, ec});
    if (::chmod(parent.c_str(), 0755) != 0) return std::unexpected(SocketError{Step::parent_directory, errno_code()});
  }
  // Removes whatever sits at the path first; a path with nothing there is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(SocketError{Step::stale_file, errno_code()});

  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed address supplies. On Linux
  // sun_path holds 108 bytes, so a 108-byte path is refused with ENAMETOOLONG.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(SocketError{Step::bind, errno_code(ENAMETOOLONG)});
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(SocketError{Step::bind, errno_code()});
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::chmod(path.c_str(), 0666) != 0) {
    // errno is captured before close() can change it.
    const auto err = errno_code();
    ::close(fd);
    return std::unexpected(SocketError{Step::bind, err});
  }
  QORV_INFO(kTarget, "IPC socket listening");
  return fd;
}

// Nothing is opened here; bind() and start() do that.
ControlServer::ControlServer(std::string socket_path, std::shared_ptr<const IpcHandlers> handlers, ServerLimits limits,
                             HostPaths paths)
    : path_(std::move(socket_path)), state_(std::make_shared<State>()) {
  state_->handlers = std::move(handlers);
  state_->limits = limits;
  state_->paths = std::move(paths);
}

ControlServer::~ControlServer() { stop(); }

std::expected<void, SocketError> ControlServer::bind() {
  // A second bind() on a bound server changes nothing.
  if (listen_fd_ >= 0) return {};
  auto fd = bind_control_socket(path_);
  if (!fd) return std::unexpected(fd.error());
  listen_fd_ = *fd;
  // Records the socket file's device and inode so stop() removes only this file.
  if (struct stat st {}; ::lstat(path_.c_str(), &st) == 0) socket_file_.emplace(st.st_dev, st.st_ino);
  return {};
}

std::expected<void, SocketError> ControlServer::start() {
  using Step = SocketError::Step;
  if (listen_fd_ < 0) return std::unexpected(SocketError{Step::not_bound, {}});
  // A server that is already running is left as it is.
  if (state_->accept_thread.joinable()) return {};
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake_fd < 0) return std::unexpected(SocketError{Step::wake, errno_code()});
  // The accept thread holds its own shared_ptr to State.
  auto t = core::spawn("qorv-ipc-accept", [st = state_, fd = listen_fd_] { accept_loop(st, fd); });
  if (!t) return std::unexpected(SocketError{Step::accept_thread, t.error()});
  state_->accept_thread = std::move(*t);
  return {};
}

// The order matters. First it marks stopping and wakes backoff waiters, then wakes the poll. It
// joins the accept thread so no new connection is counted, closes the listener and removes its
// socket file. It then shuts down every live descriptor so blocked reads and writes return, waits
// for the thread count to reach zero and joins the group. A second call returns at the first
// check.
void ControlServer::stop() {
  {
    std::lock_guard l(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->cv.notify_all();
  }
  if (state_->wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->wake_fd, &one, sizeof one);
  }
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  // A socket file left behind would make clients wait on a refused connect.
  if (socket_file_) {
    struct stat st {};
    // Unlinks only if the path still holds a socket with the recorded device and inode; any other
    // file placed there is left alone.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino} == *socket_file_)
      ::unlink(path_.c_str());
    socket_file_.reset();
  }
  std::unique_lock l(state_->mu);
  for (int fd : state_->live_fds) ::shutdown(fd, SHUT_RDWR);
  state_->cv.wait(l, [&] { return state_->threads == 0; });
  l.unlock();
  state_->connections.join_all();
  if (state_->wake_fd >= 0) ::close(state_->wake_fd);
  state_->wake_fd = -1;
}

// The total count, which includes connections from refused callers while they are open.
std::uint64_t ControlServer::open_connections() const {
  std::lock_guard l(state_->mu);
  return state_->total;
}

}  // namespace qorv::service::ipc
