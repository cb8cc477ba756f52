// How long the service's namespace tests wait. A daemon, a test server or a
// tunnel gets where a test waits for it within seconds on a quiet machine;
// the tests wait far longer, so that a slow machine (two cores, a sanitizer
// build, builds running beside it) makes them take longer, not fail.
#pragma once

#include <chrono>
#include <thread>

namespace qorv::service::testing {

inline constexpr std::chrono::seconds kPatience{90};

// wait_for_files() tries (50 ms apart) that add up to kPatience.
inline constexpr int kPatienceTries = static_cast<int>(kPatience / std::chrono::milliseconds(50));

// Whether `done` came to hold within `limit`, asked every 100 ms.
template <typename F>
bool wait_until(F done, std::chrono::steady_clock::duration limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qorv::service::testing
