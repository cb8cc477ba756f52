// The session start: builds the running daemon in one fixed order on the
// main thread (event sink, stores, Runner, recovery, resume, control
// socket, watchers, threads). Nothing started here is stopped here.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "qorv-core/clock.hpp"
#include "qorv-core/thread.hpp"
#include "session/control_socket.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// The clock of a start whose options name none: the machine's. Only test
// programs (the tests' daemon program among them) can set another, one they
// can move, before the daemon starts.
const core::Clock& default_session_clock();

struct StartOptions {
  std::string state_dir;  // empty: the state directory rule (STATE_DIRECTORY)
  // The daemon's control-plane access, made for that state directory; null:
  // the start makes one (and the session's end stops its engines). This
  // machine's host network sets the routing bypass it holds.
  std::shared_ptr<access::AccessHandle> access;
  std::string run_dir = std::string(kRunDir);  // where the restart record is
  std::string socket_path = std::string(kControlSocketPath);
  std::shared_ptr<HostNetwork> net;       // null: this machine's (and its engine)
  std::shared_ptr<TunnelEngine> tunnel_engine;  // the engine of `net`'s device
  ControlSocketFactory control_socket;    // null: the daemon's server
  EventSink event_sink;                   // null: the daemon's event hub
  std::string log_dir;                    // empty: the daemon's log directory
  const core::Clock* clock = &default_session_clock();
  bool start_threads = true;              // false: build and recover only (tests)
};

// The threads the start leaves running: the timing loop, the resume kick
// and the start-up probe. stop(), or its going, raises the session's stop
// flag, which ends each of their waits, and joins them.
class SessionThreads {
 public:
  explicit SessionThreads(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  ~SessionThreads() { stop(); }
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  core::ThreadGroup& group() { return group_; }
  void stop() {
    stop_->store(true);
    group_.join_all();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  core::ThreadGroup group_;
};

struct StartedSession {
  RunnerHandle runner;
  std::shared_ptr<std::atomic<bool>> stop;
  bool resumed = false;  // a resume source was chosen (the kick runs)
  std::shared_ptr<ControlSocket> control;  // stopped by the daemon's stop
  // Last, so that it goes first: its threads use the Runner.
  std::shared_ptr<SessionThreads> threads;
};

// Why the session could not start: the step, and its cause's own text.
struct StartError {
  enum class Step : std::uint8_t {
    state_directory,  // the state directory could not be made private
    machine_key,      // the machine key could not be read
    control_socket,   // the control socket could not be bound
  };
  Step step = Step::state_directory;
  std::string detail;
  // "opening the catalog store: …", "opening the voucher store: …" or
  // "binding the IPC socket: …".
  std::string text() const;
};

std::expected<StartedSession, StartError> start_session(const StartOptions& options = {});

}  // namespace qorv::service::session
