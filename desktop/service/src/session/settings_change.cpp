#include "session/settings_change.hpp"

#include <algorithm>

#include "access/access_stack.hpp"
#include "session/settings.hpp"

namespace qorv::service::session {

std::optional<KillSwitchMode> settings_kill_switch_mode(const Session& session, const AppliedSteps& applied,
                                                        bool kill_switch_armed, const proto::TunnelSettings& wanted) {
  if (session.live) {
    if (!wanted.kill_switch) return KillSwitchOpen{};
    return KillSwitchTunnel{session.live->interface_index, wanted.allow_local_network, wanted.block_ipv6};
  }
  // A connected phase without a live tunnel record: the firewall stays as
  // the connect left it.
  if (phase_is_connected_family(session.phase.kind)) return std::nullopt;
  if (wanted.kill_switch) {
    if (applied.empty() || applied.firewall_only()) return idle_kill_switch_mode(wanted);
    return std::nullopt;
  }
  // A kill switch a connect armed is the connect's to open; one left by an
  // earlier run (armed flag, no step) is the settings'.
  if (applied.holds(EffectStep::Firewall)) {
    if (applied.firewall_only()) return KillSwitchOpen{};
    return std::nullopt;
  }
  if (kill_switch_armed) return KillSwitchOpen{};
  return std::nullopt;
}

std::expected<void, ReasonCode> change_settings(Session& session, LinuxHost& host, proto::TunnelSettings wanted) {
  // The region lives in memory only, and changes even when the rest fails.
  host.region = wanted.region;
  wanted.region.reset();

  if (auto mode = settings_kill_switch_mode(session, host.applied, read_firewall(host).armed, wanted)) {
    if (auto r = set_kill_switch(host, *mode); !r) return std::unexpected(r.error());
    const bool armed_idle = std::holds_alternative<KillSwitchIdle>(*mode);
    if (armed_idle && host.applied.empty() && !session.live) {
      host.applied.made(EffectStep::Firewall);
    } else if (std::holds_alternative<KillSwitchOpen>(*mode) && host.applied.firewall_only()) {
      host.applied.clear();
    }
  }

  if (auto w = store_settings(host.state_dir, wanted); !w) return std::unexpected(w.error());
  // The file is readable again: the settings no longer stand in for an
  // unreadable one.
  hold_settings(host, wanted);
  if (access::AccessStack* stack = access::stack_or_none(host.access.get()))
    stack->set_route_hints(wanted.routing.network_aware);
  return {};
}

}  // namespace qorv::service::session
