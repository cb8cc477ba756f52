// Byte encodings: base64 (standard with padding, URL-safe without) and hex.
// Decoders are strict: wrong alphabet, bad padding, non-zero trailing bits or
// odd hex length give std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

std::string base64_encode(ByteView data);           // standard, padded
std::string base64url_encode(ByteView data);        // URL-safe, unpadded
std::optional<Bytes> base64_decode(std::string_view text);
std::optional<Bytes> base64url_decode(std::string_view text);

std::string hex_encode(ByteView data);              // lower case
std::optional<Bytes> hex_decode(std::string_view text);  // either case

// RFC 3986 percent-encoding for URL paths and query values: every byte but
// ASCII letters, digits, "-", ".", "_" and "~" becomes "%XX" (upper case).
std::string percent_encode(std::string_view text);

// Decodes standard base64 that must give exactly N bytes (keys and the like).
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> base64_decode_exact(std::string_view text);

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Overwrites memory in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size);
template <typename T>
void secure_zero(T& object) {
  secure_zero(static_cast<void*>(&object), sizeof(T));
}

}  // namespace qorv::core

#include <array>
namespace qorv::core {
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> base64_decode_exact(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  secure_zero(bytes->data(), bytes->size());  // the scratch copy of what may be a key
  return out;
}
}  // namespace qorv::core
