// The liveness probe: one small DNS query the engine writes itself and
// sends through the tunnel, so the session can tell a quiet application
// from a path that carries nothing. Its answer (the DNS reply, or an ICMP
// error quoting the query) is counted on the way back.
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/offload.hpp"
#include "quorvane-quantum/device/packet.hpp"

namespace qorv::quantum::device {

namespace {
constexpr const char* kLivenessTarget = "quorvane_quantum::device::liveness";
constexpr std::uint16_t kFirstSourcePort = 15000;
constexpr std::uint16_t kSourcePortSpan = 1024;

bool probe_source_port(std::uint16_t port) {
  return port >= kFirstSourcePort && port < kFirstSourcePort + kSourcePortSpan;
}

// A UDP header at `udp` (at least 4 bytes) from the probed port to one of
// the probe's source ports.
bool answers_probe(std::span<const std::uint8_t> udp, std::uint16_t port) {
  return udp.size() >= 4 && packet::load_be16(udp.data()) == port &&
         probe_source_port(packet::load_be16(udp.data() + 2));
}

// The IPv4 header length when the packet is IPv4 with a header inside it.
std::optional<std::size_t> ipv4_header(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return std::nullopt;
  const std::size_t ihl = (pkt[0] & 0x0f) * 4u;
  if (ihl < 20 || ihl > pkt.size()) return std::nullopt;
  return ihl;
}
}  // namespace

std::array<std::uint8_t, 45> liveness_probe_packet(std::uint32_t source, std::uint32_t destination, std::uint16_t port,
                                                   std::int64_t wall_ns) {
  const std::uint64_t sub = wall_ns < 0 ? 0 : static_cast<std::uint64_t>(wall_ns % 1'000'000'000);
  const auto id = static_cast<std::uint16_t>(sub & 0xffff);
  const auto sport = static_cast<std::uint16_t>(kFirstSourcePort + ((sub >> 16) & 0x3ff));
  std::array<std::uint8_t, 45> p{};
  p[0] = 0x45;
  packet::store_be16(p.data() + 2, 45);
  packet::store_be16(p.data() + 4, id);
  packet::store_be16(p.data() + 6, 0x4000);
  p[8] = 64;
  p[9] = packet::kProtoUdp;
  packet::store_be32(p.data() + 12, source);
  packet::store_be32(p.data() + 16, destination);
  packet::store_be16(p.data() + 10, checksum::finish(checksum::sum(std::span(p).first(20))));
  // UDP header and the DNS query: root name, type NS, class IN.
  packet::store_be16(p.data() + 20, sport);
  packet::store_be16(p.data() + 22, port);
  packet::store_be16(p.data() + 24, 25);
  packet::store_be16(p.data() + 28, id);
  packet::store_be16(p.data() + 30, 0x0100);
  packet::store_be16(p.data() + 32, 1);
  packet::store_be16(p.data() + 41, 2);
  packet::store_be16(p.data() + 43, 1);
  std::uint32_t sum = checksum::sum(std::span(p).subspan(12, 8));
  sum += packet::kProtoUdp + 25;
  std::uint16_t udp = checksum::finish(checksum::sum(std::span(p).subspan(20), sum));
  packet::store_be16(p.data() + 26, udp == 0 ? 0xffff : udp);
  return p;
}

void note_liveness_answer(Peer& peer, std::span<const std::uint8_t> pkt) {
  if (!peer.liveness_port || !peer.tunnel) return;
  auto ihl = ipv4_header(pkt);
  if (!ihl) return;
  const auto payload = pkt.subspan(*ihl);
  bool answer = false;
  if (pkt[9] == packet::kProtoUdp) {
    answer = answers_probe(payload, *peer.liveness_port);
  } else if (pkt[9] == 1 && payload.size() >= 8 && (payload[0] == 3 || payload[0] == 11)) {
    // An ICMP error quotes the query: its UDP header runs from our port to
    // the probed one.
    const auto quoted = payload.subspan(8);
    if (auto qihl = ipv4_header(quoted); qihl && quoted[9] == packet::kProtoUdp && quoted.size() >= *qihl + 4) {
      const auto udp = quoted.subspan(*qihl);
      answer =
          packet::load_be16(udp.data() + 2) == *peer.liveness_port && probe_source_port(packet::load_be16(udp.data()));
    }
  }
  if (!answer) return;
  ++peer.tunnel->counters().rx_probes;
  peer.liveness_port.reset();
}

std::uint32_t EngineDataPath::send_liveness_probe(Device& device, const IpAddress& source, const IpAddress& destination,
                                                  std::uint16_t port) {
  if (source.v6 || destination.v6) return 22;
  const Clock& clock = device.timer_clock();
  auto probe =
      liveness_probe_packet(source.v4_host_order(), destination.v4_host_order(), port, wall_now(clock).count());
  auto routes = device.routes();
  const RouteEntry* entry = routes ? route_lookup(*routes, destination, device.mesh_identity_on()) : nullptr;
  if (entry == nullptr || !entry->peer) {
    QORV_DEBUG(kLivenessTarget, "liveness probe: no peer publishes the probe destination",
               {"dst_addr", destination.to_string()});
    return 0;
  }
  Peer& peer = *entry->peer;
  std::lock_guard lock(peer.mutex);
  if (!peer.tunnel) return 0;
  // Without a session the probe waits for the handshake it starts: right
  // after the engine is configured the probe is what brings the first
  // handshake, whether or not anything else is sent.
  std::array<std::uint8_t, 2048> out;
  Encapsulation e = encapsulate_packet(peer, probe, out);
  if (e.kind == Encapsulation::Kind::Error) {
    handle_encapsulation(device, peer, e, false);
    return 0;
  }
  peer.liveness_port = port;
  ++peer.tunnel->counters().tx_probes;
  handle_encapsulation(device, peer, e, false);
  QORV_DEBUG(kLivenessTarget, "liveness probe sent", {"queued", e.message_type != 4});
  return 0;
}

}  // namespace qorv::quantum::device
