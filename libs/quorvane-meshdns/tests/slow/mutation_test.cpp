/*
 * Long mutation run: ten seeds, multiples of 7919, 100000 rounds each.
 */
#include "../mutation.hpp"

namespace qorv::meshdns::test {
namespace {

TEST(DnsMutation, Long) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) run_mutations(seed * 7919, 100000);
}

}  // namespace
}  // namespace qorv::meshdns::test
