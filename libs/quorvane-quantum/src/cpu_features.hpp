// Processor features the engine's wide loops pick their form by. Checked
// once per process, in plain code: a load-time resolver (ifunc, as
// target_clones makes) runs before sanitizer runtimes start, and crashes
// under ThreadSanitizer.
#pragma once

namespace qorv::quantum {

inline bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace qorv::quantum
