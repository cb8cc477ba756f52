/*
 * Rebuilds the mesh DNS tables on each step from the config, the map, the exit state and the fleet
 * session, then answers whatever the engine hook queued. MeshDnsSide owns a MeshDns service built
 * over shared_. engine_hook gives the engine that same shared_ and the wake signal, so step reads
 * what the hook queued. Each step clears the wake, updates and expires the tables, and, when a
 * device is given, passes answers out through an adapter that holds only a reference. Any pending
 * host queries then become DnsQuery outputs.
 */
#include "qorv-mesh-runtime/runtime/mesh_dns_side.hpp"

#include "engine_ip.hpp"
#include "qorv-core/random.hpp"

namespace qorv::mesh {

namespace {

// One public resolver service: two IPv4 addresses and one IPv6 address.
const std::vector<meshdns::IpAddress>& mesh_fallback_resolvers() {
  // A function-local static: the three addresses are parsed on the first call, and that same
  // vector is returned on every later call.
  static const std::vector<meshdns::IpAddress> list = {*meshdns::IpAddress::parse("9.9.9.9"),
                                                       *meshdns::IpAddress::parse("149.112.112.112"),
                                                       *meshdns::IpAddress::parse("2620:fe::fe")};
  return list;
}

// Forwards meshdns device calls to a MeshDevice and drops the send and write results. It holds
// only a reference, so it must not outlive the device it wraps.
class DnsDeviceAdapter final : public meshdns::DnsDevice {
 public:
  explicit DnsDeviceAdapter(MeshDevice& device) : device_(device) {}
  void send_packet(std::span<const std::uint8_t> packet) override { (void)device_.send_packet(packet); }
  void write_tun(std::span<const std::uint8_t> packet) override { (void)device_.write_tun(packet); }
  bool only_mesh_peers() override { return device_.only_mesh_peers(); }

 private:
  MeshDevice& device_;
};

}  // namespace

MeshDnsSide::MeshDnsSide(Sources from, EffectQueue& queue, std::shared_ptr<core::WakeSignal> wake)
    : from_(from),
      queue_(queue),
      wake_(std::move(wake)),
      service_(std::make_unique<meshdns::MeshDns>(shared_, core::Random::system())) {}

std::shared_ptr<quantum::device::LocalServiceHook> MeshDnsSide::engine_hook() const {
  return std::make_shared<meshdns::MeshEngineHooks>(shared_, wake_);
}

void MeshDnsSide::step(MeshDevice* device) {
  wake_->clear();
  // Swaps the buffered host answers out and leaves the buffer empty, so each answer is handed on
  // once.
  auto host_answers = std::exchange(host_answers_, {});
  meshdns::TableInputs in;
  in.zone = from_.config.dns_zone;
  if (from_.sync.mesh_name && !from_.config.dns_zone.empty()) {
    for (const auto& m : from_.sync.map.members) {
      // Each name is built as member, mesh, zone: member "laptop" in mesh "home" under zone
      // "m.example" gives "laptop.home.m.example", which maps to that member's mesh IPv4.
      in.hosts.push_back({m.dns.str() + "." + *from_.sync.mesh_name + "." + from_.config.dns_zone, engine_ip(m.addr4)});
    }
  }
  in.default_route = from_.exits.default_route() && (from_.exits.active() || from_.grants.selected_exit());
  // The fallback resolvers are used when traffic leaves through an exit, or when a fleet session
  // lists no resolvers. Otherwise the fleet's own list is used, and with no fleet the list stays
  // empty.
  if (in.default_route || (from_.fleet && from_.fleet->dns.empty())) {
    in.resolvers = mesh_fallback_resolvers();
  } else if (from_.fleet) {
    for (const auto& r : from_.fleet->dns) in.resolvers.push_back(engine_ip(r));
  }
  service_->update_tables(in);
  service_->expire(from_.clock.ms);
  // With no device nothing can be sent, so the queued work is dropped, but only after the tables
  // are updated and expired.
  if (!device) {
    service_->discard_queued();
    return;
  }
  meshdns::HostView view;
  if (from_.sync.own_member) {
    if (const Member* self = from_.sync.member(*from_.sync.own_member)) view.own_mesh_v4 = engine_ip(self->addr4);
  }
  view.fleet_session = from_.fleet.has_value();
  if (from_.fleet && from_.fleet->inner_v4) view.fleet_inner_v4 = engine_ip(*from_.fleet->inner_v4);
  if (from_.fleet && from_.fleet->inner_v6) view.fleet_inner_v6 = engine_ip(*from_.fleet->inner_v6);
  // The same flag that hands the zones to the host as routing domains.
  view.split_dns = from_.config.mesh_dns && !from_.config.dns_zone.empty();
  DnsDeviceAdapter adapter(*device);
  // Host answers go first, then local service packets, then forwarded answers. The new host
  // queries are collected last.
  for (const auto& a : host_answers) service_->host_answer(a.id, a.answer, adapter);
  service_->answer_local_service_packets(adapter, view, from_.clock.ms);
  service_->deliver_forwarded_answers(adapter);
  for (auto& q : service_->take_host_queries()) queue_.output(out::DnsQuery{q.id, std::move(q.message)});
}

}  // namespace qorv::mesh
