// Shared helpers of the crypto and tunnel-protocol tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"

namespace qorv::quantum::testing {

using Bytes = std::vector<std::uint8_t>;

// Decodes hex; bad input records a non-fatal test failure naming the string and returns an empty
// vector, so the test keeps running.
inline Bytes unhex(const std::string& s) {
  auto b = core::hex_decode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// A length other than N fails the test; extra bytes are dropped and a short input leaves the
// trailing bytes zero.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_n(const std::string& s) {
  Bytes b = unhex(s);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

inline std::string hex(std::span<const std::uint8_t> b) { return core::hex_encode(b); }

// Reads the named file under QORV_TEST_DATA_DIR whole; a parse error throws, carrying the file
// name and the parser's message.
inline core::Json load_vectors(const std::string& name) {
  std::ifstream in(std::string(QORV_TEST_DATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = core::parse_strict(ss.str());
  if (!parsed) throw std::runtime_error(name + ": " + parsed.error().message);
  return *parsed;
}

// The committed vectors made by tests/vectors/generate.mjs.
inline const core::Json& vectors() {
  // A function-local static: parsed on the first call only and shared by every later call.
  static const core::Json doc = load_vectors("noise_vectors.json");
  return doc;
}

// The committed vectors made by tests/vectors/extensions.mjs.
inline const core::Json& extension_vectors() {
  static const core::Json doc = load_vectors("extension_vectors.json");
  return doc;
}

inline std::string str(const core::Json& j, const char* key) { return j.at(key).get<std::string>(); }

}  // namespace qorv::quantum::testing
