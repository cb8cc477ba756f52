// The runtime's small probes: echo requests to the meet servers, which tell
// the device its address outside its NAT; the empty datagram through the
// tunnel that makes the engine shake hands over a new path; and the meet
// key pair of each server day.
#include <algorithm>

#include "engine_ip.hpp"
#include "qorv-core/random.hpp"
#include "qorv-core/url.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-meshdns/packet.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kProbesTarget = "qorv::net::link";
constexpr std::size_t kEchoHosts = 2;
constexpr int kEchoSends = 2;
// A peer heard from this recently is in use: it is poked when its direct
// path ends, and while it has none the live note goes out again.
constexpr std::int64_t kRecentlyActiveMs = 44999;
constexpr std::uint16_t kPokePort = 9;

}  // namespace

// After a network change or a welcome: the first two meet servers are
// resolved; their addresses come back as the resolved input.
void MeshRuntime::resolve_echo_hosts() {
  if (!echo_.resolve_wanted || !sync_.map_present || !sync_.map.direct || meets_.candidates().empty()) return;
  echo_.resolve_wanted = false;
  echo_.ports_vary = false;
  echo_.probes.clear();
  echo_.results.clear();
  echo_.pending_resolve.clear();
  discovery_->set_echo_servers({});
  for (std::size_t i = 0; i < std::min(kEchoHosts, meets_.candidates().size()); ++i) {
    const MeetHost& h = meets_.candidates()[i];
    echo_.pending_resolve.push_back(h.host_id);
    // A URL that does not read asks for no name: its resolve fails.
    const auto url = core::parse_websocket_url(h.direct_url.str());
    output(out::Resolve{url ? url->host : std::string(), h.host_id});
  }
}

void MeshRuntime::echo_resolved(const rtjson::Resolved& r) {
  auto pending = std::find(echo_.pending_resolve.begin(), echo_.pending_resolve.end(), r.host_id);
  if (pending == echo_.pending_resolve.end() || r.addrs.empty()) return;
  echo_.pending_resolve.erase(pending);
  const MeetHost* host = meets_.candidate(r.host_id.str());
  if (host == nullptr) return;
  disco::TxId txid{};
  core::Random::system().fill(txid);
  auto request = disco::build_echo_request(host->server_box_pub.bytes, txid);
  if (!request) return;
  echo_.probes.push_back(EchoProbes::Probe{SocketAddr{r.addrs.front(), host->echo_port.value()}, std::move(*request)});
  std::vector<SocketAddr> servers;
  for (const auto& p : echo_.probes) servers.push_back(p.server);
  discovery_->set_echo_servers(servers);
}

// Matches the answers, then sends the probes whose turn it is: a probe not
// answered 3 s after its send goes out once more, and 3 s after that it is
// given up. Two answers with different ports mean a NAT that maps each
// destination apart: such an address is of no use to a peer and is not
// published.
void MeshRuntime::echo_replies(MeshDevice* device) {
  const bool probing = !echo_.probes.empty();
  for (auto& [from, datagram] : discovery_->take_echo()) {
    auto probe = std::find_if(echo_.probes.begin(), echo_.probes.end(),
                              [&](const EchoProbes::Probe& p) { return p.sends > 0 && p.server == from; });
    if (probe == echo_.probes.end()) continue;
    auto seen = disco::check_echo_response(probe->request, datagram);
    if (!seen) continue;
    echo_.probes.erase(probe);
    auto addr = message_addr(*seen);
    if (!addr) continue;
    echo_.results.push_back(*addr);
    if (echo_.results.size() == 2 && echo_.results[0].port != echo_.results[1].port) {
      echo_.ports_vary = true;
      QORV_INFO(kProbesTarget, "mesh: the NAT maps each destination to its own port; no reflexive address published");
      // What the first answer published is of no use either.
      echo_.seen = {};
      if (!echo_.reflexive.empty()) live_.mark();
      echo_.reflexive.clear();
      continue;
    }
    note_reflexive(*addr);
  }
  std::erase_if(echo_.probes, [&](const EchoProbes::Probe& p) {
    return p.sends >= kEchoSends && clock_ms_ - p.sent_at >= EchoProbes::kWaitMs;
  });
  if (device) {
    for (auto& p : echo_.probes) {
      if (p.sends > 0 && clock_ms_ - p.sent_at < EchoProbes::kWaitMs) continue;
      if (!device->send_udp(p.server, p.request.datagram)) continue;
      ++p.sends;
      p.sent_at = clock_ms_;
    }
  }
  if (probing && echo_.probes.empty()) discovery_->set_echo_servers({});
}

std::optional<std::int64_t> MeshRuntime::echo_deadline() const {
  std::optional<std::int64_t> best;
  for (const auto& p : echo_.probes)
    if (p.sends > 0 && (!best || p.sent_at + EchoProbes::kWaitMs < *best)) best = p.sent_at + EchoProbes::kWaitMs;
  return best;
}

// A new own address outside the NAT goes into the next live note, unless
// the NAT was found to change ports per destination.
void MeshRuntime::note_reflexive(const SocketAddr& addr) {
  if (echo_.ports_vary) return;
  if (!echo_.seen.note(addr)) return;
  echo_.reflexive.clear();
  for (const auto& a : echo_.seen.list()) {
    auto addr = message_addr(a);
    if (!addr) continue;
    if (auto p = PublicAddr::make(*addr)) echo_.reflexive.push_back(*p);
  }
  live_.mark();
}

// A direct path that ended leaves the engine with the old endpoint: an
// empty datagram to the peer through the tunnel makes it shake hands again,
// now over the relay or the next path.
void MeshRuntime::tunnel_pokes(MeshDevice* device) {
  auto removed = std::exchange(removed_paths_, {});
  if (!device || !sync_.own_member || removed.empty()) return;
  const Member* self = member(*sync_.own_member);
  const std::optional<MeshAddr> own = self ? std::optional(self->addr4) : sync_.own_addr4;
  if (!own) return;
  for (const auto& note_pk : removed) {
    auto peer = std::find_if(peers_.begin(), peers_.end(),
                             [&](const auto& p) { return !p.second.guest && p.second.note_pk == note_pk; });
    if (peer == peers_.end()) continue;
    if (!recently_active(peer->first)) continue;
    const auto packet =
        meshdns::build_ip_udp_packet(engine_ip(*own), kPokePort, engine_ip(peer->second.addr4), kPokePort, {});
    (void)device->send_packet(packet);
  }
}

bool MeshRuntime::recently_active(const Key& mesh_pk) const {
  auto heard = receive_ms_.find(mesh_pk);
  return heard != receive_ms_.end() && clock_ms_ - heard->second <= kRecentlyActiveMs;
}

// A new server day brings a new meet key pair, announced for a ticket of
// that day; the ticket of the day before no longer opens meets.
void MeshRuntime::roll_meet_day() {
  if (!sync_.up || stopped_ || closed_ || !meets_.day_key().day()) return;
  if (sync_.data_cap_until && server_seconds() < *sync_.data_cap_until) return;
  auto eph = check_day_rollover();
  if (!eph) return;
  meets_.drop_ticket();
  effect(out::Send{client::MeetTicketRequest{*eph}, std::nullopt});
}

}  // namespace qorv::mesh
