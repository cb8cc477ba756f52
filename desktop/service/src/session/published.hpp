// What the session last published for the readers that must not wait for
// the Runner lock: the status record, the settings a settings read answers
// and what a diagnostics summary adds (the hop count, whether the tunnel
// device is open). The session paths store it under the Runner lock whenever the
// phase changes and after every locked request and timing pass; control
// connections read it without that lock, so a status read during a connect
// answers at once and shows the connecting phase.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "qorv-core/clock.hpp"
#include "qorv-proto/reason_code.hpp"
#include "qorv-proto/settings.hpp"
#include "qorv-proto/status.hpp"

namespace qorv::service::session {

struct Session;
struct LinuxHost;

// The session facts a diagnostics summary reads beside the status.
struct PublishedFacts {
  unsigned hops = 1;         // of the live session, else 1
  bool device_open = false;  // a tunnel device is open: its handshake age is worth reading
  std::optional<std::string> location;  // where the session aims (effective_location)
};

class PublishedState {
 public:
  void store(proto::Status status, core::MonoTime at, std::expected<proto::TunnelSettings, proto::ReasonCode> settings,
             PublishedFacts facts = {});
  // The status as published; an uptime counts on to `now`.
  proto::Status status(core::MonoTime now) const;
  std::expected<proto::TunnelSettings, proto::ReasonCode> settings() const;
  PublishedFacts facts() const;

 private:
  mutable std::mutex mu_;
  proto::Status status_{};
  core::MonoTime at_{};
  std::expected<proto::TunnelSettings, proto::ReasonCode> settings_ = std::unexpected(proto::ReasonCode::CpInternal);
  PublishedFacts facts_{};
};

// Stores the session's status and the held settings; the caller holds the
// Runner lock.
void publish_state(const Session& session, const LinuxHost& host);

}  // namespace qorv::service::session
