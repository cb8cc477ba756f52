/*
 * Wraps libsodium's base64 codecs, standard with padding and URL-safe without, and adds
 * percent-encoding, lower-case hex output, hex input in either case, and memory zeroing. Decoders
 * return none on any text they cannot read in full, and base64 decoding zeroes its scratch buffer
 * before refusing.
 */
#include "qorv-core/encoding.hpp"

#include <sodium.h>

namespace qorv::core {
namespace {

std::string encode(ByteView data, int variant) {
  // The encoded length libsodium reports counts a terminating NUL, which is written and then cut
  // off below.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<Bytes> decode(std::string_view text, int variant) {
  // libsodium reads every byte from 0x80 up as the digit 63; the alphabets
  // are ASCII, so any such byte makes the text undecodable here.
  for (unsigned char c : text)
    if (c >= 0x80) return std::nullopt;
  // Every four characters give at most three bytes, and the extra three cover an unpadded trailing
  // group. For example, "AAA" gets 3 bytes of room and decodes to 2.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // What a refused text decoded to so far may be most of a key.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    secure_zero(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string base64_encode(ByteView data) { return encode(data, sodium_base64_VARIANT_ORIGINAL); }
std::string base64url_encode(ByteView data) { return encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }
std::optional<Bytes> base64_decode(std::string_view text) { return decode(text, sodium_base64_VARIANT_ORIGINAL); }
std::optional<Bytes> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// Keeps letters, digits and "-._~" and writes every other byte as %XX in upper case, byte by byte
// for UTF-8. For example, "a b" becomes "a%20b".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string hex_encode(ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Odd lengths and any non-hex character are refused. For example, "0aF1" gives 0x0A, 0xF1.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void secure_zero(void* data, std::size_t size) { sodium_memzero(data, size); }

}  // namespace qorv::core
