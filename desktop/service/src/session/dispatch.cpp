#include "session/dispatch.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "access/catalog_store.hpp"
#include "ipc/log_dump.hpp"
#include "qorv-client/reason_map.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/log.hpp"
#include "mesh/slot.hpp"
#include "mesh/state.hpp"
#include "not_built.hpp"
#include "session/backend_wait.hpp"
#include "session/connect.hpp"
#include "session/diagnostics_report.hpp"
#include "mesh/mesh_host.hpp"
#include "session/settings.hpp"
#include "session/settings_change.hpp"
#include "session/smart_location.hpp"
#include "session/status_report.hpp"

namespace qorv::service::session {

namespace {

namespace rq = proto::request;
namespace rs = proto::response;

constexpr std::string_view kDispatchTarget = "qorv_service::session::dispatch";

// The stored catalogue text, once the fetch has had its say (which keeps a
// fresh cache and, when built, replaces a stale one).
// The fetch waits on the catalogue host without the Runner lock, as a
// connect's waits do, and a disconnect or the stop calls it off as them; a
// connect waiting already ends first.
proto::Response catalog_answer(const LinuxHost& host, bool refresh) {
  host.connect_wait->await_end();
  if (host.stopping->load()) return proto::error_response(ReasonCode::NeServiceUnavailable);
  auto fetched = wait_on_backend(host, [access = host.access, now = host.clock->unix_seconds(), refresh] {
    return access::fetch_catalog(*access, now, refresh, access::access_deadline());
  });
  if (!fetched && (host.stopping->load() || host.connect_cancel->load()))
    return proto::error_response(ReasonCode::NeServiceUnavailable);
  if (!fetched) return proto::error_response(fetched.error());
  auto stored = access::held_catalog(host.state_dir);
  if (!stored) return proto::error_response(client::to_reason_code(stored.error()));
  if (!core::is_valid_utf8((*stored)->document)) return proto::error_response(ReasonCode::CpCatalogUnsigned);
  return proto::Response(rs::Catalog{(*stored)->document});
}

// Before a request that changes the session: a connect waiting on the
// backend ends first (the lock is let go meanwhile). False once the daemon
// began to stop in between.
bool after_pending_connect(const LinuxHost& host) {
  host.connect_wait->await_end();
  return !host.stopping->load();
}

proto::Response unavailable(const proto::Request& request) {
  note_not_built("request " + std::string(proto::request_name(request)));
  return proto::error_response(ReasonCode::NeServiceUnavailable);
}

// What GetMesh answers: the running mesh, or the switch and the offer
// from "mesh.json" while no slot runs.
proto::MeshView mesh_view(const LinuxHost& host) {
  if (host.mesh_record.slot) return host.mesh_record.slot->view();
  const mesh::MeshState state = mesh::load_mesh_state(host.state_dir);
  proto::MeshView view;
  view.phase = proto::MeshPhase::off;
  view.enabled = state.enabled;
  view.offered = state.offered;
  return view;
}

// Whether the command sends this device's traffic through a mesh exit:
// an own exit, or a share granted with the exit scope.
bool selects_exit(const mesh::MeshSlot& slot, const proto::MeshCommand& command) {
  if (std::holds_alternative<proto::mesh_command::SelectOwn>(command)) return true;
  const auto* shared = std::get_if<proto::mesh_command::SelectShared>(&command);
  if (!shared) return false;
  const auto grants = slot.view().grants_in;
  return std::any_of(grants.begin(), grants.end(), [&](const proto::MeshGrantView& g) {
    return g.grant_id == shared->grant_id && g.scope == proto::GrantScope::exit;
  });
}

proto::Response mesh_answer(const RunnerHandle& runner, const proto::MeshCommand& command) {
  Session& session = runner->session;
  LinuxHost& host = runner->host;
  // The slot is made when the mesh is first switched on.
  if (const auto* on = std::get_if<proto::mesh_command::SetEnabled>(&command)) {
    if (auto r = switch_mesh(runner, on->on); !r) return proto::error_response(r.error());
    return proto::ok_response();
  }
  if (!host.mesh_record.slot || !host.mesh_record.slot->running())
    return proto::error_response(ReasonCode::NeServiceUnavailable);
  const bool exit_selected = selects_exit(*host.mesh_record.slot, command);
  // Unreadable settings hold the machine behind the fail-closed firewall,
  // which carries nothing through a mesh exit.
  if (exit_selected && host.settings_error) return proto::error_response(ReasonCode::NeSettingsRejected);
  const bool select = std::holds_alternative<proto::mesh_command::SelectOwn>(command) ||
                      std::holds_alternative<proto::mesh_command::SelectShared>(command) ||
                      std::holds_alternative<proto::mesh_command::UseFleet>(command);
  if (auto applied = host.mesh_record.slot->apply_command(command); !applied)
    return proto::error_response(applied.error());
  if (select) {
    // The choice outlives a restart of the mesh.
    mesh::MeshState state = mesh::load_mesh_state(host.state_dir);
    if (const auto* own = std::get_if<proto::mesh_command::SelectOwn>(&command))
      state.selection = mesh::MeshSelection{mesh::MeshSelection::Kind::own, own->member};
    else if (const auto* shared = std::get_if<proto::mesh_command::SelectShared>(&command))
      state.selection = mesh::MeshSelection{mesh::MeshSelection::Kind::shared, shared->grant_id};
    else
      state.selection.reset();
    if (auto saved = mesh::save_mesh_state(host.state_dir, state); !saved)
      return proto::error_response(ReasonCode::NeSettingsRejected);
  }
  // A mesh exit and a VPN session do not both carry the traffic: a connect
  // waiting on the backend is called off, a live session disconnected.
  if (exit_selected) {
    if (host.connect_wait->pending()) {
      host.connect_cancel->store(true);
      if (!after_pending_connect(host)) return proto::error_response(ReasonCode::NeServiceUnavailable);
      host.connect_cancel->store(false);
    }
    if (session.live) begin_disconnect(session, host);
  }
  return proto::ok_response();
}

// The diagnostics summary from what the caller read, locked or published.
proto::Response ask_diag_answer(const proto::Status& status, const std::string& log_dir, const core::Clock& clock,
                                std::optional<std::chrono::nanoseconds> handshake_age, unsigned hops,
                                const rq::GetAskDiag& asked) {
  const std::string log = ipc::read_log_dump(log_dir);
  std::optional<std::int64_t> age;
  if (handshake_age) age = std::chrono::duration_cast<std::chrono::seconds>(*handshake_age).count();
  AskDiagInput in{.status = &status,
                  .log_text = log,
                  .now_unix = clock.unix_seconds(),
                  .handshake_age_secs = age,
                  .hops = hops,
                  .app_version = asked.app_version,
                  .os_version = asked.os_version};
  return proto::Response(rs::AskDiag{build_ask_diag(in)});
}

}  // namespace

proto::Response SessionDispatcher::dispatch_locked(const ipc::CallerIdentity& caller, const proto::Request& request) {
  proto::Response answer = answer_locked(caller, request);
  publish_state(ctx_.runner->session, ctx_.runner->host);
  return answer;
}

proto::Response PublishedReads::read_published(const ipc::CallerIdentity&, const proto::Request& request) {
  const LinuxHost& host = runner_->host;
  const PublishedState& published = *host.published;
  if (std::holds_alternative<rq::GetStatus>(request))
    return proto::Response(rs::Status{published.status(host.clock->monotonic())});
  if (std::holds_alternative<rq::Subscribe>(request)) return proto::ok_response();
  if (std::holds_alternative<rq::GetSettings>(request)) {
    auto s = published.settings();
    if (!s) return proto::error_response(s.error());
    return proto::Response(rs::Settings{*s});
  }
  if (std::holds_alternative<rq::GetDiagnostics>(request)) {
    auto bundle = build_diagnostics_bundle(published.status(host.clock->monotonic()), ipc::read_log_dump(log_dir_),
                                           published.facts().location);
    return proto::Response(rs::Diagnostics{core::base64_encode(core::as_bytes(bundle))});
  }
  if (const auto* ask = std::get_if<rq::GetAskDiag>(&request)) {
    // The handshake age is read live from the device, through the host
    // network's own locks.
    const PublishedFacts facts = published.facts();
    std::optional<std::chrono::nanoseconds> age;
    if (facts.device_open) age = host.tunnel_engine->session_handshake_age();
    return ask_diag_answer(published.status(host.clock->monotonic()), log_dir_, *host.clock, age, facts.hops, *ask);
  }
  QORV_ERROR(kDispatchTarget, "read_published called with a request it does not read",
             {"request", proto::request_name(request)});
  return proto::error_response(ReasonCode::NeServiceUnavailable);
}

proto::Response SessionDispatcher::answer_locked(const ipc::CallerIdentity& caller, const proto::Request& request) {
  Session& session = ctx_.runner->session;
  LinuxHost& host = ctx_.runner->host;
  auto access_kind = [this] {
    return ctx_.control_plane_access ? ctx_.control_plane_access() : proto::AccessKind::direct;
  };
  return std::visit(
      [&](const auto& v) -> proto::Response {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rq::GetStatus>) {
          return proto::Response(rs::Status{build_status(session, *host.clock, access_kind())});
        } else if constexpr (std::is_same_v<T, rq::Subscribe>) {
          // The connection turns into an event stream after this answer.
          return proto::ok_response();
        } else if constexpr (std::is_same_v<T, rq::GetSettings>) {
          auto s = held_settings(host);
          if (!s) return proto::error_response(s.error());
          return proto::Response(rs::Settings{*s});
        } else if constexpr (std::is_same_v<T, rq::SetSettings>) {
          if (!after_pending_connect(host)) return proto::error_response(ReasonCode::NeServiceUnavailable);
          if (auto r = change_settings(session, host, v.value); !r) return proto::error_response(r.error());
          return proto::ok_response();
        } else if constexpr (std::is_same_v<T, rq::GetCatalog>) {
          return catalog_answer(host, v.refresh);
        } else if constexpr (std::is_same_v<T, rq::Disconnect>) {
          // The router raised the cancel for a connect waiting on the
          // backend; once it has ended the next connect must not find it
          // raised.
          if (!after_pending_connect(host)) return proto::error_response(ReasonCode::NeServiceUnavailable);
          host.connect_cancel->store(false);
          session.target_location.reset();
          session.target_hops = HopChoice::automatic;
          begin_disconnect(session, host);
          return proto::ok_response();
        } else if constexpr (std::is_same_v<T, rq::CheckForUpdate>) {
          // Nothing is consulted for updates.
          return proto::Response(rs::UpdateStatus{proto::UpdateStatus(proto::update_status::UpToDate{})});
        } else if constexpr (std::is_same_v<T, rq::RequestRecheck>) {
          return proto::ok_response();
        } else if constexpr (std::is_same_v<T, rq::GetMesh>) {
          return proto::Response(rs::Mesh{mesh_view(host)});
        } else if constexpr (std::is_same_v<T, rq::DumpLog>) {
          // The gate answers DumpLog before routing.
          return proto::error_response(ReasonCode::NeServiceUnavailable);
        } else if constexpr (std::is_same_v<T, rq::GetDiagnostics>) {
          auto bundle = build_diagnostics_bundle(build_status(session, *host.clock, access_kind()),
                                                 ipc::read_log_dump(ctx_.log_dir), effective_location(session));
          return proto::Response(rs::Diagnostics{core::base64_encode(core::as_bytes(bundle))});
        } else if constexpr (std::is_same_v<T, rq::GetAskDiag>) {
          return ask_diag_answer(build_status(session, *host.clock, access_kind()), ctx_.log_dir, *host.clock,
                                 engine_handshake_check(host), live_hop_count(session), v);
        } else if constexpr (std::is_same_v<T, rq::GetAddresses>) {
          if (!ctx_.address_probe) return unavailable(request);
          return proto::Response(
              rs::Addresses{build_addresses(session, host, v.force, *ctx_.address_probe, ctx_.list_uplink)});
        } else if constexpr (std::is_same_v<T, rq::Connect>) {
          if (!after_pending_connect(host)) return proto::error_response(ReasonCode::NeServiceUnavailable);
          // What the user asked for is kept (it is what a restart resumes),
          // and given back when the connect fails.
          auto requested = std::exchange(session.requested_location, v.location);
          auto hop_override = std::exchange(session.hop_override, v.hops);
          auto failed = [&](ReasonCode code) {
            session.requested_location = std::move(requested);
            session.hop_override = hop_override;
            return proto::error_response(code);
          };
          std::string location = v.location;
          if (location == "smart") {
            auto chosen = pick_smart_location(session, host);
            if (!chosen) return failed(ReasonCode::CpNoCandidate);
            location = std::move(*chosen);
          } else {
            session.smart_choice.reset();
          }
          if (auto code = run_connect(session, host, location, v.hops)) return failed(*code);
          if (session.phase.kind == Phase::Failed) return failed(session.phase.code);
          return proto::ok_response();
        } else if constexpr (std::is_same_v<T, rq::Mesh>) {
          return mesh_answer(ctx_.runner, v.value);
        } else {
          // A sessionless request: the router never sends one here.
          if (ctx_.sessionless) return ctx_.sessionless->dispatch_sessionless(caller, request);
          return unavailable(request);
        }
      },
      request.as_variant());
}

proto::Response SessionlessRequests::dispatch_sessionless(const ipc::CallerIdentity& caller,
                                                          const proto::Request& request) {
  auto arm = proto::sessionless_arm(request);
  if (!arm) {
    QORV_ERROR(kDispatchTarget, "dispatch_sessionless called with a request that needs the Runner lock",
               {"request", proto::request_name(request)});
    return proto::error_response(ReasonCode::NeServiceUnavailable);
  }
  if (!arms_) return proto::error_response(ReasonCode::NeServiceUnavailable);
  return arms_->answer(*arm, caller.subject, request);
}

}  // namespace qorv::service::session
