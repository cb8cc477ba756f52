#include "mutation.hpp"

namespace qorv::meshdns::test {
namespace {

// The short form of the slow mutation run.
TEST(DnsMutation, Smoke) { run_mutations(1, 20000); }

}  // namespace
}  // namespace qorv::meshdns::test
