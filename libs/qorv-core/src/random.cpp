#include "qorv-core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qorv::core {

std::uint64_t Random::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

std::array<std::uint8_t, 16> uuid_v4_bytes(Random& random) {
  std::array<std::uint8_t, 16> uuid{};
  random.fill(uuid);
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

std::uint32_t Random::next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

std::uint64_t Random::uniform(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Reject the lowest 2^64 mod bound values so every result is equally likely.
  std::uint64_t threshold = (0 - bound) % bound;
  while (true) {
    std::uint64_t v = next_u64();
    if (v >= threshold) return v % bound;
  }
}

std::uint64_t Random::between(std::uint64_t lo, std::uint64_t hi) {
  if (hi <= lo) return lo;
  if (lo == 0 && hi == UINT64_MAX) return next_u64();
  return lo + uniform(hi - lo + 1);
}

Random& Random::system() {
  // Never destroyed: a thread the platform's resolver keeps busy past its
  // caller's wait may still draw from it while the process exits.
  static auto* r = new SystemRandom;
  return *r;
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = getrandom(out.data() + off, out.size() - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's generator is not supposed to fail
    }
    off += static_cast<std::size_t>(n);
  }
}

void FixedRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  for (auto& b : out) {
    if (bytes_.empty()) {
      b = 0;
      continue;
    }
    b = bytes_[pos_];
    pos_ = (pos_ + 1) % bytes_.size();
  }
}

}  // namespace qorv::core
