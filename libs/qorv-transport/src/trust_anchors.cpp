#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>

#include "qorv-transport/trust_anchors.hpp"

namespace qorv::transport {

namespace detail {
std::string_view build_trust_anchors();  // generated from config/build.json
}

#ifdef QORV_TEST_TRUST_ANCHORS
// The test build: the tests' own CA, read from the file
// QORV_TEST_TRUST_ANCHORS names each time (a test program may make a new CA
// per test); an unreadable file gives no anchor at all. Every text handed
// out stays valid until the process ends.
std::string_view built_in_trust_anchors() {
  const char* file = std::getenv("QORV_TEST_TRUST_ANCHORS");
  if (file == nullptr) return detail::build_trust_anchors();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  static std::mutex mu;
  static std::list<std::string> seen;
  std::lock_guard lock(mu);
  auto it = std::find(seen.begin(), seen.end(), text.str());
  if (it == seen.end()) it = seen.insert(seen.end(), text.str());
  return *it;
}
#else
// Weak, so that the test build of this file, when a test program links it,
// is the one that counts.
[[gnu::weak]] std::string_view built_in_trust_anchors() { return detail::build_trust_anchors(); }
#endif

}  // namespace qorv::transport
