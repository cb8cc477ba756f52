// Random sources, injectable for tests.
//
// Code that draws random numbers (jitter, port choice, nonces that are not
// key material) takes a `Random&`; Random::system() is the kernel's
// generator. Tests hand in SeededRandom (a reproducible stream) or
// FixedRandom (repeats the bytes it was given).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace qorv::core {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t next_u64();
  std::uint32_t next_u32();
  // Uniform in [0, bound); 0 when bound is 0. No modulo bias.
  std::uint64_t uniform(std::uint64_t bound);
  // Uniform in [lo, hi] (inclusive); lo when hi < lo.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi);

  // The kernel's generator (getrandom); thread-safe.
  static Random& system();
};

class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// The 16 bytes of a random (version 4) UUID: `random`'s bytes with the
// version and variant bits set.
std::array<std::uint8_t, 16> uuid_v4_bytes(Random& random);

// A reproducible stream (xoshiro256** seeded through splitmix64).
// Thread-safe. Defined in qorv-core-testing, which only test programs link.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t next();
  std::mutex mu_;
  std::uint64_t s_[4];
};

// Yields the given bytes over and over (zeros when given none).
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace qorv::core
