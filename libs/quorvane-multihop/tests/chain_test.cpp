#include "quorvane-multihop/chain.hpp"

#include <gtest/gtest.h>

namespace qorv::multihop {
namespace {

TEST(ChainIngress, ChecksRunInOrder) {
  const ChainTable table;
  struct Row {
    IngressFacts facts;
    std::string_view reason;
  };
  const Row rows[] = {
      // A mesh peer is refused first, even while the mesh owns the default route.
      {{true, true, true, 7}, "mesh peer is never a chain hop"},
      {{false, true, true, 7}, "mesh owns the default route"},
      {{false, false, false, 7}, "no local key"},
      {{false, false, true, 7}, "unknown chain"},
  };
  for (const auto& row : rows) {
    auto reason = ingress_drop_reason(table, row.facts);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, row.reason);
  }
}

}  // namespace
}  // namespace qorv::multihop
