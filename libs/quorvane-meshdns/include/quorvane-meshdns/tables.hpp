// The names the mesh DNS service answers itself: its authoritative zones,
// the members' forward and reverse entries, and the upstream resolvers it
// forwards this host's other names to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvane-meshdns/wire.hpp"

namespace qorv::meshdns {

// One member as the tables need it: its full name and IPv4 mesh address.
struct MeshHost {
  std::string name;
  IpAddress v4;
  bool operator==(const MeshHost&) const = default;
};

// What the tables are built from; a rebuild happens only when it changes.
struct TableInputs {
  std::string zone;  // the mesh name zone, no leading dot
  std::vector<MeshHost> hosts;
  std::vector<IpAddress> resolvers;
  bool default_route = false;
  bool operator==(const TableInputs&) const = default;
};

struct MeshDnsTables {
  std::vector<std::vector<std::string>> zones;
  std::map<std::string, std::vector<IpAddress>> hosts;
  std::map<IpAddress, std::string> reverse;
  std::vector<IpAddress> resolvers;
  std::size_t rotation = 0;
  bool default_route = false;

  // Under one of the zones, label-wise (the zone itself counts).
  bool authoritative_for(const std::vector<std::string>& labels) const;
};

// The zones in order: the mesh name zone, 80.100.in-addr.arpa ..
// 95.100.in-addr.arpa, then the IPv6 reverse zone of the mesh range.
std::vector<std::string> authoritative_zones(const std::string& zone);
MeshDnsTables build_tables(const TableInputs& in);

// A name split at "." with ASCII upper case lowered.
std::vector<std::string> split_name(std::string_view name);
// The IPv6 mesh address of a member: the range's prefix, then its IPv4 one.
IpAddress mesh_v6_of(const IpAddress& v4);
// The address an in-addr.arpa or ip6.arpa name stands for.
std::optional<IpAddress> reverse_name_address(const std::vector<std::string>& labels);

}  // namespace qorv::meshdns
