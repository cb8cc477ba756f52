// The chains a device forwards for, by chain id, and the checks a received
// chain frame goes through. A device of this client is never a hop: its
// table starts empty and nothing fills it, so every chain frame it receives
// is dropped by one of the checks, for the reason they give.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace qorv::multihop {

class ChainTable {
 public:
  bool contains(std::uint32_t chain_id) const { return chains_.contains(chain_id); }
  bool empty() const { return chains_.empty(); }

 private:
  std::unordered_set<std::uint32_t> chains_;
};

// What the checks read of the device and the sending peer.
struct IngressFacts {
  bool from_mesh_peer = false;
  bool mesh_default_route = false;
  bool has_local_key = false;
  std::uint32_t chain_id = 0;
};

// The reason a chain frame is dropped, in the order the checks run; none
// when a chain of the table takes it.
std::optional<std::string_view> ingress_drop_reason(const ChainTable& table, const IngressFacts& facts);

}  // namespace qorv::multihop
