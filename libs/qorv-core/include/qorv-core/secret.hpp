// Secret bytes: `Secret<N>`, fixed-size bytes wiped (with `secure_zero`)
// when they go out of scope, and comparing keys in constant time. Every
// library that holds a private key, a chaining key or a session key keeps
// it in a `Secret`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qorv-core/encoding.hpp"  // secure_zero

namespace qorv::core {

// Constant-time comparison of byte strings; different lengths are unequal.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  explicit Secret(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { secure_zero(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  std::array<std::uint8_t, N>& bytes() { return bytes_; }
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  void clear() { secure_zero(bytes_.data(), N); }
  // Constant time: a record that holds a key can still be compared whole.
  friend bool operator==(const Secret& a, const Secret& b) { return equal_ct(a.span(), b.span()); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Private keys, chaining keys, session keys.
using Secret32 = Secret<32>;

}  // namespace qorv::core
