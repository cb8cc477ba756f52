#include "qorv-mesh-runtime/runtime/echo_probes.hpp"

#include <algorithm>

#include "qorv-core/random.hpp"
#include "qorv-core/url.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kEchoTarget = "qorv::net::link";
constexpr std::size_t kEchoHosts = 2;
constexpr int kEchoSends = 2;

}  // namespace

// After a network change or a welcome: the first two meet servers are
// resolved; their addresses come back as the resolved input.
std::vector<std::pair<std::string, HostId>> EchoProbes::resolve(const MeetRelays& meets, bool direct,
                                                               MeshDiscovery& discovery) {
  std::vector<std::pair<std::string, HostId>> names;
  if (!resolve_wanted_ || !direct || meets.candidates().empty()) return names;
  resolve_wanted_ = false;
  ports_vary_ = false;
  probes_.clear();
  results_.clear();
  pending_resolve_.clear();
  discovery.set_echo_servers({});
  for (std::size_t i = 0; i < std::min(kEchoHosts, meets.candidates().size()); ++i) {
    const MeetHost& h = meets.candidates()[i];
    pending_resolve_.push_back(h.host_id);
    // A URL that does not read asks for no name: its resolve fails.
    const auto url = core::parse_websocket_url(h.direct_url.str());
    names.emplace_back(url ? url->host : std::string(), h.host_id);
  }
  return names;
}

void EchoProbes::resolved(const rtjson::Resolved& r, const MeetRelays& meets, MeshDiscovery& discovery) {
  auto pending = std::find(pending_resolve_.begin(), pending_resolve_.end(), r.host_id);
  if (pending == pending_resolve_.end() || r.addrs.empty()) return;
  pending_resolve_.erase(pending);
  const MeetHost* host = meets.candidate(r.host_id.str());
  if (host == nullptr) return;
  disco::TxId txid{};
  core::Random::system().fill(txid);
  auto request = disco::build_echo_request(host->server_box_pub.bytes, txid);
  if (!request) return;
  probes_.push_back(Probe{SocketAddr{r.addrs.front(), host->echo_port.value()}, std::move(*request)});
  std::vector<SocketAddr> servers;
  for (const auto& p : probes_) servers.push_back(p.server);
  discovery.set_echo_servers(servers);
}

// Matches the answers, then sends the probes whose turn it is: a probe not
// answered 3 s after its send goes out once more, and 3 s after that it is
// given up. Two answers with different ports mean a NAT that maps each
// destination apart: such an address is of no use to a peer and is not
// published.
bool EchoProbes::replies(MeshDiscovery& discovery, MeshDevice* device, std::int64_t now_ms) {
  bool changed = false;
  const bool probing = !probes_.empty();
  for (auto& [from, datagram] : discovery.take_echo()) {
    auto probe = std::find_if(probes_.begin(), probes_.end(),
                              [&](const Probe& p) { return p.sends > 0 && p.server == from; });
    if (probe == probes_.end()) continue;
    auto seen = disco::check_echo_response(probe->request, datagram);
    if (!seen) continue;
    probes_.erase(probe);
    auto addr = message_addr(*seen);
    if (!addr) continue;
    results_.push_back(*addr);
    if (results_.size() == 2 && results_[0].port != results_[1].port) {
      ports_vary_ = true;
      QORV_INFO(kEchoTarget, "mesh: the NAT maps each destination to its own port; no reflexive address published");
      // What the first answer published is of no use either.
      seen_ = {};
      if (!reflexive_.empty()) changed = true;
      reflexive_.clear();
      continue;
    }
    if (note_reflexive(*addr)) changed = true;
  }
  std::erase_if(probes_, [&](const Probe& p) { return p.sends >= kEchoSends && now_ms - p.sent_at >= kWaitMs; });
  if (device) {
    for (auto& p : probes_) {
      if (p.sends > 0 && now_ms - p.sent_at < kWaitMs) continue;
      if (!device->send_udp(p.server, p.request.datagram)) continue;
      ++p.sends;
      p.sent_at = now_ms;
    }
  }
  if (probing && probes_.empty()) discovery.set_echo_servers({});
  return changed;
}

std::optional<std::int64_t> EchoProbes::deadline() const {
  std::optional<std::int64_t> best;
  for (const auto& p : probes_)
    if (p.sends > 0 && (!best || p.sent_at + kWaitMs < *best)) best = p.sent_at + kWaitMs;
  return best;
}

// A new own address outside the NAT goes into the next live note, unless
// the NAT was found to change ports per destination.
bool EchoProbes::note_reflexive(const SocketAddr& addr) {
  if (ports_vary_) return false;
  if (!seen_.note(addr)) return false;
  reflexive_.clear();
  for (const auto& a : seen_.list()) {
    auto public_addr = message_addr(a);
    if (!public_addr) continue;
    if (auto p = PublicAddr::make(*public_addr)) reflexive_.push_back(*p);
  }
  return true;
}

}  // namespace qorv::mesh
