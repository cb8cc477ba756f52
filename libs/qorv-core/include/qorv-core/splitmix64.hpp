// SplitMix64: a 64-bit state advanced by a fixed odd step, each output the
// new state mixed. Small and reproducible from its seed, it serves draws that
// need no secrecy (jitter, back-off) and seeds larger generators.
#pragma once

#include <cstdint>

namespace qorv::core {

class SplitMix64 {
 public:
  explicit constexpr SplitMix64(std::uint64_t seed = 0) : state_(seed) {}

  constexpr std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  constexpr std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace qorv::core
