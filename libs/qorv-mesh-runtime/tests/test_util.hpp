// Shared fixtures of the mesh message tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-mesh-runtime/messages/fields.hpp"

namespace qorv::mesh::test {

// Base64 texts of fixed values used across the tables.
inline const std::string kMid = "AAECAwQFBgc";              // member id 00..07
inline const std::string kMid9 = "AAECAwQFBgcI";            // 9 bytes
inline const std::string kMid7 = "AAECAwQFBg";              // 7 bytes
inline const std::string kGid = "AAECAwQFBgcICQoLDA0ODw";   // grant id 00..0f
inline const std::string kSecret = "ZGVmZ2hpamtsbW5vcHFycw";  // invite secret 100..115
inline const std::string kKey = "ERERERERERERERERERERERERERERERERERERERERERE=";  // 32 x 0x11
inline const std::string kBox = "Aaqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=";  // 41 bytes, version 1
inline const std::string kCred = core::base64_encode(core::Bytes(172, 7));
inline const std::string kTicket = core::base64_encode(core::Bytes(134, 0x22));

inline core::Json J(std::string_view text) {
  auto j = core::parse_strict(text);
  if (!j) ADD_FAILURE() << "bad test JSON: " << j.error().message << " in " << text;
  return j ? *j : core::Json();
}

inline core::Bytes unhex(std::string_view h) { return *core::hex_decode(h); }

template <typename T>
T fixed(std::string_view h) {
  T out;
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  std::array<std::uint8_t, N> out{};
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

inline core::Json load_vectors() {
  std::ifstream in(std::string(QORV_TEST_DATA_DIR) + "/sealed_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return J(ss.str());
}

// The error message of a failed decode, or "ok".
template <typename T>
std::string err_of(const Decoded<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

}  // namespace qorv::mesh::test
