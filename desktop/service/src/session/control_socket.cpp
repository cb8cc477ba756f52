/*
 * Builds the daemon's control socket from the session context. The constructor wires the
 * sessionless arms, the locked session dispatcher, the published-state reader and a request router
 * over them, then gives the router, the owner confirmer, the log reader and the event hub to a
 * ControlServer. bind, start and stop pass straight to that server. Members are built in
 * declaration order, so sessionless_ exists before locked_ takes its address, and router_ is made
 * after the three dispatchers it is handed.
 */
#include "session/control_socket.hpp"

#include "accounts/stores.hpp"
#include "ipc/log_dump.hpp"
#include "ipc/polkit_confirmer.hpp"
#include "ipc/server.hpp"
#include "session/account_arms.hpp"
#include "session/dispatch.hpp"
#include "session/status_report.hpp"

namespace qorv::service::session {

namespace {

// Owns everything the connection threads borrow: the dispatchers, the
// router and the handler table outlive the server, which joins its threads
// when it is destroyed.
class ServedControlSocket final : public ControlSocket {
 public:
  explicit ServedControlSocket(const ControlSocketContext& ctx)
      : runner_(ctx.runner),
        stop_(ctx.stop),
        sessionless_(daemon_account_arms(ctx.runner)),
        locked_(LockedDispatchContext{.runner = ctx.runner,
                                      .log_dir = ctx.log_dir,
                                      .address_probe = std::make_shared<PublicAddressProbe>(default_trace_sender()),
                                      .control_plane_access =
                                          [access = ctx.runner->host.access] { return control_plane_access(access.get()); },
                                      .sessionless = &sessionless_}),
        published_(ctx.runner, ctx.log_dir),
        router_(std::make_shared<ipc::RequestRouter>(ctx.runner->mu, *ctx.stop, locked_, sessionless_, &published_,
                                                     ctx.runner->host.connect_cancel)) {
    // The handler table is filled completely before the server is created, and the server receives
    // it by move.
    auto handlers = std::make_shared<ipc::IpcHandlers>();
    handlers->read_owner_subject = [dir = ctx.runner->host.state_dir] { return accounts::read_owner_subject(dir); };
    handlers->confirmer = std::make_shared<ipc::PolkitOwnerConfirmer>();
    handlers->router = router_;
    handlers->read_log_dump = [dir = ctx.log_dir] { return ipc::read_log_dump(dir); };
    handlers->event_hub = ctx.event_hub;
    server_ = std::make_unique<ipc::ControlServer>(ctx.path, std::move(handlers));
  }
  // Stopping here, before any member is destroyed, joins the connection threads while the
  // dispatchers and router they borrow still exist.
  ~ServedControlSocket() override { server_->stop(); }

  std::expected<void, ipc::SocketError> bind() override { return server_->bind(); }
  std::expected<void, ipc::SocketError> start() override { return server_->start(); }
  void stop() override { server_->stop(); }

 private:
  RunnerHandle runner_;
  std::shared_ptr<std::atomic<bool>> stop_;
  SessionlessRequests sessionless_;
  SessionDispatcher locked_;
  PublishedReads published_;
  std::shared_ptr<ipc::RequestRouter> router_;
  // Declared last, so it is also destroyed first among the members, ahead of everything its
  // threads use.
  std::unique_ptr<ipc::ControlServer> server_;
};

}  // namespace

std::unique_ptr<ControlSocket> make_control_socket(const ControlSocketContext& context) {
  return std::make_unique<ServedControlSocket>(context);
}

}  // namespace qorv::service::session
