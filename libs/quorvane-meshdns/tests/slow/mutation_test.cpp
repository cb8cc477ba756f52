#include "../mutation.hpp"

namespace qorv::meshdns::test {
namespace {

TEST(DnsMutation, Long) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) run_mutations(seed * 7919, 200000);
}

}  // namespace
}  // namespace qorv::meshdns::test
