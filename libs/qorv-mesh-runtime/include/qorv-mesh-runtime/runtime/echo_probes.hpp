// Echo probes to the meet servers' echo ports, which tell the device its
// address outside its NAT: the hosts being resolved, the probes in flight
// (each sent twice at most, 3 s apart, and dropped 3 s after the second
// send), their answers so far, and the addresses outside the NAT they
// found. It sends through the device it is handed and keeps the runtime
// clock it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv-mesh-runtime/messages/inputs.hpp"
#include "qorv-mesh-runtime/runtime/device.hpp"
#include "qorv-mesh-runtime/runtime/meet_relays.hpp"
#include "quorvane-disco/echo.hpp"

namespace qorv::mesh {

class EchoProbes {
 public:
  // Ask again after a network change or a welcome.
  void want_resolve() { resolve_wanted_ = true; }
  // The first two meet servers to resolve (host name, host id), when a
  // resolve is wanted and the map allows direct paths; their addresses
  // come back through resolved().
  std::vector<std::pair<std::string, HostId>> resolve(const MeetRelays& meets, bool direct, MeshDiscovery& discovery);
  void resolved(const rtjson::Resolved& r, const MeetRelays& meets, MeshDiscovery& discovery);
  // Matches the answers, then sends the probes whose turn it is. True when
  // the addresses outside the NAT changed.
  bool replies(MeshDiscovery& discovery, MeshDevice* device, std::int64_t now_ms);
  // An address a peer saw this device at, or an echo answer: true when the
  // addresses outside the NAT changed.
  bool note_reflexive(const SocketAddr& addr);
  // When the next probe is sent again or given up.
  std::optional<std::int64_t> deadline() const;
  const std::vector<PublicAddr>& reflexive() const { return reflexive_; }

 private:
  struct Probe {
    SocketAddr server;
    disco::EchoRequest request;
    int sends = 0;
    std::int64_t sent_at = 0;
  };
  static constexpr std::int64_t kWaitMs = 3000;
  bool resolve_wanted_ = false;
  std::vector<HostId> pending_resolve_;
  std::vector<Probe> probes_;
  std::vector<SocketAddr> results_;
  disco::ReflexiveAddrs seen_;
  bool ports_vary_ = false;
  std::vector<PublicAddr> reflexive_;
};

}  // namespace qorv::mesh
