#include "session/dispatch.hpp"

#include <string>
#include <variant>

#include "access/catalog_store.hpp"
#include "qorv-client/reason_map.hpp"
#include "qorv-core/text.hpp"
#include "session/settings.hpp"
#include "session/status_report.hpp"

namespace qorv::service::session {

namespace {

namespace rq = proto::request;
namespace rs = proto::response;

// The stored catalogue text, once the fetch has had its say (which keeps a
// fresh cache and, when built, replaces a stale one).
proto::Response catalog_answer(const LinuxHost& host, bool refresh) {
  if (auto fetched = access::fetch_catalog(host.state_dir, host.clock->unix_seconds(), refresh); !fetched)
    return proto::error_response(fetched.error());
  auto stored = access::read_cached_catalog(host.state_dir);
  if (!stored) return proto::error_response(client::to_reason_code(stored.error()));
  if (!core::is_valid_utf8(stored->document)) return proto::error_response(ReasonCode::CpCatalogUnsigned);
  return proto::Response(rs::Catalog{std::move(stored->document)});
}

proto::Response unavailable(const proto::Request& request) {
  note_not_built("request " + std::string(proto::request_name(request)));
  return proto::error_response(ReasonCode::NeServiceUnavailable);
}

// What GetMesh answers while the session has no mesh slot.
proto::MeshView empty_mesh_view() {
  proto::MeshView view;
  view.mode = proto::MeshMode::serving_only;
  view.phase = proto::MeshPhase::off;
  return view;
}

}  // namespace

proto::Response SessionDispatcher::dispatch_locked(const ipc::CallerIdentity&, const proto::Request& request) {
  Session& session = runner_->session;
  LinuxHost& host = runner_->host;
  return std::visit(
      [&](const auto& v) -> proto::Response {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rq::GetStatus>) {
          return proto::Response(rs::Status{build_status(session, *host.clock)});
        } else if constexpr (std::is_same_v<T, rq::Subscribe>) {
          // The connection turns into an event stream after this answer.
          return proto::ok_response();
        } else if constexpr (std::is_same_v<T, rq::GetSettings>) {
          auto s = held_settings(host);
          if (!s) return proto::error_response(s.error());
          return proto::Response(rs::Settings{*s});
        } else if constexpr (std::is_same_v<T, rq::GetCatalog>) {
          return catalog_answer(host, v.refresh);
        } else if constexpr (std::is_same_v<T, rq::Disconnect>) {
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
          // The session has no mesh slot: the empty view.
          return proto::Response(rs::Mesh{empty_mesh_view()});
        } else if constexpr (std::is_same_v<T, rq::DumpLog>) {
          // The gate answers DumpLog before routing.
          return proto::error_response(ReasonCode::NeServiceUnavailable);
        } else {
          return unavailable(request);
        }
      },
      request.as_variant());
}

proto::Response UnavailableSessionlessDispatcher::dispatch_sessionless(const ipc::CallerIdentity&,
                                                                       const proto::Request& request) {
  return unavailable(request);
}

}  // namespace qorv::service::session
