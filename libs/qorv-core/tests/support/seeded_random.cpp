// SeededRandom, for test programs only (qorv-core-testing).
#include <algorithm>
#include <cstring>

#include "qorv-core/random.hpp"
#include "qorv-core/splitmix64.hpp"

namespace qorv::core {

namespace {
// Rotates left by k bits; k must lie in 1..63, because a shift by 64 is undefined, and the callers
// use 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

// The four state words are successive SplitMix64 outputs, so one seed always gives the same
// sequence.
SeededRandom::SeededRandom(std::uint64_t seed) {
  SplitMix64 seeder(seed);
  for (auto& s : s_) s = seeder.next();
}

// This is the xoshiro256** step; it takes no lock itself.
std::uint64_t SeededRandom::next() {
  std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Each output word supplies up to 8 bytes in host byte order; a 10-byte span takes 8 bytes from
// one word and 2 from the next, and the rest of the second word is dropped.
void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  std::size_t off = 0;
  while (off < out.size()) {
    std::uint64_t v = next();
    std::size_t n = std::min<std::size_t>(8, out.size() - off);
    std::memcpy(out.data() + off, &v, n);
    off += n;
  }
}

}  // namespace qorv::core
