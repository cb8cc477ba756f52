// A connected session on a manual clock against the fake host network, with
// the events it publishes, for tests of what the session pass does.
#pragma once

#include <memory>
#include <vector>

#include "../fake_host_network.hpp"
#include "access/access_stack.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-testkit/testkit.hpp"
#include "session/session.hpp"
#include "vouchers/ring.hpp"

namespace qorv::service::testing {

struct SessionHost {
  testkit::TempDir dir;
  std::shared_ptr<FakeHostNetwork> net = std::make_shared<FakeHostNetwork>();
  core::ManualClock clock;
  session::Session session;
  session::LinuxHost host;
  std::vector<proto::ServiceEvent> events;

  explicit SessionHost(std::int64_t now) : clock(now) {
    host.state_dir = dir.path();
    host.access = std::make_shared<access::AccessHandle>(dir.path());
    host.net = net;
    host.tunnel_engine = net;
    host.clock = &clock;
    host.event_sink = [this](proto::ServiceEvent e) { events.push_back(std::move(e)); };
    host.device.held_by_session();
    net->tunnel_open = true;
    host.vouchers.ring.state_dir = dir.path();
    session.phase = proto::SessionPhase::of(proto::SessionPhase::Kind::Connected);
  }
  std::vector<proto::ReasonCode> notices() const {
    std::vector<proto::ReasonCode> out;
    for (const auto& e : events)
      if (auto* n = std::get_if<proto::service_event::Notice>(&e)) out.push_back(n->value);
    return out;
  }
};

}  // namespace qorv::service::testing
