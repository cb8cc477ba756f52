/*
 * Runs ten long answer-mutation passes with seeds 7919 apart, 200000 each.
 */
#include "../dns_support.hpp"

namespace qorv::access::dns::test {
namespace {

TEST(DnsAnswerMutation, Long) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) run_answer_mutations(seed * 7919, 200000);
}

}  // namespace
}  // namespace qorv::access::dns::test
