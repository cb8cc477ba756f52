/*
 * Keeps the last published status, settings and diagnostics facts under their own mutex, so
 * control connections can read them while the Runner lock is held elsewhere. publish_state builds
 * every part from the session and host and stores them together with the time they were taken.
 */
#include "session/published.hpp"

#include <chrono>

#include "session/session.hpp"
#include "session/smart_location.hpp"
#include "session/status_report.hpp"

namespace qorv::service::session {

void PublishedState::store(proto::Status status, core::MonoTime at,
                           std::expected<proto::TunnelSettings, proto::ReasonCode> settings, PublishedFacts facts) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
  at_ = at;
  settings_ = std::move(settings);
  facts_ = std::move(facts);
}

PublishedFacts PublishedState::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

proto::Status PublishedState::status(core::MonoTime now) const {
  std::lock_guard lock(mu_);
  proto::Status out = status_;
  // The uptime advances by whole seconds since the store; for example, 100 s stored and a read 2.7
  // s later gives 102. A status without an uptime, or a read at or before the store time, is
  // returned unchanged.
  if (out.uptime_secs && now > at_)
    *out.uptime_secs += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - at_).count());
  return out;
}

std::expected<proto::TunnelSettings, proto::ReasonCode> PublishedState::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void publish_state(const Session& session, const LinuxHost& host) {
  // The time is read once and stored as the moment the status describes, which status() counts the
  // uptime on from.
  const core::MonoTime now = host.clock->monotonic();
  host.published->store(build_status(session, *host.clock, control_plane_access(host.access.get())), now,
                        held_settings(host),
                        PublishedFacts{live_hop_count(session), host.device.open(), effective_location(session)});
}

}  // namespace qorv::service::session
