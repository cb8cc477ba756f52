// The runtime's side of mesh DNS: the tables from the map, and the drive
// step's answers to what the engine hook queued.
#include "engine_ip.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"

namespace qorv::mesh {

namespace {

// One public resolver service: two IPv4 addresses and one IPv6 address.
const std::vector<meshdns::IpAddress>& mesh_fallback_resolvers() {
  static const std::vector<meshdns::IpAddress> list = {*meshdns::IpAddress::parse("9.9.9.9"),
                                                       *meshdns::IpAddress::parse("149.112.112.112"),
                                                       *meshdns::IpAddress::parse("2620:fe::fe")};
  return list;
}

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

std::shared_ptr<quantum::device::LocalServiceHook> MeshRuntime::engine_hook() const {
  return std::make_shared<meshdns::MeshEngineHooks>(dns_.shared, wake_);
}

// Clears the wake first, so anything queued during this pass raises it again for the next pass.
void MeshRuntime::answer_dns(MeshDevice* device) {
  wake_->clear();
  auto host_answers = std::exchange(dns_.host_answers, {});
  meshdns::TableInputs in;
  in.zone = config_.dns_zone;
  if (sync_.mesh_name && !config_.dns_zone.empty()) {
    for (const auto& m : sync_.map.members) {
      // A member name is member, mesh, zone joined by dots, mapped to the member's mesh IPv4. No
      // names are built when the mesh name or the zone is missing.
      in.hosts.push_back({m.dns.str() + "." + *sync_.mesh_name + "." + config_.dns_zone, engine_ip(m.addr4)});
    }
  }
  in.default_route = exits_.default_route() && (exits_.active() || grants_.selected_exit());
  // Traffic through an exit, or a fleet session with no resolvers, gets the fallback resolvers.
  // Otherwise the fleet's list is used, and with no fleet there are no resolvers.
  if (in.default_route || (fleet_ && fleet_->dns.empty())) {
    in.resolvers = mesh_fallback_resolvers();
  } else if (fleet_) {
    for (const auto& r : fleet_->dns) in.resolvers.push_back(engine_ip(r));
  }
  dns_.service->update_tables(in);
  dns_.service->expire(clock_.ms);
  // Without a device the tables are still updated and expired, but the queued work is dropped.
  if (!device) {
    dns_.service->discard_queued();
    return;
  }
  meshdns::HostView view;
  if (sync_.own_member) {
    if (const Member* self = sync_.member(*sync_.own_member)) view.own_mesh_v4 = engine_ip(self->addr4);
  }
  view.fleet_session = fleet_.has_value();
  if (fleet_ && fleet_->inner_v4) view.fleet_inner_v4 = engine_ip(*fleet_->inner_v4);
  if (fleet_ && fleet_->inner_v6) view.fleet_inner_v6 = engine_ip(*fleet_->inner_v6);
  // The same flag that hands the zones to the host as routing domains.
  view.split_dns = config_.mesh_dns && !config_.dns_zone.empty();
  // The adapter only references the device, so it is used only within this call.
  DnsDeviceAdapter adapter(*device);
  for (const auto& a : host_answers) dns_.service->host_answer(a.id, a.answer, adapter);
  dns_.service->answer_local_service_packets(adapter, view, clock_.ms);
  dns_.service->deliver_forwarded_answers(adapter);
  // Pending host queries become DnsQuery outputs, each keeping its id so that its answer can be
  // matched later.
  for (auto& q : dns_.service->take_host_queries()) queue_.output(out::DnsQuery{q.id, std::move(q.message)});
}

}  // namespace qorv::mesh
